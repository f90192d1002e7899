/*
 * Compiles small JSON Schemas, validates parsed documents against them and compares the
 * violations, as text and in order, with a wanted list. The table tests share one path: the schema
 * goes through JsonSchema::Compile, then the helper parses the document, validates it and turns
 * each violation into a line. Separate tests pin the messages for schemas that are refused at
 * compile time, the split between counted and listed violations, and the built-in configuration
 * schema with its list of time zones.
 */
#include "config/validation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/config_schema.h"
#include "core/json_reader.h"
#include "support/matchers.h"

namespace tovalo::pipelines {
namespace {

using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

// Keeps the violations in the order the validator lists them, so a caller pins the sequence as
// well as the wording. The document must be valid JSON, because the parsed value is dereferenced
// right after the check. An empty result means that nothing was violated.
std::vector<std::string> Lines(const JsonSchema& schema, std::string_view document) {
  auto value = ParseJson(document);
  EXPECT_TRUE(value) << document;
  std::vector<std::string> lines;
  for (const Violation& v : schema.Validate(*value).listed) lines.push_back(v.String());
  return lines;
}

// A keyword or pattern in the built-in schema that the compiler refuses shows up here as an error.
TEST(ConfigSchemaTest, BuiltInSchemaCompiles) {
  const Result<JsonSchema>& schema = configSchemaLoader();
  ASSERT_THAT(schema, IsOk());
}

TEST(ConfigSchemaTest, TimeZonesAreTheFullListInOrder) {
  // The schema is read as an ordinary JSON document here, not compiled, so that its enum can be
  // inspected as data.
  auto schema = ParseJson(kConfigSchema);
  ASSERT_THAT(schema, IsOk());
  // The path follows the nesting of the schema itself: the time zone belongs to the items of the
  // pipelines array. Moving the property elsewhere in the schema means changing this chain too.
  const Value* zones = schema->Find("properties")
                           ->Find("pipelines")
                           ->Find("items")
                           ->Find("properties")
                           ->Find("timezone")
                           ->Find("enum");
  ASSERT_NE(zones, nullptr);
  std::vector<std::string> names;
  for (const Value& zone : zones->items()) names.emplace_back(zone.asText());
  EXPECT_EQ(names.size(), 538u);
  // A set drops repeats, so equal sizes mean that no zone is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names.front(), "Africa/Abidjan");
  // The first, the last and this inner entry pin the order at three places; a zone moved across
  // index 53 would shift it even with the count unchanged.
  EXPECT_EQ(names[53], "America/Adak");
  EXPECT_EQ(names.back(), "Zulu");
}

TEST(JsonSchemaTest, CompileRefusesWhatTheValidatorCannotCheck) {
  struct Case {
    std::string name;
    std::string schema;
    std::string wantError;
  };
  // A refusal names the keyword by its path from the root, written as #, so a format inside
  // property a is at #/properties/a/format. For text that is not JSON the reader's own place is
  // passed on: "{" ends after one character, hence column 2.
  const Case cases[] = {
      {"unknown keyword", R"({"properties": {"a": {"format": "date"}}})",
       "schema: unsupported keyword at #/properties/a/format"},
      {"bad pattern", R"({"pattern": "(a"})",
       "schema: invalid pattern at #/pattern: missing ): (a"},
      {"type list", R"({"type": ["string", "null"]})", "schema: #/type must be one JSON type name"},
      {"additional properties schema", R"({"additionalProperties": {}})",
       "schema: #/additionalProperties must be a boolean"},
      {"not JSON", "{", "schema: invalid JSON: unexpected end of input at line 1, column 2"},
  };
  for (const Case& c : cases) {
    auto schema = JsonSchema::Compile(c.schema);
    EXPECT_THAT(schema, ErrorIs(c.wantError)) << c.name;
  }
}

// A failed type check ends the checks of that schema: {} against type array with minItems 1 gives
// the type line alone. The given type follows the value and not its spelling, so 1.0 counts as an
// integer.
TEST(JsonSchemaTest, Keywords) {
  struct Case {
    std::string name;
    std::string schema;
    std::string document;
    std::vector<std::string> want;
  };
  // In the unique case each repeat is paired with the latest equal item before it: 1 stands at 0,
  // 1 and 5, which gives [0,1] and [1,5] but not [0,5]. For anyOf a summary line comes first, then
  // the violations of one alternative: {} misses two keys of the first and one of the second, so c
  // is reported. With {"a": 1} each alternative misses one key, and b is reported. For allOf the
  // order is reversed: the violations of the parts come first and the summary last.
  const Case cases[] = {
      {"whole number is an integer",
       R"({"type": "string"})",
       "1.0",
       {"(root): Invalid type. Expected: string, given: integer"}},
      {"fraction is a number",
       R"({"type": "integer"})",
       "2.5",
       {"(root): Invalid type. Expected: integer, given: number"}},
      {"integer passes number", R"({"type": "number"})", "2", {}},
      {"pattern is searched", R"({"pattern": "b+"})", R"("abbc")", {}},
      {"dot skips line feed",
       R"({"pattern": "^.+$"})",
       "\"a\\n\"",
       {"(root): Does not match pattern '^.+$'"}},
      {"pattern ignores non-strings", R"({"pattern": "^x$"})", "5", {}},
      {"wrong type stops the other checks",
       R"({"type": "array", "minItems": 1})",
       "{}",
       {"(root): Invalid type. Expected: array, given: object"}},
      {"unique compares whole values, numbers as doubles",
       R"({"uniqueItems": true})",
       R"([1, 1.0, {"a": [1, {"b": null}]}, 2, {"a": [1.0, {"b": null}]}, 1])",
       {"(root): array items[0,1] must be unique", "(root): array items[2,4] must be unique",
        "(root): array items[1,5] must be unique"}},
      {"enum lists JSON texts in order",
       R"({"properties": {"k": {"enum": ["b", 1, null, {"x": "<"}]}}})",
       R"({"k": "a"})",
       {R"(k: k must be one of the following: "b", 1, null, {"x":"\u003c"})"}},
      {"pattern keys and refused others",
       R"({"patternProperties": {"^x": {"type": "string"}}, "additionalProperties": false, "properties": {"y": {}}})",
       R"({"x1": 1, "y": 2, "z": 3})",
       {"x1: Invalid type. Expected: string, given: integer",
        "(root): Additional property z is not allowed"}},
      {"nearest alternative: fewer violations",
       R"({"anyOf": [{"required": ["a", "b"]}, {"required": ["c"]}]})",
       "{}",
       {"(root): Must validate at least one schema (anyOf)", "(root): c is required"}},
      {"nearest alternative: satisfied checks count",
       R"({"anyOf": [{"required": ["a", "b"]}, {"required": ["c"]}]})",
       R"({"a": 1})",
       {"(root): Must validate at least one schema (anyOf)", "(root): b is required"}},
      {"nearest alternative: first wins a tie",
       R"({"anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       "{}",
       {"(root): Must validate at least one schema (anyOf)", "(root): a is required"}},
      {"one alternative met",
       R"({"anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       R"({"b": 1})",
       {}},
      {"all of lists each part",
       R"({"allOf": [{"required": ["a"]}, {"const": 1}, {"required": ["b"]}]})",
       R"({"b": 1})",
       {"(root): a is required", "(root): (root) does not match: 1",
        "(root): Must validate all the schemas (allOf)"}},
      {"not",
       R"({"properties": {"k": {"not": {"const": "x"}}}})",
       R"({"k": "x"})",
       {"k: Must not validate the schema (not)"}},
  };
  for (const Case& c : cases) {
    auto schema = JsonSchema::Compile(c.schema);
    // The schema is dereferenced below, so a case that does not compile has to end the test here.
    ASSERT_THAT(schema, IsOk()) << c.name;
    EXPECT_EQ(Lines(*schema, c.document), c.want) << c.name;
  }
}

TEST(JsonSchemaTest, BoundKeywords) {
  struct Case {
    std::string name;
    std::string schema;
    std::string document;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"minimum is inclusive", R"({"minimum": 1})", "1", {}},
      {"below the minimum",
       R"({"minimum": 1})",
       "0",
       {"(root): Must be greater than or equal to 1"}},
      {"above the maximum",
       R"({"properties": {"n": {"maximum": 2.5}}})",
       R"({"n": 3})",
       {"n: Must be less than or equal to 2.5"}},
      {"bounds ignore non-numbers", R"({"minimum": 1, "maximum": 2})", R"("9")", {}},
      {"minLength counts characters",
       R"({"minLength": 2})",
       "\"\u00e9\"",
       {"(root): String length must be greater than or equal to 2"}},
      {"minLength met by two characters of four bytes",
       R"({"minLength": 2})",
       "\"\u00e9\u00e9\"",
       {}},
      {"too many items",
       R"({"maxItems": 2})",
       "[1, 2, 3]",
       {"(root): Array must have at most 2 items"}},
      {"wrong type stops the bounds",
       R"({"type": "integer", "minimum": 5})",
       "1.5",
       {"(root): Invalid type. Expected: integer, given: number"}},
  };
  for (const Case& c : cases) {
    auto schema = JsonSchema::Compile(c.schema);
    ASSERT_THAT(schema, IsOk()) << c.name;
    EXPECT_EQ(Lines(*schema, c.document), c.want) << c.name;
  }
  // A bound of the wrong kind is refused when the schema is compiled, before any document is seen.
  EXPECT_THAT(JsonSchema::Compile(R"({"maxItems": -1})"),
              ErrorIs("schema: #/maxItems must be a non-negative integer"));
  EXPECT_THAT(JsonSchema::Compile(R"({"minimum": "1"})"),
              ErrorIs("schema: #/minimum must be a number"));
}

TEST(JsonSchemaTest, ListingLimitKeepsCounting) {
  auto schema = JsonSchema::Compile(R"({"items": {"type": "string"}})");
  ASSERT_TRUE(schema);
  auto document = ParseJson("[1, 2, 3, 4, 5]");
  ASSERT_TRUE(document);
  // The limit of 2 cuts the list but not the count: five numbers against type string are five
  // violations, of which two are kept.
  ValidationReport report = schema->Validate(*document, 2);
  EXPECT_EQ(report.total, 5u);
  // Stops the test on a short list, since the next line reads index 1.
  ASSERT_EQ(report.listed.size(), 2u);
  EXPECT_EQ(report.listed[1].field, "1");
}

}  // namespace
}  // namespace tovalo::pipelines
