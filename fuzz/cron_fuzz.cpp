// Cron patterns and the next run time, for any pattern in zones with odd
// offsets and daylight-saving rules, at any instant. A pattern that
// initialises has every field within its documented range, is of one form
// only, and is one the pipeline file's schema admits; a pattern the schema
// refuses does not initialise. The interval form always gives a next time;
// the plain seven-field form gives one not before now, or says why not. A
// pattern of lists, ranges, steps and names gives a next time whose local
// time the pattern names, and no second between the start and that time is
// one the pattern would run at.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "config/config_schema.h"
#include "core/json_reader.h"
#include "core/time_zone.h"
#include "fuzz_check.h"
#include "re2/re2.h"
#include "schedule/schedule.h"

namespace {

constexpr std::array<const char*, 6> kZones = {"UTC",
                                               "Europe/Amsterdam",
                                               "America/St_Johns",
                                               "Asia/Kathmandu",
                                               "Australia/Lord_Howe",
                                               "Pacific/Chatham"};

// Years 1 to 9999.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;

bool Within(int64_t v, int64_t low, int64_t high) { return v == -1 || (v >= low && v <= high); }

// The cron pattern's regular expression, as the pipeline file's schema says it.
const RE2& SchemaPattern() {
  static const RE2* const regex = [] {
    auto schema = tovalo::core::ParseJson(tovalo::config::kConfigSchema);
    FUZZ_CHECK(schema.has_value(), "the schema parses");
    const tovalo::Value* node = &*schema;
    for (const char* key :
         {"properties", "pipelines", "items", "properties", "cronPattern", "pattern"}) {
      node = node->Find(key);
      FUZZ_CHECK(node != nullptr, "the schema has the cron pattern's entry");
    }
    const std::string_view text = node->asText();
    return new RE2(re2::StringPiece(text.data(), text.size()));
  }();
  return *regex;
}

// The instant at which local time `c` runs, for a computation that starts at
// `start`: a skipped local time with the offset before the change, a repeated
// one at its first instant unless only the second is still to come.
absl::Time RunInstant(absl::CivilSecond c, absl::TimeZone zone, absl::Time start) {
  const absl::TimeZone::TimeInfo info = zone.At(c);
  if (info.kind == absl::TimeZone::TimeInfo::REPEATED && info.pre < start) return info.post;
  return info.pre;
}

// Whether the pattern runs at instant `t` (a whole second) for a computation
// that starts at `start`: by the local time it shows, or as the later image of
// a skipped local time.
bool RunsAt(const tovalo::schedule::CronFields& f, absl::TimeZone zone, absl::Time start,
            absl::Time t) {
  const absl::CivilSecond shown = absl::ToCivilSecond(t, zone);
  if (f.Matches(shown) && RunInstant(shown, zone, start) == t) return true;
  absl::TimeZone::CivilTransition change;
  if (!zone.PrevTransition(t + absl::Nanoseconds(1), &change) || change.to <= change.from) {
    return false;
  }
  const absl::CivilSecond skipped = shown - (change.to - change.from);
  return zone.At(skipped).kind == absl::TimeZone::TimeInfo::SKIPPED && f.Matches(skipped) &&
         RunInstant(skipped, zone, start) == t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tovalo::schedule::schedule;
  FuzzedDataProvider in(data, size);
  const std::string pattern = in.ConsumeRandomLengthString(96);
  const size_t zoneIndex = in.ConsumeIntegralInRange<size_t>(0, kZones.size() - 1);
  const int64_t nowSecond = in.ConsumeIntegralInRange<int64_t>(kFirstSecond, kLastSecond);
  const int64_t nowMillisecond = in.ConsumeIntegralInRange<int64_t>(0, 999);
  std::optional<absl::Time> lastRun;
  const absl::Time now = absl::FromUnixSeconds(nowSecond) + absl::Milliseconds(nowMillisecond);
  if (in.ConsumeBool()) {
    lastRun = now - absl::Seconds(in.ConsumeIntegralInRange<int64_t>(0, 400LL * 24 * 3600));
  }

  auto zone = tovalo::core::LoadLocation(kZones[zoneIndex]);
  FUZZ_CHECK(zone.has_value(), "the time zone data is installed");

  schedule s;
  const bool admitted = RE2::FullMatch(pattern, SchemaPattern());
  auto initialized = s.initialize(pattern, *zone);
  if (!admitted) FUZZ_CHECK(!initialized.has_value(), "what the schema refuses is refused");
  if (!initialized) return 0;
  FUZZ_CHECK(admitted, "what initialises, the schema admits");

  FUZZ_CHECK(s.validate().has_value(), "an initialised schedule is valid");
  FUZZ_CHECK(Within(s.second, 0, 59) && Within(s.minute, 0, 59) && Within(s.hour, 0, 23) &&
                 Within(s.day, 0, 31) && Within(s.dayOfWeek, 0, 6) && Within(s.month, 1, 12) &&
                 s.year >= -1,
             "calendar fields are within their ranges");
  FUZZ_CHECK(Within(s.everyMillisecondSet, 0, 999) && Within(s.everySecondSet, 0, 59) &&
                 Within(s.everyMinuteSet, 0, 59) && Within(s.everyHourSet, 0, 23),
             "interval parts are within their ranges");
  FUZZ_CHECK((s.month == -1) == (s.monthObj == tovalo::schedule::Month::kNone) &&
                 (s.month == -1 || static_cast<int64_t>(s.monthObj) == s.month),
             "the month and its name agree");
  const bool interval = s.everyHourSet != -1 || s.everyMinuteSet != -1 || s.everySecondSet != -1 ||
                        s.everyMillisecondSet != -1;
  if (interval) {
    FUZZ_CHECK(s.second == -1 && s.minute == -1 && s.hour == -1 && s.day == -1 &&
                   s.dayOfWeek == -1 && s.year == -1 && s.month == -1,
               "an interval schedule has no calendar fields");
  }

  auto next = s.getNextTimestamp(lastRun, now);
  if (s.fields) {
    FUZZ_CHECK(s.second == -1 && s.minute == -1 && s.hour == -1 && s.day == -1 &&
                   s.dayOfWeek == -1 && s.year == -1 && s.month == -1 && !interval,
               "a pattern of sets uses no plain field");
    const absl::Time start = lastRun ? std::max(now, *lastRun + absl::Nanoseconds(1)) : now;
    if (!next) {
      FUZZ_CHECK(next.error().message().starts_with("no run time after "), "a refusal says why");
      return 0;
    }
    FUZZ_CHECK(*next >= start, "the next time is not before the start");
    FUZZ_CHECK(absl::FromUnixSeconds(absl::ToUnixSeconds(*next)) == *next,
               "runs are on whole seconds");
    FUZZ_CHECK(RunsAt(*s.fields, *zone, start, *next), "the pattern names the next time");
    // No second between: the first and the last half hours of the span are walked.
    const absl::Time first =
        absl::Ceil(start - absl::UnixEpoch(), absl::Seconds(1)) + absl::UnixEpoch();
    for (absl::Time t = first; t < *next && t < first + absl::Minutes(30); t += absl::Seconds(1)) {
      FUZZ_CHECK(!RunsAt(*s.fields, *zone, start, t), "no earlier second runs");
    }
    for (absl::Time t = std::max(first, *next - absl::Minutes(30)); t < *next;
         t += absl::Seconds(1)) {
      FUZZ_CHECK(!RunsAt(*s.fields, *zone, start, t), "no earlier second runs");
    }
    (void)tovalo::schedule::FormatScheduleTime(*next, *zone);
    return 0;
  }
  const bool runsOnInterval = s.everyHourSet > 0 || s.everyMinuteSet > 0 || s.everySecondSet > 0 ||
                              s.everyMillisecondSet > 0;
  if (runsOnInterval) {
    FUZZ_CHECK(next.has_value(), "the interval form always gives a next time");
    FUZZ_CHECK(*next > (lastRun ? *lastRun : now), "the interval moves forward");
  } else if (next) {
    FUZZ_CHECK(*next >= now, "a next time is not before now");
  } else {
    FUZZ_CHECK(next.error().message().starts_with("next timestamp "), "a refusal says why");
  }
  if (next) (void)tovalo::schedule::FormatScheduleTime(*next, *zone);
  return 0;
}
