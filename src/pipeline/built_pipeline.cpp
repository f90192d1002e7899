/*
 * Checks a pipeline record and resolves its time zone, cron schedule and rate limiter into one
 * BuiltPipeline, returning at the first failure. The zone comes first because the schedule is read
 * in it.
 */
#include "pipeline/built_pipeline.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "core/time_zone.h"
#include "pipeline/watermark.h"

namespace tovalo::pipeline {

Result<BuiltPipeline> BuildPipeline(config::DataPipeline record, RateLimiters* limiters) {
  Result<absl::TimeZone> zone = core::LoadLocation(record.Timezone);
  if (!zone) {
    return Fail(absl::StrFormat("error loading timezone for pipeline %s", record.Name) +
                zone.error().message());
  }
  if (Status initial = CheckStateInitial(record); !initial) {
    return Fail(absl::StrFormat("error in the state of pipeline %s: state.initial: %s", record.Name,
                                initial.error().message()));
  }
  // `record` is moved from here, so the later steps and their error texts read `built.record`.
  BuiltPipeline built{.record = std::move(record), .zone = *zone, .schedule = {}};
  if (Status parsed = built.schedule.initialize(built.record.CronPattern, built.zone); !parsed) {
    return Fail(absl::StrFormat("error scheduling pipeline %s: %s", built.record.Name,
                                parsed.error().message()));
  }
  // Taken last, so a pipeline that fails an earlier check never asks `limiters` for a limiter.
  if (built.record.RateLimit) {
    built.rateLimiter = limiters != nullptr
                            ? limiters->For(*built.record.RateLimit)
                            : std::make_shared<RateLimiter>(*built.record.RateLimit);
  }
  return built;
}

}  // namespace tovalo::pipeline
