/*
 * Checks how texts such as "NOW - 1D" turn into timestamps, how timestamp patterns are translated
 * and which zone names load. The expression tests are tables: each row fixes a wall clock in a
 * zone, At turns it into an instant, Eval runs the expression against it, and the text that comes
 * back is compared. Nothing reads the system clock, so results depend only on the row and the time
 * zone data. Further tests cover inputs that must come back untouched, offsets at the edge of 64
 * bits, and the pattern and zone helpers on their own.
 */
#include "pipeline/time_expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "core/time_zone.h"

namespace tovalo::pipeline {
namespace {

using CS = absl::CivilSecond;

// Shows the wall clock without its zone, so a row using it cannot tell the two sides of a clock
// change apart; rows that must do so add an offset or abbreviation token.
constexpr const char* kStamp = "YYYY-MM-DDThh:mm:ss";
constexpr const char* kStampWithOffset = "YYYY-MM-DDThh:mm:sszz";
constexpr const char* kDate = "YYYY-MM-DD";

absl::TimeZone Zone(const std::string& name) {
  auto zone = core::LoadLocation(name);
  // An EXPECT rather than an ASSERT, because gtest's fatal assertions need a function returning
  // void. The failure is recorded and UTC stands in so that the caller still gets a usable zone.
  EXPECT_TRUE(zone) << name;
  return zone ? *zone : absl::UTCTimeZone();
}

// The instant at which the wall clock of `zone` shows the given fields (the
// earlier one where the clock repeats).
ZonedTime At(const std::string& zone, absl::CivilSecond cs, int millis = 0) {
  absl::TimeZone tz = Zone(zone);
  // A repeated clock time has two instants, and pre takes the offset in force before the change,
  // hence the earlier one. The milliseconds are added afterwards because a CivilSecond holds no
  // fraction.
  return {tz.At(cs).pre + absl::Milliseconds(millis), tz};
}

std::string Eval(const std::string& expr, const ZonedTime& now, const std::string& stamp = kStamp,
                 const std::string& date = kDate) {
  Value out = ParseIfTimestamp(Value::Text(expr), stamp, date, now);
  // Any other kind becomes a marker that matches no expected text, so the row fails with a
  // readable message instead of asText being called on a value that is not text.
  if (!out.isText()) return "<not text>";
  return std::string(out.asText());
}

struct Case {
  const char* name;
  const char* zone;
  // The wall clock in the row's own zone, not UTC.
  absl::CivilSecond now;
  int millis;
  const char* expr;
  // Only the stamp pattern varies by row. The date pattern stays kDate, which is why TODAY rows
  // expect "2024-03-05" style text even though they pass kStamp.
  const char* stamp;
  const char* want;
};

// Months move the date fields and the excess days run over: 2023-01-31 + 1M is February 31, so
// March 3, and 2024-11-30 + 3M is February 30 of 2025, so March 2. Fractions are cut, not rounded:
// 10:20:30.000 - 5ms is 10:20:29.995 and prints as 29. A number too large for 64 bits counts as 0
// while the units after it still apply, so the row with twenty nines moves by its one hour alone.
TEST(ParseIfTimestampTest, ExpressionsInUtc) {
  const CS mar5(2024, 3, 5, 10, 20, 30);
  // The CURRENT_ counters for half and quarter hours start at 1 at midnight: 23:30 is minute 1410,
  // 1410 / 30 = 47, so 48; 00:10 + 1h is minute 70, 70 / 15 = 4, so 5. Each keyword heeds only
  // some units. TODAY - 5h at 01:00 stays on the same day, CURRENT_YEAR - 12M stays in 2024, and
  // CURRENT_MONTH ignores days but still shifts the whole date, so January 31 + 1M gives 3, not 2.
  const Case cases[] = {
      {"days and hours back", "UTC", mar5, 0, "NOW - 1D2h", kStamp, "2024-03-04T08:20:30"},
      {"abbreviation", "UTC", mar5, 0, "NOW", "YYYY-MM-DDThh:mm:ssZ", "2024-03-05T10:20:30UTC"},
      {"offset with colon", "UTC", mar5, 0, "NOW", kStampWithOffset, "2024-03-05T10:20:30+00:00"},
      {"offset without colon", "UTC", mar5, 0, "NOW", "YYYY-MM-DDThh:mm:ssz",
       "2024-03-05T10:20:30+0000"},
      {"zzz is both offsets", "UTC", mar5, 0, "NOW", "hh:mm zzz", "10:20 +00:00+0000"},
      {"tokens run together", "UTC", mar5, 0, "NOW", "YYYYMMDDhhmmss", "20240305102030"},
      {"slashes and spaces", "UTC", mar5, 0, "NOW", "DD/MM/YYYY hh:mm", "05/03/2024 10:20"},
      {"operator is optional", "UTC", mar5, 0, "NOW1D", kStamp, "2024-03-06T10:20:30"},
      {"sign without units", "UTC", mar5, 0, "NOW - ", kStamp, "2024-03-05T10:20:30"},
      {"plus without units", "UTC", mar5, 0, "NOW + ", kStamp, "2024-03-05T10:20:30"},
      {"several spaces", "UTC", mar5, 0, "NOW   +  1h", kStamp, "2024-03-05T11:20:30"},
      {"all units", "UTC", mar5, 0, "NOW + 1Y1M1D1h1m1s1000ms", kStamp, "2025-04-06T11:21:32"},
      {"one sign for all units", "UTC", mar5, 0, "NOW - 1D1h", kStamp, "2024-03-04T09:20:30"},
      {"5ms is milliseconds", "UTC", mar5, 0, "NOW - 5ms", kStamp, "2024-03-05T10:20:29"},
      {"5m is minutes", "UTC", mar5, 0, "NOW - 5m", kStamp, "2024-03-05T10:15:30"},
      {"M is months", "UTC", mar5, 0, "NOW - 5M", kStamp, "2023-10-05T10:20:30"},
      {"year padded to four digits", "UTC", mar5, 0, "NOW - 2000Y", kStamp, "0024-03-05T10:20:30"},
      {"negative year", "UTC", mar5, 0, "NOW - 2025Y", "YYYY", "-0001"},
      {"oversized digits count as 0", "UTC", mar5, 0, "NOW - 99999999999999999999D1h", kStamp,
       "2024-03-05T09:20:30"},
      {"largest offset that fits", "UTC", mar5, 0, "NOW - 9223372036854775807ms", "YYYY",
       "-292275001"},
      {"half a second back stays in the second", "UTC", mar5, 600, "NOW - 500ms", kStamp,
       "2024-03-05T10:20:30"},
      {"half a second back crosses the second", "UTC", mar5, 400, "NOW - 500ms", kStamp,
       "2024-03-05T10:20:29"},
      {"month end runs over", "UTC", CS(2023, 1, 31, 10, 0, 0), 0, "NOW + 1M", kStamp,
       "2023-03-03T10:00:00"},
      {"month end in a leap year", "UTC", CS(2024, 1, 31, 10, 0, 0), 0, "NOW + 1M", kStamp,
       "2024-03-02T10:00:00"},
      {"months carry into years first", "UTC", CS(2024, 11, 30, 0, 0, 0), 0, "NOW + 3M", kStamp,
       "2025-03-02T00:00:00"},
      {"hours borrow from days", "UTC", CS(2024, 3, 1, 1, 0, 0), 0, "NOW - 2h", kStamp,
       "2024-02-29T23:00:00"},
      {"today back over a leap day", "UTC", CS(2024, 3, 1, 10, 0, 0), 0, "TODAY - 1D", kStamp,
       "2024-02-29"},
      {"today ignores clock offsets", "UTC", CS(2024, 3, 1, 1, 0, 0), 0, "TODAY - 5h", kStamp,
       "2024-03-01"},
      {"today with date pattern", "UTC", mar5, 0, "TODAY + 1Y", kStamp, "2025-03-05"},
      {"current month runs over", "UTC", CS(2023, 1, 31, 10, 0, 0), 0, "CURRENT_MONTH + 1M", kStamp,
       "3"},
      {"current month ignores years", "UTC", mar5, 0, "CURRENT_MONTH - 1Y", kStamp, "3"},
      {"current month ignores days", "UTC", mar5, 0, "CURRENT_MONTH - 10D", kStamp, "3"},
      {"current year ignores months", "UTC", mar5, 0, "CURRENT_YEAR - 12M", kStamp, "2024"},
      {"current year back", "UTC", mar5, 0, "CURRENT_YEAR - 1Y", kStamp, "2023"},
      {"half hour at midnight", "UTC", CS(2024, 3, 5, 0, 0, 0), 0, "CURRENT_HALF_HOUR", kStamp,
       "1"},
      {"half hour at 00:29:59", "UTC", CS(2024, 3, 5, 0, 29, 59), 0, "CURRENT_HALF_HOUR", kStamp,
       "1"},
      {"half hour at 00:30", "UTC", CS(2024, 3, 5, 0, 30, 0), 0, "CURRENT_HALF_HOUR", kStamp, "2"},
      {"last half hour", "UTC", CS(2024, 3, 5, 23, 30, 0), 0, "CURRENT_HALF_HOUR", kStamp, "48"},
      {"quarter hour at 00:15", "UTC", CS(2024, 3, 5, 0, 15, 0), 0, "CURRENT_QUARTER_HOUR", kStamp,
       "2"},
      {"last quarter hour", "UTC", CS(2024, 3, 5, 23, 59, 0), 0, "CURRENT_QUARTER_HOUR", kStamp,
       "96"},
      {"quarter hour shifted", "UTC", CS(2024, 3, 5, 0, 10, 0), 0, "CURRENT_QUARTER_HOUR + 1h",
       kStamp, "5"},
      {"hour without leading zero", "UTC", CS(2024, 3, 5, 7, 5, 0), 0, "CURRENT_HOUR", kStamp, "7"},
      {"hour back over midnight", "UTC", CS(2024, 3, 5, 1, 0, 0), 0, "CURRENT_HOUR - 90m", kStamp,
       "23"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.expr, At(c.zone, c.now, c.millis), c.stamp), c.want) << c.name;
  }
}

TEST(ParseIfTimestampTest, ExpressionsInZonesWithDaylightSaving) {
  // Offsets move the wall clock, not elapsed time: 24h back from 12:00 CEST gives 12:00 CET,
  // though only 23 hours lie between them. The new clock time is then placed in the zone. Berlin's
  // skipped 02:30 is read at +01:00, which is 01:30 UTC and shows as 03:30 CEST. New York's
  // skipped 02:30 is read at -04:00, which is 06:30 UTC, still before the change at 07:00 UTC, and
  // shows as 01:30 EST.
  const Case cases[] = {
      // Berlin springs from 02:00 CET to 03:00 CEST on 2024-03-31 and falls
      // back from 03:00 CEST to 02:00 CET on 2024-10-27.
      {"a day back across the change keeps the clock", "Europe/Berlin", CS(2024, 3, 31, 12, 0, 0),
       0, "NOW - 1D", kStampWithOffset, "2024-03-30T12:00:00+01:00"},
      {"24 hours back is the same wall clock", "Europe/Berlin", CS(2024, 3, 31, 12, 0, 0), 0,
       "NOW - 24h", kStampWithOffset, "2024-03-30T12:00:00+01:00"},
      {"landing in the skipped hour goes forward", "Europe/Berlin", CS(2024, 3, 30, 2, 30, 0), 0,
       "NOW + 1D", "YYYY-MM-DDThh:mm:ss Z zz", "2024-03-31T03:30:00 CEST +02:00"},
      {"minutes into the skipped hour", "Europe/Berlin", CS(2024, 3, 31, 1, 50, 0), 0, "NOW + 20m",
       kStampWithOffset, "2024-03-31T03:10:00+02:00"},
      {"landing in the repeated hour takes the later", "Europe/Berlin", CS(2024, 10, 26, 2, 30, 0),
       0, "NOW + 1D", "YYYY-MM-DDThh:mm:ss Z", "2024-10-27T02:30:00 CET"},
      {"abbreviation in summer", "Europe/Berlin", CS(2024, 7, 1, 9, 0, 0), 0, "NOW", "hh:mm Z z",
       "09:00 CEST +0200"},
      {"local mean time drops the offset's seconds", "Europe/Berlin", CS(2024, 7, 1, 9, 0, 0), 0,
       "NOW - 200Y", "YYYY Z zz", "1824 LMT +00:53"},
      {"date read in the zone, not in UTC", "Europe/Berlin", CS(2024, 3, 31, 0, 30, 0), 0, "TODAY",
       kStamp, "2024-03-31"},
      {"hour read in the zone", "Europe/Berlin", CS(2024, 7, 1, 9, 0, 0), 0, "CURRENT_HOUR", kStamp,
       "9"},
      // New York springs from 02:00 EST to 03:00 EDT on 2024-03-10 and falls
      // back from 02:00 EDT to 01:00 EST on 2024-11-03. West of UTC the wall
      // time read as UTC falls before the change, so the rule picks the other
      // side of it.
      {"skipped hour west of UTC goes back", "America/New_York", CS(2024, 3, 9, 2, 30, 0), 0,
       "NOW + 1D", "YYYY-MM-DDThh:mm:ss Z", "2024-03-10T01:30:00 EST"},
      {"repeated hour west of UTC takes the earlier", "America/New_York", CS(2024, 11, 2, 1, 30, 0),
       0, "NOW + 1D", "YYYY-MM-DDThh:mm:ss Z", "2024-11-03T01:30:00 EDT"},
      {"numeric abbreviation of the zone data", "America/Sao_Paulo", CS(2024, 7, 1, 9, 0, 0), 0,
       "NOW", "hh:mm Z zz", "09:00 -03 -03:00"},
      {"half-hour offset", "Asia/Kolkata", CS(2024, 7, 1, 9, 0, 0), 0, "NOW", "hh:mm z",
       "09:00 +0530"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.expr, At(c.zone, c.now, c.millis), c.stamp), c.want) << c.name;
  }
}

