/*
 * Steps over raw JSON by offset: each Skip function takes a position and returns the one just
 * after what it passed, and the two Raw functions chain them to cut an object or array into
 * pieces. The raw pieces are views into the caller's text, which must outlive them.
 */
#include "core/json_raw.h"

#include <algorithm>

#include "core/json_reader.h"

namespace tovalo::core {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipJsonSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  return at;
}

size_t SkipQuoted(std::string_view text, size_t at) {
  ++at;  // the opening quote
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  // A backslash as the last byte moves `at` past the end, so the result is held to the size.
  return std::min(at + 1, text.size());
}

size_t SkipJsonValue(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return SkipQuoted(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      // Strings are passed whole, so brackets inside them never reach the depth count.
      if (c == '"') {
        at = SkipQuoted(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // Both kinds of bracket share one depth: over [{"a":1}] it goes 1, 2, 1, 0.
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !IsJsonSpace(text[at])) {
    ++at;
  }
  return at;
}

std::vector<RawJsonMember> RawJsonMembers(std::string_view object) {
  std::vector<RawJsonMember> members;
  size_t i = SkipJsonSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return members;
  i = SkipJsonSpace(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    const size_t keyStart = i;
    i = SkipQuoted(object, i);
    Result<Value> key = ParseJson(object.substr(keyStart, i - keyStart));
    i = SkipJsonSpace(object, i);
    if (i < object.size() && object[i] == ':') ++i;
    i = SkipJsonSpace(object, i);
    const size_t valueStart = i;
    i = SkipJsonValue(object, i);
    if (key && key->isText()) {
      members.push_back({std::string(key->asText()), object.substr(valueStart, i - valueStart)});
    }
    i = SkipJsonSpace(object, i);
    if (i < object.size() && object[i] == ',') i = SkipJsonSpace(object, i + 1);
  }
  return members;
}

std::vector<std::string_view> RawJsonItems(std::string_view list) {
  std::vector<std::string_view> items;
  size_t i = SkipJsonSpace(list, 0);
  if (i >= list.size() || list[i] != '[') return items;
  i = SkipJsonSpace(list, i + 1);
  while (i < list.size() && list[i] != ']') {
    const size_t start = i;
    i = SkipJsonValue(list, i);
    // A stray '}' is a value of no length; without this the loop would stay on it forever.
    if (i == start) break;
    items.push_back(list.substr(start, i - start));
    i = SkipJsonSpace(list, i);
    if (i < list.size() && list[i] == ',') i = SkipJsonSpace(list, i + 1);
  }
  return items;
}

}  // namespace tovalo::core
