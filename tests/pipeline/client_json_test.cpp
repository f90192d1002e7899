#include "pipeline/client_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "config/data_pipeline.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"
#include "support/matchers.h"

namespace tovalo::pipeline {
namespace {

// Binary mode keeps line endings as they are in the file, which a byte comparison needs. A file
// that cannot be opened gives an empty string rather than an error, so the failure shows up later,
// in the caller's checks.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TOVALO_SOURCE_DIR) + "/tests/fixtures/transform/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Value> Records(const std::string& json) {
  auto list = core::ParseJson(json);
  EXPECT_TRUE(list) << json;
  std::vector<Value> records;
  for (const Value& item : list->items()) {
    records.push_back(item.isNull() ? Value::Absent() : item);
  }
  return records;
}

std::string DataJson(const ClientJSON& message) {
  auto json = core::ToJson(message.Data);
  return json ? *json : json.error().message();
}

struct KeyCase {
  const char* name;
  std::string records;  // JSON list; null is an absent record
  std::vector<std::string> primaryFields;
  std::string separator;
  std::string want;  // "data" as JSON
};

// Each key joins the text forms of the primary fields in the order they are listed, and the whole
// record is kept under it. For id 7 and code "A" with "-" that is "7-A". A missing field still
// takes its place, as "<nil>".
TEST(ToClientJsonTest, KeysRecords) {
  // Keys and data write numbers differently: 1234567 reads 1.234567e+06 in a key but stays 1234567
  // in the record, and 0.00001 reads 1e-05 in a key. Without primary fields all records share the
  // empty key, so just the last one is left. The value "y-" keeps its own dash, giving "x-y-".
  const KeyCase cases[] = {
      {"fields joined",
       R"([{"id":7,"code":"A"}])",
       {"id", "code"},
       "-",
       R"({"7-A":{"code":"A","id":7}})"},
      {"missing field", R"([{"id":7}])", {"id", "code"}, "-", R"({"7-\u003cnil\u003e":{"id":7}})"},
      {"empty separator",
       R"([{"id":7,"code":"A"}])",
       {"id", "code"},
       "",
       R"({"7A":{"code":"A","id":7}})"},
      {"only the added separator is removed",
       R"([{"a":"x","b":"y-"}])",
       {"a", "b"},
       "-",
       R"({"x-y-":{"a":"x","b":"y-"}})"},
      {"longer separator", R"([{"a":1,"b":2}])", {"a", "b"}, "::", R"({"1::2":{"a":1,"b":2}})"},
      {"later record replaces earlier",
       R"([{"id":1,"v":"a"},{"id":2},{"id":1,"v":"b"}])",
       {"id"},
       "-",
       R"({"1":{"id":1,"v":"b"},"2":{"id":2}})"},
      {"no records", "[]", {"id"}, "-", "{}"},
      {"no primary fields", R"([{"id":1},{"id":2}])", {}, "-", R"({"":{"id":2}})"},
      {"text forms of values",
       R"([{"a":true,"b":{"y":[1,2],"x":null},"c":1234567,"d":0.00001}])",
       {"a", "b", "c", "d"},
       " ",
       R"({"true map[x:\u003cnil\u003e y:[1 2]] 1.234567e+06 1e-05":{"a":true,"b":{"x":null,"y":[1,2]},"c":1234567,"d":0.00001}})"},
      {"absent record",
       "[null]",
       {"id", "code"},
       "-",
       R"({"\u003cnil\u003e-\u003cnil\u003e":null})"},
  };
  for (const auto& c : cases) {
    ClientJSON message = ToClientJSON(Records(c.records), c.primaryFields, c.separator, false, "",
                                      Value::EmptyMap());
    EXPECT_FALSE(message.IsMultiple) << c.name;
    EXPECT_EQ(DataJson(message), c.want) << c.name;
  }
}

// Keys need to be unique only within a group. Record 1 appears twice under "open", where the later
// one with "v" wins, and once more under "closed", where it stands beside record 2. Record 3 has
// no status and goes to the group "<nil>". Groups are written in byte order, so "5e+06" comes
// first.
TEST(ToClientJsonTest, GroupsRecords) {
  const std::string records =
      R"([{"id":1,"status":"open"},{"id":2,"status":"closed"},{"id":3},)"
      R"({"id":1,"status":"open","v":2},{"id":1,"status":"closed"},{"id":4,"status":5e6}])";
  ClientJSON message =
      ToClientJSON(Records(records), {"id"}, "-", true, "status", Value::EmptyMap());
  EXPECT_TRUE(message.IsMultiple);
  EXPECT_EQ(DataJson(message),
            R"({"5e+06":{"4":{"id":4,"status":5000000}},)"
            R"("\u003cnil\u003e":{"3":{"id":3}},)"
            R"("closed":{"1":{"id":1,"status":"closed"},"2":{"id":2,"status":"closed"}},)"
            R"("open":{"1":{"id":1,"status":"open","v":2}}})");
}

// Records that lose their place to a later record with the same key are
// counted: keys built from a missing field all read "<nil>".
TEST(ToClientJsonTest, CountsRecordsFiledAndReplaced) {
  struct Case {
    std::string name;
    std::string records;
    bool isMultiple;
    // Records still in the data at the end, added up over the groups. Together with wantReplaced
    // this gives the number of records put in: three absent records share one key, so 1 is left
    // and 2 were replaced.
    size_t wantRecords;
    size_t wantReplaced;
  };
  const Case cases[] = {
      {"distinct keys", R"([{"id": 1}, {"id": 2}])", false, 2, 0},
      {"a repeated key", R"([{"id": 1}, {"id": 2}, {"id": 1}])", false, 2, 1},
      {"a missing primary field", R"([{"station": {"id": 1}}, {"station": {"id": 2}}, {"id": 3}])",
       false, 2, 1},
      {"absent records", "[null, null, null]", false, 1, 2},
      {"no records", "[]", false, 0, 0},
      {"same key in two groups is kept in each",
       R"([{"id": 1, "status": "a"}, {"id": 1, "status": "b"}])", true, 2, 0},
      {"same key within one group", R"([{"id": 1, "status": "a"}, {"id": 1, "status": "a"},
          {"id": 2, "status": "b"}])",
       true, 2, 1},
  };
  for (const Case& c : cases) {
    const ClientJSON message =
        ToClientJSON(Records(c.records), {"id"}, "-", c.isMultiple, "status", Value::EmptyMap());
    EXPECT_EQ(message.Records, c.wantRecords) << c.name;
    EXPECT_EQ(message.Replaced, c.wantReplaced) << c.name;
  }
}

