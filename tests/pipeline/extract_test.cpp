/*
 * Checks the stage that turns a pipeline record into one HTTP request, once over a real socket and
 * once by calling its resolvers directly. Pipeline builds the record both tests use, with time
 * words such as NOW and TODAY in query, headers and body. The first test reads the outcome from
 * what RecordingServer received, while the second hands a fixed ZonedTime to getPostData,
 * getQueryParams and getHeaders and inspects the returned values.
 */
#include "pipeline/extract.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "core/time_zone.h"
#include "pipeline/production_environment.h"
#include "support/fake_environment.h"
#include "support/matchers.h"
#include "support/recording_server.h"

namespace tovalo::pipeline {
namespace {

using testing::FakeClock;
using testing::IsOk;
using testing::IsOkAndHolds;

// Mixes values that must be resolved with ones that must survive unchanged: "a b", "k", the number
// 5, and a NOW nested in a list.
config::DataPipeline Pipeline(const std::string& source) {
  config::DataPipeline p;
  p.Name = "stage";
  p.Source = source;
  p.HttpMethod = config::HTTPMethodEnum::POST;
  p.QueryParams = {{"to", "NOW"}, {"from", "NOW - 1h"}, {"fixed", "a b"}};
  p.Headers = {{"x-day", "TODAY"}, {"x-hour", "CURRENT_HOUR"}, {"x-api-key", "k"}};
  std::vector<Value::Entry> post;
  post.emplace_back("n", Value::Number(5));
  post.emplace_back("t", Value::Text("TODAY"));
  post.emplace_back("s", Value::Text("NOW"));
  post.emplace_back("l", Value::List({Value::Text("NOW")}));
  p.PostData = Value::Map(std::move(post));
  p.TimestampPattern = "YYYY-MM-DDThh:mm:ss";
  p.DatePattern = "YYYY-MM-DD";
  p.Timezone = "Europe/Berlin";
  return p;
}

// A missing or repeated header yields the marker text, so a comparison with the expected value
// fails instead of passing on the first match.
std::string HeaderValue(const testing::RecordedRequest& r, const std::string& name) {
  std::vector<std::string> values = r.Values(name);
  return values.size() == 1 ? values[0] : "<not one value>";
}

// The real source client against a server on 127.0.0.1, with the clock
// handed in: what the request carries on the wire.
TEST(ExtractStageTest, EveryRunResolvesFromOneInstantOfItsOwn) {
  testing::RecordingServer server(R"({"/api": {"body": "ok"}})");
  ASSERT_TRUE(server.started()) << server.error();
  // Each reading of the clock is one day later than the one before, so values
  // from two readings within a run could never agree.
  FakeClock clock(absl::FromCivil(absl::CivilSecond(2024, 3, 5, 9, 20, 30), absl::UTCTimeZone()));
  clock.SetStep(absl::Hours(24));
  ProductionEnvironment production;
  Environment env = production.Get();
  // The environment keeps a plain pointer, so the clock has to outlive every extract call made
  // with it.
  env.clock = &clock;
  Result<absl::TimeZone> berlin = core::LoadLocation("Europe/Berlin");
  ASSERT_THAT(berlin, IsOk());

  // The query written in the source URL is absent from the expected request line: QueryParams
  // replaces it.
  const config::DataPipeline pipeline = Pipeline(server.Url("/api?dropped=1"));
  const config::DataPipeline copy = pipeline;
  struct Run {
    const char* day;
    const char* from;
    const char* to;
  };
  // 09:20:30 UTC is 10:20:30 in Berlin (CET).
  const Run runs[] = {{"2024-03-05", "2024-03-05T09%3A20%3A30", "2024-03-05T10%3A20%3A30"},
                      {"2024-03-06", "2024-03-06T09%3A20%3A30", "2024-03-06T10%3A20%3A30"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(extract(pipeline, *berlin, env), IsOkAndHolds(std::string("ok"))) << i;
    EXPECT_EQ(clock.readings(), i + 1) << "one reading of the clock per run";

    std::vector<testing::RecordedRequest> got = server.Requests();
    ASSERT_EQ(got.size(), static_cast<size_t>(i + 1));
    // The server's list grows with each run, so the newest request is the last one.
    const testing::RecordedRequest& r = got.back();
    // Parameters go out sorted by name, with a space as "+" and a colon as "%3A". NOW - 1h turns
    // 10:20:30 into 09:20:30.
    EXPECT_EQ(r.line, absl::StrCat("POST /api?fixed=a+b&from=", runs[i].from, "&to=", runs[i].to,
                                   " HTTP/1.1"))
        << i;
    // Keys are sorted here too, although the record lists them as n, t, s, l.
    EXPECT_EQ(r.body, absl::StrCat(R"({"l":["NOW"],"n":5,"s":")", runs[i].day,
                                   R"(T10:20:30","t":")", runs[i].day, R"("})"))
        << i;
    EXPECT_EQ(HeaderValue(r, "X-Day"), runs[i].day) << i;
    EXPECT_EQ(HeaderValue(r, "X-Hour"), "10") << i;
    EXPECT_EQ(HeaderValue(r, "X-Api-Key"), "k") << i;
  }
  EXPECT_EQ(pipeline, copy) << "the record is only read";
}

TEST(ExtractStageTest, ResolversPassNonTextsAndNestedTextsThrough) {
  const config::DataPipeline pipeline = Pipeline("http://127.0.0.1:1/");
  // The zone is UTC while the record says Europe/Berlin; the expected 09:20:30 shows that the
  // resolvers follow the zone of the instant they are given.
  const ZonedTime now{
      absl::FromCivil(absl::CivilSecond(2024, 3, 5, 9, 20, 30), absl::UTCTimeZone()),
      absl::UTCTimeZone()};
  Value post = getPostData(pipeline, now);
  EXPECT_EQ(*post.Find("n"), Value::Number(5));
  EXPECT_EQ(*post.Find("l"), Value::List({Value::Text("NOW")}));
  EXPECT_EQ(*post.Find("t"), Value::Text("2024-03-05"));
  auto params = getQueryParams(pipeline, now);
  EXPECT_EQ(params["fixed"], std::vector<std::string>{"a b"});
  EXPECT_EQ(params["to"], std::vector<std::string>{"2024-03-05T09:20:30"});
  auto headers = getHeaders(pipeline, now);
  // The hour carries no leading zero.
  EXPECT_EQ(headers["x-hour"], "9");
  EXPECT_EQ(headers.size(), 3u);
}

}  // namespace
}  // namespace tovalo::pipeline
