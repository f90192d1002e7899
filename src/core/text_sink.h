#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"

namespace tovalo::core {

// Where a text goes piece by piece: called with each piece, in order. A
// failure ends the writing; whoever writes returns it unchanged.
using TextSink = std::function<Status(std::string_view piece)>;

// Writes one whole text to the sink it is given, piece by piece, and returns
// the first failure (its own or the sink's). It may be called more than once
// and writes the same text each time, so that a caller can write the text
// again (to count it, or to keep it) without holding it.
using MessageWriter = std::function<Status(const TextSink& sink)>;

}  // namespace tovalo::core
