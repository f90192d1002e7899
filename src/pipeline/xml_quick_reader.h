#pragma once

#include <optional>
#include <string_view>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// The quick XML reader: reads the documents that APIs send straight from the
// body, without copying it: elements, attributes, text, the predefined
// entities, character references, comments, processing instructions and
// CDATA sections, after an optional plain declaration. It returns nullopt
// where it gives up: on anything else (a document type, names beyond ASCII,
// ...) and on every fault but the budget's; DecodeXmlTree then reads the body
// with Expat from its start, which gives every fault its message. It builds
// the same tree, with the same charges, as Expat does from what it accepts.
[[nodiscard]] std::optional<Result<Value>> ReadXmlTreeQuickly(std::string_view data,
                                                              core::DecodeBudget& budget,
                                                              core::Arena* arena = nullptr);

}  // namespace tovalo::pipeline