TEST(ParseIfTimestampTest, TextsOutsideTheGrammarComeBackUnchanged) {
  const ZonedTime now = At("UTC", CS(2024, 3, 5, 10, 20, 30));
  // The match is exact and case-sensitive: an operator needs its spaces, units run together from
  // large to small, each at most once, and nothing may follow them. Tabs and newlines do not count
  // as spaces, and only ASCII digits count as digits; the row with escapes holds an Arabic-Indic
  // one. Its literal is split because a D directly after \xa1 would be read as another hex digit.
  const char* texts[] = {
      "NOW-1D",
      "now",
      " NOW",
      "NOW ",
      "NOW\n",
      "NOW - 1D 2h",
      "NOW - 2h1D",
      "NOW\t-\t1D",
      "NOW - 1d",
      "NOW * 1D",
      "NOW - 1D1D",
      "TOMORROW",
      "NOW - \xd9\xa1"
      "D",
      "",
      "NOW - -1D",
      "CURRENT_DAY",
      "NOW - 1.5h",
      "xNOW",
      "NOW - 1 D",
  };
  for (const char* text : texts) {
    Value out = ParseIfTimestamp(Value::Text(text), kStamp, kDate, now);
    EXPECT_EQ(out, Value::Text(text)) << "'" << text << "'";
  }
}

