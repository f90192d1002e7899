/*
 * Narrows a decoded document to the maps that become a run's records. A walk by pointer finds the
 * selected value, which is then moved out of the tree and turned into a list, so large documents
 * are not copied on the way. Each step checks the kind of value before using it and reports a
 * mismatch as an error with the offending data in it.
 */
#include "pipeline/selection.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "core/text_form.h"

namespace tovalo::pipeline {
namespace {

// Joins the keys with single spaces inside brackets: {"a", "b"} gives "[a b]" and an empty path
// gives "[]".
std::string PathTextForm(const std::vector<std::string>& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += path[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace

Result<std::vector<Value>> extractSliceFromMap(
    Value data, const std::optional<std::vector<std::string>>& dataPath,
    const std::string& recordTag) {
  // Without a path, recordTag is ignored and the document may be of any kind. A path that is
  // present but empty goes on below, where the tag still applies.
  if (!dataPath) {
    std::vector<Value> records;
    records.push_back(std::move(data));
    return records;
  }
  // Points into `data`, which must stay whole until the selection is made because the errors print
  // it from the root.
  Value* current = &data;
  for (const std::string& key : *dataPath) {
    // Tested before each key, so the value the last key reaches is not checked here. With path
    // {"a", "b"} and {"a": [1]}, "a" is found and the step for "b" fails on the list.
    if (!current->isMap()) {
      return Fail(absl::StrFormat("could not get a map for path '%s' in %s",
                                  PathTextForm(*dataPath), core::TextForm(data)));
    }
    Value* next = current->Find(key);
    if (next == nullptr) {
      return Fail(absl::StrFormat("KeyError '%s' is not in %s", key, core::TextForm(data)));
    }
    current = next;
  }
  if (!recordTag.empty()) {
    if (!current->isMap()) {
      return Fail(absl::StrFormat("data is not a map for recordTag '%s' in %s", recordTag,
                                  core::TextForm(data)));
    }
    Value* next = current->Find(recordTag);
    if (next == nullptr) {
      return Fail(
          absl::StrFormat("record tag '%s' does not exist in %s", recordTag, core::TextForm(data)));
    }
    current = next;
  }
  // The rest of the document is not needed: take the selection out of it.
  Value selected = std::move(*current);
  // Errors from here on print the selected value or one of its elements.
  return extractSliceFromGeneralInterface(std::move(selected));
}

const Value* ValueAtPath(const Value& document, const std::vector<std::string>& path) {
  const Value* at = &document;
  for (const std::string& key : path) {
    at = at->Find(key);  // nullptr on anything but a map
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string_view JsonKindName(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kAbsent:
      return "null";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kNumber:
      return "a number";
    case Value::Kind::kText:
      return "a string";
    case Value::Kind::kList:
      return "an array";
    case Value::Kind::kMap:
      return "an object";
  }
  return "a value";
}

Result<std::vector<Value>> extractSliceFromGeneralInterface(Value data) {
  std::vector<Value> records;
  if (data.isList()) {
    records.reserve(data.items().size());
    // An empty list succeeds with no records; one bad element discards those already gathered.
    if (auto status = appendSliceToSlice(records, data.items()); !status) {
      return Fail(status.error());
    }
    return records;
  }
  if (data.isMap()) {
    records.push_back(std::move(data));
    return records;
  }
  return Fail(absl::StrFormat("neither a slice nor a map: %s", core::TextForm(data)));
}

Status appendSliceToSlice(std::vector<Value>& destination, std::span<Value> source) {
  for (size_t i = 0; i < source.size(); ++i) {
    // Checked before the move, so the failing element is still intact for the message, while the
    // earlier ones have already left `source`.
    if (!source[i].isMap()) {
      return Fail(
          absl::StrFormat("list element %d is not a map: %s", i, core::TextForm(source[i])));
    }
    destination.push_back(std::move(source[i]));
  }
  return {};
}

}  // namespace tovalo::pipeline
