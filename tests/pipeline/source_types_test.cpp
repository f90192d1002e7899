/*
 * Checks how JSON, CSV and XML bodies turn into a list of records or a single tree, and how
 * DecodeRecords selects records by path and tag. Tables of small bodies are decoded, written back
 * as JSON and compared with exact text, and failures are compared by their full message.
 * DecodeRecords is held to a reference instead of a table of results: SelectTwice works out the
 * expected outcome from ToMapList, ToMap and extractSliceFromMap, so a change in those readings
 * moves what DecodeRecords has to match. It runs both with and without an arena. The last test
 * feeds it large repetitive bodies and expects the decode budget to stop them.
 */
#include "pipeline/source_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/text_form.h"
#include "pipeline/csv_reader.h"
#include "pipeline/selection.h"
#include "pipeline/xml_tree.h"
#include "support/matchers.h"

namespace tovalo::pipeline {
namespace {

constexpr config::SourceTypeEnum kJson = config::SourceTypeEnum::JSON;
constexpr config::SourceTypeEnum kCsv = config::SourceTypeEnum::CSV;
constexpr config::SourceTypeEnum kXml = config::SourceTypeEnum::XML;

// Records as one JSON array, absent records as null.
std::string RecordsJson(const std::vector<Value>& records) {
  auto json = core::ToJson(Value::List(records));
  // A write error becomes part of the returned text, so a result that cannot be written fails the
  // comparison with its reason on show.
  return json ? *json : "unwritable: " + json.error().message();
}

std::string TreeJson(const Value& tree) {
  auto json = core::ToJson(tree);
  return json ? *json : "unwritable: " + json.error().message();
}

struct Case {
  const char* name;
  std::string body;
  std::string want;  // the result as JSON, or the exact error message
};

TEST(ToMapListTest, JsonRecords) {
  // The big integer needs more digits than a double holds, so the writer prints the shortest
  // digits that read back as the same double: 12345678901234567890 becomes 12345678901234567000.
  // In the UTF-8 row the stray byte 0xFF and the escaped lone surrogate are each replaced by
  // U+FFFD, the bytes EF BF BD, and the body is still accepted.
  const Case cases[] = {
      {"list of objects", R"([{"a": 1}, {"a": 2}])", R"([{"a":1},{"a":2}])"},
      {"empty list", "[]", "[]"},
      {"top-level null", " null ", "[]"},
      {"null element is an absent record", "[null]", "[null]"},
      {"big integer is the nearest double", R"([{"n": 12345678901234567890}])",
       R"([{"n":12345678901234567000}])"},
      {"repeated key keeps the later value", R"([{"a": 1, "a": 2}])", R"([{"a":2}])"},
      {"invalid UTF-8 and lone surrogate", "[{\"s\": \"\xFF\\udc00\"}]",
       "[{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}]"},
  };
  for (const auto& c : cases) {
    auto records = ToMapList(kJson, c.body);
    // ASSERT leaves the whole test here, because the next line dereferences the records. The
    // comparison after it uses EXPECT, so one wrong row does not hide the rows that follow.
    ASSERT_TRUE(records) << c.name << ": " << records.error().message();
    EXPECT_EQ(RecordsJson(*records), c.want) << c.name;
  }
  auto absent = ToMapList(kJson, "[null]");
  ASSERT_TRUE(absent);
  // The JSON text shows only null, so the absent state is checked on the value itself.
  EXPECT_TRUE((*absent)[0].isAbsent());
}

TEST(ToMapListTest, JsonFailures) {
  // Columns count bytes from 1 and point at the start of the offending token: in "[] []" the
  // second bracket is byte 4, and 1e999 starts at byte 8 of its line. Array elements count from 0,
  // so the number after the first object is element 1.
  const Case cases[] = {
      {"top-level object", R"({"data": []})",
       "invalid JSON: expected an array of objects, found an object"},
      {"number element", R"([{"a": 1}, 2])",
       "invalid JSON: array element 1 is a number, not an object"},
      {"byte-order mark", "\xEF\xBB\xBF[]",
       "invalid JSON: unexpected byte 0xEF looking for beginning of value at line 1, column 1"},
      {"second value", "[] []",
       "invalid JSON: unexpected '[' after top-level value at line 1, column 4"},
      {"out of range", "[{\"a\": 1e999}]",
       "invalid JSON: number 1e999 out of range at line 1, column 8"},
  };
  for (const auto& c : cases) {
    auto records = ToMapList(kJson, c.body);
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().message(), c.want) << c.name;
  }
}

TEST(ToMapTest, JsonTree) {
  auto tree = ToMap(kJson, R"({"data": []})");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(TreeJson(*tree), R"({"data":[]})");

  // A top-level null is no error for the tree reading either, but it gives an absent tree here,
  // where ToMapList gives an empty list.
  auto absent = ToMap(kJson, "null");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->isAbsent());

