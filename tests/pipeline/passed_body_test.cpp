// A large body goes back to the system while it is decoded: the readers must
// never look at what they have passed, and what they decode, or the error
// they fail with, must not change for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/json_writer.h"
#include "pipeline/client_json.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"
#include "support/matchers.h"

namespace tovalo::pipeline {
namespace {

using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;
using Path = std::optional<std::vector<std::string>>;

// "line L, column C" of byte `at`, both from 1, columns in bytes.
std::pair<size_t, size_t> PlaceOf(std::string_view body, size_t at) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (body[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {line, at - lineStart + 1};
}

// Records with every construct of the format: escapes, long keys (held once
// per document), nested values, records spread over several lines.
std::string JsonRecords(size_t bytes) {
  std::string body = "[\n";
  for (size_t i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += ",\n";
    const char* space = i % 7 == 0 ? "\n  " : "";
    body += absl::StrFormat(
        R"({"id":%d,%s"code":"c-%d","a_key_longer_than_fourteen":"a \"quoted\" text \u00e9\ud83d\ude00 %d",)"
        R"(%s"n":-1.5e-3,"deep":[1,{"k":null,"b":true}],"e":{},"big":12345678901234567890%s,"tiny":1e-400})",
        i, space, i % 97, i, space, i % 11 == 0 ? "" : "0");
  }
  return body;
}

std::string CsvRecords(size_t bytes) {
  std::string body = "id,code,name,a_column_name_longer_than_14\r\n";
  for (size_t i = 0; body.size() < bytes; ++i) {
    if (i % 5 == 0) {
      body += absl::StrFormat("%d,c-%d,plain,\n", i, i % 97);
    } else {
      body += absl::StrFormat("%d,c-%d,\"Name, %d\",\"a note \"\"quoted\"\" on\r\ntwo lines\"\r\n",
                              i, i % 97, i);
    }
    if (i % 13 == 0) body += "\n";
  }
  return body;
}

std::string XmlItems(size_t bytes, std::string_view prolog = "") {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  body += prolog;
  body += "<root><items>\n";
  for (size_t i = 0; body.size() < bytes; ++i) {
    body += absl::StrFormat(
        "<item kind=\"k&amp;%d\"><id>%d</id><code>c-%d</code><a_name_longer_than_14>text "
        "&lt;%d&gt; "
        "&#233;</a_name_longer_than_14><note><![CDATA[raw <b>%d</b>]]></note>\n<n>1.5</n></item>\n",
        i % 3, i, i % 97, i, i);
  }
  return body;
}

struct Case {
  std::string name;
  config::SourceTypeEnum type;
  std::string body;
  Path path;
  std::string tag;
  std::string wantError;  // empty: the body decodes
  // Read by the quick XML reader, which holds the body whole: it may have to
  // hand it to Expat from its start.
  bool heldWhole = false;
};

// Bodies of about `bytes`, each also with a fault at its end.
std::vector<Case> Cases(size_t bytes) {
  std::vector<Case> cases;
  const Path items = std::vector<std::string>{"root", "items"};
  {
    std::string body = JsonRecords(bytes);
    cases.push_back(
        {"JSON records", config::SourceTypeEnum::JSON, body + "\n]\n", std::nullopt, "", ""});
    cases.push_back({"JSON records under a path", config::SourceTypeEnum::JSON,
                     "{\"meta\":{\"n\":1},\"data\":{\"items\":" + body + "\n]},\"more\":[1]}\n",
                     std::vector<std::string>{"data", "items"}, "", ""});
    body += ",\n{\"id\":0,\n \"flag\":tru}\n]\n";
    const auto [line, column] = PlaceOf(body, body.rfind("tru}") + 3);
    cases.push_back(
        {"JSON with a fault at its end", config::SourceTypeEnum::JSON, body, std::nullopt, "",
         absl::StrFormat("invalid JSON: unexpected '}' in literal at line %d, column %d", line,
                         column)});
  }
  {
    std::string body = CsvRecords(bytes);
    cases.push_back({"CSV records", config::SourceTypeEnum::CSV, body, std::nullopt, "", ""});
    const size_t record = body.size();
    body += "0,c-0,\"open\nstill \"x\" bad\",n\r\n1,c-1,a,b\n";
    const auto [recordLine, unused] = PlaceOf(body, record);
    const auto [line, column] = PlaceOf(body, body.rfind("x\" bad"));
    cases.push_back({"CSV with a fault at its end", config::SourceTypeEnum::CSV, body, std::nullopt,
                     "",
                     absl::StrFormat("record on line %d; parse error on line %d, column %d: "
                                     "extraneous or missing \" in quoted-field",
                                     recordLine, line, column)});
  }
  {
    cases.push_back({"XML items, read quickly", config::SourceTypeEnum::XML,
                     XmlItems(bytes) + "</items></root>\n", items, "item", "", true});
    // A document type is left to Expat.
    std::string body = XmlItems(bytes, "<!DOCTYPE root>\n");
    cases.push_back({"XML items read by Expat", config::SourceTypeEnum::XML,
                     body + "</items></root>\n", items, "item", ""});
    // The quick reader gives up at the fault, then Expat reads from the start.
    body = XmlItems(bytes);
    body += "<item><code>x</cod></item>\n</items></root>\n";
    // Expat places a mismatched tag at its name.
    const auto [line, column] = PlaceOf(body, body.rfind("cod>"));
    cases.push_back(
        {"XML with a fault at its end", config::SourceTypeEnum::XML, body, items, "item",
         absl::StrFormat("XML syntax error on line %d, column %d: mismatched tag", line, column)});
  }
  return cases;
}

// Empty when `got` is `want`; else the first difference.
std::string Difference(const Result<std::vector<Value>>& got,
                       const Result<std::vector<Value>>& want) {
  auto json = [](const Value& value) { return core::ToJson(value).value_or("unwritable"); };
  if (!want) {
    if (got) return "decoded; want \"" + want.error().message() + "\"";
    if (got.error().message() == want.error().message()) return "";
    return "\"" + got.error().message() + "\"; want \"" + want.error().message() + "\"";
  }
  if (!got) return "failed with \"" + got.error().message() + "\"";
  if (got->size() != want->size()) {
    return absl::StrFormat("%d records; want %d", got->size(), want->size());
  }
  for (size_t i = 0; i < got->size(); ++i) {
    if (!((*got)[i] == (*want)[i])) {
      return absl::StrFormat("record %d is %s; want %s", i, json((*got)[i]), json((*want)[i]));
    }
  }
  return "";
}

TEST(PassedBodyTest, ReadersNeverLookBehindThemselves) {
  for (const Case& c : Cases(size_t{1} << 20)) {
    const Result<std::vector<Value>> want = DecodeRecords(c.type, c.body, c.path, c.tag);
    if (c.wantError.empty()) {
      ASSERT_THAT(want, IsOk()) << c.name;
      EXPECT_GT(want->size(), 1000u) << c.name;
    } else {
      EXPECT_THAT(want, ErrorIs(c.wantError)) << c.name;
    }
    // Spoiled right behind the reader at every point it reports: a look
    // back, even for an error's line and column, reads wrong bytes.
    std::string body = c.body;
    size_t passed = 0;
    size_t reports = 0;
    auto got = DecodeRecords(
        c.type, body, c.path, c.tag, nullptr,
        [&](size_t offset) {
          EXPECT_GT(offset, passed) << c.name;
          EXPECT_LE(offset, body.size()) << c.name;
          for (size_t i = passed; i < offset && i < body.size(); ++i) {
            body[i] = static_cast<char>(~body[i]);
          }
          passed = offset;
          ++reports;
        },
        1);
    EXPECT_EQ(Difference(got, want), "") << c.name;
    // Every record for JSON and CSV, every piece handed to Expat.
    if (c.heldWhole) {
      EXPECT_EQ(reports, 0u) << c.name;
    } else {
      EXPECT_GE(reports, c.type == config::SourceTypeEnum::XML ? 1u : 1000u) << c.name;
    }
  }
}

// Given back as a run gives it back: the records are the same, the pages
// behind the last reported point read as zeros, and nothing from that point
// on has changed.
TEST(PassedBodyTest, PagesGoBackBehindTheReader) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Past the size from which transform gives a body's pages back, and more
  // than two reports long.
  for (const Case& c : Cases((size_t{17} << 20) / 2)) {
    if (!c.wantError.empty() || c.heldWhole) continue;
    const Result<std::vector<Value>> want = DecodeRecords(c.type, c.body, c.path, c.tag);
    ASSERT_THAT(want, IsOk()) << c.name;
    {
      std::string body = c.body;
      core::DecodeBudget::PassedHook discard = DiscardPassedBody(body);
      ASSERT_TRUE(discard) << c.name;
      size_t passed = 0;
      auto got = DecodeRecords(c.type, body, c.path, c.tag, nullptr, [&](size_t offset) {
        passed = offset;
        discard(offset);
      });
      EXPECT_EQ(Difference(got, want), "") << c.name;
      ASSERT_GE(passed, 2 * core::DecodeBudget::kPassedEvery) << c.name;
      const uintptr_t start = reinterpret_cast<uintptr_t>(body.data());
      const size_t begin = (start + page - 1) / page * page - start;
      const size_t end = (start + passed) / page * page - start;
      EXPECT_EQ(body.compare(0, begin, c.body, 0, begin), 0) << c.name << ", first page";
      EXPECT_EQ(body.find_first_not_of('\0', begin), end) << c.name << ", pages given back";
      EXPECT_EQ(body.compare(end, std::string::npos, c.body, end, std::string::npos), 0)
          << c.name << ", from the last page passed on";
    }

    // The run's own path: the body handed over to transform.
    config::DataPipeline pipeline;
    pipeline.SourceType = c.type;
    pipeline.DataPath = c.path;
    pipeline.RecordTag = c.tag;
    pipeline.PrimaryFields = {"id", "code"};
    pipeline.Separator = "-";
    auto message = transform(pipeline, std::string(c.body));
    ASSERT_THAT(message, IsOk()) << c.name << ", transformed";
    const ClientJSON heap =
        ToClientJSON(*want, pipeline.PrimaryFields, pipeline.Separator, false, "", message->Meta);
    EXPECT_EQ(message->ToJson().value_or("unwritable"), heap.ToJson().value_or("unwritten"))
        << c.name << ", transformed";
    EXPECT_EQ(message->Records, heap.Records) << c.name << ", transformed";
  }
}

}  // namespace
}  // namespace tovalo::pipeline
