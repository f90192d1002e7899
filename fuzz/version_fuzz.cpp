// Version texts as the app service announces them: the input is the latest
// version, a line feed, then the running one. A version that parses has a
// finite weight, and IsNewer agrees with the weights; any text quoted for a
// message is printable UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovalo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view latest = input.substr(0, newline);
  const std::string_view current =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  auto latestVersion = update::ParseVersion(latest);
  auto currentVersion = update::ParseVersion(current);
  const auto newer = update::LatestVersion{std::string(latest)}.IsNewer(current);
  if (latestVersion && currentVersion) {
    auto a = latestVersion->GetHash();
    auto b = currentVersion->GetHash();
    FUZZ_CHECK(a && b && std::isfinite(*a) && std::isfinite(*b), "a parsed version has a weight");
    FUZZ_CHECK(newer && *newer == (*a > *b), "IsNewer compares the weights");
  } else {
    FUZZ_CHECK(!newer, "IsNewer fails when either version does not parse");
    const auto& first = latestVersion ? currentVersion.error() : latestVersion.error();
    FUZZ_CHECK(newer.error() == first, "IsNewer gives the first error met");
  }

  const std::string quoted = update::QuoteForMessage(input);
  for (size_t i = 0; i < quoted.size();) {
    const size_t length = tovalo::core::ValidUtf8SequenceLength(quoted, i);
    FUZZ_CHECK(length > 0, "a quoted text is valid UTF-8");
    const auto c = static_cast<unsigned char>(quoted[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "a quoted text has no control characters");
    i += length;
  }
  return 0;
}
