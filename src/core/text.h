#pragma once

#include <string>
#include <string_view>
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

}  // namespace tovalo::core
