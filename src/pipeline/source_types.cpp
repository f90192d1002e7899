#include "pipeline/source_types.h"

#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/json_reader.h"
#include "pipeline/xml_tree.h"

namespace tovalo::pipelines {
namespace {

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

// A JSON body read as records: an array whose elements are objects or null
// (an absent record); a top-level null is no records at all.
Result<std::vector<Value>> JsonRecords(std::string_view data) {
  Result<Value> document = ParseJson(data);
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
  Result<Value> document = ParseJson(data);
  if (!document) return document;
  if (document->isNull()) return Value::Absent();
  if (document->kind() != Value::Kind::kMap) {
    return Fail(
        absl::StrFormat("invalid JSON: expected an object, found %s", JsonKindName(*document)));
  }
  return document;
}

}  // namespace

Result<std::vector<Value>> ToMapList(SourceTypeEnum type, std::string_view data) {
  switch (type) {
    case SourceTypeEnum::JSON:
      return JsonRecords(data);
    case SourceTypeEnum::XML:
      return Fail("XML data should always be tree-like");
    case SourceTypeEnum::CSV:
      return parseCSV(data);
  }
  return std::vector<Value>{};
}

Result<Value> ToMap(SourceTypeEnum type, std::string_view data) {
  switch (type) {
    case SourceTypeEnum::JSON:
      return JsonTree(data);
    case SourceTypeEnum::XML:
      return DecodeXmlTree(data);
    case SourceTypeEnum::CSV: {
      TOVALO_ASSIGN_OR_RETURN(std::vector<Value> records, parseCSV(data));
      return std::move(records.front());
    }
  }
  return Value::Absent();
}

}  // namespace tovalo::pipelines
