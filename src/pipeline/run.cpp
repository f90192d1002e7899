#include "pipeline/run.h"

#include <exception>
#include <utility>

#include "core/logger.h"
#include "pipeline/source_types.h"

namespace tovalo::pipelines {

Status DataPipeline::Run(std::stop_token) const {
  Result<std::string> body = extract();
  if (!body) return Fail(body.error());
  Result<transformation::ClientJSON> message = transform(*body);
  // The body is no longer needed once the records are decoded; letting it go
  // before the message is written keeps one body less in memory.
  std::string().swap(*body);
  if (!message) return Fail(message.error());
  return load(*message);
}

std::function<void()> MakePipelineJob(std::shared_ptr<const DataPipeline> pipeline,
                                      std::stop_token ctx) {
  return [pipeline = std::move(pipeline), ctx = std::move(ctx)] {
    Status status;
    try {
      status = pipeline->Run(ctx);
    } catch (const std::exception& e) {
      status = Fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
      status = Fail("unexpected failure");
    }
    ReturnDecodedMemory();  // the run's tree is freed by now
    if (status) {
      log::Printf("Successfully ran the pipeline for '%s'\n", pipeline->Name);
    } else {
      log::Printf("error: %s: %s", pipeline->Name, status.error().message());
    }
  };
}

}  // namespace tovalo::pipelines