  // The two readings accept opposite shapes: an array of objects that ToMapList takes is refused
  // here, just as ToMapList refuses a top-level object.
  auto list = ToMap(kJson, R"([{"a": 1}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid JSON: expected an object, found an array");
}

// The body is well-formed XML that ToMap would accept, so the refusal comes from asking for a list
// and not from the text.
TEST(SourceTypeTest, OtherTypes) {
  auto list = ToMapList(kXml, "<a/>");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "XML data should always be tree-like");
}

TEST(ParseCsvTest, Records) {
  // Fields stay texts, so 1 comes back as "1". Inside quotes a doubled quote stands for one quote
  // and CRLF is reduced to a line feed, while a carriage return with no line feed after it stays
  // in the field. With columns a,a,b and the record 1,2,3 the second a overwrites the first, which
  // leaves a as 2 and b as 3. An empty line is no record, but a line holding just a comma is one
  // with two empty fields.
  const Case cases[] = {
      {"texts, not numbers", "id,name\n1,Ann\n2,Bob\n",
       R"([{"id":"1","name":"Ann"},{"id":"2","name":"Bob"}])"},
      {"CRLF and no final line break", "id,name\r\n1,Ann\r\n2,Bob",
       R"([{"id":"1","name":"Ann"},{"id":"2","name":"Bob"}])"},
      {"empty lines skipped", "\nid\n\n1\r\n\r\n2\n\n", R"([{"id":"1"},{"id":"2"}])"},
      {"quoted separator, quote and line break", "a,b\n\"x,\"\"y\"\"\r\nz\",2\n",
       "[{\"a\":\"x,\\\"y\\\"\\nz\",\"b\":\"2\"}]"},
      {"leading spaces stay", "a, b\n 1, 2\n", R"([{" b":" 2","a":" 1"}])"},
      {"semicolons are not separators", "id;name\n1;Ann\n", R"([{"id;name":"1;Ann"}])"},
      {"repeated column keeps the later value", "a,a,b\n1,2,3\n", R"([{"a":"2","b":"3"}])"},
      {"empty fields", "a,b\n,\n", R"([{"a":"","b":""}])"},
      {"byte-order mark stays in the first name", "\xEF\xBB\xBFid\n1\n",
       "[{\"\xEF\xBB\xBFid\":\"1\"}]"},
      {"lone carriage return is data", "a\nx\ry\n", "[{\"a\":\"x\\ry\"}]"},
  };
  for (const auto& c : cases) {
    auto records = parseCSV(c.body);
    ASSERT_TRUE(records) << c.name << ": " << records.error().message();
    EXPECT_EQ(RecordsJson(*records), c.want) << c.name;
  }
}

TEST(ParseCsvTest, Failures) {
  const Case cases[] = {
      {"empty body", "", "empty csv"},
      {"header only", "id,name\n", "empty csv"},
      {"blank lines only", "\n\r\n\n", "empty csv"},
      {"short record", "id,name\n1\n", "record on line 2: wrong number of fields"},
      {"long record after a multi-line field", "a\n\"x\ny\"\n1,2\n",
       "record on line 4: wrong number of fields"},
      {"bare quote", "a,b\n1,x\"y\n",
       "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"quote after leading space", "a\n \"x\"\n",
       "parse error on line 2, column 2: bare \" in non-quoted-field"},
      {"text after closing quote", "a,b\n\"x\"y,1\n",
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"unclosed quote across lines", "a\n\"x\ny\n",
       "record on line 2; parse error on line 4, column 1: extraneous or missing \" in "
       "quoted-field"},
      {"fault on a later line of the record", "a,b\n\"x\ny\"z,1\n",
       "record on line 2; parse error on line 3, column 3: extraneous or missing \" in "
       "quoted-field"},
  };
  for (const auto& c : cases) {
    auto records = parseCSV(c.body);
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().message(), c.want) << c.name;
  }
}

