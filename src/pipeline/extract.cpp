#include <utility>

#include "absl/time/clock.h"
#include "net/source_request.h"
#include "config/data_pipeline.h"
#include "pipeline/time_expression.h"
#include "core/time_zone.h"

namespace tovalo::pipelines {

std::function<absl::Time()> Now = [] { return absl::Now(); };

Value DataPipeline::getPostData(const lib::ZonedTime& now) const {
  std::vector<Value::Entry> entries;
  entries.reserve(PostData.entries().size());
  for (const Value::Entry& entry : PostData.entries()) {
    entries.emplace_back(entry.key(),
                         lib::ParseIfTimestamp(entry.value(), TimestampPattern, DatePattern, now));
  }
  return Value::Map(std::move(entries));
}

std::map<std::string, std::vector<std::string>> DataPipeline::getQueryParams(
    const lib::ZonedTime& now) const {
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : QueryParams) {
    Value resolved = lib::ParseIfTimestamp(Value::Text(value), TimestampPattern, DatePattern, now);
    params[name].emplace_back(resolved.asText());
  }
  return params;
}

std::map<std::string, std::string> DataPipeline::getHeaders(const lib::ZonedTime& now) const {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : Headers) {
    Value resolved = lib::ParseIfTimestamp(Value::Text(value), TimestampPattern, DatePattern, now);
    headers.emplace(name, resolved.asText());
  }
  return headers;
}

Result<std::string> DataPipeline::extract() const {
  // Looked up on every run, so a run always sees the zone data as it is now.
  Result<absl::TimeZone> zone = lib::LoadLocation(Timezone);
  if (!zone) return Fail(zone.error());
  // One instant for the whole run: every expression resolves against it.
  const lib::ZonedTime now{Now(), *zone};

  extraction::ExtractionOptions options;
  options.HttpMethod = std::string(HTTPMethodName(HttpMethod));
  options.PostData = getPostData(now);
  options.QueryParams = getQueryParams(now);
  options.Headers = getHeaders(now);
  return extraction::Extract(Source, options);
}

}  // namespace tovalo::pipelines
