#pragma once

#include <memory>

#include "absl/time/time.h"
#include "config/data_pipeline.h"
#include "core/error.h"
#include "pipeline/rate_limit.h"
#include "schedule/schedule.h"

namespace tovalo::pipeline {

// A pipeline as the service runs it: the record of the file together with
// what is resolved from it once, when the file is loaded. Jobs share one
// BuiltPipeline read-only for the life of the service.
struct BuiltPipeline {
  config::DataPipeline record;
  // The zone of "timezone": the time expressions of every run and the cron
  // pattern are read in it.
  absl::TimeZone zone;
  // "cronPattern", parsed and checked, read in `zone`.
  schedule::schedule schedule;
  // The budget of "rateLimit" that every request of every run takes a slot
  // of; null without the key.
  std::shared_ptr<RateLimiter> rateLimiter;
};

// BuildPipeline resolves the zone of `record`, then parses its cron pattern
// in that zone. The errors are the service's start-up texts:
//   "error loading timezone for pipeline <name><the zone's error>"
//   "error scheduling pipeline <name>: <the pattern's error>"
// A pipeline with "rateLimit" takes its limiter from `limiters` (shared
// limits are shared among the pipelines built with the same `limiters`), or
// a limiter of its own when that is null.
[[nodiscard]] Result<BuiltPipeline> BuildPipeline(config::DataPipeline record,
                                                  RateLimiters* limiters = nullptr);

}  // namespace tovalo::pipeline
