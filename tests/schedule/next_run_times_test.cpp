// Next run times of patterns with lists, ranges, steps and names, checked
// against a calculation of this test's own: it walks local time one second
// or one minute at a time and asks a plain C++ statement of what the pattern
// means, never the code under test.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "schedule/schedule.h"
#include "support/matchers.h"

namespace tovalo::schedule {
namespace {

using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

absl::TimeZone zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

int weekday(absl::CivilSecond t) {
  return (static_cast<int>(absl::GetWeekday(absl::CivilDay(t))) + 1) % 7;  // 0 = Sunday
}
bool weekdayIn(absl::CivilSecond t, int first, int last) {
  return weekday(t) >= first && weekday(t) <= last;
}

// What a pattern means, said in C++: true for the local times it names.
using Meaning = std::function<bool(absl::CivilSecond)>;

// The runs from `from` on: each local time the meaning accepts, at its
// instant in `tz`; a local time that the zone skips runs with the offset
// before the change (the gap later), one that the zone repeats runs at its
// first instant, or its second when the first lies before the start. Each
// instant runs once.
std::vector<absl::Time> bruteForce(const Meaning& means, absl::TimeZone tz, absl::Time from, int n,
                                   absl::Duration step) {
  std::vector<absl::Time> runs;
  absl::Time start = from;
  const absl::TimeZone::CivilInfo local = tz.At(from);
  absl::CivilSecond c = local.cs + (local.subsecond > absl::ZeroDuration() ? 1 : 0);
  if (step == absl::Minutes(1) && c.second() != 0) c = absl::CivilSecond(absl::CivilMinute(c) + 1);
  const int64_t stepSeconds = absl::ToInt64Seconds(step);
  for (int64_t i = 0; runs.size() < static_cast<size_t>(n) && i < 3'000'000;
       ++i, c += stepSeconds) {
    if (!means(c)) continue;
    const absl::TimeZone::TimeInfo at = tz.At(c);
    absl::Time t = at.pre;
    if (at.kind == absl::TimeZone::TimeInfo::REPEATED && at.pre < start) t = at.post;
    if (t < start) continue;
    runs.push_back(t);
    start = t + absl::Nanoseconds(1);
  }
  return runs;
}

std::vector<std::string> shown(const std::vector<absl::Time>& times, absl::TimeZone tz) {
  std::vector<std::string> out;
  for (absl::Time t : times) out.push_back(FormatScheduleTime(t, tz));
  return out;
}

struct Case {
  std::string name;
  std::string zone;
  std::string pattern;
  Meaning means;
  std::array<int, 6> from;  // local time in the zone: year, month, day, hour, minute, second
  int n;
  // One second, or one minute when the pattern names second 0 only.
  absl::Duration step;
  // Written out for the cases a user would check by hand; empty otherwise.
  std::vector<std::string> want = {};
};

const absl::Duration kMinute = absl::Minutes(1);
const absl::Duration kSecond = absl::Seconds(1);

Meaning at(int h, int m, int s) {
  return [=](absl::CivilSecond t) { return t.hour() == h && t.minute() == m && t.second() == s; };
}

std::vector<Case> cases() {
  const auto sixOnWeekdays = [=](absl::CivilSecond t) {
    return at(6, 0, 0)(t) && weekdayIn(t, 1, 5);
  };
  const auto everyQuarterHour = [](absl::CivilSecond t) {
    return t.second() == 0 && t.minute() % 15 == 0;
  };
  const auto nineAndFive = [](absl::CivilSecond t) {
    return t.second() == 0 && t.minute() == 0 && (t.hour() == 9 || t.hour() == 17);
  };
  const auto sundayHalfPastTwo = [=](absl::CivilSecond t) {
    return at(2, 30, 0)(t) && weekday(t) == 0;
  };
  return {
      // The patterns a user asked for, in Berlin across both changes of 2026
      // (03-29 02:00 -> 03:00, 10-25 03:00 -> 02:00).
      {"06:00 on weekdays, spring",
       "Europe/Berlin",
       "0 0 6 * * MON-FRI *",
       sixOnWeekdays,
       {2026, 3, 26, 12, 0, 0},
       5,
       kMinute,
       {"2026-03-27 06:00:00 +0100 CET", "2026-03-30 06:00:00 +0200 CEST",
        "2026-03-31 06:00:00 +0200 CEST", "2026-04-01 06:00:00 +0200 CEST",
        "2026-04-02 06:00:00 +0200 CEST"}},
      {"06:00 on weekdays, autumn",
       "Europe/Berlin",
       "0 0 6 * * mon-fri *",
       sixOnWeekdays,
       {2026, 10, 23, 6, 0, 0},
       3,
       kMinute,
       {"2026-10-23 06:00:00 +0200 CEST", "2026-10-26 06:00:00 +0100 CET",
        "2026-10-27 06:00:00 +0100 CET"}},
      {"every 15 minutes, spring gap",
       "Europe/Berlin",
       "0 */15 * * * * *",
       everyQuarterHour,
       {2026, 3, 29, 1, 20, 0},
       5,
       kMinute,
       {"2026-03-29 01:30:00 +0100 CET", "2026-03-29 01:45:00 +0100 CET",
        "2026-03-29 03:00:00 +0200 CEST", "2026-03-29 03:15:00 +0200 CEST",
        "2026-03-29 03:30:00 +0200 CEST"}},
      {"every 15 minutes, repeated hour once",
       "Europe/Berlin",
       "0 */15 * * * * *",
       everyQuarterHour,
       {2026, 10, 25, 1, 50, 0},
       6,
       kMinute,
       {"2026-10-25 02:00:00 +0200 CEST", "2026-10-25 02:15:00 +0200 CEST",
        "2026-10-25 02:30:00 +0200 CEST", "2026-10-25 02:45:00 +0200 CEST",
        "2026-10-25 03:00:00 +0100 CET", "2026-10-25 03:15:00 +0100 CET"}},
      {"09:00 and 17:00, spring",
       "Europe/Berlin",
       "0 0 9,17 * * * *",
       nineAndFive,
       {2026, 3, 28, 10, 0, 0},
       4,
       kMinute,
       {"2026-03-28 17:00:00 +0100 CET", "2026-03-29 09:00:00 +0200 CEST",
        "2026-03-29 17:00:00 +0200 CEST", "2026-03-30 09:00:00 +0200 CEST"}},
      {"09:00 and 17:00, autumn",
       "Europe/Berlin",
       "0 0 9,17 * * * *",
       nineAndFive,
       {2026, 10, 24, 17, 0, 0},
       3,
       kMinute,
       {"2026-10-24 17:00:00 +0200 CEST", "2026-10-25 09:00:00 +0100 CET",
        "2026-10-25 17:00:00 +0100 CET"}},
      {"Sunday 02:30, spring: the gap's hour later",
       "Europe/Berlin",
       "0 30 2 * * SUN *",
       sundayHalfPastTwo,
       {2026, 3, 20, 0, 0, 0},
       3,
       kMinute,
       {"2026-03-22 02:30:00 +0100 CET", "2026-03-29 03:30:00 +0200 CEST",
        "2026-04-05 02:30:00 +0200 CEST"}},
      {"Sunday 02:30, autumn: once, the first time",
       "Europe/Berlin",
       "0 30 2 * * SUN *",
       sundayHalfPastTwo,
       {2026, 10, 20, 0, 0, 0},
       2,
       kMinute,
       {"2026-10-25 02:30:00 +0200 CEST", "2026-11-01 02:30:00 +0100 CET"}},
      {"Sunday 02:30, autumn, started in the repeated hour's second pass",
       "Europe/Berlin",
       "0 30 2 * * 0 *",
       sundayHalfPastTwo,
       {2026, 10, 25, 2, 10, 0},
       2,
       kMinute},
      // New York: 03-08 02:00 -> 03:00, 11-01 02:00 -> 01:00.
      {"New York weekdays across spring",
       "America/New_York",
       "0 30 2 * * 1-5,7 *",
       [=](absl::CivilSecond t) { return at(2, 30, 0)(t) && weekday(t) != 6; },
       {2026, 3, 6, 0, 0, 0},
       4,
       kMinute},
      {"New York 01:30 across autumn",
       "America/New_York",
       "0 30 1 * * * */1",
       at(1, 30, 0),
       {2026, 10, 31, 0, 0, 0},
       3,
       kMinute,
       {"2026-10-31 01:30:00 -0400 EDT", "2026-11-01 01:30:00 -0400 EDT",
        "2026-11-02 01:30:00 -0500 EST"}},
      {"New York every 20 s through the repeated hour",
       "America/New_York",
       "*/20 59 1 * * * *",
       [](absl::CivilSecond t) {
         return t.hour() == 1 && t.minute() == 59 && t.second() % 20 == 0;
       },
       {2026, 11, 1, 1, 58, 30},
       4,
       kSecond},
      {"New York seconds 10-50/10 at a minute's end",
       "America/New_York",
       "10-50/10 * * * * * *",
       [](absl::CivilSecond t) { return t.second() >= 10 && t.second() % 10 == 0; },
       {2026, 3, 8, 1, 59, 45},
       4,
       kSecond},
      // Month ends and leap days.
      {"the 30th and 31st",
       "Europe/Berlin",
       "0 0 0 30,31 * * *",
       [](absl::CivilSecond t) { return at(0, 0, 0)(t) && t.day() >= 30; },
       {2026, 1, 29, 0, 0, 0},
       6,
       kMinute},
      {"February 29th",
       "America/New_York",
       "0 0 12 29 FEB * *",
       [](absl::CivilSecond t) { return at(12, 0, 0)(t) && t.month() == 2 && t.day() == 29; },
       {2027, 2, 1, 0, 0, 0},
       1,
       kMinute,
       {"2028-02-29 12:00:00 -0500 EST"}},
      {"first of each quarter",
       "Europe/Berlin",
       "0 0 0 1 */3 * *",
       [](absl::CivilSecond t) { return at(0, 0, 0)(t) && t.day() == 1 && t.month() % 3 == 1; },
       {2026, 11, 15, 0, 0, 0},
       3,
       kMinute},
      {"weekends of two years only",
       "Europe/Berlin",
       "0 0 8 * * Sat,SUN 2026-2027",
       [](absl::CivilSecond t) {
         return at(8, 0, 0)(t) && (weekday(t) == 0 || weekday(t) == 6) && t.year() <= 2027;
       },
       {2027, 12, 24, 0, 0, 0},
       2,
       kMinute},
      {"months by name, Friday to Sunday with 7",
       "Europe/Berlin",
       "0 15 10 * jan,Jul 5-7 *",
       [](absl::CivilSecond t) {
         return at(10, 15, 0)(t) && (t.month() == 1 || t.month() == 7) &&
                (weekday(t) >= 5 || weekday(t) == 0);
       },
       {2026, 6, 28, 0, 0, 0},
       5,
       kMinute},
      {"minutes from 10 every 25, hours 22-1 are two ranges",
       "America/New_York",
       "0 10/25 0-1,22-23 * * * *",
       [](absl::CivilSecond t) {
         return t.second() == 0 && (t.minute() == 10 || t.minute() == 35) &&
                (t.hour() <= 1 || t.hour() >= 22);
       },
       {2026, 10, 31, 22, 20, 0},
       10,
       kMinute},
  };
}

TEST(NextRunTimesTest, MatchAnIndependentWalkThroughLocalTime) {
  for (const Case& c : cases()) {
    const absl::TimeZone tz = zone(c.zone);
    const absl::Time from = absl::FromCivil(
        absl::CivilSecond(c.from[0], c.from[1], c.from[2], c.from[3], c.from[4], c.from[5]), tz);
    auto got = NextRunTimes(c.pattern, tz, from, c.n);
    ASSERT_THAT(got, IsOk()) << c.name;
    const std::vector<absl::Time> want = bruteForce(c.means, tz, from, c.n, c.step);
    ASSERT_EQ(want.size(), static_cast<size_t>(c.n)) << c.name;
    EXPECT_EQ(shown(*got, tz), shown(want, tz)) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(shown(*got, tz), c.want) << c.name;
    }
  }
}

// A run found a little early, or late, by the runner: its next time is
// still the pattern's next second after the due instant, and never before
// the current time.
TEST(NextRunTimesTest, FollowingComputationDependsOnTheDueInstantAndNow) {
  const absl::TimeZone berlin = zone("Europe/Berlin");
  schedule s;
  ASSERT_THAT(s.initialize("0 */15 * * * * *", berlin), IsOk());
  const absl::Time due = absl::FromCivil(absl::CivilSecond(2026, 5, 4, 10, 15, 0), berlin);
  struct Step {
    std::string name;
    absl::Time now;
    std::string want;
  };
  const Step steps[] = {
      {"found early", due - absl::Nanoseconds(400), "2026-05-04 10:30:00 +0200 CEST"},
      {"on time", due + absl::Nanoseconds(1), "2026-05-04 10:30:00 +0200 CEST"},
      {"late, missed runs are not made up", due + absl::Minutes(40),
       "2026-05-04 11:00:00 +0200 CEST"},
  };
  for (const Step& step : steps) {
    auto next = s.getNextTimestamp(due, std::max(step.now, due + absl::Nanoseconds(1)));
    ASSERT_THAT(next, IsOk()) << step.name;
    EXPECT_EQ(FormatScheduleTime(*next, berlin), step.want) << step.name;
  }
  // The first computation may return the current instant itself.
  auto first = s.getNextTimestamp(std::nullopt, due);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, due);
}

