// What a stateful run asks for and what it commits: windows that tile, the
// catch-up after a pause, the largest value of a field (exact for long
// numbers, any record order), the token, and the keywords in the request.
#include "pipeline/watermark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "pipeline/client_json.h"
#include "support/matchers.h"

namespace tovalo::pipeline {
namespace {

using config::DataPipeline;
using config::StateFieldType;
using config::StateFormat;
using config::StateMode;
using config::StateSettings;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;

// The text must be a valid instant, as the result is dereferenced without a check.
absl::Time At(const std::string& rfc3339) { return *ParseStoredInstant(rfc3339); }

DataPipeline WithState(StateSettings state) {
  DataPipeline p;
  p.Name = "orders";
  // Used only when values are written with StateFormat::kPattern; the other formats have a fixed
  // shape.
  p.TimestampPattern = "YYYY-MM-DD hh:mm:ss";
  p.State = std::move(state);
  return p;
}

// The field type stays empty for window state, which is not read from a record field. State with
// an empty mode stands for a watermark set by hand.
std::optional<state::Loaded> Stored(std::string mode, std::string watermark,
                                    std::string fieldType = "") {
  return state::Loaded{state::Saved{.mode = std::move(mode),
                                    .fieldType = std::move(fieldType),
                                    .watermark = std::move(watermark)},
                       "1"};
}

TEST(WatermarkTest, WindowsTileAndCatchUp) {
  StateSettings window{
      .Mode = StateMode::kWindow, .Initial = "NOW - 1h", .Format = StateFormat::kRfc3339};
  struct Case {
    std::string name;
    StateSettings settings;
    // Empty on a first run; the window then starts at Initial, so "NOW - 1h" at 06:00 gives 05:00.
    std::optional<std::string> stored;
    std::string due;
    std::string wantSent;  // start/end, or "" when there is nothing to fetch
  };
  // Lookback moves the start back from the stored mark, 06:00 to 05:55, so windows overlap. Delay
  // holds the end back from the due time, 06:10 to 06:09:30. The delayed end is what gets
  // committed, so the held-back 30 seconds fall into the next window.
  StateSettings withLookback = window;
  withLookback.Lookback = absl::Minutes(5);
  withLookback.Delay = absl::Seconds(30);
  // MaxWindow limits the end, not the start: from 03:00 with 06:00 due the window ends at 04:00,
  // and later runs take the rest. From 05:30 the cap would allow 06:30, so the due time ends the
  // window first.
  StateSettings capped = window;
  capped.MaxWindow = absl::Hours(1);
  const std::vector<Case> cases = {
      {"first run: initial to due", window, std::nullopt, "2026-12-14T06:00:00Z",
       "2026-12-14T05:00:00Z/2026-12-14T06:00:00Z"},
      {"next run starts where the last ended", window, "2026-12-14T06:00:00Z",
       "2026-12-14T06:05:00Z", "2026-12-14T06:00:00Z/2026-12-14T06:05:00Z"},
      {"lookback and delay", withLookback, "2026-12-14T06:00:00Z", "2026-12-14T06:10:00Z",
       "2026-12-14T05:55:00Z/2026-12-14T06:09:30Z"},
      {"after a pause, one window at a time", capped, "2026-12-14T03:00:00Z",
       "2026-12-14T06:00:00Z", "2026-12-14T03:00:00Z/2026-12-14T04:00:00Z"},
      {"the catch-up's last step is short", capped, "2026-12-14T05:30:00Z", "2026-12-14T06:00:00Z",
       "2026-12-14T05:30:00Z/2026-12-14T06:00:00Z"},
      {"due where the last ended", window, "2026-12-14T06:00:00Z", "2026-12-14T06:00:00Z", ""},
      {"clock set back", window, "2026-12-14T06:00:00Z", "2026-12-14T05:00:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataPipeline p = WithState(c.settings);
    // Both instants are the due time, so no row depends on a difference between them.
    Result<StatePlan> plan =
        PlanState(p, absl::UTCTimeZone(), c.stored ? Stored("window", *c.stored) : std::nullopt,
                  At(c.due), At(c.due));
    ASSERT_THAT(plan, IsOk());
    // A due time at or before the stored mark would give an empty or backward window. The plan is
    // still a success and carries a message instead of a window, so the checks on its bounds are
    // skipped.
    if (c.wantSent.empty()) {
      ASSERT_TRUE(plan->nothingToFetch);
      EXPECT_THAT(*plan->nothingToFetch,
                  HasSubstr("nothing to fetch yet: the window would end at"));
      continue;
    }
    EXPECT_FALSE(plan->nothingToFetch);
    EXPECT_EQ(plan->sent, c.wantSent);
    EXPECT_EQ(*plan->windowStart + "/" + *plan->windowEnd, c.wantSent);
    // What the run commits is where the next window starts.
    EXPECT_EQ(NextWatermark(p, *plan, std::nullopt), c.wantSent.substr(c.wantSent.find('/') + 1));
  }
}

TEST(WatermarkTest, FormatsOfTheWrittenValues) {
  struct Case {
    StateFormat format;
    std::string want;
  };
  // Every row writes the same stored instant, 06:00 UTC. The pattern has no zone token, so it
  // shows Berlin's winter clock, 07:00, while the other formats do not depend on the zone.
  const std::vector<Case> cases = {
      {StateFormat::kPattern, "2026-12-14 07:00:00"},  // the pipeline's pattern, in its zone
      {StateFormat::kRfc3339, "2026-12-14T06:00:00Z"},
      {StateFormat::kEpochSeconds, "1797228000"},
      {StateFormat::kEpochMillis, "1797228000000"},
  };
  for (const Case& c : cases) {
    const DataPipeline p = WithState({.Mode = StateMode::kMaxValue, .Format = c.format});
    absl::TimeZone berlin;
    ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
    // The stored type must agree with the pipeline's field type, left at its default here, or
    // PlanState would refuse the state before formatting anything.
    Result<StatePlan> plan =
        PlanState(p, berlin, Stored("maxValue", "2026-12-14T06:00:00Z", "timestamp"),
                  At("2026-12-14T07:00:00Z"), At("2026-12-14T07:00:00Z"));
    ASSERT_THAT(plan, IsOk());
    EXPECT_EQ(plan->watermark, c.want);
  }
}

TEST(WatermarkTest, RefusesStateOfAnotherModeOrFieldType) {
  // A mismatch is an error rather than a fresh start from Initial, although one is configured
  // here. The message names both modes and the two ways out.
  const DataPipeline p = WithState({.Mode = StateMode::kWindow, .Initial = "NOW - 1h"});
  EXPECT_THAT(
      PlanState(p, absl::UTCTimeZone(), Stored("maxValue", "2026-12-14T06:00:00Z", "timestamp"),
                At("2026-12-14T07:00:00Z"), At("2026-12-14T07:00:00Z")),
      ErrorIs("state: \"orders\" was saved by mode \"maxValue\" (timestamp); this pipeline now "
              "uses mode \"window\": run 'tovalo state reset orders' or give the pipeline a new "
              "state.key"));
  // The mode alone is not enough: both sides are "maxValue" here, but a stored timestamp cannot be
  // compared with a number, so the field type has to match as well.
  const DataPipeline numbers = WithState(
      {.Mode = StateMode::kMaxValue, .Field = {"id"}, .FieldType = StateFieldType::kNumber});
  EXPECT_THAT(PlanState(numbers, absl::UTCTimeZone(),
                        Stored("maxValue", "2026-12-14T06:00:00Z", "timestamp"),
                        At("2026-12-14T07:00:00Z"), At("2026-12-14T07:00:00Z")),
              ErrorIs(HasSubstr("this pipeline now uses mode \"maxValue\" (number)")));
  // A value an operator set for a new key is taken by any mode.
  EXPECT_THAT(PlanState(p, absl::UTCTimeZone(), Stored("", "2026-12-14T06:00:00Z"),
                        At("2026-12-14T07:00:00Z"), At("2026-12-14T07:00:00Z")),
              IsOk());
}

// The message of the records `json` (a list), keyed by "id".
pipeline::ClientJSON Message(const std::string& json) {
  Result<Value> list = core::ParseJson(json);
  EXPECT_THAT(list, IsOk());
  // Copied into a vector of its own because ToClientJSON takes the records by move, while items()
  // only gives access to those inside the list.
  std::vector<Value> records(list->items().begin(), list->items().end());
  return pipeline::ToClientJSON(std::move(records), {"id"}, "", false, "", Value::EmptyMap());
}

TEST(WatermarkTest, LargestValueOfAField) {
  struct Case {
    std::string name;
    StateFieldType type;
    std::string records;
    std::optional<std::string> want;
  };
  // Values are compared by meaning, not as text: 08:00:00.25+02:00 is 06:00:00.25Z and beats
  // 06:00:00 by a quarter of a second. A time without an offset is read in the zone passed in, and
  // a record without the field is passed over. The two 19-digit ids differ only in the last digit
  // and would be equal as doubles. Epoch milliseconds come back as an RFC 3339 instant, so
  // 1797228000123 ends in .123Z.
  const std::vector<Case> cases = {
      {"timestamps, newest first, offsets and fractions", StateFieldType::kTimestamp,
       R"([{"id":1,"at":"2026-12-14T08:00:00.25+02:00"},{"id":2,"at":"2026-12-14T05:59:59Z"},
           {"id":3,"at":"2026-12-14 06:00:00"},{"id":4}])",
       "2026-12-14T06:00:00.25Z"},
      {"a date alone is its midnight", StateFieldType::kTimestamp,
       R"([{"id":1,"at":"2026-12-13"}])", "2026-12-13T00:00:00Z"},
      {"19 digits kept exact", StateFieldType::kNumber,
       R"([{"id":1,"at":"9223372036854775806"},{"id":2,"at":"9223372036854775807"},
           {"id":3,"at":12}])",
       "9223372036854775807"},
      {"epoch milliseconds", StateFieldType::kEpochMillis,
       R"([{"id":1,"at":1797228000123},{"id":2,"at":"1797228000000"}])",
       "2026-12-14T06:00:00.123Z"},
      {"strings by bytes", StateFieldType::kString, R"([{"id":1,"at":"b"},{"id":2,"at":"ab"}])",
       "b"},
      {"no record has the field", StateFieldType::kTimestamp, R"([{"id":1}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataPipeline p =
        WithState({.Mode = StateMode::kMaxValue, .Field = {"at"}, .FieldType = c.type});
    EXPECT_THAT(LargestValue(p, absl::UTCTimeZone(), Message(c.records)),
                testing::IsOkAndHolds(c.want));
  }
  // No field type is given, so the default, timestamp, applies. One unreadable value fails the
  // whole call, and the message gives the record's index and field.
  const DataPipeline strict = WithState({.Mode = StateMode::kMaxValue, .Field = {"at"}});
  EXPECT_THAT(LargestValue(strict, absl::UTCTimeZone(), Message(R"([{"id":1,"at":"yesterday"}])")),
              ErrorIs("state: records[0].at is \"yesterday\", not a timestamp; nothing was saved "
                      "(set state.onBadValue to \"skip\" to ignore such records)"));
  DataPipeline lenient = strict;
  lenient.State->SkipBadValues = true;
  // With its only record skipped there is no candidate left, so the result is an empty success,
  // the same as when no record has the field.
  EXPECT_THAT(LargestValue(lenient, absl::UTCTimeZone(), Message(R"([{"id":1,"at":"yesterday"}])")),
              testing::IsOkAndHolds(std::nullopt));
}

