#include "core/json_reader.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace tovalo::core {
namespace {

struct ReadCase {
  const char* name;
  std::string in;
  std::string want;  // written back as JSON
};

TEST(JsonReaderTest, ReadsValues) {
  const ReadCase cases[] = {
      {"big integer rounds to nearest double", "12345678901234567890", "12345678901234567000"},
      {"repeated key keeps later", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"keys sorted by byte", R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})"},
      {"white space around", " \t\r\n[1 , 2]\n", "[1,2]"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9")", "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\xC3\xA9\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"unpaired high surrogate", R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},
      {"unpaired low surrogate", R"("\ude00")", "\"\xEF\xBF\xBD\""},
      {"invalid utf-8 replaced", "\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
      {"tiny number underflows to zero", "1e-400", "0"},
      {"negative exponent", "-2.5E-3", "-0.0025"},
  };
  for (const auto& c : cases) {
    auto value = ParseJson(c.in);
    ASSERT_TRUE(value) << c.name << ": " << value.error().message();
    auto json = ToJson(*value);
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.want) << c.name;
  }
}

struct FailCase {
  const char* name;
  std::string in;
  std::string wantFragment;
};

TEST(JsonReaderTest, RejectsMalformedInputWithPlace) {
  const FailCase cases[] = {
      {"empty", "", "unexpected end of input at line 1, column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "byte 0xEF looking for beginning of value at line 1, column 1"},
      {"second value", "{} {}", "after top-level value at line 1, column 4"},
      {"trailing comma", "[1,]", "line 1, column 4"},
      {"leading zero", "01", "after top-level value"},
      {"number out of range", "1e400", "number 1e400 out of range"},
      {"bad literal", "tru", "unexpected end of input"},
      {"raw control in string", "\"a\nb\"",
       "invalid control character in string at line 1, column 3"},
      {"line counting", "{\n  \"a\": x\n}",
       "'x' looking for beginning of value at line 2, column 8"},
      {"unterminated", "[1", "unexpected end of input in array"},
      {"bad escape", R"("\x")", "invalid escape"},
  };
  for (const auto& c : cases) {
    auto value = ParseJson(c.in);
    ASSERT_FALSE(value) << c.name;
    EXPECT_NE(value.error().message().find(c.wantFragment), std::string::npos)
        << c.name << ": " << value.error().message();
  }
}

TEST(JsonReaderTest, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  auto value = ParseJson(deep);
  ASSERT_FALSE(value);
  EXPECT_NE(value.error().message().find("nesting deeper than 1000 levels"), std::string::npos);

  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok));
}

}  // namespace
}  // namespace tovalo::core
