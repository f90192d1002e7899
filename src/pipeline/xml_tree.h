#pragma once

#include <optional>
#include <string_view>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// Deepest element nesting accepted in an XML body; deeper documents fail
// with a clear error instead of exhausting memory or the stack.
inline constexpr size_t kMaxXmlDepth = 1000;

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

// The two readers behind DecodeXmlTree, apart for tests. The quick one reads
// the documents that APIs send straight from the body: elements, attributes,
// text, the predefined entities, character references, comments, processing
// instructions and CDATA sections, after an optional plain declaration. It
// returns nullopt where it gives up: on anything else (a document type, names
// beyond ASCII, ...) and on every fault but the budget's.
// DecodeXmlTree then reads the body with Expat from its start, which gives
// every fault its message. Both build the same tree, with the same charges,
// from what the quick one accepts; the quick one holds the body whole while
// it reads, Expat gives back what it passed.
[[nodiscard]] std::optional<Result<Value>> ReadXmlTreeQuickly(std::string_view data,
                                                              core::DecodeBudget& budget,
                                                              core::Arena* arena = nullptr);
[[nodiscard]] Result<Value> ReadXmlTreeWithExpat(std::string_view data, core::DecodeBudget& budget,
                                                 core::Arena* arena = nullptr);

// The value of an attribute or a text piece: a number for a complete decimal
// or hexadecimal floating-point literal or an infinity word within range, a
// boolean for t/T/true/TRUE/True/f/F/false/FALSE/False, else the text (in
// `arena` when one is given).
Value ConvertXmlText(std::string_view text, core::Arena* arena = nullptr);

}  // namespace tovalo::pipeline
