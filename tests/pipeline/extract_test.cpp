#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "config/data_pipeline.h"
#include "support/recording_server.h"

namespace tovalo::pipelines {
namespace {

class ExtractStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedNow_ = Now;
    ASSERT_TRUE(server_.started()) << server_.error();
  }
  void TearDown() override { Now = savedNow_; }

  static std::string HeaderValue(const testing::RecordedRequest& r, const std::string& name) {
    std::vector<std::string> values = r.Values(name);
    return values.size() == 1 ? values[0] : "<not one value>";
  }

  DataPipeline Pipeline() const {
    DataPipeline p;
    p.Name = "stage";
    p.Source = server_.Url("/api?dropped=1");
    p.HttpMethod = HTTPMethodEnum::POST;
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

  testing::RecordingServer server_{R"({"/api": {"body": "ok"}})"};
  std::function<absl::Time()> savedNow_;
};

TEST_F(ExtractStageTest, EveryRunResolvesFromOneInstantOfItsOwn) {
  // Each call of the clock is one day later than the one before, so values
  // from two calls within a run could never agree.
  int calls = 0;
  const absl::Time start =
      absl::FromCivil(absl::CivilSecond(2024, 3, 5, 9, 20, 30), absl::UTCTimeZone());
  Now = [&] { return start + absl::Hours(24) * calls++; };

  const DataPipeline pipeline = Pipeline();
  const DataPipeline copy = pipeline;
  struct Run {
    const char* day;
    const char* from;
    const char* to;
  };
  // 09:20:30 UTC is 10:20:30 in Berlin (CET).
  const Run runs[] = {{"2024-03-05", "2024-03-05T09%3A20%3A30", "2024-03-05T10%3A20%3A30"},
                      {"2024-03-06", "2024-03-06T09%3A20%3A30", "2024-03-06T10%3A20%3A30"}};
  for (int i = 0; i < 2; ++i) {
    Result<std::string> body = pipeline.extract();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "ok");
    EXPECT_EQ(calls, i + 1) << "one reading of the clock per run";

    std::vector<testing::RecordedRequest> got = server_.Requests();
    ASSERT_EQ(got.size(), static_cast<size_t>(i + 1));
    const testing::RecordedRequest& r = got.back();
    EXPECT_EQ(r.line, absl::StrCat("POST /api?fixed=a+b&from=", runs[i].from, "&to=", runs[i].to,
                                   " HTTP/1.1"))
        << i;
    EXPECT_EQ(r.body, absl::StrCat(R"({"l":["NOW"],"n":5,"s":")", runs[i].day,
                                   R"(T10:20:30","t":")", runs[i].day, R"("})"))
        << i;
    EXPECT_EQ(HeaderValue(r, "X-Day"), runs[i].day) << i;
    EXPECT_EQ(HeaderValue(r, "X-Hour"), "10") << i;
    EXPECT_EQ(HeaderValue(r, "X-Api-Key"), "k") << i;
  }
  EXPECT_EQ(pipeline, copy) << "the record is only read";
}

TEST_F(ExtractStageTest, UnknownZoneFailsBeforeAnythingIsSent) {
  int calls = 0;
  Now = [&] {
    ++calls;
    return absl::UnixEpoch();
  };
  DataPipeline pipeline = Pipeline();
  pipeline.Timezone = "Mars/Olympus";
  Result<std::string> body = pipeline.extract();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "unknown time zone Mars/Olympus");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ExtractStageTest, ResolversPassNonTextsAndNestedTextsThrough) {
  const DataPipeline pipeline = Pipeline();
  const lib::ZonedTime now{
      absl::FromCivil(absl::CivilSecond(2024, 3, 5, 9, 20, 30), absl::UTCTimeZone()),
      absl::UTCTimeZone()};
  Value post = pipeline.getPostData(now);
  EXPECT_EQ(*post.Find("n"), Value::Number(5));
  EXPECT_EQ(*post.Find("l"), Value::List({Value::Text("NOW")}));
  EXPECT_EQ(*post.Find("t"), Value::Text("2024-03-05"));
  auto params = pipeline.getQueryParams(now);
  EXPECT_EQ(params["fixed"], std::vector<std::string>{"a b"});
  EXPECT_EQ(params["to"], std::vector<std::string>{"2024-03-05T09:20:30"});
  auto headers = pipeline.getHeaders(now);
  EXPECT_EQ(headers["x-hour"], "9");
  EXPECT_EQ(headers.size(), 3u);
}

}  // namespace
}  // namespace tovalo::pipelines
