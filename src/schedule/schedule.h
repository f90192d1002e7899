#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "re2/re2.h"

namespace tovalo::utils {

// A calendar month. kNone stands for a wildcard month.
enum class Month : int64_t {
  kNone = -1,
  kJanuary = 1,
  kFebruary,
  kMarch,
  kApril,
  kMay,
  kJune,
  kJuly,
  kAugust,
  kSeptember,
  kOctober,
  kNovember,
  kDecember,
};

// The seven-field form: second, minute, hour, day of month, month, day of
// week, year; each a decimal number or "*". Searched for, not anchored: the
// leftmost run of seven fields anywhere in the text is used. Built on first
// use; safe to use from any thread.
const RE2& cronRegex();

// The interval form: "@every" and up to four parts in the fixed order hours
// ("h"), minutes ("m"), seconds ("s"), milliseconds ("MS"). Searched for, not
// anchored. Built on first use; safe to use from any thread.
const RE2& specialRegex();

// Returns -1 when `cronSection` is exactly `unsetString`, otherwise the decimal
// value of `cronSection` as a signed 64-bit number. Fails with
// `parsing "<text>": value out of range` when the number does not fit, and
// with `parsing "<text>": invalid syntax` when the text is not a number.
[[nodiscard]] Result<int64_t> extractNumberFromCronSection(std::string_view cronSection,
                                                           std::string_view unsetString);

// Index 0 gives January, 11 gives December; any other index fails with
// "month index is out of bounds".
[[nodiscard]] Result<Month> getMonthByIndex(int64_t index);

// A parsed cron pattern, read in the time zone `loc`.
//
// -1 marks a wildcard field of the seven-field form and a missing part of the
// interval form; no other negative value occurs after a successful
// initialize. A seven-field schedule has the four interval fields at -1; an
// interval schedule has the seven calendar fields and monthObj at -1.
//
// Thread safety: written only by initialize; const afterwards and then safe to
// read from any thread.
struct schedule {
  absl::TimeZone loc;
  int64_t second = -1;     // 0-59
  int64_t minute = -1;     // 0-59
  int64_t hour = -1;       // 0-23
  int64_t day = -1;        // day of month, 0 (the last day of the month before) to 31
  int64_t dayOfWeek = -1;  // 0 = Sunday ... 6 = Saturday
  int64_t year = -1;       // no upper limit
  int64_t month = -1;      // 1 = January ... 12 = December
  Month monthObj = Month::kNone;
  int64_t everyMillisecondSet = -1;  // 0-999
  int64_t everySecondSet = -1;       // 0-59
  int64_t everyMinuteSet = -1;       // 0-59
  int64_t everyHourSet = -1;         // 0-23

  // Stores `loc`, parses `cronString` (the seven-field form first, then the
  // interval form) and validates the result. Failures:
  //   "invalid cron string '<cronString>'. Do note that no slashes / are allowed"
  //       when neither form is found;
  //   "invalid format of cron pattern" for "@every " without any part;
  //   "month index is out of bounds" for a month of 0 or above 12;
  //   the number parser's error for a field too large for 64 bits;
  //   the text of validate().
  // On failure the fields may be partly filled and must not be used.
  [[nodiscard]] Status initialize(std::string_view cronString, absl::TimeZone loc);

  // Checks the range of every field and fails with one text listing every
  // violated rule, e.g. "second: 75 is outside -1 to 59 range; minute: 99 is
  // outside -1 to 59 range;". February allows 29 days in every year; a day of
  // 0 is accepted, also beside a day of week.
  [[nodiscard]] Status validate() const;

  // The instant at which the job runs next. `lastRun` is the instant the job
  // was last due, or nullopt on the first computation; `now` is the current
  // instant.
  //
  // The interval form adds the interval (exact durations) to `now` on the first
  // computation and to `lastRun` after it, and never fails, even when the
  // result lies in the past. An interval whose parts are all 0 is read as the
  // seven-field pattern with every field a wildcard.
  //
  // The seven-field form builds one candidate from the pattern and the local
  // time of `now` in `loc`, field by field from the year down to the second,
  // carrying into wildcard fields; it fails with "next timestamp <candidate>
  // is before now <now>" when the candidate lies before `now`.
  //
  // At a change of the zone's offset: a local time that does not exist is read
  // with the offset in force before the change (so 02:30 in a one-hour gap
  // becomes 03:30 of the new offset); a local time that exists twice is the
  // earlier instant, unless that lies before `now` and the later one does not.
  [[nodiscard]] Result<absl::Time> getNextTimestamp(std::optional<absl::Time> lastRun,
                                                    absl::Time now) const;
};

// Writes `t` in `loc` as "YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ABBR": the
// fraction only when not zero, without trailing zeros.
std::string FormatScheduleTime(absl::Time t, absl::TimeZone loc);

}  // namespace tovalo::utils
