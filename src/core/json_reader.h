#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::core {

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

// The same, for a body: fails with budget.ExceededMessage() once the decoded
// value would take more memory than the budget allows. Keys longer than a
// short text that repeat within the document share one block. With an
// `arena`, the value's blocks are taken from it (see Value).
[[nodiscard]] Result<Value> ParseJson(std::string_view text, DecodeBudget& budget,
                                      Arena* arena = nullptr);

// Checks that `text` is one JSON value as ParseJson reads it, with the same
// errors, building nothing.
[[nodiscard]] Status CheckJson(std::string_view text);

// Reads a body meant to be a list of records: when its top-level value is an
// array whose elements are all objects or null, those elements are appended
// to `records` in order (null as null) and the result is true. Otherwise the
// document is only checked from the first value that is not such an element
// on, and the result is false with `records` left empty. Errors, the budget's
// included, are ParseJson's, and so is the use of `arena`.
[[nodiscard]] Result<bool> ParseJsonRecordList(std::string_view text, std::vector<Value>& records,
                                               DecodeBudget& budget, Arena* arena = nullptr);

// An element of a record list as ReadJsonRecordList hands it over: an
// object (a map) or null.
using JsonRecordSink = std::function<Status(const Value& record)>;

// Reads a body meant to be a list of records as ParseJsonRecordList does, but
// hands each element to `each` as soon as it is read instead of gathering
// them, so that the records are never all decoded at once. An element is
// built in scratch memory that later elements reuse: `each` copies whatever
// it keeps. The scratch memory counts in the budget while it is held. The
// first error of `each` ends the reading with that error. The result is
// ParseJsonRecordList's; when it is false, the elements handed over so far
// are not a list of records (what followed them was only checked).
[[nodiscard]] Result<bool> ReadJsonRecordList(std::string_view text, const JsonRecordSink& each,
                                              DecodeBudget& budget);

// A part of a text: from `begin` to just before `end`.
struct JsonTextRange {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const JsonTextRange&, const JsonTextRange&) = default;
};

// The text of the array at `path` (one object key a step from the root) of
// the document `text`, when that array's elements are all objects: found in
// one pass that checks the whole document as CheckJson does, so that the
// array can then be read alone (ReadJsonRecordList) and the rest of the
// document is known to be sound. Where an object repeats a key of the path,
// its later member counts, as ParseJson keeps it. Nothing for an empty path,
// a document that is not one JSON value, a step that finds no object or no
// such key, or a value there that is not such an array (an empty array is
// one).
[[nodiscard]] std::optional<JsonTextRange> FindRecordArray(std::string_view text,
                                                           const std::vector<std::string>& path);

// Where a value begins in a text: line and column, both from 1, columns
// counted in bytes (as the reader's errors count them).
struct JsonPlace {
  size_t line = 0;
  size_t column = 0;
  friend bool operator==(const JsonPlace&, const JsonPlace&) = default;
};

// Finds where each of the values at `paths` begins in `text`. A path is the
// keys and list positions that lead to the value joined by dots
// ("pipelines.0.timezone"), "(root)" for the document itself. A path that
// leads to no value is left out; a key that an object repeats is found where
// it last stands, as ParseJson keeps its later value. Fails as CheckJson on a
// text that is not one JSON value.
//
// A pass of its own over the text, for reports that point into a file: the
// reader itself keeps no places, so reading a body costs nothing for them.
[[nodiscard]] Result<std::map<std::string, JsonPlace>> FindJsonPlaces(
    std::string_view text, const std::set<std::string, std::less<>>& paths);

}  // namespace tovalo::core
