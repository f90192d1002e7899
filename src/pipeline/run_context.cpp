/*
 * Fixes the bounds of a run once, at its start, then holds its requests to them. StartRunContext
 * has to come first: the slot wait passes its deadline to the limiter, and Wait ends on its stop
 * token. AwaitRateLimitSlot turns a reserved slot into a pause through Wait, and a refused one
 * into an error that may name the bound through WaitDeadlineText.
 */
#include "pipeline/run_context.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "schedule/cron_runner.h"
#include "schedule/schedule.h"

namespace tovalo::pipeline {

namespace {

// A run's seed, from a generator of the thread's own seeded once from the
// system: making a std::random_device for every run asks the processor what
// it offers each time, which on a virtual machine traps to the hypervisor.
uint64_t NextRunSeed() {
  thread_local std::mt19937_64 seeds = [] {
    std::random_device device;
    return std::mt19937_64((static_cast<uint64_t>(device()) << 32) ^ device());
  }();
  return seeds();
}

}  // namespace

void StartRunContext(RunContext& context, const BuiltPipeline& pipeline, const Environment& env,
                     std::stop_token stop) {
  // Run may move `instant` to the due time afterwards; the deadline below is already reckoned from
  // the real start.
  context.instant = env.clock->Now();
  context.zone = pipeline.zone;
  context.stop = std::move(stop);
  context.due = schedule::CronRunner::CurrentDueInstant();
  context.nextDue = absl::InfiniteFuture();
  if (context.due != absl::InfinitePast()) {
    // Counted from the due instant, not the clock, so a late start gains no extra time and its
    // bound may already have passed.
    std::vector<absl::Time> next = schedule::NextRunTimes(pipeline.schedule, context.due, 1);
    if (!next.empty()) context.nextDue = next.front();
  }
  const std::optional<absl::Duration> deadline =
      pipeline.record.Retry ? pipeline.record.Retry->Deadline : std::nullopt;
  context.retryDeadline = deadline.value_or(kManualRunRetryDeadline);
  // Due 10:00:00, started 10:00:02, next due 10:05:00: a deadline of 2m gives 10:02:02; with none
  // set, the five-minute default stays out and 10:04:59 holds.
  const absl::Time byDeadline = deadline || context.nextDue == absl::InfiniteFuture()
                                    ? context.instant + context.retryDeadline
                                    : absl::InfiniteFuture();
  const absl::Time byNextDue = context.nextDue - absl::Seconds(1);
  context.deadlineIsNextDue = byNextDue < byDeadline;
  context.waitDeadline = std::min(byDeadline, byNextDue);
  context.rateLimit = pipeline.rateLimiter;
  context.random.seed(NextRunSeed());
}

Status Wait(RunContext& context, const Environment& env, absl::Time now, absl::Duration wait) {
  // Counted in full beforehand, even if a stop cuts the wait short.
  if (wait > absl::ZeroDuration()) context.figures.waitMs += absl::ToInt64Milliseconds(wait);
  if (!env.clock->WaitUntil(now + wait, context.stop) || context.stop.stop_requested()) {
    return Fail("run cancelled: the service is stopping");
  }
  return {};
}

std::string WaitDeadlineText(const RunContext& context) {
  return context.deadlineIsNextDue
             ? absl::StrCat("the next run at ",
                            absl::FormatTime("%H:%M:%S", context.nextDue, context.zone))
             : absl::StrCat("retry.deadline ", absl::FormatDuration(context.retryDeadline));
}

Status AwaitRateLimitSlot(RunContext& context, const Environment& env) {
  if (context.rateLimit == nullptr) return {};
  // One reading serves the reservation and the wait, so `now + wait` is exactly the slot's
  // instant.
  const absl::Time now = env.clock->Now();
  const RateLimiter::Slot slot = context.rateLimit->Reserve(now, context.waitDeadline);
  const absl::Duration wait = slot.at - now;
  if (slot.outcome != RateLimiter::Slot::Outcome::kReserved) {
    // Whole seconds, rounded up: "12m", "40s".
    const absl::Duration shown = absl::Seconds(std::ceil(absl::ToDoubleSeconds(wait)));
    std::string text = absl::StrFormat("%s: the next request slot is %s from now",
                                       context.rateLimit->Label(), absl::FormatDuration(shown));
    if (slot.outcome == RateLimiter::Slot::Outcome::kPastDeadline) {
      absl::StrAppend(&text, ", past ", WaitDeadlineText(context));
    }
    return Fail(std::move(text));
  }
  if (wait <= absl::ZeroDuration()) return {};
  // Wait adds the same span to `waitMs`, which keeps this figure a part of that one.
  context.figures.rateLimitWaitMs += absl::ToInt64Milliseconds(wait);
  ++context.figures.throttled;
  context.rateLimit->CountWait(wait);
  return Wait(context, env, now, wait);
}

}  // namespace tovalo::pipeline
