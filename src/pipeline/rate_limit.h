#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "config/request_settings.h"

// How fast a source may be asked: a budget of requests per span of time,
// kept by one limiter per pipeline or per shared limit of the file.
namespace tovalo::pipeline {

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

  explicit RateLimiter(config::RateLimitSettings settings);

  const config::RateLimitSettings& settings() const { return settings_; }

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
  // `latest`. A slot that is refused stays free for the next caller.
  [[nodiscard]] Slot Reserve(absl::Time now, absl::Time latest = absl::InfiniteFuture());

  // The limit as errors name it: `rate limit "api"` for a shared one,
  // `rate limit 5 per 30s` for a pipeline's own.
  [[nodiscard]] std::string Label() const;

 private:
  const config::RateLimitSettings settings_;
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

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<RateLimiter>> shared_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tovalo::pipeline
