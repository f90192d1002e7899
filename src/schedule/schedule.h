#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "re2/re2.h"
#include "schedule/cron_fields.h"

namespace tovalo::schedule {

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

// Patterns whose seven fields are each a plain number or "*", or an interval,
// and runs of such patterns written one after another ("0 30 9 * * 1 *@every
// 1s"): the texts the pipeline file has always admitted. They keep their
// historical reading (the first pattern found, by cronRegex and specialRegex).
const RE2& plainPatternRegex();

// The seven-field form of plain numbers: second, minute, hour, day of month,
// month, day of week, year; each a decimal number or "*". Searched for, not
// anchored: the leftmost run of seven fields is used. Built on first use; safe
// to use from any thread.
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
// Three readings:
// - plain: seven fields of plain numbers and "*" fill the calendar fields
//   below, and the next run time is built from them and the current local
//   time field by field (see getNextTimestamp);
// - sets: a pattern that uses lists, ranges, steps or names fills `fields`
//   (the calendar fields below stay -1), and the next run time is the
//   earliest local second after the previous one that the sets match;
// - interval: "@every" fills the four interval parts.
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
  // Set for the sets reading only.
  std::optional<CronFields> fields;

  // Stores `loc`, parses `cronString` and validates the result. The whole
  // text must be one pattern (or a run of plain patterns, see
  // plainPatternRegex). A failure lists every fault found, joined by "; ",
  // each naming its field and what is wrong:
  //   "hour: 25 is outside 0 to 23", "dayOfWeek: 'MOM' is not a number or a
  //   weekday name (SUN to SAT)", "minute: range 50-10 runs backwards",
  //   "cron pattern '0 0 * * * *' has 6 fields; it needs 7 ...",
  //   "@every: '5d' is not an interval ...".
  // On failure the fields may be partly filled and must not be used.
  [[nodiscard]] Status initialize(std::string_view cronString, absl::TimeZone loc);

  // The part of initialize for patterns outside plainPatternRegex.
  [[nodiscard]] Status initializeSets(std::string_view cronString);

  // Checks the range of every plain and interval field and fails with one
  // text listing every violated rule, e.g. "second: 75 is outside 0 to 59;
  // minute: 99 is outside 0 to 59". February allows 29 days in every year; a
  // plain day of 0 is accepted, also beside a day of week.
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
  // The sets reading gives the earliest local second that the sets match, at
  // or after `now` and after `lastRun`; it fails only when no such second
  // comes before the end of year 9999.
  //
  // The plain seven-field form builds one candidate from the pattern and the local
  // time of `now` in `loc`, field by field from the year down to the second,
  // carrying into wildcard fields; it fails with "next timestamp <candidate>
  // is before now <now>" when the candidate lies before `now`. Only when the
  // seconds field is "*" is such a past candidate replaced by the earliest
  // matching second at or after `now`, so "* * * * * * *" runs every second.
  //
  // At a change of the zone's offset: a local time that does not exist is read
  // with the offset in force before the change (so 02:30 in a one-hour gap
  // becomes 03:30 of the new offset); a local time that exists twice is the
  // earlier instant, unless that lies before `now` and the later one does not.
  // So a local time runs once, also in the hour that a change back to winter
  // time repeats. Both readings of the calendar form follow these rules.
  [[nodiscard]] Result<absl::Time> getNextTimestamp(std::optional<absl::Time> lastRun,
                                                    absl::Time now) const;
};

// The first `n` instants at which the cron runner would start a job of
// `sched` that it began to run at `from`, each due on time: the first
// computation from `from`, every later one from the instant before. Where the
// runner finds no next time and tries again each second (a plain pattern
// whose time has passed for today), the list goes on with the time those
// tries arrive at. Fewer than `n` when the pattern runs no more.
[[nodiscard]] std::vector<absl::Time> NextRunTimes(const schedule& sched, absl::Time from, int n);

// The same for `cronPattern` read in `loc`; fails with the pattern's error.
[[nodiscard]] Result<std::vector<absl::Time>> NextRunTimes(std::string_view cronPattern,
                                                           absl::TimeZone loc, absl::Time from,
                                                           int n);

// Checks `pattern` as initialize does, in UTC.
[[nodiscard]] Status CheckCronPattern(std::string_view pattern);

// Writes `t` in `loc` as "YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ABBR": the
// fraction only when not zero, without trailing zeros.
std::string FormatScheduleTime(absl::Time t, absl::TimeZone loc);

}  // namespace tovalo::schedule