TEST(NextRunTimesTest, ListsWhatTheRunnerDoesForPlainPatternsToo) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time from = absl::FromCivil(absl::CivilSecond(2021, 6, 15, 10, 30, 12), utc);
  struct Row {
    std::string pattern;
    int n;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"0 0 9 * * * *", 2, {"2021-06-16 09:00:00 +0000 UTC", "2021-06-17 09:00:00 +0000 UTC"}},
      // Passed for this month: the runner's tries each second find next month.
      {"0 0 9 15 * * *", 2, {"2021-07-15 09:00:00 +0000 UTC", "2021-08-15 09:00:00 +0000 UTC"}},
      {"0 0 9 * * 2 *", 2, {"2021-06-22 09:00:00 +0000 UTC", "2021-06-29 09:00:00 +0000 UTC"}},
      {"* * * * * * *", 2, {"2021-06-15 10:30:12 +0000 UTC", "2021-06-15 10:30:13 +0000 UTC"}},
      {"@every 1h30m", 2, {"2021-06-15 12:00:12 +0000 UTC", "2021-06-15 13:30:12 +0000 UTC"}},
      // Runs that end: a year that has passed, a last year.
      {"0 0 0 1 1 * 2020", 3, {}},
      {"0 0 0 1 1,7 * 2021-2022",
       5,
       {"2021-07-01 00:00:00 +0000 UTC", "2022-01-01 00:00:00 +0000 UTC",
        "2022-07-01 00:00:00 +0000 UTC"}},
  };
  for (const Row& row : rows) {
    auto got = NextRunTimes(row.pattern, utc, from, row.n);
    ASSERT_THAT(got, IsOk()) << row.pattern;
    EXPECT_EQ(shown(*got, utc), row.want) << row.pattern;
  }
  EXPECT_THAT(NextRunTimes("0 0 25 * * * *", utc, from, 1), ErrorIs("hour: 25 is outside 0 to 23"));
}

