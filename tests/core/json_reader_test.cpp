/*
 * Feeds JSON text to the reader's entry points and compares what comes back: values, errors with
 * line and column, the places of paths, records, and the range of an array. Parsed values are
 * judged through ToJson, so a change in the writer's spelling shows up here too. Where two ways of
 * reading must agree, one is the reference: the record-by-record reading is held against the
 * gathered list, and the place search's error against ParseJson's.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "support/matchers.h"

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
  // The brackets are never closed, so getting the depth message and not one about the end of input
  // shows that the reader stops at the limit.
  std::string deep(100000, '[');
  auto value = ParseJson(deep);
  ASSERT_FALSE(value);
  EXPECT_NE(value.error().message().find("nesting deeper than 1000 levels"), std::string::npos);

  // The limit is inclusive: exactly kMaxJsonDepth levels are still read.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok));
}

// A path joins object keys and list indexes, counted from 0, with dots; (root) names the document,
// and the empty path names an empty key. Real places count from 1, so {0, 0} cannot be mistaken
// for one.
struct PlaceCase {
  const char* name;
  std::string text;
  std::string path;
  JsonPlace want;  // {0, 0}: not found
};

TEST(JsonReaderTest, FindsWhereTheValuesAtPathsBegin) {
  const std::string file =
      "{\n"
      "  \"pipelines\": [\n"
      "    {\"name\": \"a\", \"timezone\": \"Europe/Berln\"},\n"
      "    {\n"
      "      \"name\": \"b\",\n"
      "      \"queryParams\": {\"from\": \"NOW-1D\", \"a.b\": 1},\n"
      "      \"on\": [true, null, -1.5e3]\n"
      "    }\n"
      "  ]\n"
      "}\n";
  const PlaceCase cases[] = {
      {"the document", file, "(root)", {1, 1}},
      {"a list", file, "pipelines", {2, 16}},
      {"an item of a list", file, "pipelines.0", {3, 5}},
      {"a text after another member", file, "pipelines.0.timezone", {3, 31}},
      {"an object spread over lines", file, "pipelines.1", {4, 5}},
      {"a member on its own line", file, "pipelines.1.name", {5, 15}},
      {"a nested object's member", file, "pipelines.1.queryParams.from", {6, 31}},
      {"a literal in a list", file, "pipelines.1.on.1", {7, 20}},
      {"a number in a list", file, "pipelines.1.on.2", {7, 26}},
      {"no such key", file, "pipelines.1.sendaroUrl", {0, 0}},
      {"no such item", file, "pipelines.2", {0, 0}},
      {"a key holding a dot is not reached by its parts",
       file,
       "pipelines.1.queryParams.a",
       {0, 0}},
      {"a repeated key where it last stands", R"({"a": 1, "a": [2]})", "a", {1, 15}},
      {"escapes in a key are decoded", "{\"t\\u0069me\": 5}", "time", {1, 15}},
      {"columns count bytes", "{\"\xC3\xA9\": \"\xC3\xA9\", \"b\": 2}", "b", {1, 19}},
      {"carriage returns are within the line", "{\r\n\"a\": 1}", "a", {2, 6}},
      {"an empty key is not the document", R"({"": 7})", "(root)", {1, 1}},
      {"an empty key has a path of its own", R"({"": 7})", "", {1, 6}},
  };
  for (const PlaceCase& c : cases) {
    Result<std::map<std::string, JsonPlace>> places = FindJsonPlaces(c.text, {c.path});
    ASSERT_TRUE(places) << c.name << ": " << places.error().message();
    auto found = places->find(c.path);
    const JsonPlace got = found == places->end() ? JsonPlace{} : found->second;
    EXPECT_EQ(got.line, c.want.line) << c.name;
    EXPECT_EQ(got.column, c.want.column) << c.name;
  }

  // Several at once, in one pass; paths not asked for are not kept.
  Result<std::map<std::string, JsonPlace>> places =
      FindJsonPlaces(file, {"pipelines.1.on", "pipelines.0.name"});
  ASSERT_TRUE(places);
  EXPECT_EQ(places->size(), 2u);
  EXPECT_EQ(places->at("pipelines.0.name"), (JsonPlace{3, 14}));
  EXPECT_EQ(places->at("pipelines.1.on"), (JsonPlace{7, 13}));

  // A text that is not one JSON value fails as the reader does.
  Result<std::map<std::string, JsonPlace>> broken = FindJsonPlaces("{\"a\": [1,]}", {"a"});
  // The value of a begins before the fault, yet no place is returned: the text has to be sound to
  // its end.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), ParseJson("{\"a\": [1,]}").error().message());
}

// The same records and outcome as a whole reading, handed over one by one:
// what each element held survives the reuse of the memory it was built in
// (long strings and long keys that repeat across records included).
TEST(JsonReaderTest, HandsRecordsOverOneAtATimeAsAWholeReadingGathersThem) {
  std::string many = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) many += ",";
    many += R"({"a key longer than fourteen bytes":)" + std::to_string(i) +
            R"(,"text":"a string longer than fourteen bytes, number )" + std::to_string(i) +
            R"(","list":[1,{"b":null}],"again":{"a key longer than fourteen bytes":true}})";
  }
  many += "]";
  // Records larger than the scratch memory, between small ones.
  std::string large =
      R"([{"a":1},{"text":")" + std::string(3 << 20, 'x') + R"("},{"b":2},{"list":[)";
  // One large record is a single text of 3 MiB, the other a list of 200000 numbers, so the size
  // comes once from one long value and once from many small ones.
  for (int i = 0; i < 200000; ++i) large += i > 0 ? ",7" : "7";
  large += R"(]},{"c":"a string longer than fourteen bytes"}])";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty list", " [ ] "},
      {"records and null", R"([{"a":1},null,{"b":[1,2,{"c":"x\u00e9"}],"a":"y"}])"},
      {"a repeated key keeps the later value", R"([{"a":1,"a":2}])"},
      {"an element that is no record", R"([{"a":1},2,{"b":3}])"},
      {"not a list", R"({"a":[{"b":1}]})"},
      {"broken after a record", R"([{"a":1},{"b":)"},
      {"broken inside the first", R"([{"a":tru}])"},
      {"ten megabytes of records", many},
      {"records larger than the scratch memory", large},
  };
  for (const Case& c : cases) {
    DecodeBudget wholeBudget = DecodeBudget::Unlimited();
    std::vector<Value> whole;
    const Result<bool> want = ParseJsonRecordList(c.body, whole, wholeBudget);

    DecodeBudget budget = DecodeBudget::Unlimited();
    std::vector<Value> handed;
    const Result<bool> got = ReadJsonRecordList(
        c.body,
        [&handed](const Value& record) {
          handed.push_back(record);  // a copy: the record's memory is reused
          return Status{};
        },
        budget);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << c.name;
      continue;
    }
    EXPECT_EQ(*got, *want) << c.name;
    // Records are compared only when the reading answers true. After false or an error the
    // receiver may already have been given some, such as {"a":1} before the broken second record,
    // so a caller must not take them for a complete list.
    if (*want) {
      EXPECT_TRUE(handed == whole) << c.name;
    }
  }
}

// A long list costs the budget what one stretch of it holds, not what all of
// its records would hold together; an error of the receiver ends the reading.
TEST(JsonReaderTest, RecordsHandedOverOneAtATimeCostOnlyWhatIsHeld) {
  std::string body = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) body += ",";
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"a name longer than fourteen"})";
  }
  body += "]";
  const size_t limit = size_t{8} << 20;
  {
    // This reading has a budget of its own with the same limit as the next, and the block ends its
    // values and budget before the second reading begins.
    DecodeBudget budget(limit);
    std::vector<Value> whole;
    EXPECT_THAT(ParseJsonRecordList(body, whole, budget),
                ::tovalo::testing::ErrorIs(budget.ExceededMessage()));
  }
  DecodeBudget budget(limit);
  size_t handed = 0;
  EXPECT_THAT(ReadJsonRecordList(
                  body,
                  [&handed](const Value&) {
                    ++handed;
                    return Status{};
                  },
                  budget),
              ::tovalo::testing::IsOkAndHolds(true));
  EXPECT_EQ(handed, 200000u);
  // At most a quarter of the limit after 200000 records: those already handed over no longer weigh
  // on the budget.
  EXPECT_LE(budget.used(), size_t{2} << 20);

  // The same budget serves again, with whatever the last reading left on it. The count must stop
  // at 3 because the failing Status ends the reading, and its text arrives with nothing added.
  handed = 0;
  EXPECT_THAT(ReadJsonRecordList(
                  body,
                  [&handed](const Value&) -> Status {
                    if (++handed == 3) return Fail("no room for the third");
                    return {};
                  },
                  budget),
              ::tovalo::testing::ErrorIs("no room for the third"));
  EXPECT_EQ(handed, 3u);
}

// The array of records under a path is found, with the whole document
// checked, only where reading the document into a tree would select it.
TEST(JsonReaderTest, FindsTheArrayOfRecordsAtAPath) {
  using Path = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    Path path;
    std::optional<std::string> want;  // the array's text
  };
  // The last occurrence of a key replaces the earlier one whole and is not merged with it: for the
  // path a, b the second a holds only c, so the b in the first no longer counts. An empty array
  // qualifies, but one null or number among the objects rules the array out. Faults behind the
  // array count too, so the answer is settled only once the text is read to its end.
  const Case cases[] = {
      {"an array of objects",
       R"({"a":{"b":[{"x":1}, {}]},"c":[1]})",
       {"a", "b"},
       R"([{"x":1}, {}])"},
      {"an empty array", R"( {"a" : [ ] } )", {"a"}, "[ ]"},
      {"a key written with escapes", R"({"\u0061":[{}]})", {"a"}, "[{}]"},
      {"a repeated key: the later counts",
       R"({"a":[{"x":1}],"a":[{"x":2}]})",
       {"a"},
       R"([{"x":2}])"},
      {"a repeated key: the later is no array", R"({"a":[{}],"a":1})", {"a"}, std::nullopt},
      {"a repeated step: the later has no such key",
       R"({"a":{"b":[{}]},"a":{"c":[{}]}})",
       {"a", "b"},
       std::nullopt},
      {"the same key deeper is not the path",
       R"({"b":[{}],"a":{"x":{"b":[{}]}}})",
       {"a", "b"},
       std::nullopt},
      {"an element that is null", R"({"a":[{},null]})", {"a"}, std::nullopt},
      {"an element that is a number", R"({"a":[{},1]})", {"a"}, std::nullopt},
      {"a map, not an array", R"({"a":{"x":1}})", {"a"}, std::nullopt},
      {"a step through an array", R"({"a":[{"b":[{}]}]})", {"a", "b"}, std::nullopt},
      {"the root is an array", R"([{"a":[{}]}])", {"a"}, std::nullopt},
      {"a fault after the array", R"({"a":[{}],"b":tru})", {"a"}, std::nullopt},
      {"a number out of range beside it", R"({"a":[{}],"b":1e999})", {"a"}, std::nullopt},
      {"a fault inside the array", R"({"a":[{"x":}]})", {"a"}, std::nullopt},
      {"text after the document", R"({"a":[{}]} x)", {"a"}, std::nullopt},
      {"no path", R"({"a":[{}]})", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<JsonTextRange> found = FindRecordArray(c.text, c.path);
    std::optional<std::string> got;
    // The range is a pair of byte offsets with end just past the closing bracket, so the array
    // comes back as written, inner spaces included.
    if (found) got = c.text.substr(found->begin, found->end - found->begin);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The brackets are balanced and stand beside the array, so depth is the one reason left to
  // refuse.
  std::string deep = R"({"a":[{}],"b":)" + std::string(kMaxJsonDepth + 1, '[') +
                     std::string(kMaxJsonDepth + 1, ']') + "}";
  EXPECT_EQ(FindRecordArray(deep, {"a"}), std::nullopt) << "nesting deeper than the reader takes";
}

}  // namespace
}  // namespace tovalo::core
