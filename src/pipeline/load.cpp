#include "net/sendaro_connection.h"
#include "config/data_pipeline.h"

namespace tovalo::pipelines {

Status DataPipeline::load(const transformation::ClientJSON& message) const {
  auto json = message.ToJson();
  if (!json) return Fail(json.error());
  auto connection = loading::ConnectToSendaro(SendaroUrl, SendaroAuthData, Name);
  if (!connection) return Fail(connection.error());
  // One message per connection; the close after it is polite only, so its
  // outcome does not change the run's.
  auto sent = connection->Send(*json);
  connection->Close();
  return sent;
}

}  // namespace tovalo::pipelines