// Day of month and day of week: one of them may be set, never both; the one
// that is set decides the day.
TEST(NextRunTimesTest, DayOfMonthOrDayOfWeekNeverBoth) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time from = absl::FromCivil(absl::CivilSecond(2026, 2, 1, 0, 0, 0), utc);  // Sunday
  auto byDay = NextRunTimes("0 0 6 1-3 * * *", utc, from, 4);
  ASSERT_THAT(byDay, IsOk());
  EXPECT_EQ(
      shown(*byDay, utc),
      (std::vector<std::string>{"2026-02-01 06:00:00 +0000 UTC", "2026-02-02 06:00:00 +0000 UTC",
                                "2026-02-03 06:00:00 +0000 UTC", "2026-03-01 06:00:00 +0000 UTC"}));
  auto byWeekday = NextRunTimes("0 0 6 * * TUE *", utc, from, 2);
  ASSERT_THAT(byWeekday, IsOk());
  EXPECT_EQ(shown(*byWeekday, utc), (std::vector<std::string>{"2026-02-03 06:00:00 +0000 UTC",
                                                              "2026-02-10 06:00:00 +0000 UTC"}));
  schedule s;
  EXPECT_THAT(s.initialize("0 0 6 1-3 * TUE *", utc),
              ErrorIs("dayOfWeek: TUE and day: 1-3 are both set, set only one"));
}

}  // namespace
}  // namespace tovalo::schedule
