#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovalo::update {

// A parsed version text such as "0.0.1-alpha.3": three numbers of the main
// part, then optionally a pre-release word and number.
struct Version {
  int8_t Major = 0;
  int8_t Minor = 0;
  int8_t Patch = 0;
  std::string ExtrasIdentifier;  // as written, e.g. "alpha"; empty without a pre-release part
  int8_t ExtrasNumber = 0;       // 0 without a pre-release part

  // GetHash: the weight by which versions are ordered, with 127 as the base of
  // each position:
  //   Major*127^5 + Minor*127^4 + Patch*127^3 + word*127^2 + ExtrasNumber*127
  // where word is 1 for "alpha", 2 for "beta" (letter case ignored) and 3 for
  // any other word or none. Every term is a whole number exact in a double.
  // Adjacent positions overlap at the ends of the 8-bit range: "0.0.127" and
  // "0.1.0" weigh the same. Never fails.
  [[nodiscard]] Result<double> GetHash() const;
};

// ParseVersion reads "MAJOR.MINOR.PATCH" optionally followed by
// "-WORD.NUMBER".
//
// - The text is split at every "-": the first piece is the main part, the last
//   one (when there are two or more) the pre-release part; hyphen pieces in
//   between are ignored ("1.2.3-x-beta.2" is 1.2.3 beta 2).
// - Pieces after the third of the main part and after the second of the
//   pre-release part are ignored.
// - Each number is base 10 with an optional sign and must fit -128..127. The
//   pre-release part is read first, so its errors come first. A number that
//   fails gives the number parser's error: `parsing "300": value out of range`
//   or `parsing "a": invalid syntax`.
// - A pre-release part without its number ("1.0.0-beta") or a main part with
//   fewer than three pieces ("1.2") is an error too.
[[nodiscard]] Result<Version> ParseVersion(std::string_view versionString);

// The latest version that the app service announces.
struct LatestVersion {
  std::string Name;

  // IsNewer: whether Name weighs more than `currentVersionString`. Name is
  // parsed first; the first error met is returned.
  [[nodiscard]] Result<bool> IsNewer(std::string_view currentVersionString) const;
};

// The number parser behind ParseVersion: a signed base-10 integer that fits
// 8 bits. Exposed for tests.
[[nodiscard]] Result<int8_t> ParseInt8(std::string_view text);

// `text` in double quotes, with quotes, backslashes, control characters and
// bytes that are not valid UTF-8 escaped, so that any text from outside can be
// shown safely in a message.
std::string QuoteForMessage(std::string_view text);

}  // namespace tovalo::update
