#include "pipeline/extract.h"

#include <utility>

namespace tovalo::pipeline {
namespace {

Value Resolve(const pipelines::DataPipeline& pipeline, const Value& value,
              const lib::ZonedTime& now) {
  return lib::ParseIfTimestamp(value, pipeline.TimestampPattern, pipeline.DatePattern, now);
}

}  // namespace

Value getPostData(const pipelines::DataPipeline& pipeline, const lib::ZonedTime& now) {
  std::vector<Value::Entry> entries;
  entries.reserve(pipeline.PostData.entries().size());
  for (const auto& entry : pipeline.PostData.entries()) {
    entries.emplace_back(entry.key(), Resolve(pipeline, entry.value(), now));
  }
  return Value::Map(std::move(entries));
}

std::map<std::string, std::vector<std::string>> getQueryParams(
    const pipelines::DataPipeline& pipeline, const lib::ZonedTime& now) {
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : pipeline.QueryParams) {
    params[name].emplace_back(Resolve(pipeline, Value::Text(value), now).asText());
  }
  return params;
}

std::map<std::string, std::string> getHeaders(const pipelines::DataPipeline& pipeline,
                                              const lib::ZonedTime& now) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : pipeline.Headers) {
    headers.emplace(name, Resolve(pipeline, Value::Text(value), now).asText());
  }
  return headers;
}

Result<std::string> extract(const pipelines::DataPipeline& pipeline, absl::TimeZone zone,
                            const Environment& env, int* finalStatus,
                            std::optional<absl::Time> instant, const StatePlan* state) {
  // One instant for the whole run: every expression resolves against it.
  const lib::ZonedTime now{instant ? *instant : env.clock->Now(), zone};

  extraction::ExtractionOptions options;
  options.HttpMethod = std::string(pipelines::HTTPMethodName(pipeline.HttpMethod));
  options.PostData = getPostData(pipeline, now);
  options.QueryParams = getQueryParams(pipeline, now);
  options.Headers = getHeaders(pipeline, now);
  if (state != nullptr) InjectStateValues(*state, options);
  int status = 0;
  Result<std::string> body = env.source->Fetch(pipeline.Source, options, status);
  if (finalStatus != nullptr) *finalStatus = status;
  return body;
}

}  // namespace tovalo::pipeline
