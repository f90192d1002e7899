#include "pipeline/selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/data_pipeline.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "net/url.h"
#include "pipeline/transform.h"

namespace tovalo::pipeline {
namespace {

// The text of a message's data, as the message writes it.
Result<std::string> DataText(const ClientJSON& message) {
  TOVALO_ASSIGN_OR_RETURN(const std::string whole, message.ToJson());
  TOVALO_ASSIGN_OR_RETURN(const std::string meta, core::ToJson(message.Meta));
  const size_t before = std::string(R"({"isMultiple":)").size() + (message.IsMultiple ? 4 : 5) +
                        std::string(R"(,"meta":)").size() + meta.size() +
                        std::string(R"(,"data":)").size();
  return whole.substr(before, whole.size() - before - 1);
}

using Path = std::optional<std::vector<std::string>>;

std::string RecordsJson(const std::vector<Value>& records) {
  auto json = core::ToJson(Value::List(records));
  return json ? *json : "unwritable: " + json.error().message();
}

struct SelectCase {
  const char* name;
  std::string document;  // JSON
  Path path;
  std::string recordTag;
  std::string want;  // the records as JSON, or the exact error message
};

TEST(ExtractSliceFromMapTest, Routes) {
  const SelectCase cases[] = {
      {"no path: the whole document", R"({"a":1})", std::nullopt, "items", R"([{"a":1}])"},
      {"empty path and a record tag", R"({"items":[{"x":1},{"x":2}]})",
       Path(std::vector<std::string>{}), "items", R"([{"x":1},{"x":2}])"},
      {"path to a list", R"({"a":{"b":[{"x":1},{"x":2}]}})", Path{{"a", "b"}}, "",
       R"([{"x":1},{"x":2}])"},
      {"path to one object", R"({"a":{"x":1}})", Path{{"a"}}, "", R"([{"x":1}])"},
      {"path to an empty list", R"({"a":[]})", Path{{"a"}}, "", "[]"},
      {"a step that is not a map", R"({"a":[1],"z":null})", Path{{"a", "b"}}, "",
       "could not get a map for path '[a b]' in map[a:[1] z:<nil>]"},
      {"a missing key", R"({"a":{"b":1}})", Path{{"x"}}, "",
       "KeyError 'x' is not in map[a:map[b:1]]"},
      {"record tag on a list", R"({"a":[{"x":1}]})", Path{{"a"}}, "items",
       "data is not a map for recordTag 'items' in map[a:[map[x:1]]]"},
      {"missing record tag", R"({"a":{"b":1}})", Path{{"a"}}, "items",
       "record tag 'items' does not exist in map[a:map[b:1]]"},
      {"path ends on null", R"({"a":null})", Path{{"a"}}, "", "neither a slice nor a map: <nil>"},
      {"path ends on a number", R"({"a":5})", Path{{"a"}}, "", "neither a slice nor a map: 5"},
      {"path ends on a big number", R"({"a":1234567})", Path{{"a"}}, "",
       "neither a slice nor a map: 1.234567e+06"},
      {"list with a number", R"({"a":[{"x":1},7]})", Path{{"a"}}, "",
       "list element 1 is not a map: 7"},
      {"list with a null", R"({"a":[null]})", Path{{"a"}}, "",
       "list element 0 is not a map: <nil>"},
      {"list with a list", R"({"a":[[1,"b c"]]})", Path{{"a"}}, "",
       "list element 0 is not a map: [1 b c]"},
  };
  for (const auto& c : cases) {
    auto document = core::ParseJson(c.document);
    ASSERT_TRUE(document) << c.name;
    auto records = extractSliceFromMap(std::move(*document), c.path, c.recordTag);
    EXPECT_EQ(records ? RecordsJson(*records) : records.error().message(), c.want) << c.name;
  }
}

struct TransformCase {
  const char* name;
  std::string sourceType;
  std::string body;
  Path path;
  std::string recordTag;
  std::string want;  // the message's "data" as JSON, or the exact error message
};

TEST(TransformTest, SelectsByRoute) {
  const TransformCase cases[] = {
      {"JSON list without a path; the record tag is not used", "JSON", R"([{"id":2},{"id":1}])",
       std::nullopt, "items", R"({"1":{"id":1},"2":{"id":2}})"},
      {"JSON object without a path is one record", "JSON", R"({"id":3,"items":[]})", std::nullopt,
       "items", R"({"3":{"id":3,"items":[]}})"},
      {"JSON object with a path", "JSON", R"({"r":{"items":[{"id":4}]}})", Path{{"r"}}, "items",
       R"({"4":{"id":4}})"},
      {"JSON list with a path fails as a tree", "JSON", R"([{"id":1}])",
       Path(std::vector<std::string>{}), "", "invalid JSON: expected an object, found an array"},
      {"JSON syntax fault", "JSON", R"({"id":)", std::nullopt, "",
       "invalid JSON: unexpected end of input at line 1, column 7"},
      {"CSV without a path", "CSV", "id,v\n1,a\n2,b\n", std::nullopt, "",
       R"({"1":{"id":"1","v":"a"},"2":{"id":"2","v":"b"}})"},
      {"CSV with an empty path is its first row", "CSV", "id,v\n1,a\n2,b\n",
       Path(std::vector<std::string>{}), "", R"({"1":{"id":"1","v":"a"}})"},
      {"CSV fault", "CSV", "id\n", std::nullopt, "", "empty csv"},
      {"XML without a path is the whole tree", "XML", "<r><id>5</id></r>", std::nullopt, "",
       R"({"\u003cnil\u003e":{"r":{"id":5}}})"},
      {"XML with a path and a record tag", "XML",
       "<root><items><item><id>1</id></item><item><id>2</id></item></items></root>",
       Path{{"root", "items"}}, "item", R"({"1":{"id":1},"2":{"id":2}})"},
      {"XML single record element", "XML", "<root><items><item><id>1</id></item></items></root>",
       Path{{"root", "items"}}, "item", R"({"1":{"id":1}})"},
      {"XML without elements", "XML", "", std::nullopt, "", "EOF"},
  };
  for (const auto& c : cases) {
    config::DataPipeline pipeline;
    pipeline.SourceType = *config::ParseSourceType(c.sourceType);
    pipeline.DataPath = c.path;
    pipeline.RecordTag = c.recordTag;
    pipeline.PrimaryFields = {"id"};
    auto message = transform(pipeline, c.body);
    std::string got;
    if (message) {
      auto json = DataText(*message);
      got = json ? *json : json.error().message();
    } else {
      got = message.error().message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TransformTest, MessageCarriesThePipelineDescription) {
  config::DataPipeline pipeline;
  pipeline.Source = "https://example.test/api?x=<1>";
  pipeline.SourceType = config::SourceTypeEnum::JSON;
  pipeline.CronPattern = "*/5 * * * * *";
  pipeline.PrimaryFields = {"id", "code"};
  pipeline.Separator = "-";
  pipeline.IsMultiple = true;
  pipeline.GroupBy = "status";
  auto message =
      transform(pipeline, R"([{"id":7,"code":"A","status":"open"},{"id":8,"status":"closed"}])");
  ASSERT_TRUE(message) << message.error().message();
  auto json = message->ToJson();
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            "{\"isMultiple\":true,\"meta\":{\"cronPattern\":\"*/5 * * * * *\",\"primaryFields\":"
            "[\"id\",\"code\"],\"separator\":\"-\",\"source\":\"https://example.test/api?x="
            "\\u003c1\\u003e\"},\"data\":{\"closed\":{\"8-\\u003cnil\\u003e\":{\"id\":8,"
            "\"status\":\"closed\"}},\"open\":{\"7-A\":{\"code\":\"A\",\"id\":7,\"status\":"
            "\"open\"}}}}");
}

// meta.source reaches every subscriber: its password shows as the log shows
// it, and nothing else of the URL changes.
TEST(TransformTest, MetaSourceMasksThePasswordAsTheLogDoes) {
  struct Case {
    const char* name;
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"user and password", "http://user:s3cret@127.0.0.1:8080/x?k=v",
       "http://user:xxxxx@127.0.0.1:8080/x?k=v"},
      {"password with an escaped @", "https://u:p%40ss@example.test/api",
       "https://u:xxxxx@example.test/api"},
      {"user alone", "http://user@127.0.0.1/x", "http://user@127.0.0.1/x"},
      {"no user part", "http://127.0.0.1/x", "http://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    config::DataPipeline pipeline;
    pipeline.Source = c.source;
    pipeline.SourceType = config::SourceTypeEnum::JSON;
    pipeline.PrimaryFields = {"id"};
    auto message = transform(pipeline, R"([{"id":1}])");
    ASSERT_TRUE(message) << c.name << ": " << message.error().message();
    const Value* source = message->Meta.Find("source");
    ASSERT_NE(source, nullptr) << c.name;
    EXPECT_EQ(source->asText(), c.want) << c.name;
    EXPECT_EQ(source->asText(), net::MaskUrlPassword(c.source)) << c.name;
  }
}

TEST(ValueAtPathTest, OneMapKeyAStep) {
  const Result<Value> doc = core::ParseJson(R"({"a":{"b":[1,2],"c":{"d":"x"},"n":null},"s":"t"})");
  ASSERT_TRUE(doc);
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::optional<std::string> want;  // JSON of the value; nullopt: none
  };
  const Case cases[] = {
      {"empty path is the document", {}, R"({"a":{"b":[1,2],"c":{"d":"x"},"n":null},"s":"t"})"},
      {"nested", {"a", "c", "d"}, R"("x")"},
      {"a list reached", {"a", "b"}, "[1,2]"},
      {"null reached", {"a", "n"}, "null"},
      {"missing key", {"a", "z"}, std::nullopt},
      {"step into a list", {"a", "b", "0"}, std::nullopt},
      {"step into a text", {"s", "x"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Value* got = ValueAtPath(*doc, c.path);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(core::ToJson(*got).value_or("?"), *c.want) << c.name;
  }
  const Result<Value> kinds = core::ParseJson(R"([null,true,1,"t",[],{}])");
  ASSERT_TRUE(kinds);
  std::vector<std::string> names;
  for (const Value& v : kinds->items()) names.emplace_back(JsonKindName(v));
  EXPECT_EQ(names, (std::vector<std::string>{"null", "a boolean", "a number", "a string",
                                             "an array", "an object"}));
  EXPECT_EQ(JsonKindName(Value::Absent()), "null");
}

}  // namespace
}  // namespace tovalo::pipeline
