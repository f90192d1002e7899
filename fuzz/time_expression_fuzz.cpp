// Relative time expressions and timestamp patterns on any text, at any instant
// in zones with odd offsets and daylight-saving rules. An expression that the
// grammar does not match, and any value that is not a text, comes back
// unchanged; a matched one gives a text whose calendar fields are in range; a
// pattern without tokens formats as itself.
#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/time_zone.h"
#include "core/value.h"
#include "fuzz_check.h"
#include "pipeline/time_expression.h"

namespace {

using tovalo::Value;
using tovalo::pipeline::ZonedTime;

constexpr std::array<const char*, 6> kZones = {"UTC",
                                               "Europe/Amsterdam",
                                               "America/St_Johns",
                                               "Asia/Kathmandu",
                                               "Australia/Lord_Howe",
                                               "Pacific/Chatham"};

// Years 1 to 9999, the span patterns are written for.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;

bool InRange(std::string_view text, int low, int high) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= low && n <= high;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string expression = in.ConsumeRandomLengthString(128);
  const std::string timestampPattern = in.ConsumeRandomLengthString(48);
  const std::string datePattern = in.ConsumeRandomLengthString(48);
  const size_t zoneIndex = in.ConsumeIntegralInRange<size_t>(0, kZones.size() - 1);
  const int64_t second = in.ConsumeIntegralInRange<int64_t>(kFirstSecond, kLastSecond);
  const int64_t millisecond = in.ConsumeIntegralInRange<int64_t>(0, 999);

  auto zone = tovalo::core::LoadLocation(kZones[zoneIndex]);
  FUZZ_CHECK(zone.has_value(), "the time zone data is installed");
  const ZonedTime now{absl::FromUnixSeconds(second) + absl::Milliseconds(millisecond), *zone};

  // Only texts are expressions.
  for (const Value& other : {Value::Null(), Value::Number(static_cast<double>(second)),
                             Value::Bool(true), Value::List({Value::Text(expression)})}) {
    FUZZ_CHECK(
        tovalo::pipeline::ParseIfTimestamp(other, timestampPattern, datePattern, now) == other,
        "a value that is not a text comes back unchanged");
  }

  const Value text = Value::Text(expression);
  const Value result = tovalo::pipeline::ParseIfTimestamp(text, timestampPattern, datePattern, now);
  re2::RE2::Arg* noArgs = nullptr;
  const bool matches =
      re2::RE2::FullMatchN(expression, tovalo::pipeline::queryLikeRegex, &noArgs, 0);
  if (!matches) {
    FUZZ_CHECK(result == text, "a text the grammar does not match comes back unchanged");
  } else {
    FUZZ_CHECK(result.isText(), "an expression gives a text");
    const std::string_view out = result.asText();
    if (expression.starts_with("CURRENT_HOUR")) {
      FUZZ_CHECK(InRange(out, 0, 23), "CURRENT_HOUR is 0 to 23");
    } else if (expression.starts_with("CURRENT_HALF_HOUR")) {
      FUZZ_CHECK(InRange(out, 1, 48), "CURRENT_HALF_HOUR is 1 to 48");
    } else if (expression.starts_with("CURRENT_QUARTER_HOUR")) {
      FUZZ_CHECK(InRange(out, 1, 96), "CURRENT_QUARTER_HOUR is 1 to 96");
    } else if (expression.starts_with("CURRENT_MONTH")) {
      FUZZ_CHECK(InRange(out, 1, 12), "CURRENT_MONTH is 1 to 12");
    }
  }

  // A pattern with no token letters is all literal, '%' included.
  const std::string layout = tovalo::pipeline::ParseTimestampPattern(timestampPattern);
  const std::string formatted = tovalo::pipeline::FormatLayout(layout, now);
  if (timestampPattern.find_first_of("YMDhmsZz") == std::string::npos) {
    FUZZ_CHECK(formatted == timestampPattern, "a pattern without tokens formats as itself");
  }
  return 0;
}
