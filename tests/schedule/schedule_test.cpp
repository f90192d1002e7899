/*
 * Checks how schedule reads a pattern and which instant it computes from it. The first half feeds
 * patterns to initialize and compares the stored fields or the whole error text, then holds the
 * same grammar against the regular expression in the configuration schema. The second half parses
 * a pattern and calls getNextTimestamp with an explicit last run and current time, so no result
 * depends on the system clock. A schedule has to be initialized before it is asked for a time. The
 * caller carries the last run from one call to the next.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "config/config_schema.h"
#include "core/json_reader.h"
#include "re2/re2.h"

namespace tovalo::schedule {
namespace {

// second, minute, hour, day, dayOfWeek, year, month, then the interval parts
// everyMillisecondSet, everySecondSet, everyMinuteSet, everyHourSet.
using Fields = std::array<int64_t, 11>;
// Marks a field the pattern leaves open, written as a star or absent from an interval. It has to
// differ from 0, which is a real value: "@every 0s" stores 0 seconds but leaves the other interval
// parts at -1.
constexpr int64_t W = -1;

// The order here has to match the order of the expected arrays, and it is not the order of the
// pattern: day of week and year come before month. So "0 0 0 29 2 * *" reads as 0, 0, 0, 29, open,
// open, 2. Changing it means rewriting each expected row.
Fields fieldsOf(const schedule& s) {
  return {s.second,         s.minute,         s.hour,        s.day,
          s.dayOfWeek,      s.year,           s.month,       s.everyMillisecondSet,
          s.everySecondSet, s.everyMinuteSet, s.everyHourSet};
}

// Compares all eleven fields, not just the ones a pattern sets, so a calendar pattern that also
// filled an interval part, or the reverse, would fail.
TEST(ScheduleTest, ParsesBothForms) {
  struct Case {
    std::string name;
    std::string pattern;
    Fields want;
  };
  // A plain day of 0 is stored as 0 and does not clash with a weekday, while weekday 7 is folded
  // to 0. With patterns run together, a calendar pattern wins over an interval on either side of
  // it, and of two intervals the first is kept: "@every 1h@every 2m" stores one hour and no
  // minutes.
  const Case cases[] = {
      {"noon", "0 0 12 * * * *", {0, 0, 12, W, W, W, W, W, W, W, W}},
      {"monday", "0 30 9 * * 1 *", {0, 30, 9, W, 1, W, W, W, W, W, W}},
      {"february 29th", "0 0 0 29 2 * *", {0, 0, 0, 29, W, W, 2, W, W, W, W}},
      {"day 0 beside a weekday", "0 0 0 0 * 3 *", {0, 0, 0, 0, 3, W, W, W, W, W, W}},
      {"year without upper limit", "0 0 0 1 1 * 99999", {0, 0, 0, 1, W, 99999, 1, W, W, W, W}},
      {"hours and minutes", "@every 1h30m", {W, W, W, W, W, W, W, W, W, 30, 1}},
      {"all four parts", "@every 23h59m59s999MS", {W, W, W, W, W, W, W, 999, 59, 59, 23}},
      {"seconds and milliseconds", "@every 2s500MS", {W, W, W, W, W, W, W, 500, 2, W, W}},
      {"zero seconds", "@every 0s", {W, W, W, W, W, W, W, W, 0, W, W}},
      // Runs of patterns written one after another: the first one counts.
      {"a pattern run into an interval",
       "0 30 9 * * 1 *@every 1s",
       {0, 30, 9, W, 1, W, W, W, W, W, W}},
      {"an interval run into a pattern",
       "@every 1s0 30 9 * * 1 *",
       {0, 30, 9, W, 1, W, W, W, W, W, W}},
      {"two intervals", "@every 1h@every 2m", {W, W, W, W, W, W, W, W, W, W, 1}},
      {"7 is Sunday", "0 0 9 * * 7 *", {0, 0, 9, W, 0, W, W, W, W, W, W}},
  };
  for (const Case& c : cases) {
    // A new schedule for each pattern, so a field left over from the case before cannot make a
    // missing one look right.
    schedule s;
    auto status = s.initialize(c.pattern, absl::UTCTimeZone());
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(fieldsOf(s), c.want) << c.name;
    // The enum has to carry the same number as the month field: 2 for the February pattern, and -1
    // when the month is a star, although no month has that value.
    EXPECT_EQ(static_cast<int64_t>(s.monthObj), s.month) << c.name;
  }
}

// The full message is compared, so its wording, its order and the "; " between violations are all
// fixed by these cases. Violations follow the order of the fields, and the clash of day and
// weekday comes last, even when both values are already out of range.
TEST(ScheduleTest, RejectsWithTheFirstErrorOrEveryViolatedRule) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string want;
  };
  // Limits depend on how the pattern is written. With only numbers and stars, day 0 is accepted
  // and the message says 0 to 31. Once the pattern holds a list, range, step or name, it says 1 to
  // 31, even for a day field that is a plain 32. A year in a range stops at 9999, while a plain
  // one may be larger. February allows 29 whatever the year. Wrong field counts and spacing are
  // reported alone, without range errors.
  const Case cases[] = {
      {"february 31st", "0 0 0 31 2 * *", "day: 31 is outside 0 to 29 in month 2"},
      {"april 31st", "0 0 0 31 4 * *", "day: 31 is outside 0 to 30 in month 4"},
      {"day above 31", "0 0 0 32 * * *", "day: 32 is outside 0 to 31"},
      {"day and weekday", "0 0 0 15 * 3 *", "dayOfWeek: 3 and day: 15 are both set, set only one"},
      {"several rules in order", "75 99 * * * 9 *",
       "second: 75 is outside 0 to 59; minute: 99 is outside 0 to 59; dayOfWeek: 9 is outside 0 "
       "to 7"},
      {"hour", "0 0 24 * * * *", "hour: 24 is outside 0 to 23"},
      {"every rule of the calendar form", "60 60 24 32 13 8 *",
       "second: 60 is outside 0 to 59; minute: 60 is outside 0 to 59; hour: 24 is outside 0 to "
       "23; day: 32 is outside 0 to 31; month: 13 is outside 1 to 12; dayOfWeek: 8 is outside 0 "
       "to 7; dayOfWeek: 8 and day: 32 are both set, set only one"},
      {"month 13", "0 0 0 1 13 * *", "month: 13 is outside 1 to 12"},
      {"month 0", "0 0 0 1 0 * *", "month: 0 is outside 1 to 12"},
      {"number too large", "0 0 0 1 1 * 99999999999999999999",
       "year: 99999999999999999999 is out of range"},
      {"interval part too large", "@every 99999999999999999999s",
       "@every: 99999999999999999999 is out of range"},
      {"six fields", "0 0 * * * *",
       "cron pattern '0 0 * * * *' has 6 fields; it needs 7 (second minute hour day month "
       "dayOfWeek year), or the form @every 1h30m"},
      {"more than seven fields", "1 2 3 0 5 6 2030 8 9",
       "cron pattern '1 2 3 0 5 6 2030 8 9' has 9 fields; it needs 7 (second minute hour day "
       "month dayOfWeek year), or the form @every 1h30m"},
      {"text around the pattern", "x 1 2 3 4 5 * 7 y",
       "cron pattern 'x 1 2 3 4 5 * 7 y' has 9 fields; it needs 7 (second minute hour day month "
       "dayOfWeek year), or the form @every 1h30m"},
      {"two spaces", "0  0 * * * * *",
       "cron pattern '0  0 * * * * *' must separate its seven fields with single spaces"},
      {"a line break is shown escaped", "0 0 * * * *\n",
       "cron pattern '0 0 * * * *\\n' must separate its seven fields with single spaces"},
      {"@every without the space", "@every",
       "@every: '' is not an interval; write hours h, minutes m, seconds s and milliseconds MS "
       "in that order, each at most once, e.g. @every 1h30m"},
      {"@every without parts", "@every ",
       "@every: no interval given; write hours h, minutes m, seconds s and milliseconds MS in "
       "that order, e.g. @every 1h30m"},
      {"@every with an unknown unit", "@every 5d",
       "@every: '5d' is not an interval; write hours h, minutes m, seconds s and milliseconds MS "
       "in that order, each at most once, e.g. @every 1h30m"},
      {"@every parts out of order", "@every 2m1h",
       "@every: '2m1h' is not an interval; write hours h, minutes m, seconds s and milliseconds "
       "MS in that order, each at most once, e.g. @every 1h30m"},
      {"@every in lower case milliseconds", "@every 5ms",
       "@every: '5ms' is not an interval; write hours h, minutes m, seconds s and milliseconds "
       "MS in that order, each at most once, e.g. @every 1h30m"},
      {"24 hours", "@every 24h", "@every: 24h is outside 0h to 23h"},
      {"60 minutes", "@every 60m", "@every: 60m is outside 0m to 59m"},
      {"60 seconds", "@every 60s", "@every: 60s is outside 0s to 59s"},
      {"1000 milliseconds", "@every 1000MS", "@every: 1000MS is outside 0MS to 999MS"},
      {"every interval rule in order", "@every 24h60m60s1000MS",
       "@every: 24h is outside 0h to 23h; @every: 60m is outside 0m to 59m; @every: 60s is "
       "outside 0s to 59s; @every: 1000MS is outside 0MS to 999MS"},
      // Lists, ranges, steps and names.
      {"hour out of range in a list", "0 0 9,25 * * * *", "hour: 25 is outside 0 to 23"},
      {"range backwards", "0 50-10 * * * * *", "minute: range 50-10 runs backwards"},
      {"step of zero", "*/0 * * * * * *", "second: step 0 in '*/0' must be 1 or more"},
      {"step not a number", "0 */x * * * * *", "minute: step 'x' in '*/x' is not a number"},
      {"unknown weekday", "0 0 6 * * MON-FRY *",
       "dayOfWeek: 'FRY' is not a number or a weekday name (SUN to SAT)"},
      {"weekday name in the month field", "0 0 6 * MON * *",
       "month: 'MON' is not a number or a month name (JAN to DEC)"},
      {"names only where they belong", "0 0 JAN * * * *", "hour: 'JAN' is not a number"},
      {"empty list item", "0 0 9,,17 * * * *", "hour: an item of the list is empty"},
      {"star in a range", "0 0 *-5 * * * *", "hour: '*' is not a number"},
      {"day 0 in a list", "0 0 0 0,15 * * *", "day: 0 is outside 1 to 31"},
      {"weekday 8", "0 0 0 * * 1,8 *", "dayOfWeek: 8 is outside 0 to 7"},
      {"year beyond 9999", "0 0 0 1 1 * 2026-10000", "year: 10000 is outside 0 to 9999"},
      {"day and weekday both set", "0 0 6 1-7 * MON *",
       "dayOfWeek: MON and day: 1-7 are both set, set only one"},
      {"a day no chosen month has", "0 0 0 30,31 FEB * *", "day: 30,31 never occurs in month FEB"},
      {"one fault per field, all fields", "61 */0 x 32 FOO 9 1-0",
       "second: 61 is outside 0 to 59; minute: step 0 in '*/0' must be 1 or more; hour: 'x' is "
       "not a number; day: 32 is outside 1 to 31; month: 'FOO' is not a number or a month name "
       "(JAN to DEC); dayOfWeek: 9 is outside 0 to 7; year: range 1-0 runs backwards; dayOfWeek: "
       "9 and day: 32 are both set, set only one"},
  };
  for (const Case& c : cases) {
    schedule s;
    auto status = s.initialize(c.pattern, absl::UTCTimeZone());
    // Stops the test if a pattern is accepted, since the next line reads an error that exists only
    // after a refusal.
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.want) << c.name;
  }
}

