#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/decode_memory.h"
#include "net/http_client.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/environment.h"
#include "pipeline/rate_limit.h"
#include "pipeline/state_run.h"

namespace tovalo::pipeline {

// What the stages of one run measured. A figure of a stage the run did not
// reach stays 0.
struct RunFigures {
  int status = 0;       // the source's final HTTP status; 0 when no answer came
  size_t records = 0;   // records filed in the message
  size_t replaced = 0;  // records dropped because a later record had the same key
  // Per primary field, in order: records that lacked it (empty until the
  // message is built).
  std::vector<size_t> missingPrimaryFields;
  size_t bytes = 0;     // the length of the message's text
  size_t pages = 0;     // pages the source answered with a body the run took
  size_t requests = 0;  // requests made to the source, each attempt one
  size_t retries = 0;   // attempts after the first of a request
  int64_t waitMs = 0;   // time spent waiting between requests (retries, pages, rate limit)
  // Of waitMs, the waits for a slot of the rate limit, and the requests that
  // had to wait for one.
  int64_t rateLimitWaitMs = 0;
  size_t throttled = 0;
  // Requests by the final status of their answer; 0 for those without one.
  std::map<int, uint64_t> requestsByStatus;
  // A pipeline with state: what its request asked for and whether the
  // state moved; `nothingToFetch` says why a run sent no request.
  StateFigures state;
  std::string nothingToFetch;
};

// Everything one run shares among its requests, made once when the run
// starts and gone when it ends.
//
// Hooks for what else shapes a request: a step that adds a value to every
// request (a token, a stored position) changes the ExtractionOptions that
// RequestWithRetries (pipeline/retry.h) is handed, so every attempt and page
// carries it; a step that must wait before each request (a rate limit) waits
// through Wait below, so that its wait is counted, bounded and ends on a
// stop request like the others; a step that must happen only once the
// message was delivered runs after load in Run.
struct RunContext {
  // The run's single instant: every time expression of every request, page
  // and attempt resolves against it.
  absl::Time instant;
  // The instant the cron runner made this run due; InfinitePast for a run
  // started by hand (`once`).
  absl::Time due = absl::InfinitePast();
  // The pipeline's next due instant after `due`; InfiniteFuture when there is
  // none or the run was started by hand.
  absl::Time nextDue = absl::InfiniteFuture();
  // No retry wait and no further attempt passes it: a second before the next
  // due instant, or `retry.deadline` after the start, whichever is earlier
  // (for a run by hand, `retry.deadline`, by default 5 minutes).
  absl::Time waitDeadline = absl::InfiniteFuture();
  // Which of the two bounds `waitDeadline` is, for the error that names it,
  // and the span of the other one.
  bool deadlineIsNextDue = false;
  absl::Duration retryDeadline = absl::InfiniteDuration();
  // The zone the run reads its times in.
  absl::TimeZone zone;
  // The service's stop request: every wait ends on it.
  std::stop_token stop;
  // The run's connections: one per origin, kept open between its requests
  // and closed when the run ends.
  net::HttpConnections connections;
  // The jitter of back-off waits.
  std::mt19937_64 random;
  // The run's part of the process's decode memory ceiling (env.decodeMemory):
  // it grows with the body while the body arrives and covers the body's whole
  // decode bound before decoding; given back when the run ends.
  core::DecodeMemory::Share decodeShare;
  // The page being fetched, from 1; 0 for a pipeline that does not page.
  int page = 0;
  // The pipeline's rate limit, which every request to the source takes a
  // slot of (AwaitRateLimitSlot); null when it has none.
  std::shared_ptr<RateLimiter> rateLimit;
  RunFigures figures;
};

// The longest a run started by hand may spend on retry waits when its
// pipeline's `retry.deadline` does not say.
inline constexpr absl::Duration kManualRunRetryDeadline = absl::Minutes(5);

// Makes the context of a run of `pipeline` starting now: reads `env.clock`
// once, takes the due instant from the cron runner when called within a
// job's work, and computes the next due instant from the pipeline's schedule.
void StartRunContext(RunContext& context, const BuiltPipeline& pipeline, const Environment& env,
                     std::stop_token stop);

// Waits on `env.clock` for `wait` from `now` (a reading of that clock), or
// until a stop request; counts the wait in the figures. Fails with "run
// cancelled: the service is stopping" when the stop came first.
[[nodiscard]] Status Wait(RunContext& context, const Environment& env, absl::Time now,
                          absl::Duration wait);

// AwaitRateLimitSlot
//
// Waits, when the run has a rate limit, for the slot of its next request to
// the source: one slot per request made, pages and retries each one (a
// redirect is followed within its request's slot). Waiting for a slot is
// the run's progress, not a retry: it counts in the figures' waits, ends on
// a stop request ("run cancelled: the service is stopping"), and passes
// neither the run's wait deadline nor RateLimiter::kMaxWait. A slot that
// would is not taken, and the error says why, for the request loop
// (RequestWithRetries) to complete:
//   rate limit "api": the next request slot is 12m from now
//   rate limit "api": the next request slot is 40s from now, past the next run at 10:05:00
// A request that the source's budget does not cover (an authorization
// server's token request) does not come here.
[[nodiscard]] Status AwaitRateLimitSlot(RunContext& context, const Environment& env);

// The bound that `context.waitDeadline` is, as errors name it: "the next run
// at 10:05:00" or "retry.deadline 2m".
[[nodiscard]] std::string WaitDeadlineText(const RunContext& context);

}  // namespace tovalo::pipeline
