#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// Record selection within a run: picks the list of records out of a decoded
// document. Error messages print values in their text form, and always the
// whole document, so that the log line shows what the source sent.

// Walks `dataPath` (absent: the whole document is the one record) from the
// root of `data`, then takes `recordTag` when it is not empty, and turns the
// value reached into records.
[[nodiscard]] Result<std::vector<Value>> extractSliceFromMap(
    Value data, const std::optional<std::vector<std::string>>& dataPath,
    const std::string& recordTag);

// A list gives its elements (each must be a map), a map gives itself as the
// only record; anything else fails with "neither a slice nor a map: %v".
[[nodiscard]] Result<std::vector<Value>> extractSliceFromGeneralInterface(Value data);

// The value at `path` from the root of `document`, one map key a step, or
// nullptr when a step finds no map or no such key. An empty path is the
// document itself.
[[nodiscard]] const Value* ValueAtPath(const Value& document, const std::vector<std::string>& path);

// The kind of `value` as a message about JSON names it: "null" (an absent
// record too), "a boolean", "a number", "a string", "an array", "an object".
[[nodiscard]] std::string_view JsonKindName(const Value& value);

// Moves the elements of `source`, in order, to the end of `destination`.
// Fails, naming the element, when one is not a map; `destination` then holds
// the elements before it.
[[nodiscard]] Status appendSliceToSlice(std::vector<Value>& destination, std::span<Value> source);

}  // namespace tovalo::pipeline