// The schema's pattern screens the same grammar that parsing reads: what
// parses, the schema admits; what the schema refuses never parses; what the
// schema admits and parsing refuses breaks a rule of ranges, not of form.
TEST(ScheduleTest, SchemaPatternAdmitsExactlyTheGrammar) {
  auto schema = core::ParseJson(config::kConfigSchema);
  ASSERT_TRUE(schema);
  // Points into the parsed schema, so schema has to stay alive and unchanged while node is in use.
  const Value* node = &*schema;
  // Goes down one key at a time and ends at the text of the regular expression. The check after
  // each step stops the test at the first missing key and names it, before the next step would
  // follow a null pointer. Moving cronPattern within the schema means changing this path.
  for (const char* key :
       {"properties", "pipelines", "items", "properties", "cronPattern", "pattern"}) {
    node = node->Find(key);
    ASSERT_NE(node, nullptr) << key;
  }
  const RE2 regex(std::string(node->asText()));
  // RE2 reports a bad expression through ok() instead of throwing. Without this check a broken
  // schema pattern would match nothing, and the refusals below would look correct.
  ASSERT_TRUE(regex.ok());
  // Separates refusals by who makes them. kRefusedByBoth is a fault of form that the expression
  // can see. kRangeFault has a valid form but breaks a rule about values, which only parsing
  // finds.
  enum Verdict { kParses, kRefusedByBoth, kRangeFault };
  struct Case {
    std::string pattern;
    Verdict want;
  };
  // "0 0 25 * * * *" has the right form, so the expression admits it and parsing refuses hour 25.
  // "0 0 JAN * * * *" already fails on form, because a month name is not accepted in the hour
  // field. A step of 0, a backwards range and "@every " without parts also pass the expression and
  // fail in parsing.
  const Case cases[] = {
      {"0 0 6 * * MON-FRI *", kParses},
      {"0 */15 * * * * *", kParses},
      {"0 0 9,17 * * * *", kParses},
      {"0 30 2 * * sun *", kParses},
      {"*,5 10-50/10 */2 1-31/2 jan-DEC/3 * 2026/5", kParses},
      {"0 0 0 * * 0-7,MON/2 *", kParses},
      {"0 30 9 * * 1 *@every 1s", kParses},
      {"@every 1h30m", kParses},
      {"0 0 25 * * * *", kRangeFault},
      {"0 0 6 * * MON-FRY *", kRefusedByBoth},
      {"0 0 JAN * * * *", kRefusedByBoth},
      {"0 0 6 * MON * *", kRefusedByBoth},
      {"0 0 *-5 * * * *", kRefusedByBoth},
      {"0 0 1-2-3 * * * *", kRefusedByBoth},
      {"0 0 9, * * * *", kRefusedByBoth},
      {"0 0 9 * * * * ", kRefusedByBoth},
      {"x 1 2 3 4 5 6 7 y", kRefusedByBoth},
      {"@every 2m1h", kRefusedByBoth},
      {"@every 5ms", kRefusedByBoth},
      {"0 50-10 * * * * *", kRangeFault},
      {"*/0 * * * * * *", kRangeFault},
      {"0 0 0 30 FEB * *", kRangeFault},
      {"0 0 6 1 * MON *", kRangeFault},
      {"@every ", kRangeFault},
  };
  for (const Case& c : cases) {
    schedule s;
    const bool parses = s.initialize(c.pattern, absl::UTCTimeZone()).has_value();
    // FullMatch has to cover the whole text, not a part of it. That is why seven good fields
    // followed by one more space count as not admitted.
    const bool admitted = RE2::FullMatch(c.pattern, regex);
    EXPECT_EQ(parses ? kParses : admitted ? kRangeFault : kRefusedByBoth, c.want) << c.pattern;
  }
}

