// Cron patterns and the next run time, for any pattern in zones with odd
// offsets and daylight-saving rules, at any instant. A pattern that
// initialises has every field within its documented range and is of one form
// only; the interval form always gives a next time; the seven-field form
// gives one not before now, or says why not.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "fuzz_check.h"
#include "core/time_zone.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tovalo::utils::schedule;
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

  auto zone = tovalo::lib::LoadLocation(kZones[zoneIndex]);
  FUZZ_CHECK(zone.has_value(), "the time zone data is installed");

  schedule s;
  if (!s.initialize(pattern, *zone)) return 0;

  FUZZ_CHECK(s.validate().has_value(), "an initialised schedule is valid");
  FUZZ_CHECK(Within(s.second, 0, 59) && Within(s.minute, 0, 59) && Within(s.hour, 0, 23) &&
                 Within(s.day, 0, 31) && Within(s.dayOfWeek, 0, 6) && Within(s.month, 1, 12) &&
                 s.year >= -1,
             "calendar fields are within their ranges");
  FUZZ_CHECK(Within(s.everyMillisecondSet, 0, 999) && Within(s.everySecondSet, 0, 59) &&
                 Within(s.everyMinuteSet, 0, 59) && Within(s.everyHourSet, 0, 23),
             "interval parts are within their ranges");
  FUZZ_CHECK((s.month == -1) == (s.monthObj == tovalo::utils::Month::kNone) &&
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
  if (next) (void)tovalo::utils::FormatScheduleTime(*next, *zone);
  return 0;
}
