#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Walks the raw text of a JSON value that the reader (core/json_reader.h)
// already accepted, for what the decoded Value cannot tell: the order of an
// object's members as the file wrote them, every occurrence of a repeated
// key, a number's digits as written. The syntax is not checked again; every
// function only stays inside the text it is given.
namespace tovalo::core {

// JSON's white space: space, tab, carriage return, line feed.
bool IsJsonSpace(char c);

// The first offset from `at` that is not JSON white space (or the size).
size_t SkipJsonSpace(std::string_view text, size_t at);

// From an opening quote at `at` to just after its closing one, a backslash
// escaping the byte after it (as JSON strings and HTTP quoted strings are
// written); the size of `text` when it ends first.
size_t SkipQuoted(std::string_view text, size_t at);

// From the first byte of a value at `at` to just after its last: a string,
// an object or array with all it holds, or a literal or number up to the
// next ',', '}', ']' or white space.
size_t SkipJsonValue(std::string_view text, size_t at);

struct RawJsonMember {
  std::string key;         // decoded
  std::string_view value;  // the raw text of the value, within the object's
};

// The members of the object whose text is `object` (white space around it
// allowed), in the order written, repeated keys repeated; none when it is
// not an object.
std::vector<RawJsonMember> RawJsonMembers(std::string_view object);

// The raw texts of the items of the array whose text is `list`, in order;
// none when it is not an array.
std::vector<std::string_view> RawJsonItems(std::string_view list);

}  // namespace tovalo::core
