#include "pipeline/extract.h"

#include <utility>

namespace tovalo::pipeline {
namespace {

Value Resolve(const config::DataPipeline& pipeline, const Value& value, const ZonedTime& now) {
  return ParseIfTimestamp(value, pipeline.TimestampPattern, pipeline.DatePattern, now);
}

}  // namespace

Value getPostData(const config::DataPipeline& pipeline, const ZonedTime& now) {
  std::vector<Value::Entry> entries;
  entries.reserve(pipeline.PostData.entries().size());
  for (const auto& entry : pipeline.PostData.entries()) {
    entries.emplace_back(entry.key(), Resolve(pipeline, entry.value(), now));
  }
  return Value::Map(std::move(entries));
}

std::map<std::string, std::vector<std::string>> getQueryParams(const config::DataPipeline& pipeline,
                                                               const ZonedTime& now) {
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : pipeline.QueryParams) {
    params[name].emplace_back(Resolve(pipeline, Value::Text(value), now).asText());
  }
  return params;
}

std::map<std::string, std::string> getHeaders(const config::DataPipeline& pipeline,
                                              const ZonedTime& now) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : pipeline.Headers) {
    headers.emplace(name, Resolve(pipeline, Value::Text(value), now).asText());
  }
  return headers;
}

Result<std::string> extract(const config::DataPipeline& pipeline, absl::TimeZone zone,
                            const Environment& env, int* finalStatus) {
  // One instant for the whole run: every expression resolves against it.
  const ZonedTime now{env.clock->Now(), zone};

  net::ExtractionOptions options;
  options.HttpMethod = std::string(config::HTTPMethodName(pipeline.HttpMethod));
  options.PostData = getPostData(pipeline, now);
  options.QueryParams = getQueryParams(pipeline, now);
  options.Headers = getHeaders(pipeline, now);
  int status = 0;
  Result<std::string> body = env.source->Fetch(pipeline.Source, options, status);
  if (finalStatus != nullptr) *finalStatus = status;
  return body;
}

}  // namespace tovalo::pipeline
