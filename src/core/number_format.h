#pragma once

#include <string>

namespace tovalo::core {

// The shortest decimal digits that read back to the same double, as a digit
// string and the power of ten of its first digit: 1234.5 -> {"12345", 3},
// 0.0001 -> {"1", -4}, 0 -> {"0", 0}. Requires a finite number.
struct ShortestDigits {
  bool negative;
  std::string digits;
  int exponent;
};
ShortestDigits ShortestDigitsOf(double x);

// Writes d.ddd without exponent: 100000, 12.5, 0.0001.
void AppendPlainDecimal(std::string& out, const ShortestDigits& d);

// Writes d.ddde+X with the exponent padded to at least `minExponentDigits`:
// 1e+06 (two digits), 1.5e-7 (one digit).
void AppendExponentForm(std::string& out, const ShortestDigits& d, int minExponentDigits);

}  // namespace tovalo::core
