#include "update/version.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tovalo::update {
namespace {

std::unexpected<Error> NumberError(std::string_view text, std::string_view reason) {
  return Fail(absl::StrCat("parsing ", QuoteForMessage(text), ": ", std::string(reason)));
}

int IdentifierWeight(std::string_view identifier) {
  if (identifier.empty()) return 3;
  if (core::EqualsIgnoreAsciiCase(identifier, "alpha")) return 1;
  if (core::EqualsIgnoreAsciiCase(identifier, "beta")) return 2;
  return 3;
}

}  // namespace

std::string QuoteForMessage(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      absl::StrAppendFormat(&out, "\\x%02x", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = core::ValidUtf8SequenceLength(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      absl::StrAppendFormat(&out, "\\x%02x", c);
      ++i;
    }
  }
  out += '"';
  return out;
}

Result<int8_t> ParseInt8(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumberError(text, "invalid syntax");
  // Digits are read left to right; a value that has grown beyond what 8 bits
  // could hold is out of range at once, even when a bad character follows,
  // and a bad character before that is invalid syntax.
  constexpr unsigned kMaxMagnitude = 255;
  unsigned magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return NumberError(text, "invalid syntax");
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the magnitude at 2559 or less, so a long run of digits cannot
    // wrap around. "256x" is out of range, while "255x" is invalid syntax.
    if (magnitude > kMaxMagnitude) return NumberError(text, "value out of range");
  }
  if (!negative && magnitude > 127) return NumberError(text, "value out of range");
  // The negative side reaches one further: "-128" fits, "128" does not.
  if (negative && magnitude > 128) return NumberError(text, "value out of range");
  return static_cast<int8_t>(negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude));
}

Result<Version> ParseVersion(std::string_view versionString) {
  Version version;
  const std::vector<std::string_view> substrings = core::SplitText(versionString, '-');

  if (substrings.size() >= 2) {
    const std::vector<std::string_view> extrasSubstrings = core::SplitText(substrings.back(), '.');
    version.ExtrasIdentifier = std::string(extrasSubstrings[0]);
    if (extrasSubstrings.size() < 2) {
      return Fail(absl::StrCat("version ", QuoteForMessage(versionString),
                               ": the pre-release part ", QuoteForMessage(substrings.back()),
                               " has no number after a \".\""));
    }
    auto number = ParseInt8(extrasSubstrings[1]);
    if (!number) return Fail(number.error());
    version.ExtrasNumber = *number;
  }

  const std::vector<std::string_view> mainSubstrings = core::SplitText(substrings[0], '.');
  int8_t* const fields[] = {&version.Major, &version.Minor, &version.Patch};
  for (size_t i = 0; i < 3; ++i) {
    if (i >= mainSubstrings.size()) {
      return Fail(absl::StrCat("version ", QuoteForMessage(versionString),
                               ": the main part needs three numbers separated by \".\""));
    }
    auto number = ParseInt8(mainSubstrings[i]);
    if (!number) return Fail(number.error());
    *fields[i] = *number;
  }
  return version;
}

Result<double> Version::GetHash() const {
  constexpr double kBase = 127;
  constexpr double kP1 = kBase;
  constexpr double kP2 = kP1 * kBase;
  constexpr double kP3 = kP2 * kBase;
  constexpr double kP4 = kP3 * kBase;
  constexpr double kP5 = kP4 * kBase;
  // "0.0.1-alpha.3" weighs 2048383 + 16129 + 381 = 2064893, and "0.0.1" weighs 2048383 + 48387 =
  // 2096770, so the release is newer.
  return Major * kP5 + Minor * kP4 + Patch * kP3 + IdentifierWeight(ExtrasIdentifier) * kP2 +
         ExtrasNumber * kP1;
}

Result<bool> LatestVersion::IsNewer(std::string_view currentVersionString) const {
  auto latest = ParseVersion(Name);
  if (!latest) return Fail(latest.error());
  auto latestVersionHash = latest->GetHash();
  if (!latestVersionHash) return Fail(latestVersionHash.error());
  auto current = ParseVersion(currentVersionString);
  if (!current) return Fail(current.error());
  auto currentVersionHash = current->GetHash();
  if (!currentVersionHash) return Fail(currentVersionHash.error());
  // Strictly greater, so equal weights offer no update.
  return *latestVersionHash > *currentVersionHash;
}

}  // namespace tovalo::update
