#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"

namespace tovalo::utils {
namespace {

// second, minute, hour, day, dayOfWeek, year, month, then the interval parts
// everyMillisecondSet, everySecondSet, everyMinuteSet, everyHourSet.
using Fields = std::array<int64_t, 11>;
constexpr int64_t W = -1;

Fields fieldsOf(const schedule& s) {
  return {s.second,         s.minute,         s.hour,        s.day,
          s.dayOfWeek,      s.year,           s.month,       s.everyMillisecondSet,
          s.everySecondSet, s.everyMinuteSet, s.everyHourSet};
}

TEST(ScheduleTest, ParsesBothForms) {
  struct Case {
    std::string name;
    std::string pattern;
    Fields want;
  };
  const Case cases[] = {
      {"noon", "0 0 12 * * * *", {0, 0, 12, W, W, W, W, W, W, W, W}},
      {"monday", "0 30 9 * * 1 *", {0, 30, 9, W, 1, W, W, W, W, W, W}},
      {"february 29th", "0 0 0 29 2 * *", {0, 0, 0, 29, W, W, 2, W, W, W, W}},
      {"day 0 beside a weekday", "0 0 0 0 * 3 *", {0, 0, 0, 0, 3, W, W, W, W, W, W}},
      {"text around the match", "x 1 2 3 4 5 * 7 y", {1, 2, 3, 4, W, 7, 5, W, W, W, W}},
      {"a slash before seven fields", "*/5 * * * * * *", {5, W, W, W, W, W, W, W, W, W, W}},
      {"more than seven fields", "1 2 3 0 5 6 2030 8 9", {1, 2, 3, 0, 6, 2030, 5, W, W, W, W}},
      {"seven fields win over @every",
       "@every 1h 0 0 1 * * * *",
       {0, 0, 1, W, W, W, W, W, W, W, W}},
      {"year without upper limit", "0 0 0 1 1 * 99999", {0, 0, 0, 1, W, 99999, 1, W, W, W, W}},
      {"hours and minutes", "@every 1h30m", {W, W, W, W, W, W, W, W, W, 30, 1}},
      {"all four parts", "@every 23h59m59s999MS", {W, W, W, W, W, W, W, 999, 59, 59, 23}},
      {"seconds and milliseconds", "@every 2s500MS", {W, W, W, W, W, W, W, 500, 2, W, W}},
      {"zero seconds", "@every 0s", {W, W, W, W, W, W, W, W, 0, W, W}},
      {"parts out of order stop early", "@every 2m1h", {W, W, W, W, W, W, W, W, W, 2, W}},
      {"ms is minutes then junk", "@every 5ms", {W, W, W, W, W, W, W, W, W, 5, W}},
      {"text before @every", "run @every 10s please", {W, W, W, W, W, W, W, W, 10, W, W}},
  };
  for (const Case& c : cases) {
    schedule s;
    auto status = s.initialize(c.pattern, absl::UTCTimeZone());
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(fieldsOf(s), c.want) << c.name;
    EXPECT_EQ(static_cast<int64_t>(s.monthObj), s.month) << c.name;
  }
}

TEST(ScheduleTest, RejectsWithTheFirstErrorOrEveryViolatedRule) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string want;
  };
  const Case cases[] = {
      {"february 31st", "0 0 0 31 2 * *", "day: 31 is outside -1 to 29 range;"},
      {"april 31st", "0 0 0 31 4 * *", "day: 31 is outside -1 to 30 range;"},
      {"day above 31", "0 0 0 32 * * *", "day: 32 is outside -1 to 31 range;"},
      {"day and weekday", "0 0 0 15 * 3 *", "dayOfWeek: 3 and day: 15 are both set, set only one;"},
      {"several rules in order", "75 99 * * * 9 *",
       "second: 75 is outside -1 to 59 range; minute: 99 is outside -1 to 59 range; dayOfWeek: "
       "9 is outside -1 to 6 range;"},
      {"hour", "0 0 24 * * * *", "hour: 24 is outside -1 to 23 range;"},
      {"every rule of the calendar form", "60 60 24 32 * 7 *",
       "second: 60 is outside -1 to 59 range; minute: 60 is outside -1 to 59 range; hour: 24 is "
       "outside -1 to 23 range; day: 32 is outside -1 to 31 range; dayOfWeek: 7 is outside -1 to "
       "6 range; dayOfWeek: 7 and day: 32 are both set, set only one;"},
      {"month 13", "0 0 0 1 13 * *", "month index is out of bounds"},
      {"month 0", "0 0 0 1 0 * *", "month index is out of bounds"},
      {"month checked before the range rules", "99 0 0 1 13 * *", "month index is out of bounds"},
      {"month checked before the last fields are read", "0 0 0 1 0 99999999999999999999 *",
       "month index is out of bounds"},
      {"number too large", "0 0 0 1 1 * 99999999999999999999",
       "parsing \"99999999999999999999\": value out of range"},
      {"interval part too large", "@every 99999999999999999999s",
       "parsing \"99999999999999999999\": value out of range"},
      {"six fields", "0 0 * * * *",
       "invalid cron string '0 0 * * * *'. Do note that no slashes / are allowed"},
      {"slashes", "*/5 * * * * *",
       "invalid cron string '*/5 * * * * *'. Do note that no slashes / are allowed"},
      {"@every without the space", "@every",
       "invalid cron string '@every'. Do note that no slashes / are allowed"},
      {"@every without parts", "@every ", "invalid format of cron pattern"},
      {"@every with an unknown unit", "@every 5d", "invalid format of cron pattern"},
      {"24 hours", "@every 24h", "everyHourSet: 24 is outside -1 to 23 range;"},
      {"60 minutes", "@every 60m", "everyMinuteSet: 60 is outside -1 to 59 range;"},
      {"60 seconds", "@every 60s", "everySecondSet: 60 is outside -1 to 59 range;"},
      {"1000 milliseconds", "@every 1000MS",
       "everyMillisecondSet: 1000 is outside -1 to 999 range;"},
      {"every interval rule in order", "@every 24h60m60s1000MS",
       "everyMillisecondSet: 1000 is outside -1 to 999 range; everySecondSet: 60 is outside -1 "
       "to 59 range; everyMinuteSet: 60 is outside -1 to 59 range; everyHourSet: 24 is outside "
       "-1 to 23 range;"},
  };
  for (const Case& c : cases) {
    schedule s;
    auto status = s.initialize(c.pattern, absl::UTCTimeZone());
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.want) << c.name;
  }
}

