/*
 * Puts one value into a request's query, headers or JSON body with Inject, then writes out all
 * three places. Checking them together shows both that the value arrived and that the other two
 * places were left alone.
 */
#include "pipeline/injection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "net/request_rules.h"

namespace tovalo::pipeline {
namespace {

using Place = pipelines::RequestInjection::Place;

// A body path is walked member by member, and objects are made where they are missing. A value in
// the way that is no object gives way to one: with the path Data, Size, N and the value 1, the 5
// under Size becomes {"N":1}.
TEST(InjectTest, PlacesTheValueWhereTheObjectSays) {
  struct Case {
    const char* name;
    pipelines::RequestInjection where;
    // A long cursor is given as text because a double could not hold all 20 digits exactly.
    Value value;
    std::string query;    // the encoded query after
    std::string headers;  // name=value;... after
    std::string body;     // the JSON body after
  } cases[] = {
      {"query replaces every value",
       {Place::kQuery, "page", {}},
       Value::Number(2),
       "a=1&page=2",
       "X-Key=k;",
       R"({"Data":{"Size":5}})"},
      {"query text as it is",
       {Place::kQuery, "cursor", {}},
       Value::Text("12345678901234567890"),
       "a=1&cursor=12345678901234567890&page=1",
       "X-Key=k;",
       R"({"Data":{"Size":5}})"},
      {"header replaced in any letter case",
       {Place::kHeader, "x-key", {}},
       Value::Text("n"),
       "a=1&page=1",
       "x-key=n;",
       R"({"Data":{"Size":5}})"},
      {"nested body member beside the others",
       {Place::kBody, "", {"Data", "Page"}},
       Value::Number(3),
       "a=1&page=1",
       "X-Key=k;",
       R"({"Data":{"Page":3,"Size":5}})"},
      {"body path made where missing",
       {Place::kBody, "", {"Paging", "Cursor"}},
       Value::Text("c"),
       "a=1&page=1",
       "X-Key=k;",
       R"({"Data":{"Size":5},"Paging":{"Cursor":"c"}})"},
      {"body path through a value that is no object",
       {Place::kBody, "", {"Data", "Size", "N"}},
       Value::Number(1),
       "a=1&page=1",
       "X-Key=k;",
       R"({"Data":{"Size":{"N":1}}})"},
  };
  for (const Case& c : cases) {
    // Inject changes the options in place, so each case starts from fresh ones.
    extraction::ExtractionOptions options;
    options.QueryParams = {{"a", {"1"}}, {"page", {"1", "9"}}};
    options.QueryParams["page"] = {"1"};
    options.Headers = {{"X-Key", "k"}};
    options.PostData = *ParseJson(R"({"Data": {"Size": 5}})");
    Inject(c.where, c.value, options);
    EXPECT_EQ(extraction::EncodeQuery(options.QueryParams), c.query) << c.name;
    std::string headers;
    for (const auto& [name, value] : options.Headers) headers += name + "=" + value + ";";
    EXPECT_EQ(headers, c.headers) << c.name;
    EXPECT_EQ(*ToJson(options.PostData), c.body) << c.name;
  }
}

}  // namespace
}  // namespace tovalo::pipeline