TEST(ParseIfTimestampTest, NonTextValuesComeBackUnchanged) {
  const ZonedTime now = At("UTC", CS(2024, 3, 5, 10, 20, 30));
  std::vector<Value::Entry> entries;
  entries.emplace_back("t", Value::Text("NOW"));
  // The list and the map hold "NOW" inside them, which shows that nested texts are not evaluated;
  // only a value that is itself a text is.
  const Value values[] = {
      Value::Number(5),
      Value::Bool(true),
      Value::Null(),
      Value::List({Value::Text("NOW"), Value::Text("TODAY")}),
      Value::Map(std::move(entries)),
      Value::EmptyMap(),
  };
  for (const Value& v : values) {
    EXPECT_EQ(ParseIfTimestamp(v, kStamp, kDate, now), v) << static_cast<int>(v.kind());
  }
}

TEST(ParseIfTimestampTest, ExtremeOffsetsStayDefined) {
  // Each unit at the largest value a signed 64-bit integer holds: the result
  // must be some text, never undefined arithmetic.
  const ZonedTime now = At("Europe/Berlin", CS(2024, 3, 5, 10, 20, 30));
  // The largest number that still takes effect. More digits would count as 0, as in the UTC table,
  // and would leave the arithmetic untried.
  const std::string max = "9223372036854775807";
  for (const char* sign : {"+", "-"}) {
    for (const char* unit : {"Y", "M", "D", "h", "m", "s", "ms"}) {
      std::string expr = std::string("NOW ") + sign + " " + max + unit;
      EXPECT_FALSE(Eval(expr, now).empty()) << expr;
    }
    // The units must follow the order of the grammar, or the text would come back unchanged and no
    // sum would be tried.
    std::string all = std::string("NOW ") + sign + " " + max + "Y" + max + "M" + max + "D" + max +
                      "h" + max + "m" + max + "s" + max + "ms";
    EXPECT_FALSE(Eval(all, now).empty()) << all;
    EXPECT_FALSE(Eval(std::string("TODAY ") + sign + " " + max + "Y" + max + "D", now).empty());
  }
}