// Records of many megabytes go back to the system as they are keyed, and
// their entries as the map is built: the message must be the same as for
// records that stay.
TEST(ToClientJsonTest, ALargeListGivesTheSameMessageAsItsRecordsWould) {
  const size_t count = 600000;  // more than 8 MiB of records, and of each group
  for (const bool isMultiple : {false, true}) {
    std::vector<Value> records;
    // By group ("even" or "odd"), then by key.
    std::vector<Value::Entry> want[2];
    for (size_t i = 0; i < count; ++i) {
      // Every thousandth key comes again at once: the later record wins.
      const size_t id = i % 1000 == 1 ? i - 1 : i;
      records.push_back(
          Value::Map({{"id", Value::Number(static_cast<double>(id))},
                      {"group", Value::Text(id % 2 == 0 ? "even" : "odd")},
                      {"name", Value::Text("a name longer than fourteen " + std::to_string(i))}}));
      want[isMultiple ? id % 2 : 0].emplace_back(std::to_string(id), records.back());
    }
    const ClientJSON message =
        ToClientJSON(std::move(records), {"id"}, "-", isMultiple, "group", Value::EmptyMap());
    EXPECT_EQ(message.Records, count - count / 1000) << isMultiple;
    EXPECT_EQ(message.Replaced, count / 1000) << isMultiple;
    if (isMultiple) {
      EXPECT_EQ(message.Data, Value::Map({{"even", Value::Map(std::move(want[0]))},
                                          {"odd", Value::Map(std::move(want[1]))}}));
    } else {
      EXPECT_EQ(message.Data, Value::Map(std::move(want[0])));
    }
  }
}

