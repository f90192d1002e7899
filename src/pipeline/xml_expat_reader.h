#pragma once

#include <string_view>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// The Expat XML reader: reads any document through Expat's events, strictly
// (UTF-8 only, no entities beyond the predefined ones, no declared entity),
// and gives every fault its message with line and column. Expat copies the
// body into its own buffer piece by piece and gives back what it passed.
[[nodiscard]] Result<Value> ReadXmlTreeWithExpat(std::string_view data, core::DecodeBudget& budget,
                                                 core::Arena* arena = nullptr);

}  // namespace tovalo::pipeline
