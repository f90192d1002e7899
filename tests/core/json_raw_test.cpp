// The raw text of accepted JSON walked for what decoding does not keep: the
// order of members, repeated keys, values as written.
#include "core/json_raw.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tovalo::core {
namespace {

// Keys come back decoded but values as a slice of the input, so a number too long for a double
// keeps its digits. Brackets and commas inside strings must not count: the "}" under y does not
// close the object, and "a,b]" is one value. A text that is no object gives no members rather than
// an error.
TEST(JsonRawTest, MembersInTheOrderWritten) {
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"empty", "{}", {}},
      {"white space around", " \n{ \"a\" : 1 ,\t\"b\":true }\r\n", {{"a", "1"}, {"b", "true"}}},
      {"repeated keys kept, in order",
       R"({"k":1,"K":2,"k":3})",
       {{"k", "1"}, {"K", "2"}, {"k", "3"}}},
      {"keys decoded", R"({"a\"b\u00e9":null})", {{"a\"b\xC3\xA9", "null"}}},
      {"nested values whole",
       R"({"o":{"x":[1,{"y":"}"}]},"s":"a,b]"})",
       {{"o", R"({"x":[1,{"y":"}"}]})"}, {"s", R"("a,b]")"}}},
      {"numbers as written",
       R"({"n":12345678901234567890,"f":1.50e+3})",
       {{"n", "12345678901234567890"}, {"f", "1.50e+3"}}},
      {"not an object", "[1,2]", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const RawJsonMember& m : RawJsonMembers(c.object)) {
      got.emplace_back(m.key, std::string(m.value));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JsonRawTest, ItemsAndValues) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> want;
  };
  // The escaped quote does not end its string, so the bracket and comma after it still belong to
  // the one item.
  const Case cases[] = {
      {"empty", "[]", {}},
      {"mixed",
       R"([ 1, "two" ,{"3":[4]}, [5,6] ,null])",
       {"1", R"("two")", R"({"3":[4]})", "[5,6]", "null"}},
      {"escaped quote in a string", R"(["a\"],b"])", {R"("a\"],b")"}},
      {"not an array", R"({"a":1})", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (std::string_view item : RawJsonItems(c.list)) got.emplace_back(item);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Cut texts never lead outside what was given.
  EXPECT_EQ(SkipJsonValue(R"({"a":[1,2)", 0), 9u);
  // The last backslash would skip one byte more than there is; the result stops at the text's
  // length, 5.
  EXPECT_EQ(SkipQuoted(R"("abc\)", 0), 5u);
  EXPECT_EQ(SkipJsonSpace(" \t\r\nx", 0), 4u);
}

}  // namespace
}  // namespace tovalo::core