// A tree holds a single map, so the tree reading of a CSV body keeps Ann's record and leaves out
// Bob's. The list reading of the same body returns both.
TEST(ToMapTest, CsvGivesTheFirstRecord) {
  auto tree = ToMap(kCsv, "id,name\n1,Ann\n2,Bob\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(TreeJson(*tree), R"({"id":"1","name":"Ann"})");
  auto records = ToMapList(kCsv, "id,name\n1,Ann\n2,Bob\n");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
}

// Element texts and attribute values go through the same conversion to numbers and booleans, but
// only element text is trimmed first. That is why an attribute value of " 5" stays a text with its
// space, while "007" becomes 7 in either place.
TEST(ToMapTest, XmlTree) {
  // Attributes are keyed with a leading "-" and lose their namespace prefix, so x:n and y:n both
  // land on "-n" and the later value, 2, stays. A text that comes first makes the element a plain
  // value and its later children are dropped; a text after a child is kept beside it as "#text". A
  // comment splits the text around it into two pieces, so x, a comment and y give "y". A name
  // becomes a list once it repeats: one b is a value, two are a list in document order.
  const Case cases[] = {
      {"repeated child becomes a list", "<a><b>1</b><b>x</b><c k='true'/></a>",
       R"({"a":{"b":[1,"x"],"c":{"-k":true}}})"},
      {"attribute and text", "<a id='007'>text</a>", R"({"a":{"#text":"text","-id":7}})"},
      {"plain value", "<a>007</a>", R"({"a":7})"},
      {"empty element", "<a></a>", R"({"a":""})"},
      {"self-closing element", "<a/>", R"({"a":""})"},
      {"blank text", "<a>  </a>", R"({"a":""})"},
      {"plain value wins over later children", "<a>text<b>1</b></a>", R"({"a":"text"})"},
      {"text after a child", "<a><b>1</b>text</a>", R"({"a":{"#text":"text","b":1}})"},
      {"namespaces", "<p:a xmlns:p='urn:x'><p:b>NaN</p:b></p:a>",
       R"({"a":{"-p":"urn:x","b":"NaN"}})"},
      {"default namespace declaration", "<a xmlns='urn:y'><b/></a>",
       R"({"a":{"-xmlns":"urn:y","b":""}})"},
      {"attributes are not trimmed", "<a n=' 5'/>", R"({"a":{"-n":" 5"}})"},
      {"later attribute with the same local name wins",
       "<a x:n='1' xmlns:x='u' y:n='2' xmlns:y='v'/>", R"({"a":{"-n":2,"-x":"u","-y":"v"}})"},
      {"later text piece replaces earlier", "<a>x<!-- c -->y</a>", R"({"a":"y"})"},
      {"later #text replaces earlier", "<a><b/>x<b/>y</a>", R"({"a":{"#text":"y","b":["",""]}})"},
      {"references decoded before trimming", "<a>&#32;x&amp;y&lt;&#x41;&#9;</a>",
       R"({"a":"x\u0026y\u003cA"})"},
      {"CDATA is a piece of its own", "<a><![CDATA[ <b> ]]></a>", R"({"a":"\u003cb\u003e"})"},
      {"texts converted", "<a><h>0x1p-2</h><e>1e3</e><d>.5</d><t>T</t><f>False</f><n>-0</n></a>",
       R"({"a":{"d":0.5,"e":1000,"f":false,"h":0.25,"n":-0,"t":true}})"},
      {"texts kept", "<a><x>1e400</x><y>0x10</y><z>yes</z><w>1_000</w><v>+</v></a>",
       R"({"a":{"v":"+","w":"1_000","x":"1e400","y":"0x10","z":"yes"}})"},
      {"prolog and trailing content skipped",
       "<?xml version='1.0' encoding='utf-8'?><!-- c --><!DOCTYPE a><?pi x?><a>1</a><b>junk",
       R"({"a":1})"},
      {"list keeps document order", "<r><i>1</i><j/><i>2</i><i>3</i></r>",
       R"({"r":{"i":[1,2,3],"j":""}})"},
      {"nested maps", "<r><i k='1'><v>2</v></i><i><v>3</v></i></r>",
       R"({"r":{"i":[{"-k":1,"v":2},{"v":3}]}})"},
  };
  for (const auto& c : cases) {
    auto tree = ToMap(kXml, c.body);
    ASSERT_TRUE(tree) << c.name << ": " << tree.error().message();
    EXPECT_EQ(TreeJson(*tree), c.want) << c.name;
  }
}

TEST(ToMapTest, XmlNumberWords) {
  // Spelling decides which words become numbers: "Infinity" and "+INF" do, while "inf", "-Inf" and
  // "NaN" stay as they were written. Overflow and underflow part ways too: 1e400 is kept as text,
  // but 1E-400 becomes the number 0. The hexadecimal row is 1.5 times 2, so 3.
  const struct {
    const char* text;
    const char* want;  // text form
    bool number;
  } cases[] = {
      {"Infinity", "+Inf", true}, {"+INF", "+Inf", true},  {"-infinity", "-Inf", true},
      {"inf", "inf", false},      {"-Inf", "-Inf", false}, {"NaN", "NaN", false},
      {"1e400", "1e400", false},  {"0x1.8p1", "3", true},  {"1E-400", "0", true},
  };
  for (const auto& c : cases) {
    Value v = ConvertXmlText(c.text);
    // The text form alone cannot tell a number from a text that prints the same way, so the kind
    // is checked separately.
    EXPECT_EQ(v.isNumber(), c.number) << c.text;
    EXPECT_EQ(core::TextForm(v), c.want) << c.text;
  }
}

TEST(ToMapTest, XmlFailures) {
  // A body without any element ends in a bare "EOF", while a root left open is a syntax error just
  // past the last byte: "<a><b/>" has 7 bytes, so column 8. The mismatched tag is reported at the
  // name inside "</a>", which is column 9, and the declared entity at the opening quote of its
  // value, column 25.
  const Case cases[] = {
      {"empty body", "", "EOF"},
      {"declaration and comments only", "<?xml version='1.0'?>\n<!-- x -->\n", "EOF"},
      {"mismatched end tag", "<a><b></a>", "XML syntax error on line 1, column 9: mismatched tag"},
      {"unquoted attribute", "<a k=1/>",
       "XML syntax error on line 1, column 6: not well-formed (invalid token)"},
      {"unknown entity", "<a>&nbsp;</a>", "XML syntax error on line 1, column 4: undefined entity"},
      {"declared entity", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       "XML syntax error on line 1, column 25: entity \"e\" declared: only the predefined entities "
       "are supported"},
      {"other encoding declared", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       "XML syntax error on line 1, column 1: unsupported encoding \"ISO-8859-1\""},
      {"invalid UTF-8", "<a>\xFF</a>",
       "XML syntax error on line 1, column 4: not well-formed (invalid token)"},
      {"unclosed root", "<a><b/>", "XML syntax error on line 1, column 8: no element found"},
  };
  for (const auto& c : cases) {
    auto tree = ToMap(kXml, c.body);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error().message(), c.want) << c.name;
  }
  // None of the 2000 elements is closed, so reading to the end would give another error. The
  // message shows that the depth limit stopped the parser first, before such a body could nest
  // without bound.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  auto tooDeep = ToMap(kXml, deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().message().find("elements nested deeper than 1000 levels"),
            std::string::npos)
      << tooDeep.error().message();
}

// What a run selected before the body was read once: the list reading when
// there is no path, else (or when that fails) the tree and the path.
Result<std::vector<Value>> SelectTwice(config::SourceTypeEnum type, std::string_view body,
                                       const std::optional<std::vector<std::string>>& path,
                                       const std::string& tag) {
  // An empty path still counts as a path: only an absent one tries the list reading. An empty path
  // over a JSON array therefore goes to ToMap and fails.
  if (!path) {
    Result<std::vector<Value>> records = ToMapList(type, body);
    if (records) return records;
  }
  // When both readings fail, the error of the tree reading is the one returned and that of the
  // list is dropped. For [{"a": 1}, 2] without a path the caller sees "expected an object, found
  // an array", not the complaint about element 1.
  TOVALO_ASSIGN_OR_RETURN(Value tree, ToMap(type, body));
  return extractSliceFromMap(std::move(tree), path, tag);
}

// Folds a success or a failure into one comparable text. Each record adds a word, so the body
// [{"a": 1}, null, {"b": [2]}] without a path ends in " map absent map", which keeps an absent
// record apart from another value that would be written as null.
std::string Outcome(const Result<std::vector<Value>>& records) {
  if (!records) return "error: " + records.error().message();
  std::string out = RecordsJson(*records);
  for (const Value& record : *records) out += record.isAbsent() ? " absent" : " map";
  return out;
}

TEST(DecodeRecordsTest, SelectsWhatTheTwoReadingsSelected) {
  using Path = std::optional<std::vector<std::string>>;
  struct Route {
    Path path;
    std::string tag;
  };
  // Every route meets every body, so many pairs are meant to fail or select nothing; what counts
  // is that both ways agree, down to the error text. An absent path and an empty one are separate
  // routes because they start with different readings.
  const Route routes[] = {
      {std::nullopt, ""},
      {std::nullopt, "items"},
      {Path(std::vector<std::string>{}), ""},
      {Path(std::vector<std::string>{}), "items"},
      {Path({"data"}), ""},
      {Path({"data", "items"}), ""},
      {Path({"root", "items"}), "item"},
      {Path({"a"}), ""},
  };
  struct Body {
    config::SourceTypeEnum type;
    std::string text;
  };
  // Several bodies have a fault after a good start, such as a bad second record or an array that
  // is never closed. They check that a single pass reports the same error as two full readings,
  // even where the first reading would have failed for another reason. The long names and texts,
  // some with escapes or doubled quotes, stand next to short ones to cover both lengths.
  const Body bodies[] = {
      {kJson, R"([{"a": 1}, null, {"b": [2]}])"},
      {kJson, " [ ] "},
      {kJson, "null"},
      {kJson, " nul"},
      {kJson, R"({"data": {"items": [{"x": 1}, {"x": 2}]}, "items": {"y": true}})"},
      {kJson, R"({"data": [{"x": 1}, 7]})"},
      {kJson, R"({"a": null})"},
      {kJson, R"([{"a": 1}, 2, {"b": 3}])"},
      {kJson, R"([{"a": 1}, 2, {"b": 3})"},
      {kJson, R"([0, "x", [1e999]])"},
      {kJson, R"([[{"a": 1}]])"},
      {kJson, R"("text")"},
      {kJson, "-12"},
      {kJson, "true"},
      {kJson, "tru"},
      {kJson, ""},
      {kJson, " \n"},
      {kJson, "\xEF\xBB\xBF[]"},
      {kJson, R"({"a": 1} {)"},
      {kJson, R"({"a_key_longer_than_fourteen": 1, "a_key_longer_than_fourteen": 2})"},
      {kCsv, "id,name\n1,Ann\n2,Bob\n"},
      {kCsv, "id,name\n1,Ann\n2\n"},
      {kCsv, "id,name\n1,Ann\n2,B\"ob\n"},
      {kCsv, "id\n"},
      {kCsv, ""},
      {kCsv, "a_column_name_longer_than_14,a\n1,2\n3,4\n"},
      {kCsv, "b,a\na text longer than fourteen bytes,\"a \"\"quoted\"\" text, long\"\n"},
      {kJson, R"([{"a_key_longer_than_fourteen": "a text longer than fourteen bytes",
                  "b": [1, "an escaped\ttext longer than fourteen", {"a_key_longer_than_fourteen": 2}],
                  "a": {}}])"},
      {kXml, "<root><items><item id='1'>a</item><item id='2'>b</item></items></root>"},
      {kXml, "<root><items><item>1</item></items></root>"},
      {kXml, "<a><b>1</b><b>x</b></a>"},
      {kXml,
       "<root><items><item><a_name_longer_than_14 a_long_attribute_name='a long attribute "
       "text'>a text longer than fourteen</a_name_longer_than_14><a_name_longer_than_14>x"
       "</a_name_longer_than_14></item><item>nan</item></items></root>"},
      {kXml, "<a>"},
      {kXml, ""},
  };
  for (const Body& body : bodies) {
    for (const Route& route : routes) {
      // The label tells an absent path from an empty one, which would otherwise be hard to tell
      // apart in a failure.
      const std::string name = std::string(config::SourceTypeName(body.type)) + " body '" +
                               body.text + "', path " +
                               (route.path ? core::TextForm(Value::List([&] {
                                 std::vector<Value> keys;
                                 for (const auto& k : *route.path) keys.push_back(Value::Text(k));
                                 return keys;
                               }()))
                                           : "absent") +
                               ", tag '" + route.tag + "'";
      const std::string want = Outcome(SelectTwice(body.type, body.text, route.path, route.tag));
      EXPECT_EQ(Outcome(DecodeRecords(body.type, body.text, route.path, route.tag)), want) << name;
      // In an arena: the same records, and copies of them outlive it.
      std::optional<Result<std::vector<Value>>> copies;
      {
        // Declared before the result, so it is destroyed after it: the records must not outlive
        // the memory they may point into.
        core::Arena arena;
        Result<std::vector<Value>> inArena =
            DecodeRecords(body.type, body.text, route.path, route.tag, &arena);
        EXPECT_EQ(Outcome(inArena), want) << name << ", in an arena";
        // Assigning from a named result copies it. The arena ends with this block, so the
        // comparison below holds only if the copy owns its keys and texts.
        copies = inArena;
      }
      EXPECT_EQ(Outcome(*copies), want) << name << ", copied out of an arena";
    }
  }
}

