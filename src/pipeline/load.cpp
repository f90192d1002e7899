#include "pipeline/load.h"

#include <string>

namespace tovalo::pipeline {

Status load(const pipelines::DataPipeline& pipeline, const transformation::ClientJSON& message,
            Publisher& publisher, size_t* bytes) {
  TOVALO_ASSIGN_OR_RETURN(const std::string json, message.ToJson());
  if (bytes != nullptr) *bytes = json.size();
  return publisher.Publish(pipeline.SendaroUrl, pipeline.SendaroAuthData, pipeline.Name, json);
}

}  // namespace tovalo::pipeline
