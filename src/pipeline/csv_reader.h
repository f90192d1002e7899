#pragma once

#include <string_view>
#include <vector>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// The records of a CSV body: the first row names the fields, every following
// row is one record of texts. Fails with the reader's message ("record on
// line %d: wrong number of fields", a quote fault with its line and column)
// or "empty csv" when there is no data row.
[[nodiscard]] Result<std::vector<Value>> parseCSV(std::string_view data);

// parseCSV within a budget; with `firstOnly` every row is still read and
// checked, but only the first data row is built. With an `arena`, the
// records' blocks are taken from it.
[[nodiscard]] Result<std::vector<Value>> ReadCsvRecords(std::string_view data,
                                                        core::DecodeBudget& budget, bool firstOnly,
                                                        core::Arena* arena = nullptr);

}  // namespace tovalo::pipeline
