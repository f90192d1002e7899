#pragma once

#include <string_view>

#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::core {

// Reads a JSON document as ParseJson does, except that a number written as a
// plain decimal ("9223372036854775807", "-1.50") becomes a text of exactly its
// digits: for comparing values whose digits a double would not keep. Numbers
// with an exponent stay numbers.
[[nodiscard]] Result<Value> ParseJsonKeepingNumberText(std::string_view text, DecodeBudget& budget);

}  // namespace tovalo::core