// The text around the seven fields is ignored, and the fields are read as
// they stand; here the day of month beside a day of week breaks a rule.
TEST(ScheduleTest, ReadsTheFieldsFoundInsideOtherText) {
  schedule s;
  auto status = s.initialize("x 1 2 3 4 5 6 7 y", absl::UTCTimeZone());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "dayOfWeek: 6 and day: 4 are both set, set only one;");
  EXPECT_EQ(fieldsOf(s), (Fields{1, 2, 3, 4, 6, 7, 5, W, W, W, W}));
}

TEST(ScheduleTest, NumberAndMonthHelpers) {
  EXPECT_EQ(extractNumberFromCronSection("*", "*"), -1);
  EXPECT_EQ(extractNumberFromCronSection("", ""), -1);
  EXPECT_EQ(extractNumberFromCronSection("007", "*"), 7);
  EXPECT_EQ(extractNumberFromCronSection("9223372036854775807", "*"), INT64_MAX);
  EXPECT_EQ(extractNumberFromCronSection("9223372036854775808", "*").error().message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(extractNumberFromCronSection("12x", "*").error().message(),
            "parsing \"12x\": invalid syntax");
  EXPECT_EQ(getMonthByIndex(0), Month::kJanuary);
  EXPECT_EQ(getMonthByIndex(11), Month::kDecember);
  for (int64_t index : {int64_t{-1}, int64_t{12}, INT64_MIN}) {
    EXPECT_EQ(getMonthByIndex(index).error().message(), "month index is out of bounds") << index;
  }
}

absl::TimeZone zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

absl::Time at(absl::CivilSecond cs, absl::TimeZone tz, absl::Duration extra = {}) {
  return absl::FromCivil(cs, tz) + extra;
}

schedule parse(const std::string& pattern, absl::TimeZone tz) {
  schedule s;
  auto status = s.initialize(pattern, tz);
  EXPECT_TRUE(status) << pattern << ": " << status.error().message();
  return s;
}

// Tuesday 2021-06-15 10:30:12.345 in UTC.
const absl::Time kNow =
    at(absl::CivilSecond(2021, 6, 15, 10, 30, 12), absl::UTCTimeZone(), absl::Milliseconds(345));

std::string utc(absl::Time t) { return FormatScheduleTime(t, absl::UTCTimeZone()); }

TEST(NextTimestampTest, FirstComputation) {
  struct Case {
    std::string pattern;
    std::string want;  // the instant, or the error
  };
  const Case cases[] = {
      {"0 * * * * * *", "2021-06-15 10:31:00 +0000 UTC"},
      {"30 15 * * * * *", "2021-06-15 11:15:30 +0000 UTC"},
      {"0 45 10 * * * *", "2021-06-15 10:45:00 +0000 UTC"},
      {"0 0 12 * * * *", "2021-06-15 12:00:00 +0000 UTC"},
      {"0 0 9 * * * *", "2021-06-16 09:00:00 +0000 UTC"},
      {"0 0 9 * * 1 *", "2021-06-21 09:00:00 +0000 UTC"},
      {"0 0 12 * * 2 *", "2021-06-15 12:00:00 +0000 UTC"},
      {"0 0 0 1 * * *", "2021-07-01 00:00:00 +0000 UTC"},
      {"0 0 0 31 * * *", "2021-07-01 00:00:00 +0000 UTC"},
      {"0 0 0 0 * * *", "2021-06-30 00:00:00 +0000 UTC"},
      {"0 0 0 1 1 * *", "2022-01-01 00:00:00 +0000 UTC"},
      {"0 0 0 * 7 * *", "2021-07-01 00:00:00 +0000 UTC"},
      {"0 0 0 * * * 2022", "2022-01-01 00:00:00 +0000 UTC"},
      {"@every 1h30m", "2021-06-15 12:00:12.345 +0000 UTC"},
      {"@every 500MS", "2021-06-15 10:30:12.845 +0000 UTC"},
      {"0 0 9 15 * * *",
       "next timestamp 2021-06-15 09:00:00 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      {"0 0 9 * * 2 *",
       "next timestamp 2021-06-15 09:00:00 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      {"0 0 0 1 * * 2020",
       "next timestamp 2020-01-01 00:00:00 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      {"* * * * * * *",
       "next timestamp 2021-06-15 10:30:12 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      {"@every 0s",
       "next timestamp 2021-06-15 10:30:12 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      // Edge cases around the carries.
      {"0 30 * * * * *",
       "next timestamp 2021-06-15 10:30:00 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      {"0 0 0 * 6 * *", "2021-06-16 00:00:00 +0000 UTC"},
      {"0 0 9 * 7 1 *", "2021-07-07 09:00:00 +0000 UTC"},
      {"x 1 2 3 4 5 * 7 y",
       "next timestamp 0007-05-04 03:02:01 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
  };
  for (const Case& c : cases) {
    auto next = parse(c.pattern, absl::UTCTimeZone()).getNextTimestamp(std::nullopt, kNow);
    EXPECT_EQ(next ? utc(*next) : next.error().message(), c.want) << c.pattern;
  }
}

TEST(NextTimestampTest, FollowingComputations) {
  struct Case {
    std::string pattern;
    absl::Time now;  // of the first computation
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"0 * * * * * *",
       kNow,
       {"2021-06-15 10:31:00 +0000 UTC", "2021-06-15 10:32:00 +0000 UTC",
        "2021-06-15 10:33:00 +0000 UTC"}},
      {"0 0 9 * * * *",
       kNow,
       {"2021-06-16 09:00:00 +0000 UTC", "2021-06-17 09:00:00 +0000 UTC",
        "2021-06-18 09:00:00 +0000 UTC"}},
      {"0 0 9 * * 1 *",
       kNow,
       {"2021-06-21 09:00:00 +0000 UTC", "2021-06-28 09:00:00 +0000 UTC",
        "2021-07-05 09:00:00 +0000 UTC"}},
      {"0 0 0 31 * * *",
       kNow,
       {"2021-07-01 00:00:00 +0000 UTC", "2021-07-31 00:00:00 +0000 UTC",
        "2021-08-31 00:00:00 +0000 UTC", "2021-10-01 00:00:00 +0000 UTC",
        "2021-10-31 00:00:00 +0000 UTC", "2021-12-01 00:00:00 +0000 UTC"}},
      {"@every 1h30m",
       kNow,
       {"2021-06-15 12:00:12.345 +0000 UTC", "2021-06-15 13:30:12.345 +0000 UTC",
        "2021-06-15 15:00:12.345 +0000 UTC"}},
      {"0 0 0 * 6 * *", kNow, {"2021-06-16 00:00:00 +0000 UTC", "2022-06-17 00:00:00 +0000 UTC"}},
      {"* * 9 * * * *",
       at(absl::CivilSecond(2021, 6, 16, 8, 59, 59), absl::UTCTimeZone(), absl::Milliseconds(1)),
       {"2021-06-16 09:00:00 +0000 UTC", "2021-06-17 09:00:00 +0000 UTC"}},
      {"0 * * * * * *",
       at(absl::CivilSecond(2021, 6, 15, 10, 30, 0), absl::UTCTimeZone(), absl::Milliseconds(500)),
       {"2021-06-15 10:31:00 +0000 UTC", "2021-06-15 10:32:00 +0000 UTC"}},
  };
  for (const Case& c : cases) {
    const schedule s = parse(c.pattern, absl::UTCTimeZone());
    std::optional<absl::Time> lastRun;
    absl::Time now = c.now;
    for (const std::string& want : c.want) {
      auto next = s.getNextTimestamp(lastRun, now);
      ASSERT_TRUE(next) << c.pattern << ": " << next.error().message();
      EXPECT_EQ(utc(*next), want) << c.pattern;
      lastRun = *next;
      now = *next + absl::Milliseconds(1);
    }
  }
}

TEST(NextTimestampTest, IntervalIsNotComparedWithNow) {
  const schedule s = parse("@every 10s", absl::UTCTimeZone());
  const absl::Time lastRun = at(absl::CivilSecond(2021, 6, 15, 10, 0, 0), absl::UTCTimeZone());
  auto next = s.getNextTimestamp(lastRun, lastRun + absl::Minutes(5));
  ASSERT_TRUE(next);
  EXPECT_EQ(utc(*next), "2021-06-15 10:00:10 +0000 UTC");
}

TEST(NextTimestampTest, CandidateEqualToNowIsReturned) {
  const absl::Time now = at(absl::CivilSecond(2021, 6, 15, 10, 30, 12), absl::UTCTimeZone());
  auto next = parse("* * * * * * *", absl::UTCTimeZone()).getNextTimestamp(std::nullopt, now);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, now);
}

TEST(NextTimestampTest, ZoneWithDaylightSaving) {
  const absl::TimeZone berlin = zone("Europe/Berlin");
  struct Case {
    std::string name;
    std::string pattern;
    absl::Time now;
    std::optional<absl::Time> lastRun;
    std::string want;  // in Berlin time, or the error
  };
  const Case cases[] = {
      {"summer time, first computation", "0 0 9 * * * *",
       at(absl::CivilSecond(2021, 6, 15, 10, 30, 12), berlin), std::nullopt,
       "2021-06-16 09:00:00 +0200 CEST"},
      {"winter time", "0 0 9 * * * *", at(absl::CivilSecond(2021, 12, 15, 8, 0, 0), berlin),
       std::nullopt, "2021-12-15 09:00:00 +0100 CET"},
      {"across the change to summer time", "0 0 9 * * * *",
       at(absl::CivilSecond(2021, 3, 27, 9, 0, 0), berlin, absl::Milliseconds(1)),
       at(absl::CivilSecond(2021, 3, 27, 9, 0, 0), berlin), "2021-03-28 09:00:00 +0200 CEST"},
      {"skipped local time is read with the old offset", "0 30 2 * * * *",
       at(absl::CivilSecond(2021, 3, 27, 12, 0, 0), berlin), std::nullopt,
       "2021-03-28 03:30:00 +0200 CEST"},
      {"repeated local time: the earlier instant", "0 30 2 * * * *",
       at(absl::CivilSecond(2021, 10, 30, 12, 0, 0), berlin), std::nullopt,
       "2021-10-31 02:30:00 +0200 CEST"},
      {"repeated local time: the later one when the earlier has passed", "0 30 2 * * * *",
       absl::FromCivil(absl::CivilSecond(2021, 10, 31, 1, 10, 0), absl::UTCTimeZone()),
       std::nullopt, "2021-10-31 02:30:00 +0100 CET"},
      {"an interval is an exact duration", "@every 1h",
       absl::FromCivil(absl::CivilSecond(2021, 3, 28, 1, 30, 0), berlin), std::nullopt,
       "2021-03-28 03:30:00 +0200 CEST"},
      {"error in the zone's own time", "0 0 9 15 * * *",
       at(absl::CivilSecond(2021, 6, 15, 10, 0, 0), berlin, absl::Microseconds(1500)), std::nullopt,
       "next timestamp 2021-06-15 09:00:00 +0200 CEST is before now 2021-06-15 10:00:00.0015 "
       "+0200 CEST"},
  };
  for (const Case& c : cases) {
    auto next = parse(c.pattern, berlin).getNextTimestamp(c.lastRun, c.now);
    EXPECT_EQ(next ? FormatScheduleTime(*next, berlin) : next.error().message(), c.want) << c.name;
  }
}

TEST(NextTimestampTest, OffsetBehindUtcIsWrittenWithItsSign) {
  const absl::TimeZone newYork = zone("America/New_York");
  auto next =
      parse("0 0 0 1 * * 2020", newYork)
          .getNextTimestamp(std::nullopt, at(absl::CivilSecond(2021, 1, 5, 7, 0, 0), newYork));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(),
            "next timestamp 2020-02-01 00:00:00 -0500 EST is before now 2021-01-05 07:00:00 -0500 "
            "EST");
}

// A year beyond what an instant can hold gives the end of time, also when a
// carry would push it further.
TEST(NextTimestampTest, FarYearsLieAtTheEndOfTime) {
  const absl::Time lastDayOfYear =
      at(absl::CivilSecond(2021, 12, 31, 10, 0, 0), absl::UTCTimeZone());
  for (const char* pattern :
       {"0 0 0 1 1 * 9223372036854775807", "0 0 9 * 12 * 9223372036854775807"}) {
    auto next = parse(pattern, absl::UTCTimeZone()).getNextTimestamp(std::nullopt, lastDayOfYear);
    ASSERT_TRUE(next) << pattern;
    EXPECT_EQ(*next, absl::InfiniteFuture()) << pattern;
  }
}

}  // namespace
}  // namespace tovalo::utils
