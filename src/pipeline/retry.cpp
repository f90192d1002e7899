/*
 * Sends one request to the source and repeats it, as the pipeline's settings allow, until an
 * answer passes the status check or there is a reason to give up. Each round of the loop takes a
 * rate limit slot, exchanges, counts the request and judges the result. A failure then leads to a
 * renewed token, to an error carrying notes on the circumstances, or to a wait: a random back-off,
 * or the source's own Retry-After when that is at least as long. The date parsers serve that
 * header. Figures, random generator, connections and deadline live in the run's context, so they
 * carry over from one request to the next.
 */
#include "pipeline/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/civil_time.h"
#include "core/decode_memory.h"
#include "core/text.h"
#include "pipeline/auth.h"

namespace tovalo::pipeline {
namespace {

// In calendar order: Month derives the number from the position.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Used only to recognize a date's form; whether the weekday fits the date is not checked.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// A number of exactly `digits` digits (or 1 to `digits` when `upTo`).
std::optional<int> Digits(std::string_view text, size_t digits, bool upTo = false) {
  // The length limit also keeps `n` from overflowing, as callers ask for at most four digits.
  if (text.empty() || text.size() > digits || (!upTo && text.size() != digits)) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "Nov" stands at index 10 and gives 11. Letter case counts: "nov" gives nullopt.
std::optional<int> Month(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// The pieces of `text` between `separator`s; with `skipEmpty`, runs of it
// count as one.
std::vector<std::string_view> Split(std::string_view text, char separator, bool skipEmpty) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // The pieces are views into `text`, which must outlive them. Without a further separator the
    // piece runs to the end.
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!piece.empty() || !skipEmpty) pieces.push_back(piece);
    // Tested after the push, so the last piece is kept. Empty text gives one empty piece, or none
    // with `skipEmpty`.
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// "hh:mm:ss" into its three numbers, each checked.
bool ClockTime(std::string_view text, int& h, int& m, int& s) {
  std::vector<std::string_view> parts = Split(text, ':', false);
  if (parts.size() != 3) return false;
  auto hh = Digits(parts[0], 2), mm = Digits(parts[1], 2), ss = Digits(parts[2], 2);
  // The outputs are written only after this check, so a refused text leaves them as they were.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return false;
  h = *hh;
  m = *mm;
  s = std::min(*ss, 59);  // a leap second reads as the second before
  return true;
}

// The instant of a calendar date and time in UTC, refusing a date that is
// not on the calendar (31 Feb).
std::optional<absl::Time> CalendarTime(int year, int month, int day, int h, int m, int s) {
  // CivilSecond normalizes instead of failing: 31 Feb 1994 becomes 3 Mar 1994, and the comparison
  // below notices the change. The time of day needs no such check, as ClockTime has bounded it.
  const absl::CivilSecond civil(year, month, day, h, m, s);
  if (civil.year() != year || civil.month() != month || civil.day() != day) return std::nullopt;
  return absl::FromCivil(civil, absl::UTCTimeZone());
}

std::string FormatSeconds(absl::Duration d) {
  return absl::StrFormat("%.1fs", absl::ToDoubleSeconds(d));
}

// A wait as the errors name it, in whole seconds rounded up.
std::string WaitText(absl::Duration d) {
  return absl::StrCat(static_cast<int64_t>(std::ceil(absl::ToDoubleSeconds(d))), "s");
}

// Empty notes are dropped, so callers pass optional ones unchecked: "E" with "a", "" and "b" gives
// "E (a; b)".
std::string Noted(std::string_view error, std::vector<std::string> notes) {
  std::erase_if(notes, [](const std::string& note) { return note.empty(); });
  if (notes.empty()) return std::string(error);
  return absl::StrFormat("%s (%s)", error, absl::StrJoin(notes, "; "));
}

}  // namespace

// `retry` counts from 1. The base doubles for each retry after the first up to MaxDelay, and the
// delay is drawn from its upper half. With 1s initially and 30s at most, retry 3 has a base of 4s
// and draws 2000 to 4000 ms; retry 6 is capped at 30s and draws 15000 to 30000 ms.
absl::Duration BackoffDelay(const config::RetrySettings& settings, int retry,
                            std::mt19937_64& random) {
  absl::Duration base = settings.InitialDelay;
  for (int i = 1; i < retry && base < settings.MaxDelay; ++i) base *= 2;
  base = std::min(base, settings.MaxDelay);
  // The floors of 1 ms keep low <= high, which the distribution requires, even for a delay of
  // zero.
  const int64_t high = std::max<int64_t>(absl::ToInt64Milliseconds(base), 1);
  const int64_t low = std::max<int64_t>(high / 2, 1);
  std::uniform_int_distribution<int64_t> draw(low, high);
  return absl::Milliseconds(draw(random));
}

// Reads the three date forms of HTTP, told apart by word count, weekday name and, in two of them,
// the closing "GMT". Once a form matches, a bad field in it gives nullopt. `now` only settles the
// century of a two-digit year.
std::optional<absl::Time> ParseHttpDate(std::string_view text, absl::Time now) {
  text = core::TrimAsciiWhitespace(text);
  std::vector<std::string_view> words = Split(text, ' ', true);
  int h = 0, m = 0, s = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (words.size() == 6 && words[0].size() == 4 && words[0].back() == ',' &&
      OneOf(kShortDays, words[0].substr(0, 3)) && words[5] == "GMT") {
    auto day = Digits(words[1], 2);
    auto month = Month(words[2]);
    auto year = Digits(words[3], 4);
    if (!day || !month || !year || !ClockTime(words[4], h, m, s)) return std::nullopt;
    return CalendarTime(*year, *month, *day, h, m, s);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  if (words.size() == 4 && words[0].size() > 1 && words[0].back() == ',' &&
      OneOf(kLongDays, words[0].substr(0, words[0].size() - 1)) && words[3] == "GMT") {
    std::vector<std::string_view> date = Split(words[1], '-', false);
    if (date.size() != 3) return std::nullopt;
    auto day = Digits(date[0], 2);
    auto month = Month(date[1]);
    auto yy = Digits(date[2], 2);
    if (!day || !month || !yy || !ClockTime(words[2], h, m, s)) return std::nullopt;
    const int thisYear = static_cast<int>(absl::ToCivilYear(now, absl::UTCTimeZone()).year());
    int year = thisYear / 100 * 100 + *yy;
    // A date that seems more than 50 years ahead belongs to the century before. With now in 2024,
    // "94" first reads as 2094, beyond 2074, and becomes 1994; "30" stays 2030.
    if (year > thisYear + 50) year -= 100;
    return CalendarTime(year, *month, *day, h, m, s);
  }
  // Sun Nov  6 08:49:37 1994
  if (words.size() == 5 && OneOf(kShortDays, words[0])) {
    auto month = Month(words[1]);
    // One digit is allowed here: this form pads the day with a space, which Split has skipped.
    auto day = Digits(words[2], 2, true);
    auto year = Digits(words[4], 4);
    if (!month || !day || !year || !ClockTime(words[3], h, m, s)) return std::nullopt;
    return CalendarTime(*year, *month, *day, h, m, s);
  }
  return std::nullopt;
}

// Takes a number of seconds or an HTTP date; nullopt for anything else, which leaves the caller
// with its own back-off.
std::optional<RetryAfter> ParseRetryAfter(std::string_view value, absl::Time now,
                                          const std::string* dateField) {
  value = core::TrimAsciiWhitespace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros go first, so that the length tells the size: "0007" becomes "7". For "000"
    // nothing is found, min() turns npos into the size, and the empty rest means 0 seconds.
    const std::string_view significant =
        value.substr(std::min(value.find_first_not_of('0'), value.size()));
    // A number this long counts as endless rather than unreadable, so it exceeds any finite
    // maxRetryAfter. Up to ten digits fit an int64_t.
    if (significant.size() > 10) return RetryAfter{absl::InfiniteDuration()};
    int64_t seconds = 0;
    if (!significant.empty() && !absl::SimpleAtoi(std::string(significant), &seconds)) {
      return std::nullopt;
    }
    return RetryAfter{absl::Seconds(seconds)};
  }
  std::optional<absl::Time> at = ParseHttpDate(value, now);
  if (!at) return std::nullopt;
  absl::Time reference = now;
  if (dateField != nullptr) {
    // Measured from the source's own Date, a difference between the two clocks cancels out: sent
    // 08:00:00 and retry at 08:00:30 is 30s, even if our clock already says 08:00:20. Without a
    // readable Date, `now` serves.
    if (std::optional<absl::Time> sent = ParseHttpDate(*dateField, now)) reference = *sent;
  }
  // A date already past means no wait, not a negative one.
  return RetryAfter{std::max(*at - reference, absl::ZeroDuration())};
}

// An answer returned here has passed CheckStatus; everything else is an error. `before` and
// `after` are the caller's notes, put around this function's own in most of its errors.
Result<net::SourceAnswer> RequestWithRetries(RunContext& context, const Environment& env,
                                             const config::DataPipeline& pipeline,
                                             const std::string& url,
                                             const net::ExtractionOptions& options,
                                             std::string_view before, std::string_view after) {
  const config::RetrySettings* retry = pipeline.Retry ? &*pipeline.Retry : nullptr;
  const int attempts = retry != nullptr ? retry->Attempts : 1;
  // Only a request that may be retried reads the clock for its timing: a run
  // without retries reads it once, at its start.
  const absl::Time firstStart = retry != nullptr ? env.clock->Now() : absl::InfinitePast();
  // The run's credentials go only where AuthorizeRequest allows; a request
  // without them is sent with `options` untouched.
  Result<std::optional<SourceAuthorization>> authorization =
      AuthorizeRequest(pipeline, url, env, context, options);
  if (!authorization) {
    return Fail(Noted(authorization.error().message(), {std::string(before), std::string(after)}));
  }
  // Must live as long as the loop: `sent` refers to it, so the header replaced after a renewal
  // reaches the next exchange.
  net::ExtractionOptions authorized;
  if (*authorization) {
    authorized = options;
    authorized.Headers["Authorization"] = (*authorization)->header;
    authorized.CredentialsToSameOriginOnly = true;
  }
  const net::ExtractionOptions& sent = *authorization ? authorized : options;
  bool renewed = false;
  // Every request sent takes a slot of the rate limit (a token request does
  // not come here): the first, a repeat with a renewed token, and a retry,
  // whose slot is taken after its back-off, below.
  bool slotTaken = false;
  // No end condition: each path out is a return. `attempt` is the number of the current attempt,
  // from 1.
  for (int attempt = 1;; ++attempt) {
    if (Status slot = slotTaken ? Status() : AwaitRateLimitSlot(context, env); !slot) {
      // Asked first, so that a stop during the wait is reported as a cancelled run and not as a
      // rate limit problem.
      if (context.stop.stop_requested()) return Fail("run cancelled: the service is stopping");
      return Fail(
          absl::StrCat(Noted(slot.error().message(), {std::string(before)}), "; nothing was sent"));
    }
    // One slot covers one request; a repeat with a renewed token must wait for another.
    slotTaken = false;
    // New in each round, so its status, failure and reachedSource speak of this attempt alone,
    // while the connections come from the run.
    net::ExtractionCall call;
    call.connections = &context.connections;
    if (env.decodeMemory != nullptr) {
      // The body is counted against the ceiling before it is held, with the
      // room its decoding will take: bodies that arrive while others decode
      // wait (or fail) before the process grows past the ceiling.
      call.bodyGrowth = [&context, &env](size_t bodyBytes) {
        return env.decodeMemory->Grow(context.decodeShare, core::BodyShareBytes(bodyBytes),
                                      env.decodeWait, context.stop);
      };
    }
    call.page = context.page;
    Result<net::SourceAnswer> answer = env.source->Exchange(url, sent, call);
    // Without an answer, the status is whatever the call recorded.
    const int status = static_cast<int>(answer ? answer->status : call.status);
    // Counted before the result is judged, so refused requests and token repeats are in the
    // figures too.
    ++context.figures.requests;
    ++context.figures.requestsByStatus[status];
    context.figures.status = status;
    // Brings a failed exchange and a refused status into one error; `answer` still tells them
    // apart below.
    Status checked = answer ? net::CheckStatus(*answer) : Status(Fail(answer.error()));
    if (checked) return answer;
    const std::string& error = checked.error().message();
    // Comes before the retry settings are looked at, so a pipeline without retries renews its
    // token as well.
    if (status == 401 && *authorization && (*authorization)->renewable) {
      // A token the source no longer takes (revoked, or expired early) is
      // renewed once and the request repeated, outside the attempts; a
      // second refusal is the credentials' fault, and no loop.
      if (renewed) {
        return Fail(
            Noted(error, {std::string(before), "also with a fresh token", std::string(after)}));
      }
      renewed = true;
      Result<SourceAuthorization> fresh =
          RenewAuthorization(pipeline, **authorization, env, context, options);
      if (!fresh) {
        return Fail(
            Noted(error, {std::string(before),
                          absl::StrCat("renewing the token failed: ", fresh.error().message()),
                          std::string(after)}));
      }
      **authorization = std::move(*fresh);
      authorized.Headers["Authorization"] = (*authorization)->header;
      // Cancels the loop's increment: a 401 on attempt 2 goes to 1 and back to 2, so the repeat is
      // attempt 2 again.
      --attempt;
      continue;
    }
    if (retry == nullptr) return Fail(Noted(error, {std::string(before), std::string(after)}));

    // From here on `retry` is not null. The tally of attempts and time appears only after more
    // than one attempt.
    auto failWith = [&](std::string why) {
      std::string tally;
      if (attempt > 1) {
        tally = absl::StrFormat("%d attempts in %s", attempt,
                                FormatSeconds(env.clock->Now() - firstStart));
      }
      return Fail(Noted(error, {std::string(before), tally, std::move(why), std::string(after)}));
    };
    // An answer is judged by its status against retry.On. Without an answer only a transport
    // failure qualifies, and only if OnConnectionErrors is set; other failures are final.
    const bool retryable =
        answer ? std::find(retry->On.begin(), retry->On.end(), status) != retry->On.end()
               : call.failure == net::HttpFailure::kTransport && retry->OnConnectionErrors;
    // With 3 attempts, failures 1 and 2 may go on to a wait and the third ends here.
    if (!retryable || attempt >= attempts) return failWith("");
    if (options.HttpMethod == "POST" && call.reachedSource && !retry->Post) {
      return failWith(
          "not retried: a POST that reached the source may have been applied; set retry.post to "
          "retry it");
    }

    const absl::Time now = env.clock->Now();
    // The attempt that just failed has the number of the retry to come: after attempt 1 this is
    // retry 1, with the undoubled delay.
    absl::Duration wait = BackoffDelay(*retry, attempt, context.random);
    bool askedBySource = false;
    if (answer) {
      if (const std::string* field = answer->headers.Find("Retry-After")) {
        if (std::optional<RetryAfter> asked =
                ParseRetryAfter(*field, now, answer->headers.Find("Date"))) {
          // Gives up rather than waiting less than the source asked. A wait equal to the maximum
          // is still accepted.
          if (asked->wait > retry->MaxRetryAfter) {
            // An endless wait is shown by the header's own digits, since WaitText could not turn
            // infinity into an integer.
            const std::string shown =
                asked->wait == absl::InfiniteDuration()
                    ? absl::StrCat(std::string(core::TrimAsciiWhitespace(*field)), "s")
                    : WaitText(asked->wait);
            return failWith(
                absl::StrFormat("Retry-After %s is longer than retry.maxRetryAfter %s; not retried",
                                shown, absl::FormatDuration(retry->MaxRetryAfter)));
          }
          // The longer wait wins, so a Retry-After of 0 does not cut the back-off short. The flag
          // only selects the wording of the error below.
          if (asked->wait >= wait) {
            wait = asked->wait;
            askedBySource = true;
          }
        }
      }
    }
    // Checked before sleeping, so a run that cannot make the next attempt in time fails at once. A
    // wait ending exactly at the deadline is allowed.
    if (now + wait > context.waitDeadline) {
      const std::string bound = WaitDeadlineText(context);
      return failWith(askedBySource ? absl::StrFormat("the source asked to wait %s, past %s; "
                                                      "not retried",
                                                      WaitText(wait), bound)
                                    : absl::StrFormat("a wait of %s for the next attempt would "
                                                      "pass %s; not retried",
                                                      WaitText(wait), bound));
    }
    TOVALO_RETURN_IF_ERROR(Wait(context, env, now, wait));
    // Taken after the back-off, so no slot is reserved while the run sleeps. A failure here is
    // added as a note to the source's error, which stays the main message.
    if (Status slot = AwaitRateLimitSlot(context, env); !slot) {
      if (context.stop.stop_requested()) return Fail("run cancelled: the service is stopping");
      return failWith(absl::StrCat(slot.error().message(), "; not retried"));
    }
    // Tells the next round not to take a second slot for the same request.
    slotTaken = true;
    // Counted only when the next attempt is about to go out; token repeats do not pass here.
    ++context.figures.retries;
  }
}

}  // namespace tovalo::pipeline
