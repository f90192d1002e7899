#pragma once

#include <map>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "config/data_pipeline.h"
#include "core/error.h"
#include "core/value.h"
#include "pipeline/environment.h"
#include "pipeline/run_context.h"
#include "pipeline/time_expression.h"
#include "pipeline/watermark.h"

// The first stage of a run: the request to the source.
namespace tovalo::pipeline {

// extract reads `env.clock` once, resolves the pipeline's time expressions at
// that instant read in `zone`, and requests the source through `env.source`.
// Returns the raw body of a 2xx answer, or the request's error (a final
// status outside 2xx is one, see SourceClient::Fetch). When `finalStatus` is
// given it receives the final answer's HTTP status, 0 when none came.
[[nodiscard]] Result<std::string> extract(const config::DataPipeline& pipeline, absl::TimeZone zone,
                                          const Environment& env, int* finalStatus = nullptr);

// The same within a run: the time expressions resolve at `context.instant`,
// the requests go over the run's connections with the pipeline's retries
// (RequestWithRetries), and the figures go to `context.figures`.
// With `state`, its values take the place of the state keywords (see
// InjectStateValues).
[[nodiscard]] Result<std::string> extract(const config::DataPipeline& pipeline,
                                          const Environment& env, RunContext& context,
                                          const StatePlan* state = nullptr);

// The request of the run's first page: method, QueryParams, PostData and
// Headers with their time expressions resolved at `now`.
[[nodiscard]] net::ExtractionOptions RequestOptions(const config::DataPipeline& pipeline,
                                                    const ZonedTime& now);

// PostData, QueryParams and Headers with their relative time expressions
// resolved at `now`; new maps each time, the record stays as it is. Only
// texts at the top level are resolved; any other value passes through.
[[nodiscard]] Value getPostData(const config::DataPipeline& pipeline, const ZonedTime& now);
[[nodiscard]] std::map<std::string, std::vector<std::string>> getQueryParams(
    const config::DataPipeline& pipeline, const ZonedTime& now);
[[nodiscard]] std::map<std::string, std::string> getHeaders(const config::DataPipeline& pipeline,
                                                            const ZonedTime& now);

}  // namespace tovalo::pipeline
