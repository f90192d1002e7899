/*
 * Writes one value into a request's query, headers or JSON body. Inject picks the place; AsText
 * gives the text form for the first two, while WithMember rebuilds the body along a path.
 */
#include "pipeline/injection.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/text.h"

namespace tovalo::pipeline {
namespace {

// A text skips ToJson, which would put quotes around it.
std::string AsText(const Value& value) {
  if (value.isText()) return std::string(value.asText());
  Result<std::string> json = ToJson(value);
  return json ? *json : std::string();
}

// `map` with `value` at `path`, the maps along the way copied.
Value WithMember(const Value& map, std::span<const std::string> path, const Value& value) {
  // The path is used up, so the value replaces whatever stood here; an empty path at the first
  // call replaces the whole body.
  if (path.empty()) return value;
  std::vector<Value::Entry> entries;
  const Value* inner = nullptr;
  if (map.isMap()) {
    for (const auto& entry : map.entries()) {
      // The old member is left out here and added again after the loop, so the key stays single
      // but moves to the end. With path p, y and value 3, {"p":{"x":2},"a":1} becomes
      // {"a":1,"p":{"x":2,"y":3}}.
      if (entry.key() == path.front()) {
        inner = &entry.value();
        continue;
      }
      entries.emplace_back(entry.key(), entry.value());
    }
  }
  entries.emplace_back(path.front(), WithMember(inner != nullptr ? *inner : Value::EmptyMap(),
                                                path.subspan(1), value));
  return Value::Map(std::move(entries));
}

}  // namespace

void Inject(const pipelines::RequestInjection& where, const Value& value,
            extraction::ExtractionOptions& options) {
  switch (where.In) {
    case pipelines::RequestInjection::Place::kQuery:
      options.QueryParams[where.Name] = {AsText(value)};
      return;
    case pipelines::RequestInjection::Place::kHeader:
      // The map tells "x-page" from "X-Page", so assigning alone would leave both spellings in the
      // request.
      std::erase_if(options.Headers, [&where](const auto& header) {
        return utils::EqualsIgnoreAsciiCase(header.first, where.Name);
      });
      options.Headers[where.Name] = AsText(value);
      return;
    case pipelines::RequestInjection::Place::kBody:
      options.PostData = WithMember(options.PostData, where.Path, value);
      return;
  }
}

}  // namespace tovalo::pipeline
