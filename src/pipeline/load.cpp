#include "pipeline/load.h"

#include <optional>
#include <string_view>

namespace tovalo::pipeline {

Status load(const config::DataPipeline& pipeline, const ClientJSON& message, Publisher& publisher,
            size_t* bytes) {
  // The one way writing can fail on its own: found before anything is sent.
  TOVALO_RETURN_IF_ERROR(message.CheckWritable());
  // The text is written while it is sent, never held whole; its length is
  // known once some writing of it ran to the end.
  std::optional<size_t> length;
  const core::MessageWriter write = [&message, &length](const core::TextSink& sink) -> Status {
    TOVALO_ASSIGN_OR_RETURN(const size_t written, message.WriteJson(sink));
    length = written;
    return {};
  };
  Status published =
      pipeline.SendaroTls
          ? publisher.PublishPiecesOver(pipeline.SendaroTls.settings, pipeline.SendaroUrl,
                                        pipeline.SendaroAuthData, pipeline.Name, write)
          : publisher.PublishPieces(pipeline.SendaroUrl, pipeline.SendaroAuthData, pipeline.Name,
                                    write);
  if (bytes != nullptr) {
    if (!length) {
      // No connection, or one that failed midway: the figures still give the
      // message's whole length, counted without keeping the text.
      (void)write([](std::string_view) -> Status { return {}; });
    }
    *bytes = length.value_or(0);
  }
  return published;
}

}  // namespace tovalo::pipeline
