#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "config/pipeline_enums.h"

namespace tovalo::pipelines {

// The body as a list of records (maps; a JSON null element is an absent
// record). An XML body is never a list.
[[nodiscard]] Result<std::vector<Value>> ToMapList(SourceTypeEnum type, std::string_view data);

// The body as one tree (a map, or an absent map).
[[nodiscard]] Result<Value> ToMap(SourceTypeEnum type, std::string_view data);

// The records of a CSV body: the first row names the fields, every following
// row is one record of texts. Fails with the reader's message ("record on
// line %d: wrong number of fields", a quote fault with its line and column)
// or "empty csv" when there is no data row.
[[nodiscard]] Result<std::vector<Value>> parseCSV(std::string_view data);

}  // namespace tovalo::pipelines
