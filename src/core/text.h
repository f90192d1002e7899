#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Small text helpers on std::string_view for the utils package (the system's
// Abseil has its own string_view type, which std::string_view does not
// convert to).
namespace tovalo::core {

// `text` split at every `separator`; always at least one piece.
std::vector<std::string_view> SplitText(std::string_view text, char separator);

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

std::string LowerAscii(std::string_view text);

// `text` without ASCII white space at either end.
std::string_view TrimAsciiWhitespace(std::string_view text);

// The edit distance (insertions, deletions, substitutions) of `a` and `b`,
// ASCII letter case ignored: how near a misspelt name is to a known one.
size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);

// Reads all of `text` as a whole number in `base` into `out` (as
// std::from_chars reads one): false for an empty text, anything left over
// after the digits, or a number `Number` cannot hold.
template <typename Number>
bool ParseWhole(std::string_view text, int base, Number& out) {
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, out, base);
  return !text.empty() && error == std::errc() && ptr == end;
}

}  // namespace tovalo::core
