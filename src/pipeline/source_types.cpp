#include "pipeline/source_types.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/json_reader.h"
#include "pipeline/csv_reader.h"
#include "pipeline/selection.h"
#include "pipeline/xml_tree.h"
#include "platform/memory.h"

namespace tovalo::pipeline {
namespace {

// A JSON body read as records: an array whose elements are objects or null
// (an absent record); a top-level null is no records at all.
Result<std::vector<Value>> JsonRecords(std::string_view data) {
  Result<Value> document = core::ParseJson(data);
  if (!document) return Fail(document.error());
  std::vector<Value> records;
  if (document->isNull()) return records;
  if (!document->isList()) {
    return Fail(absl::StrFormat("invalid JSON: expected an array of objects, found %s",
                                JsonKindName(*document)));
  }
  auto items = document->items();
  records.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Value& item = items[i];
    if (item.isNull()) {
      records.push_back(Value::Absent());
    } else if (item.kind() == Value::Kind::kMap) {
      records.push_back(std::move(item));
    } else {
      return Fail(absl::StrFormat("invalid JSON: array element %d is %s, not an object", i,
                                  JsonKindName(item)));
    }
  }
  return records;
}

// A JSON body read as one tree: an object, or null for an absent map.
Result<Value> JsonTree(std::string_view data) {
  Result<Value> document = core::ParseJson(data);
  if (!document) return document;
  if (document->isNull()) return Value::Absent();
  if (document->kind() != Value::Kind::kMap) {
    return Fail(
        absl::StrFormat("invalid JSON: expected an object, found %s", JsonKindName(*document)));
  }
  return document;
}

// The kind of a JSON document that reads without error, from its first byte
// of content.
std::string_view JsonKindOfFirstByte(char first) {
  switch (first) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// The first byte after JSON white space; none for a body of white space.
std::optional<char> FirstContentByte(std::string_view body) {
  const size_t at = body.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return body[at];
}

// A JSON body as one tree, as JsonTree reads it, within a budget. Only an
// object or null can succeed: any other body is checked, not built.
Result<Value> JsonTreeOnce(std::string_view body, std::optional<char> first,
                           core::DecodeBudget& budget, core::Arena* arena) {
  if (first == '{' || first == 'n') {
    TOVALO_ASSIGN_OR_RETURN(Value document, core::ParseJson(body, budget, arena));
    if (document.isNull()) return Value::Absent();
    return document;
  }
  TOVALO_RETURN_IF_ERROR(core::CheckJson(body));
  return Fail(
      absl::StrFormat("invalid JSON: expected an object, found %s", JsonKindOfFirstByte(*first)));
}

Result<std::vector<Value>> DecodeJsonRecords(
    std::string_view body, const std::optional<std::vector<std::string>>& dataPath,
    const std::string& recordTag, core::DecodeBudget& budget, core::Arena* arena) {
  const std::optional<char> first = FirstContentByte(body);
  if (!dataPath && first == '[') {
    std::vector<Value> records;
    TOVALO_ASSIGN_OR_RETURN(bool allRecords,
                            core::ParseJsonRecordList(body, records, budget, arena));
    // A list holding anything but records is no list of records, and as a
    // tree it is an array, not an object.
    if (!allRecords) return Fail("invalid JSON: expected an object, found an array");
    for (Value& record : records) {
      if (record.isNull()) record = Value::Absent();
    }
    return records;
  }
  TOVALO_ASSIGN_OR_RETURN(Value tree, JsonTreeOnce(body, first, budget, arena));
  // A top-level null is an empty list of records when no path is given.
  if (!dataPath && tree.isAbsent()) return std::vector<Value>{};
  return extractSliceFromMap(std::move(tree), dataPath, recordTag);
}

// Memory decoded since memory was last handed back, across all runs.
std::atomic<size_t> decodedSinceReturn{0};
constexpr size_t kReturnAfterBytes = size_t{64} << 20;

}  // namespace

Result<std::vector<Value>> DecodeRecords(config::SourceTypeEnum type, std::string_view body,
                                         const std::optional<std::vector<std::string>>& dataPath,
                                         const std::string& recordTag, core::Arena* arena,
                                         core::DecodeBudget::PassedHook passed,
                                         size_t passedEvery) {
  core::DecodeBudget budget = core::DecodeBudget::ForBody(body.size());
  if (passed) budget.OnPassed(std::move(passed), passedEvery);
  struct Count {
    core::DecodeBudget& budget;
    ~Count() { decodedSinceReturn.fetch_add(budget.used(), std::memory_order_relaxed); }
  } count{budget};
  switch (type) {
    case config::SourceTypeEnum::JSON:
      return DecodeJsonRecords(body, dataPath, recordTag, budget, arena);
    case config::SourceTypeEnum::XML: {
      TOVALO_ASSIGN_OR_RETURN(Value tree, DecodeXmlTree(body, budget, arena));
      return extractSliceFromMap(std::move(tree), dataPath, recordTag);
    }
    case config::SourceTypeEnum::CSV: {
      if (!dataPath) return ReadCsvRecords(body, budget, false, arena);
      TOVALO_ASSIGN_OR_RETURN(std::vector<Value> first, ReadCsvRecords(body, budget, true, arena));
      return extractSliceFromMap(std::move(first.front()), dataPath, recordTag);
    }
  }
  if (!dataPath) return std::vector<Value>{};
  return extractSliceFromMap(Value::Absent(), dataPath, recordTag);
}

void CountDecodedMemory(size_t bytes) {
  decodedSinceReturn.fetch_add(bytes, std::memory_order_relaxed);
}

void ReturnDecodedMemory() {
  if (decodedSinceReturn.load(std::memory_order_relaxed) < kReturnAfterBytes) return;
  decodedSinceReturn.store(0, std::memory_order_relaxed);
  platform::ReturnFreeMemory();
}

Result<std::vector<Value>> ToMapList(config::SourceTypeEnum type, std::string_view data) {
  switch (type) {
    case config::SourceTypeEnum::JSON:
      return JsonRecords(data);
    case config::SourceTypeEnum::XML:
      return Fail("XML data should always be tree-like");
    case config::SourceTypeEnum::CSV:
      return parseCSV(data);
  }
  return std::vector<Value>{};
}

Result<Value> ToMap(config::SourceTypeEnum type, std::string_view data) {
  switch (type) {
    case config::SourceTypeEnum::JSON:
      return JsonTree(data);
    case config::SourceTypeEnum::XML:
      return DecodeXmlTree(data);
    case config::SourceTypeEnum::CSV: {
      TOVALO_ASSIGN_OR_RETURN(std::vector<Value> records, parseCSV(data));
      return std::move(records.front());
    }
  }
  return Value::Absent();
}

}  // namespace tovalo::pipeline
