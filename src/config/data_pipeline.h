#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/auth_settings.h"
#include "config/pipeline_enums.h"
#include "config/request_settings.h"
#include "config/state_settings.h"
#include "config/tls_settings.h"
#include "core/value.h"

namespace tovalo::config {

// One pipeline of the configuration file, as written there: a plain record.
// The stages of a run (pipeline/run.h) read it and none changes it.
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
  // "maxConcurrentRuns": at most this many runs of this pipeline in flight at
  // once (at least 1). Absent: only the service-wide bound applies.
  std::optional<int> MaxConcurrentRuns;
  // "state": where the last delivered run left off. Absent: nothing is kept
  // between runs, and the state keywords are sent as written.
  std::optional<StateSettings> State;
  // "timeBase": whether the run's relative time expressions resolve at the
  // wall clock when the job starts or at the run's due instant.
  TimeBase TimeBasis = TimeBase::kWallClock;
  // "retry"; absent: each request is made once.
  std::optional<RetrySettings> Retry;
  // "pagination"; absent: one request, one page.
  std::optional<PaginationSettings> Pagination;
  // "rateLimit"; absent: requests are made as fast as the run makes them.
  std::optional<RateLimitSettings> RateLimit;
  // "auth"; absent: the source gets only the configured headers.
  std::optional<AuthSettings> Auth;
  // "tls": how the source (and its token endpoint) is reached over https;
  // absent: the system's authorities and the defaults.
  PipelineTls Tls;
  // "sendaroTls": the same for a wss queue.
  PipelineTls SendaroTls;

  friend bool operator==(const DataPipeline&, const DataPipeline&) = default;
};

}  // namespace tovalo::config