TEST(ScheduleTest, NumberAndMonthHelpers) {
  // Text equal to the second argument gives -1, the value of an open field, instead of a syntax
  // error.
  EXPECT_EQ(extractNumberFromCronSection("*", "*"), -1);
  EXPECT_EQ(extractNumberFromCronSection("", ""), -1);
  EXPECT_EQ(extractNumberFromCronSection("007", "*"), 7);
  // The largest 64-bit value is still accepted, and the next number up is an error instead of
  // wrapping around to a negative one.
  EXPECT_EQ(extractNumberFromCronSection("9223372036854775807", "*"), INT64_MAX);
  EXPECT_EQ(extractNumberFromCronSection("9223372036854775808", "*").error().message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(extractNumberFromCronSection("12x", "*").error().message(),
            "parsing \"12x\": invalid syntax");
  // The index counts from 0, unlike the month in a pattern, which counts from 1. Index 11 is
  // December, while 11 in a pattern is November.
  EXPECT_EQ(getMonthByIndex(0), Month::kJanuary);
  EXPECT_EQ(getMonthByIndex(11), Month::kDecember);
  // Tries the nearest index outside each end, and the smallest 64-bit value, where subtracting
  // anything would overflow.
  for (int64_t index : {int64_t{-1}, int64_t{12}, INT64_MIN}) {
    EXPECT_EQ(getMonthByIndex(index).error().message(), "month index is out of bounds") << index;
  }
}

// Uses EXPECT because an ASSERT cannot return from a function that has a return value. If the zone
// cannot be loaded, the failure is recorded and the test runs on in UTC, so later mismatches may
// only follow from this one.
absl::TimeZone zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// The extra duration supplies fractions of a second, which a civil second cannot hold. For a local
// time that occurs twice, FromCivil picks the earlier instant, so the later one cannot be reached
// through a local time alone.
absl::Time at(absl::CivilSecond cs, absl::TimeZone tz, absl::Duration extra = {}) {
  return absl::FromCivil(cs, tz) + extra;
}

// Records a failed parse but still returns the schedule, so the caller goes on and may report a
// second failure caused by the first.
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

// Passes no last run, so the result depends on the pattern and kNow alone.
TEST(NextTimestampTest, FirstComputation) {
  struct Case {
    std::string pattern;
    std::string want;  // the instant, or the error
  };
  // At 10:30:12.345, a daily 09:00 moves on to the next day. With the day fixed to 15, or the
  // weekday to today's, it does not move on, and the 09:00 already passed is reported as an error.
  // Day 31 in June runs over to July 1. Day 0 has passed, so it is taken in July, where day 0 is
  // June 30. Intervals keep the fraction of now: 1h30m later is 12:00:12.345. Calendar results
  // fall on whole seconds.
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
      // The current second has passed: the next whole second comes instead.
      {"* * * * * * *", "2021-06-15 10:30:13 +0000 UTC"},
      {"@every 0s", "2021-06-15 10:30:13 +0000 UTC"},
      {"* 30 * * * * *", "2021-06-15 10:30:13 +0000 UTC"},
      // Edge cases around the carries.
      {"0 30 * * * * *",
       "next timestamp 2021-06-15 10:30:00 +0000 UTC is before now 2021-06-15 10:30:12.345 +0000 "
       "UTC"},
      {"0 0 0 * 6 * *", "2021-06-16 00:00:00 +0000 UTC"},
      {"0 0 9 * 7 1 *", "2021-07-07 09:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    auto next = parse(c.pattern, absl::UTCTimeZone()).getNextTimestamp(std::nullopt, kNow);
    // Puts the instant or the error message into one string, so a case expecting an error also
    // fails when a time comes back, and the reverse.
    EXPECT_EQ(next ? utc(*next) : next.error().message(), c.want) << c.pattern;
  }
}

// Chains computations, each starting from the result before it, so an error in a carry shows up in
// the later entries.
TEST(NextTimestampTest, FollowingComputations) {
  struct Case {
    std::string pattern;
    absl::Time now;  // of the first computation
    std::vector<std::string> want;
  };
  // Day 31 shows the chain best: after August 31 comes September 31, which is October 1, and from
  // there October 31 is still ahead in the same month. The interval rows keep their .345
  // throughout, because each run is added to the exact instant before it.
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
      // Every second, also across a minute's end.
      {"* * * * * * *",
       at(absl::CivilSecond(2021, 6, 15, 10, 30, 58), absl::UTCTimeZone(), absl::Milliseconds(500)),
       {"2021-06-15 10:30:59 +0000 UTC", "2021-06-15 10:31:00 +0000 UTC",
        "2021-06-15 10:31:01 +0000 UTC"}},
  };
  for (const Case& c : cases) {
    // The schedule is const and is used for the whole chain, so getNextTimestamp cannot remember
    // earlier runs in it. What it knows of them comes from lastRun.
    const schedule s = parse(c.pattern, absl::UTCTimeZone());
    std::optional<absl::Time> lastRun;
    absl::Time now = c.now;
    for (const std::string& want : c.want) {
      auto next = s.getNextTimestamp(lastRun, now);
      ASSERT_TRUE(next) << c.pattern << ": " << next.error().message();
      EXPECT_EQ(utc(*next), want) << c.pattern;
      lastRun = *next;
      // Puts the current time just after the run. The run's own instant now lies in the past, so
      // returning it again would not satisfy the next expectation.
      now = *next + absl::Milliseconds(1);
    }
  }
}

