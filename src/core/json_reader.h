#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tovalo {

// Deepest nesting of arrays and objects that the reader accepts. Deeper
// documents fail with a clear error instead of exhausting the stack.
inline constexpr size_t kMaxJsonDepth = 1000;

// Reads exactly one JSON value surrounded by nothing but JSON white space
// (space, tab, carriage return, line feed) into a Value.
//
// - Objects become maps (a repeated key keeps its later value), arrays lists,
//   numbers the nearest double, strings texts with escapes decoded.
// - Invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
// - A byte-order mark, a second value, any syntax fault, a number beyond the
//   range of doubles, or nesting deeper than kMaxJsonDepth fail with an error
//   that names the fault and its place as "line L, column C" (both from 1,
//   columns counted in bytes).
[[nodiscard]] Result<Value> ParseJson(std::string_view text);

}  // namespace tovalo