TEST(ParseTimestampPatternTest, TokensBecomeElementsInOrder) {
  struct PatternCase {
    const char* pattern;
    const char* want;
  };
  // Tokens are taken from left to right, the longest first, and leftovers stay literal: "YYYYY" is
  // one year and a Y, "zzz" is zz and then z. A percent sign is doubled so that the formatter
  // prints it rather than starting an element.
  const PatternCase cases[] = {
      {"YYYY-MM-DDThh:mm:ss", "%Y-%m-%dT%H:%M:%S"},
      {"YYYYMMDD", "%Y%m%d"},
      {"YYYYY", "%YY"},
      {"MMM", "%mM"},
      {"zzz", "%:z%z"},
      {"Zzz", "%Z%:z"},
      {"hh:mm:ss z", "%H:%M:%S %z"},
      {"100%", "100%%"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimestampPattern(c.pattern), c.want) << c.pattern;
  }
}

TEST(LoadLocationTest, KnownNamesLoadAndOthersFail) {
  EXPECT_TRUE(core::LoadLocation("UTC"));
  EXPECT_TRUE(core::LoadLocation("Europe/Berlin"));
  // Names are case-sensitive, so "utc" fails beside "UTC". Absolute and relative paths must fail
  // too, even where such a file exists.
  for (const char* name : {"Mars/Olympus", "", "/etc/localtime", "../zoneinfo/UTC", "utc"}) {
    auto zone = core::LoadLocation(name);
    // Fatal, because the next line reads the error, which exists only when loading failed.
    ASSERT_FALSE(zone) << name;
    EXPECT_EQ(zone.error().message(), std::string("unknown time zone ") + name);
  }
}

}  // namespace
}  // namespace tovalo::pipeline
