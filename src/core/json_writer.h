#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tovalo {

// The program's JSON writer. Output is compact, map keys are in ascending byte
// order at every level (Value keeps them so), and strings are escaped so that
// the text is safe to embed in HTML: '"', '\\', \n, \r, \t as short escapes;
// '<', '>', '&', U+2028, U+2029 and the other control characters as \u00xx
// with lower-case hex; bytes that are not valid UTF-8 as \ufffd.
//
// Numbers use the shortest digits that read back to the same double, plain for
// zero and for 1e-6 <= |x| < 1e21 (1234567, 0.000001), otherwise in exponent
// form (1e+21, 1.5e-7). An absent record is written as null.

// Appends the JSON text of `value` to `out`. Fails, leaving `out` as it was,
// when the value holds a number that is not finite.
[[nodiscard]] Status AppendJson(std::string& out, const Value& value);

// The JSON text of `value`, or the error for a number that is not finite.
[[nodiscard]] Result<std::string> ToJson(const Value& value);

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a finite number; fails for infinities and NaN.
[[nodiscard]] Status AppendJsonNumber(std::string& out, double number);

}  // namespace tovalo
