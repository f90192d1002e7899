#include "net/sendaro_connection.h"
#include "config/data_pipeline.h"

namespace tovalo::pipelines {

Status DataPipeline::load(const transformation::ClientJSON& message) const {
  auto json = message.ToJson();
  if (!json) return Fail(json.error());
  auto connection = loading::ConnectToSendaro(SendaroUrl, SendaroAuthData, Name);
  if (!connection) return Fail(connection.error());
  // One message per connection; the receiver's answer to our close tells
  // whether it took the message.
  TOVALO_RETURN_IF_ERROR(connection->Send(*json));
  return connection->Close();
}

}  // namespace tovalo::pipelines