// Bodies that decode to many times their size fail, naming the bound,
// instead of taking memory without end.
TEST(DecodeRecordsTest, HostileShapesStopAtTheBudget) {
  using ::tovalo::testing::ErrorIs;
  // Adds whole pieces until the body has at least the given number of bytes, then the tail, so the
  // result overshoots by less than one piece and stays well formed. The reserve leaves room for
  // that overshoot and avoids regrowing a large string.
  auto repeat = [](std::string_view head, std::string_view piece, size_t bytes,
                   std::string_view tail) {
    std::string body(head);
    body.reserve(bytes + tail.size() + piece.size());
    while (body.size() < bytes) body += piece;
    body += tail;
    return body;
  };
  struct Hostile {
    const char* name;
    config::SourceTypeEnum type;
    std::string body;
    std::optional<std::vector<std::string>> path;
    std::string tag;
  };
  // Each shape decodes to at least 8 times its body, so a body of twice the
  // floor passes the bound.
  const size_t kBytes = 2 * core::DecodeBudget::kFloorBytes + (size_t{1} << 20);
  // The path and tag of the JSON and XML rows lead straight to the repeated part, so its values
  // have to be built and not merely checked. A piece is tiny next to what it becomes: two bytes of
  // CSV, "1\n", make a whole record with its own map.
  const Hostile cases[] = {
      {"a list of zeros under a path", kJson, repeat(R"({"a":[0)", ",0", kBytes, "]}"),
       std::vector<std::string>{"a"}, ""},
      {"a one-column CSV", kCsv, repeat("a\n", "1\n", kBytes, ""), std::nullopt, ""},
      {"an XML of empty elements", kXml,
       repeat("<root><items>", "<item/>", kBytes, "</items></root>"),
       std::vector<std::string>{"root", "items"}, "item"},
  };
  for (const Hostile& c : cases) {
    // The bound depends on the size of the body, so it is worked out for each one rather than
    // written down as a number.
    const std::string bound = core::DecodeBudget::ForBody(c.body.size()).ExceededMessage();
    EXPECT_THAT(bound, ::testing::StartsWith("decoded body exceeds the limit of ")) << c.name;
    EXPECT_THAT(DecodeRecords(c.type, c.body, c.path, c.tag), ErrorIs(bound)) << c.name;
    // Values placed in an arena must count against the same budget, so the same message is
    // expected.
    core::Arena arena;
    EXPECT_THAT(DecodeRecords(c.type, c.body, c.path, c.tag, &arena), ErrorIs(bound))
        << c.name << ", in an arena";
  }
  // A list of zeros without a path is no list of records: it is only checked.
  EXPECT_THAT(DecodeRecords(kJson, repeat("[0", ",0", kBytes, "]"), std::nullopt, ""),
              ErrorIs("invalid JSON: expected an object, found an array"));
}

}  // namespace
}  // namespace tovalo::pipeline
