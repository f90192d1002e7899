#include "pipeline/run.h"

#include <exception>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/logger.h"
#include "pipeline/extract.h"
#include "pipeline/load.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"

namespace tovalo::pipeline {
namespace {

Status CheckNotStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) return Fail("run cancelled: the service is stopping");
  return {};
}

}  // namespace

std::string CutErrorText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the first byte of the character the limit falls in; a run of
  // continuation bytes longer than a character is no character: cut anywhere.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  return absl::StrFormat("%s ... (%d more bytes)", text.substr(0, cut), text.size() - cut);
}

Status Run(const BuiltPipeline& pipeline, const Environment& env, std::stop_token stop) {
  const pipelines::DataPipeline& record = pipeline.record;
  TOVALO_RETURN_IF_ERROR(CheckNotStopped(stop));
  TOVALO_ASSIGN_OR_RETURN(std::string body, extract(record, pipeline.zone, env));
  TOVALO_RETURN_IF_ERROR(CheckNotStopped(stop));
  Result<transformation::ClientJSON> message = transform(record, body);
  // The body is no longer needed once the records are decoded; letting it go
  // before the message is written keeps one body less in memory.
  std::string().swap(body);
  if (!message) return Fail(std::move(message).error());
  TOVALO_RETURN_IF_ERROR(CheckNotStopped(stop));
  return load(record, *message, *env.publisher);
}

std::function<void()> MakePipelineJob(std::shared_ptr<const BuiltPipeline> pipeline,
                                      Environment env, std::stop_token stop) {
  return [pipeline = std::move(pipeline), env, stop = std::move(stop)] {
    if (stop.stop_requested()) return;
    Status status;
    try {
      status = Run(*pipeline, env, stop);
    } catch (const std::exception& e) {
      status = Fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
      status = Fail("unexpected failure");
    }
    const std::string& name = pipeline->record.Name;
    pipelines::ReturnDecodedMemory();  // the run's tree is freed by now
    if (status) {
      log::Printf("Successfully ran the pipeline for '%s'\n", name);
    } else {
      log::Printf("error: %s: %s", name, CutErrorText(status.error().message()));
    }
  };
}

}  // namespace tovalo::pipeline