TEST(ClientJsonTest, WritesMembersInOrder) {
  // A message nobody filled must still write empty objects for meta and data, not null.
  ClientJSON empty;
  auto json = empty.ToJson();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"isMultiple":false,"meta":{},"data":{}})");

  std::vector<Value::Entry> bad;
  // JSON has no notation for infinity, so such a value can be held in memory but not written.
  bad.emplace_back("x", Value::Number(std::numeric_limits<double>::infinity()));
  ClientJSON infinite;
  infinite.Data = Value::Map(std::move(bad));
  auto failed = infinite.ToJson();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "json: unsupported value: +Inf");
  // CheckWritable gives the very error that ToJson gives, so a caller can learn of it before any
  // text goes out.
  EXPECT_THAT(infinite.CheckWritable(),
              ::tovalo::testing::ErrorIs("json: unsupported value: +Inf"));
  EXPECT_THAT(empty.CheckWritable(), ::tovalo::testing::IsOk());
}

// The whole run's message for a body with numbers at the notation
// boundaries, escapes, nested maps, an absent record and a replaced record.
TEST(ClientJsonTest, MessageBytesForAFixture) {
  config::DataPipeline pipeline;
  pipeline.Source = "http://127.0.0.1:8080/records?a=1&b=2";
  pipeline.SourceType = config::SourceTypeEnum::JSON;
  pipeline.CronPattern = "0 */5 * * * *";
  pipeline.PrimaryFields = {"id", "code"};
  pipeline.Separator = "-";
  auto message = transform(pipeline, ReadFixture("boundaries.json"));
  ASSERT_TRUE(message) << message.error().message();
  auto json = message->ToJson();
  ASSERT_TRUE(json) << json.error().message();
  std::string want = ReadFixture("boundaries.message.json");
  if (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(*json, want);
}

struct FixtureCase {
  const char* name;
  const char* body;  // fixture file; the message is in <body>.message.json
  const char* sourceType;
  // Empty means that the pipeline has no data path set at all, which is not the same as a path
  // without steps.
  std::optional<std::vector<std::string>> dataPath;
  const char* recordTag;
  const char* separator;
  bool isMultiple;
  const char* groupBy;
};

// A run of each format.
const FixtureCase kEveryFormat[] = {
    {"JSON records", "boundaries.json", "JSON", std::nullopt, "", "-", false, ""},
    {"XML records", "items.xml", "XML", std::vector<std::string>{"root", "items"}, "item", "-",
     false, ""},
    {"CSV rows in groups", "items.csv", "CSV", std::nullopt, "", "/", true, "status"},
};

// The pipeline a case describes, keyed by "id" and "code".
config::DataPipeline PipelineFor(const FixtureCase& c) {
  config::DataPipeline pipeline;
  pipeline.Source = "http://127.0.0.1:8080/items";
  pipeline.SourceType = *config::ParseSourceType(c.sourceType);
  pipeline.CronPattern = "0 0 * * * *";
  pipeline.DataPath = c.dataPath;
  pipeline.RecordTag = c.recordTag;
  pipeline.PrimaryFields = {"id", "code"};
  pipeline.Separator = c.separator;
  pipeline.IsMultiple = c.isMultiple;
  pipeline.GroupBy = c.groupBy;
  return pipeline;
}

TEST(ClientJsonTest, MessageBytesPerFormat) {
  const FixtureCase cases[] = {
      {"XML records under a path and a record tag", "items.xml", "XML",
       std::vector<std::string>{"root", "items"}, "item", "-", false, ""},
      {"CSV rows in groups", "items.csv", "CSV", std::nullopt, "", "/", true, "status"},
  };
  for (const auto& c : cases) {
    const config::DataPipeline pipeline = PipelineFor(c);
    auto message = transform(pipeline, ReadFixture(c.body));
    ASSERT_TRUE(message) << c.name << ": " << message.error().message();
    auto json = message->ToJson();
    ASSERT_TRUE(json) << c.name << ": " << json.error().message();
    std::string want = ReadFixture(std::string(c.body) + ".message.json");
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(*json, want) << c.name;
  }
}

// A run's records live in an arena that the message holds: moving a message
// over another lets the old records go before their arena, and a copy keeps
// its own records even once no message holds the arena any more.
TEST(ClientJsonTest, MessagesKeepTheirRecordsThroughCopiesAndAssignments) {
  for (const auto& c : kEveryFormat) {
    const config::DataPipeline pipeline = PipelineFor(c);
    const std::string body = ReadFixture(c.body);
    auto first = transform(pipeline, body);
    auto second = transform(pipeline, body);
    ASSERT_THAT(first, ::tovalo::testing::IsOk()) << c.name;
    ASSERT_THAT(second, ::tovalo::testing::IsOk()) << c.name;
    const std::string want = second->ToJson().value_or("unwritable");
    EXPECT_THAT(want, ::testing::StartsWith("{\"isMultiple\":")) << c.name;
    *first = std::move(*second);  // the first run's records and arena go
    ClientJSON copy = *first;
    *first = ClientJSON();  // the second run's arena goes: the copy's records are its own
    EXPECT_EQ(copy.ToJson().value_or("unwritable"), want) << c.name;
    ClientJSON assigned;
    assigned = copy;
    copy = ClientJSON();
    EXPECT_EQ(assigned.ToJson().value_or("unwritable"), want) << c.name;
  }
}

// What a run sends: the message written in pieces, which together are the
// text the JSON writer makes of its two values in one go, none of them near
// the whole of a large message.
TEST(ClientJsonTest, WritingInPiecesGivesTheWholeText) {
  struct Case {
    std::string name;
    ClientJSON message;
    Value data;  // the records as decoded values, filed as the message files them
  };
  std::vector<Case> cases;
  for (const auto& c : kEveryFormat) {
    const config::DataPipeline pipeline = PipelineFor(c);
    const std::string body = ReadFixture(c.body);
    auto message = transform(pipeline, body);
    ASSERT_THAT(message, ::tovalo::testing::IsOk()) << c.name;
    auto records = DecodeRecords(pipeline.SourceType, body, c.dataPath, c.recordTag);
    ASSERT_THAT(records, ::tovalo::testing::IsOk()) << c.name;
    ClientJSON filed = ToClientJSON(std::move(*records), pipeline.PrimaryFields, c.separator,
                                    c.isMultiple, c.groupBy, Value::EmptyMap());
    cases.push_back({c.name, std::move(*message), std::move(filed.Data)});
  }
  std::vector<Value> records;
  for (int i = 0; i < 20000; ++i) {
    records.push_back(Value::Map(
        {{"id", Value::Number(i)}, {"name", Value::Text("record <" + std::to_string(i) + ">")}}));
  }
  ClientJSON large = ToClientJSON(std::move(records), {"id"}, "-", true, "id",
                                  Value::Map({{"source", Value::Text("bench")}}));
  Value largeData = large.Data;
  cases.push_back({"a large message in groups", std::move(large), std::move(largeData)});
  for (const auto& c : cases) {
    const std::string want =
        absl::StrCat("{\"isMultiple\":", c.message.IsMultiple ? "true" : "false",
                     ",\"meta\":", core::ToJson(c.message.Meta).value_or("unwritable"),
                     ",\"data\":", core::ToJson(c.data).value_or("unwritable"), "}");
    std::string joined;
    size_t pieces = 0;
    size_t largest = 0;
    auto written = c.message.WriteJson([&](std::string_view piece) -> Status {
      joined += piece;
      ++pieces;
      largest = std::max(largest, piece.size());
      return {};
    });
    ASSERT_THAT(written, ::tovalo::testing::IsOkAndHolds(want.size())) << c.name;
    EXPECT_EQ(joined, want) << c.name;
    if (want.size() > 4 * core::kJsonPieceBytes) {
      EXPECT_GT(pieces, 4u) << c.name;
      EXPECT_LT(largest, 2 * core::kJsonPieceBytes) << c.name;
    }
  }
}

// A JSON list of records is read one record at a time and the records kept
// as their text: the message is byte for byte, and count for count, the one
// its records as decoded values make.
TEST(ClientJsonTest, RecordsKeptAsTextMakeTheMessageTheirValuesWould) {
  // More records than one block of the builder holds, out of order, with
  // every seventh key coming again later.
  std::string many = "[";
  for (int i = 0; i < 300000; ++i) {
    const long id = i % 7 == 6 ? i / 2 : (i * 7919L) % 300000;
    absl::StrAppend(&many, i > 0 ? "," : "", R"({"id":)", id, R"(,"code":"c)", id % 3, R"(","n":)",
                    i, "}");
  }
  many += "]";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> dataPath = std::nullopt;
    std::string recordTag = "";
  };
  const std::vector<std::string> data = {"data"};
  const Case cases[] = {
      {"no records", "[]"},
      {"records under a path", R"({"n":1,"data":[{"id":2,"code":"b"},{"id":1,"code":"a"}]})", data},
      {"records under a path and a record tag",
       R"({"data":{"items":[{"id":2},{"id":1},{"id":2,"x":1}],"more":{}}})", data, "items"},
      {"one record", R"([{"id":1,"code":"a","x":[1,{"b":null}]}])"},
      {"the later of equal keys, out of order", R"([{"id":2,"v":1},{"id":1},{"id":2,"v":2}])"},
      {"absent records and missing fields", R"([null,{"code":"a"},{"id":3},null])"},
      {"escapes, numbers and odd bytes",
       "[{\"id\":\"<a&b>\",\"code\":\"\xE2\x80\xA8\",\"k\\u00e9\":1e21,\"n\":[1e-7,-0,0.1]},"
       "{\"id\":\"\xFF\",\"code\":\"\\ud800\",\"a\":12345678901234567890}]"},
      {"many records", many},
      {"many records under a path", R"({"data":)" + many + "}", data},
  };
  for (const Case& c : cases) {
    for (const bool isMultiple : {false, true}) {
      const std::string name = absl::StrCat(c.name, isMultiple ? ", in groups" : "");
      config::DataPipeline pipeline;
      pipeline.Source = "http://127.0.0.1:8080/items";
      pipeline.SourceType = config::SourceTypeEnum::JSON;
      pipeline.PrimaryFields = {"id", "code"};
      pipeline.Separator = "-";
      pipeline.IsMultiple = isMultiple;
      pipeline.GroupBy = "code";
      pipeline.DataPath = c.dataPath;
      pipeline.RecordTag = c.recordTag;
      auto message = transform(pipeline, c.body);
      ASSERT_THAT(message, ::tovalo::testing::IsOk()) << name;
      EXPECT_TRUE(message->RecordsAsText) << name;
      auto records = DecodeRecords(pipeline.SourceType, c.body, c.dataPath, c.recordTag);
      ASSERT_THAT(records, ::tovalo::testing::IsOk()) << name;
      const ClientJSON want = ToClientJSON(std::move(*records), pipeline.PrimaryFields, "-",
                                           isMultiple, "code", message->Meta);
      EXPECT_EQ(message->ToJson().value_or("unwritable"), want.ToJson().value_or("unwritten"))
          << name;
      EXPECT_EQ(message->Records, want.Records) << name;
      EXPECT_EQ(message->Replaced, want.Replaced) << name;
      EXPECT_EQ(message->MissingPrimaryFields, want.MissingPrimaryFields) << name;
    }
  }

  // A state that reads the largest value of a field from the message's
  // records keeps them as values.
  config::DataPipeline stateful;
  stateful.SourceType = config::SourceTypeEnum::JSON;
  stateful.PrimaryFields = {"id"};
  stateful.State = config::StateSettings{.Mode = config::StateMode::kMaxValue, .Field = {"t"}};
  auto message = transform(stateful, R"([{"id":1,"t":"2027-01-04T00:00:00Z"}])");
  ASSERT_THAT(message, ::tovalo::testing::IsOk());
  EXPECT_FALSE(message->RecordsAsText);
  EXPECT_EQ(message->Data.entries().size(), 1u);
}

}  // namespace
}  // namespace tovalo::pipeline