// An interval counts from the last run even when that lies far back. Here the result is 10:00:10
// while now is 10:05:00, and it is returned without the "is before now" error that a calendar
// pattern gives.
TEST(NextTimestampTest, IntervalIsNotComparedWithNow) {
  const schedule s = parse("@every 10s", absl::UTCTimeZone());
  const absl::Time lastRun = at(absl::CivilSecond(2021, 6, 15, 10, 0, 0), absl::UTCTimeZone());
  auto next = s.getNextTimestamp(lastRun, lastRun + absl::Minutes(5));
  ASSERT_TRUE(next);
  EXPECT_EQ(utc(*next), "2021-06-15 10:00:10 +0000 UTC");
}

// Fixes the boundary: a candidate counts as passed only when it is strictly earlier than now. With
// now at exactly 10:30:12 the same second is returned, whereas at 10:30:12.345 it would be
// 10:30:13.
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
  // In spring 02:30 does not exist. Read at +0100 it is 01:30 UTC, which Berlin shows as 03:30 at
  // +0200. In autumn 02:30 comes at 00:30 UTC and again at 01:30 UTC. The case for the later one
  // gives now as 01:10 UTC, between the two, because the local time 02:10 would mean its first
  // occurrence. The hour interval adds real time, so 01:30 plus 1h is 03:30 on the spring night.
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

// The zone matters twice: the fields are read as New York time, and the message writes both
// instants with the negative offset and the zone's abbreviation.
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
  // At 10:00 on the last day of the year, 09:00 has already passed, so the second pattern has to
  // move to the next day. That leaves December and would need a year above the largest 64-bit
  // value, which the pattern already names.
  const absl::Time lastDayOfYear =
      at(absl::CivilSecond(2021, 12, 31, 10, 0, 0), absl::UTCTimeZone());
  for (const char* pattern :
       {"0 0 0 1 1 * 9223372036854775807", "0 0 9 * 12 * 9223372036854775807"}) {
    auto next = parse(pattern, absl::UTCTimeZone()).getNextTimestamp(std::nullopt, lastDayOfYear);
    ASSERT_TRUE(next) << pattern;
    // The result is a value and not an error: the far year is clamped to the infinite future,
    // which is not before now and so passes that check.
    EXPECT_EQ(*next, absl::InfiniteFuture()) << pattern;
  }
}

}  // namespace
}  // namespace tovalo::schedule
