#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"

namespace tovalo::schedule {

// The seven calendar fields of a cron pattern as the sets of values each
// allows. A local second matches when every field allows its value.
//
// Field grammar, the same in each field: `*`, or a list of items separated by
// commas; an item is a value, a range `a-b`, or either (or `*`) followed by a
// step `/n` (from the item's first value through its last, every n-th). A
// value with a step and no range runs to the end of the field (`10/15` in the
// minutes is 10, 25, 40, 55). Months take the names JAN-DEC and weekdays
// SUN-SAT, in any letter case; in the weekday field 7 is Sunday as well as 0.
//
// Day of month and day of week: when one of them is set, the other must be
// `*`; a day then matches by the one that is set.
struct CronFields {
  // One span of the year field: first, first + step, ... up to last.
  struct YearSpan {
    int64_t first = 0;
    int64_t last = 0;
    int64_t step = 1;
    friend bool operator==(const YearSpan&, const YearSpan&) = default;
  };

  uint64_t seconds = 0;   // bit n: second n, 0-59
  uint64_t minutes = 0;   // bit n: minute n, 0-59
  uint32_t hours = 0;     // bit n: hour n, 0-23
  uint32_t days = 0;      // bit n: day n of the month, 1-31
  uint32_t months = 0;    // bit n: month n, 1-12
  uint32_t weekdays = 0;  // bit n: weekday n, 0 = Sunday ... 6 = Saturday
  // Every year when empty (the field is `*`).
  std::vector<YearSpan> years;

  bool Matches(absl::CivilSecond t) const;
  bool MatchesYear(int64_t year) const;

  friend bool operator==(const CronFields&, const CronFields&) = default;
};

// The lowest and highest values of the year field.
inline constexpr int64_t kFirstCronYear = 0;
inline constexpr int64_t kLastCronYear = 9999;

// Reads the seven fields (second, minute, hour, day of month, month, day of
// week, year). On failure returns every fault found, one per field, joined
// by "; ", each naming its field: "hour: 25 is outside 0 to 23".
[[nodiscard]] std::optional<CronFields> ParseCronFields(const std::string_view (&fields)[7],
                                                        std::string* error);

// The earliest local second at or after `from` that `fields` matches, or
// nullopt when there is none up to the end of kLastCronYear. Walks the
// calendar field by field, so a yearly pattern costs a few hundred steps.
std::optional<absl::CivilSecond> NextMatch(const CronFields& fields, absl::CivilSecond from);

// The day of the week as cron fields count it: 0 for Sunday to 6 for
// Saturday.
int weekdayOf(absl::CivilDay day);

}  // namespace tovalo::schedule