TEST(WatermarkTest, MaxValueNeverMovesBackAndSubtractsItsLookback) {
  // The stored number has 20 digits, beyond a signed 64-bit integer and beyond what a double holds
  // exactly, so the lookback has to be subtracted on decimal digits: ...890 - 5 = ...885.
  const DataPipeline p = WithState({.Mode = StateMode::kMaxValue,
                                    .LookbackNumber = "5",
                                    .Field = {"id"},
                                    .FieldType = StateFieldType::kNumber});
  Result<StatePlan> plan =
      PlanState(p, absl::UTCTimeZone(), Stored("maxValue", "12345678901234567890", "number"),
                absl::Now(), absl::Now());
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->watermark, "12345678901234567885");
  // A new value is measured against the stored mark, not the lowered one that was sent: ...889
  // lies above ...885 but below ...890, so nothing is committed. Otherwise each lookback could
  // pull the mark backwards.
  EXPECT_EQ(NextWatermark(p, *plan, "12345678901234567889"), std::nullopt);
  EXPECT_EQ(NextWatermark(p, *plan, "12345678901234567891"), "12345678901234567891");
  EXPECT_EQ(NextWatermark(p, *plan, std::nullopt), std::nullopt);
}

TEST(WatermarkTest, TheKeywordsInTheRequest) {
  net::ExtractionOptions options;
  // A keyword must be the entire value. "WINDOW_END " with its trailing space is ordinary text and
  // has to survive unchanged.
  options.QueryParams = {
      {"from", {"WINDOW_START"}}, {"sync", {"WATERMARK"}}, {"x", {"WINDOW_END "}}};
  options.Headers = {{"X-Sync", "WATERMARK"}, {"X-To", "WINDOW_END"}};
  options.PostData = Value::Map({{"since", Value::Text("WATERMARK")}, {"n", Value::Number(1)}});
  StatePlan plan;
  plan.windowStart = "a";
  plan.windowEnd = "b";
  // Rewrites the options in place. The plan has no watermark, as on a first run, so the query
  // parameter, header and body field that ask for it are removed instead of being sent with the
  // bare keyword; the number in the body is left alone.
  InjectStateValues(plan, options);  // no watermark yet: left out
  using Params = std::map<std::string, std::vector<std::string>>;
  // The alias and the extra parentheses keep the commas of the type and of the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(options.QueryParams, (Params{{"from", {"a"}}, {"x", {"WINDOW_END "}}}));
  EXPECT_EQ(options.Headers, (std::map<std::string, std::string>{{"X-To", "b"}}));
  EXPECT_EQ(core::ToJson(options.PostData).value_or(""), R"({"n":1})");
}

TEST(WatermarkTest, TokenFromTheBody) {
  const DataPipeline p =
      WithState({.Mode = StateMode::kToken, .TokenPath = {"meta", "nextSyncToken"}});
  EXPECT_THAT(TokenIn(p, R"({"meta":{"nextSyncToken":"abc"},"items":[]})"),
              testing::IsOkAndHolds(std::optional<std::string>("abc")));
  // A body without the path is not an error: the result is a success with no token.
  EXPECT_THAT(TokenIn(p, R"({"items":[]})"), testing::IsOkAndHolds(std::nullopt));
}

TEST(WatermarkTest, CompareDecimals) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The sign of the result gives the order by numeric value. As plain text "10" would sort before
  // "9", and 20 nines after a 1 with 20 zeros. Leading zeros, trailing zeros of a fraction and the
  // sign of zero make no difference.
  const std::vector<Case> cases = {
      {"9223372036854775807", "9223372036854775806", 1},
      {"10", "9", 1},
      {"-10", "-9", -1},
      {"1.50", "1.5", 0},
      {"007", "7", 0},
      {"-0", "0", 0},
      {"0.001", "-5", 1},
      {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareDecimals(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tovalo::pipeline
