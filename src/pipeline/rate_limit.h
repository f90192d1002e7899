#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "config/request_settings.h"

// How fast a source may be asked: a budget of requests per span of time,
// kept by one limiter per pipeline or per shared limit of the file.
namespace tovalo::pipeline {

// What the requests under one limit waited, since the service started.
struct RateLimitCounters {
  std::atomic<int64_t> waitedMs = 0;    // the waits for a slot together
  std::atomic<uint64_t> throttled = 0;  // requests that had to wait for theirs
};

// A snapshot of a shared limit's counters.
struct RateLimitFigures {
  std::string name;
  double waitSeconds = 0;
  uint64_t throttled = 0;
};

// RateLimiter
//
// At most `Requests` requests in any span of `Per`: a request may start once
// the request `Requests` places before it started at least `Per` ago. That
// is the promise an API's "600 requests per minute" asks for; a bucket that
// starts full and refills steadily would let almost twice that through in
// the first span.
//
// Callers reserve the instant they may start (Reserve) and then sleep until
// it themselves, so nobody polls. Instants are handed out in the order of
// the calls, each no earlier than the one before: first come, first served
// across every pipeline that shares the limiter. Only the instants of the
// last `Requests` reservations are kept.
//
// Thread-safe.
class RateLimiter {
 public:
  // The longest single wait for a slot; a request that would wait longer is
  // not made: its run fails instead of sleeping.
  static constexpr absl::Duration kMaxWait = absl::Minutes(5);

  // `counters` add up the waits of this limiter (and of those that had the
  // same name before it); new ones when null.
  explicit RateLimiter(config::RateLimitSettings settings,
                       std::shared_ptr<RateLimitCounters> counters = nullptr);

  const config::RateLimitSettings& settings() const { return settings_; }

  // Counts a request that waits `wait` for its slot.
  void CountWait(absl::Duration wait);

  struct Slot {
    enum class Outcome {
      kReserved,      // the caller may start its request at `at`
      kTooFar,        // `at` is more than kMaxWait after `now`; nothing reserved
      kPastDeadline,  // `at` is later than `latest`; nothing reserved
    };
    Outcome outcome = Outcome::kReserved;
    absl::Time at;
  };

  // Reserve
  //
  // The earliest instant at or after `now` at which one more request keeps
  // the budget, reserved for the caller unless it lies more than kMaxWait
  // after `now` or, when the caller would have to wait at all, after
  // `latest`. A slot that is refused stays free for the next caller; one that
  // is reserved is used up, even when its caller stops before its request.
  // Instants are of the wall clock: when it was set back by more than
  // kMaxWait, the instants reserved before are forgotten rather than holding
  // every request back by the step.
  [[nodiscard]] Slot Reserve(absl::Time now, absl::Time latest = absl::InfiniteFuture());

  // The limit as errors name it: `rate limit "api"` for a shared one,
  // `rate limit 5 per 30s` for a pipeline's own.
  [[nodiscard]] std::string Label() const;

 private:
  const config::RateLimitSettings settings_;
  const std::shared_ptr<RateLimitCounters> counters_;
  std::mutex mutex_;
  // The last reserved instants, ascending; at most settings_.Requests.
  std::deque<absl::Time> reserved_ ABSL_GUARDED_BY(mutex_);
};

// RateLimiters
//
// The limiters of the service's pipelines. A shared limit is one limiter for
// every pipeline that names it, and when the pipeline file is loaded again
// with that limit unchanged (the same name, requests and span) while the
// pipelines of the earlier load still hold it, the new pipelines get the
// same limiter, with the requests already made: a reload does not hand out
// a fresh budget. A changed shared limit, or a pipeline's own limit, starts
// a new limiter, with its whole budget.
//
// The limiters are held by the pipelines built with them (BuiltPipeline);
// this only remembers them while they are held.
//
// Thread-safe.
class RateLimiters {
 public:
  // The limiter for `settings`.
  [[nodiscard]] std::shared_ptr<RateLimiter> For(const config::RateLimitSettings& settings);

  // The counters of every shared limit that a pipeline holds, by name. They
  // go on from load to load while the name is in use, changed or not.
  [[nodiscard]] std::vector<RateLimitFigures> Figures();

 private:
  struct Shared {
    std::weak_ptr<RateLimiter> limiter;
    std::shared_ptr<RateLimitCounters> counters;
  };
  std::mutex mutex_;
  std::map<std::string, Shared> shared_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tovalo::pipeline
