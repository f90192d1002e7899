/*
 * Splits a finite double into sign, digits and decimal exponent, then lays those parts out as
 * plain or exponent text appended to the caller's string; the caller picks the form.
 */
#include "core/number_format.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace tovalo::core {

ShortestDigits ShortestDigitsOf(double x) {
  // The longest result has 24 characters, as in -2.2250738585072014e-308, so it fits.
  char buf[64];
  // Scientific notation with no precision gives the shortest round-trip digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  ShortestDigits d{false, {}, 0};
  size_t i = 0;
  // Negative zero arrives as "-0e+00" and so keeps its sign.
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  // text[i] == 'e', followed by the sign and the exponent digits.
  int exponent = std::atoi(std::string(text.substr(i + 1)).c_str());
  d.exponent = exponent;
  // to_chars writes no trailing zeros in the shortest form, except "0e+00".
  return d;
}

void AppendPlainDecimal(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    // All digits are integral: "12" with exponent 3 gets 3 - 1 = 2 zeros, giving 1200.
    if (n - 1 <= d.exponent) {
      out += d.digits;
      out.append(static_cast<size_t>(d.exponent - (n - 1)), '0');
    } else {
      // "12345" with exponent 3 splits after 3 + 1 = 4 digits: 1234.5.
      out.append(d.digits, 0, static_cast<size_t>(d.exponent + 1));
      out.push_back('.');
      out.append(d.digits, static_cast<size_t>(d.exponent + 1));
    }
    return;
  }
  out += "0.";
  // Exponent -4 needs three zeros before the first digit.
  out.append(static_cast<size_t>(-d.exponent - 1), '0');
  out += d.digits;
}

void AppendExponentForm(std::string& out, const ShortestDigits& d, int minExponentDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  std::string exponent = std::to_string(std::abs(d.exponent));
  // Pads but never cuts: with a minimum of two, 6 becomes 06 and 100 stays.
  if (static_cast<int>(exponent.size()) < minExponentDigits) {
    out.append(static_cast<size_t>(minExponentDigits) - exponent.size(), '0');
  }
  out += exponent;
}

}  // namespace tovalo::core
