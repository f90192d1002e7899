#include "pipeline/xml_tree_builder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/text.h"

namespace tovalo::pipeline {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the run of digits at `at`.
size_t DigitRun(std::string_view s, size_t at, bool hex) {
  size_t i = at;
  while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) ++i;
  return i - at;
}

// Whether `s` (without sign) is a complete decimal literal: digits with an
// optional point and exponent, at least one mantissa digit.
bool IsDecimalLiteral(std::string_view s) {
  size_t i = DigitRun(s, 0, false);
  size_t mantissa = i;
  if (i < s.size() && s[i] == '.') {
    size_t fraction = DigitRun(s, i + 1, false);
    mantissa += fraction;
    i += 1 + fraction;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = DigitRun(s, i, false);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// Whether `s` (without sign and "0x") is a complete hexadecimal literal with
// its power-of-two exponent.
bool IsHexLiteral(std::string_view s) {
  size_t i = DigitRun(s, 0, true);
  size_t mantissa = i;
  if (i < s.size() && s[i] == '.') {
    size_t fraction = DigitRun(s, i + 1, true);
    mantissa += fraction;
    i += 1 + fraction;
  }
  if (mantissa == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exponent = DigitRun(s, i, false);
  return exponent > 0 && i + exponent == s.size();
}

// The number a text reads as, if it reads completely as one within range.
std::optional<double> ReadFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (core::EqualsIgnoreAsciiCase(s, "inf") || core::EqualsIgnoreAsciiCase(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (!IsHexLiteral(s)) return std::nullopt;
    format = std::chars_format::hex;
  } else if (!IsDecimalLiteral(s)) {
    return std::nullopt;
  }
  double number = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number, format);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of doubles the text stays text; a literal too small
    // to tell from zero reads as zero (or the nearest subnormal).
    std::string copy(format == std::chars_format::hex ? "0x" : "");
    copy += s;
    const double nearest = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(nearest)) return std::nullopt;
    return sign * nearest;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return sign * number;
}

std::optional<bool> ReadBool(std::string_view s) {
  if (s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

Value ConvertXmlText(std::string_view text, core::Arena* arena) {
  auto asText = [&] { return arena != nullptr ? Value::Text(text, *arena) : Value::Text(text); };
  if (core::EqualsIgnoreAsciiCase(text, "nan") || core::EqualsIgnoreAsciiCase(text, "inf") ||
      core::EqualsIgnoreAsciiCase(text, "-inf")) {
    return asText();
  }
  if (std::optional<double> number = ReadFloat(text)) return Value::Number(*number);
  if (std::optional<bool> b = ReadBool(text)) return Value::Bool(*b);
  return asText();
}

}  // namespace tovalo::pipeline
