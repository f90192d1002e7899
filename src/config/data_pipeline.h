#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "config/pipeline_enums.h"
#include "net/source_request.h"
#include "pipeline/client_json.h"
#include "pipeline/time_expression.h"

namespace tovalo::pipelines {

// One pipeline of the configuration file. Every stage of a run reads it and
// none changes it; each scheduled job owns its own copy.
struct DataPipeline {
  std::string Name;
  std::string CronPattern;
  std::string Source;
  SourceTypeEnum SourceType = SourceTypeEnum::JSON;
  HTTPMethodEnum HttpMethod = HTTPMethodEnum::GET;
  bool IsMultiple = false;
  // Absent and present-but-empty take different routes in record selection.
  std::optional<std::vector<std::string>> DataPath;
  std::vector<std::string> PrimaryFields;
  std::string Separator;
  std::map<std::string, std::string> QueryParams;
  std::map<std::string, std::string> Headers;
  // A map (empty when the file has none); numbers are doubles.
  Value PostData = Value::EmptyMap();
  std::string SendaroUrl;
  // A map (empty when the file has none). A secret: never logged.
  Value SendaroAuthData = Value::EmptyMap();
  std::string TimestampPattern;
  std::string DatePattern;
  std::string Timezone;
  std::string GroupBy;
  std::string RecordTag;

  friend bool operator==(const DataPipeline&, const DataPipeline&) = default;

  // One run: extract, transform, load; the first error is returned unchanged.
  // `ctx` is the service's cancellation token; no stage consults it.
  [[nodiscard]] Status Run(std::stop_token ctx) const;

  // Requests the source and returns the raw body, whatever the status.
  [[nodiscard]] Result<std::string> extract() const;
  // PostData, QueryParams and Headers with their relative time expressions
  // resolved at `now`; new maps each time, the record stays as it is.
  [[nodiscard]] Value getPostData(const lib::ZonedTime& now) const;
  [[nodiscard]] std::map<std::string, std::vector<std::string>> getQueryParams(
      const lib::ZonedTime& now) const;
  [[nodiscard]] std::map<std::string, std::string> getHeaders(const lib::ZonedTime& now) const;
  // Decodes the body, selects the records and builds the message.
  [[nodiscard]] Result<transformation::ClientJSON> transform(std::string_view body) const;
  // Writes the message as JSON and sends it to the Sendaro instance.
  [[nodiscard]] Status load(const transformation::ClientJSON& message) const;
};

// The clock of runs: the current instant. The program keeps the system clock;
// tests replace it before any run starts and restore it afterwards.
extern std::function<absl::Time()> Now;

}  // namespace tovalo::pipelines
