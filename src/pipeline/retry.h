#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "config/data_pipeline.h"
#include "core/error.h"
#include "net/source_request.h"
#include "pipeline/environment.h"
#include "pipeline/run_context.h"

// Trying a request of a run again: which failures may pass, how long to wait
// before the next attempt, and the loop that does it within the run's
// bounds.
namespace tovalo::pipeline {

// BackoffDelay
//
// The wait before retry `retry` (1 for the first retry, the second attempt):
// the base doubles from `initialDelay` with each retry, capped at `maxDelay`,
// and the wait is drawn evenly from [base/2, base] ("equal jitter"): never
// zero, yet pipelines that failed together do not all come back together.
[[nodiscard]] absl::Duration BackoffDelay(const config::RetrySettings& settings, int retry,
                                          std::mt19937_64& random);

// What a Retry-After field asks for.
struct RetryAfter {
  // The wait from the answer's arrival; InfiniteDuration for a number of
  // seconds too long to hold (more than ten digits).
  absl::Duration wait;
};

// ParseRetryAfter
//
// Reads a Retry-After field: delay-seconds (digits only, leading zeros
// allowed) or an HTTP-date in any of its three forms
//   Sun, 06 Nov 1994 08:49:37 GMT      (IMF-fixdate)
//   Sunday, 06-Nov-94 08:49:37 GMT     (obsolete RFC 850 form; a two-digit
//                                       year more than 50 years ahead of
//                                       `now` is of the century before)
//   Sun Nov  6 08:49:37 1994           (asctime)
// A date is measured against `dateField` (the answer's own Date field) when
// that is a valid HTTP-date, which keeps a skew between the two clocks out
// of the wait, and against `now` otherwise; a date in the past waits 0.
// Returns nullopt for anything else (a sign, a fraction, a date that is not
// on the calendar): an invalid field is ignored. The weekday is not checked
// against the date: many servers get it wrong.
[[nodiscard]] std::optional<RetryAfter> ParseRetryAfter(std::string_view value, absl::Time now,
                                                        const std::string* dateField);

// An HTTP-date in any of the three forms above; nullopt otherwise.
[[nodiscard]] std::optional<absl::Time> ParseHttpDate(std::string_view text, absl::Time now);

// RequestWithRetries
//
// Makes the request of `url` with `options` through `env.source` over the
// run's connections, and returns the final answer when its status is 2xx.
// Without `pipeline.Retry` that is one attempt and the error of
// net::CheckStatus, word for word. With it, a failure that may pass
// (a status of `on`; with `onConnectionErrors`, a failure to resolve,
// connect or complete the exchange) is tried again, up to `attempts` in all,
// after the longer of the back-off and the source's Retry-After. A POST that
// may have reached the source is retried only with `post`. No wait and no
// attempt passes the run's wait deadline, and a Retry-After longer than
// `maxRetryAfter` is not waited for: the request fails at once, its error
// saying why. Certificate failures, a malformed URL, a bound passed and
// decoding errors are never retried.
//
// With a rate limit (context.rateLimit), every request sent first waits for
// its slot (AwaitRateLimitSlot): each attempt, and a repeat with a renewed
// token; a token request does not. A slot it may not wait for ends the request
// before it is made: the limit's reason, `before`, then "nothing was sent"
// for a first attempt, and for a retry the last attempt's error with the
// reason and "not retried" among its notes.
//
// Errors are the last attempt's, followed by the notes in parentheses, "; "
// between them: `before` (which page), what the retries did ("3 attempts in
// 9.4s", or why there was none), `after` ("nothing was sent"); no
// parentheses when all are empty. `context` counts requests, retries, waits
// and statuses.
[[nodiscard]] Result<net::SourceAnswer> RequestWithRetries(
    RunContext& context, const Environment& env, const config::DataPipeline& pipeline,
    const std::string& url, const net::ExtractionOptions& options, std::string_view before = {},
    std::string_view after = {});

}  // namespace tovalo::pipeline
