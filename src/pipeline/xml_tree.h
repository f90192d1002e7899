#pragma once

#include <optional>
#include <string_view>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"
#include "pipeline/xml_expat_reader.h"
#include "pipeline/xml_quick_reader.h"
#include "pipeline/xml_tree_builder.h"

// The XML reading of a body: DecodeXmlTree tries the quick reader
// (xml_quick_reader.h) and, where it gives up, reads the body again with
// Expat (xml_expat_reader.h); both build the tree of xml_tree_builder.h.

namespace tovalo::pipeline {

// Reads an XML body into a map with one entry: the root's local name to the
// root's value. An element's value is its text when it has text before any
// attribute or child, else the map of its attributes ("-name"), children
// (repeated names become lists in document order) and text ("#text"), else
// "". Attribute values and trimmed text pieces become numbers or booleans
// when they read as such.
//
// Reading is strict (UTF-8 only, matching tags, no entities beyond the five
// predefined ones and character references) and stops at the end of the
// root. A body without any element fails with "EOF"; other faults with the
// reader's message, naming the line and column.
[[nodiscard]] Result<Value> DecodeXmlTree(std::string_view data);

// The same, for a body: fails with budget.ExceededMessage() once the tree
// would take more memory than the budget allows. With an `arena`, the tree's
// blocks are taken from it (see Value).
[[nodiscard]] Result<Value> DecodeXmlTree(std::string_view data, core::DecodeBudget& budget,
                                          core::Arena* arena = nullptr);

}  // namespace tovalo::pipeline
