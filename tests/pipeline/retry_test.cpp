#include "pipeline/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "pipeline/extract.h"
#include "pipeline/production_environment.h"
#include "support/matchers.h"
#include "support/recording_server.h"

namespace tovalo::pipeline {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;

// UTC keeps the expected instants equal to the GMT times written in the header values.
absl::Time At(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

TEST(ParseRetryAfterTest, BothFormsAgainstAFixedClock) {
  const absl::Time now = At(2026, 3, 1, 12, 0, 0);
  // With this Date, a Retry-After of 13:00:20 means 20 seconds. Measured against `now`, which is
  // 12:00:00, the same header would mean 3620 seconds.
  const std::string serverDate = "Sun, 01 Mar 2026 13:00:00 GMT";  // an hour ahead of ours
  struct Case {
    const char* name;
    const char* value;
    const std::string* date;
    std::optional<absl::Duration> want;  // nullopt: ignored
  } cases[] = {
      {"seconds", "120", nullptr, absl::Seconds(120)},
      {"leading zeros and spaces", "  007 ", nullptr, absl::Seconds(7)},
      {"zero", "0", nullptr, absl::ZeroDuration()},
      {"ten digits", "9999999999", nullptr, absl::Seconds(9999999999)},
      {"more than ten digits", "99999999999", nullptr, absl::InfiniteDuration()},
      {"negative", "-5", nullptr, std::nullopt},
      {"fraction", "1.5", nullptr, std::nullopt},
      {"plus sign", "+3", nullptr, std::nullopt},
      {"garbage", "soon", nullptr, std::nullopt},
      {"empty", "", nullptr, std::nullopt},
      {"IMF-fixdate", "Sun, 01 Mar 2026 12:00:30 GMT", nullptr, absl::Seconds(30)},
      {"RFC 850", "Sunday, 01-Mar-26 12:01:00 GMT", nullptr, absl::Minutes(1)},
      {"asctime, one-digit day", "Sun Mar  1 12:00:05 2026", nullptr, absl::Seconds(5)},
      {"a date in the past waits nothing", "Sun, 06 Nov 1994 08:49:37 GMT", nullptr,
       absl::ZeroDuration()},
      {"wrong weekday accepted", "Fri, 01 Mar 2026 12:00:10 GMT", nullptr, absl::Seconds(10)},
      {"31 February", "Tue, 31 Feb 2026 12:00:00 GMT", nullptr, std::nullopt},
      {"hour 24", "Sun, 01 Mar 2026 24:00:00 GMT", nullptr, std::nullopt},
      {"not GMT", "Sun, 01 Mar 2026 12:00:30 UTC", nullptr, std::nullopt},
      {"unknown month", "Sun, 01 Mrz 2026 12:00:30 GMT", nullptr, std::nullopt},
      {"measured against the answer's Date", "Sun, 01 Mar 2026 13:00:20 GMT", &serverDate,
       absl::Seconds(20)},
  };
  for (const Case& c : cases) {
    std::optional<RetryAfter> got = ParseRetryAfter(c.value, now, c.date);
    // Has to stop the test on a mismatch: the comparison below dereferences `c.want`, which is
    // empty for an ignored header. An ignored header also differs from a wait of zero, which is a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->wait, *c.want) << c.name;
    }
  }
}

TEST(ParseHttpDateTest, TwoDigitYearsFarAheadAreOfTheCenturyBefore) {
  const absl::Time now = At(2026, 3, 1, 0, 0, 0);
  // Read as 2094, the year 94 would lie 68 years after `now`, so 1994 is expected. The year 30 is
  // only four years ahead and stays in this century.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", now), At(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(ParseHttpDate("Monday, 06-Nov-30 08:49:37 GMT", now), At(2030, 11, 6, 8, 49, 37));
}

TEST(BackoffDelayTest, DoublesUpToTheCapWithJitterThatIsNeverZero) {
  config::RetrySettings settings;
  settings.InitialDelay = absl::Seconds(1);
  settings.MaxDelay = absl::Seconds(5);
  std::mt19937_64 random(42);
  struct Case {
    int retry;
    absl::Duration base;
  } cases[] = {{1, absl::Seconds(1)}, {2, absl::Seconds(2)},  {3, absl::Seconds(4)},
               {4, absl::Seconds(5)}, {10, absl::Seconds(5)}, {60, absl::Seconds(5)}};
  for (const Case& c : cases) {
    std::vector<absl::Duration> seen;
    for (int draw = 0; draw < 200; ++draw) {
      const absl::Duration d = BackoffDelay(settings, c.retry, random);
      ASSERT_GE(d, c.base / 2) << c.retry;
      ASSERT_LE(d, c.base) << c.retry;
      seen.push_back(d);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_LT(seen.front(), seen.back()) << "the draws spread, retry " << c.retry;
  }
  settings.InitialDelay = absl::Milliseconds(1);
  EXPECT_GT(BackoffDelay(settings, 1, random), absl::ZeroDuration()) << "never zero";
}

// ---------------------------------------------------------------------------
// Against a source on 127.0.0.1 that fails on demand.

constexpr const char* kScript = R"({
  "/flaky": {"sequence": [{"status": 503, "body": "busy"}, {"status": 503, "body": "busy"},
                          {"body": "[1]"}]},
  "/after2": {"sequence": [{"status": 503, "headers": [["Retry-After", "2"]]}, {"body": "[2]"}]},
  "/after600": {"status": 429, "headers": [["Retry-After", "600"]]},
  "/after10": {"status": 503, "headers": [["Retry-After", "10"]]},
  "/after30": {"status": 503, "headers": [["Retry-After", "30"]]},
  "/always500": {"status": 500, "body": "boom"},
  "/notfound": {"status": 404, "body": "gone"},
  "/reset": {"close": true}
})";

class RetryLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::RecordingServer(kScript); }
  static void TearDownTestSuite() { delete server_; }
  // A server that could not start is reported here, before each test. The fatal assertion keeps
  // the test body from running against it.
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->error(); }

  // The requests the server got for `path` so far.
  static std::vector<testing::RecordedRequest> Got(const std::string& path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      // The spaces around the path make it match as a whole word of the request line, so "/after2"
      // does not also count a longer path that begins with it.
      if (r.line.find(" " + path + " ") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static config::DataPipeline Pipeline(const std::string& path, bool post = false) {
    config::DataPipeline p;
    p.Name = "flaky";
    p.Source = server_->Url(path);
    p.HttpMethod = post ? config::HTTPMethodEnum::POST : config::HTTPMethodEnum::GET;
    config::RetrySettings retry;
    retry.InitialDelay = absl::Milliseconds(10);
    retry.MaxDelay = absl::Milliseconds(40);
    p.Retry = retry;
    return p;
  }

  // A context as a run by hand makes it, with a fixed seed.
  void Start(RunContext& context, absl::Duration untilNextDue = absl::InfiniteDuration()) {
    context.instant = absl::Now();
    context.zone = absl::UTCTimeZone();
    context.random.seed(7);
    context.retryDeadline = kManualRunRetryDeadline;
    context.waitDeadline = context.instant + context.retryDeadline;
    // An infinite duration stands for a run with no next due time, which keeps the manual deadline
    // set above.
    if (untilNextDue != absl::InfiniteDuration()) {
      context.nextDue = context.instant + untilNextDue;
      // Waiting must end a second before the next run. With `untilNextDue` at 5s the deadline is
      // 4s after the start, so a Retry-After of 10s does not fit.
      context.waitDeadline = context.nextDue - absl::Seconds(1);
      context.deadlineIsNextDue = true;
    }
  }

  Result<net::SourceAnswer> Request(const config::DataPipeline& p, RunContext& context) {
    const net::ExtractionOptions options =
        RequestOptions(p, ZonedTime{context.instant, context.zone});
    return RequestWithRetries(context, env_, p, p.Source, options);
  }

  static testing::RecordingServer* server_;
  // Must stay declared before `env_`, whose initializer calls Get() on it. Members are initialized
  // in the order of their declaration.
  ProductionEnvironment production_;
  Environment env_ = production_.Get();
};

testing::RecordingServer* RetryLoopTest::server_ = nullptr;

TEST_F(RetryLoopTest, TwoFailuresThenSuccessOverOneConnection) {
  RunContext context;
  Start(context);
  Result<net::SourceAnswer> answer = Request(Pipeline("/flaky"), context);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->body, "[1]");
  EXPECT_EQ(Got("/flaky").size(), 3u);
  EXPECT_EQ(context.figures.requests, 3u);
  EXPECT_EQ(context.figures.retries, 2u);
  EXPECT_EQ(context.figures.status, 200);
  EXPECT_EQ(context.figures.requestsByStatus, (std::map<int, uint64_t>{{200, 1}, {503, 2}}));
  EXPECT_GT(context.figures.waitMs, 0);
}

TEST_F(RetryLoopTest, RetryAfterInSecondsIsWaitedFor) {
  RunContext context;
  Start(context);
  const auto began = std::chrono::steady_clock::now();
  Result<net::SourceAnswer> answer = Request(Pipeline("/after2"), context);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->body, "[2]");
  EXPECT_EQ(Got("/after2").size(), 2u);
  // A lower bound only: the second request came no earlier than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_GE(context.figures.waitMs, 2000);
}

TEST_F(RetryLoopTest, FailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    config::DataPipeline pipeline;
    absl::Duration untilNextDue;
    size_t requests;
    std::string error;
  } cases[] = {
      {"Retry-After past the next due time", Pipeline("/after10"), absl::Seconds(5), 1,
       "status 503 Service Unavailable (the source asked to wait 10s, past the next run at "},
      {"Retry-After longer than maxRetryAfter", Pipeline("/after600"), absl::InfiniteDuration(), 1,
       "status 429 Too Many Requests (Retry-After 600s is longer than retry.maxRetryAfter 5m; not "
       "retried)"},
      {"a status that will not change", Pipeline("/notfound"), absl::InfiniteDuration(), 1,
       "status 404 Not Found: gone"},
      {"attempts used up", Pipeline("/always500"), absl::InfiniteDuration(), 3,
       "status 500 Internal Server Error: boom (3 attempts in "},
      {"a POST reset after its body", Pipeline("/reset", true), absl::InfiniteDuration(), 1,
       "(not retried: a POST that reached the source may have been applied; set retry.post to "
       "retry it)"},
  };
  for (Case& c : cases) {
    const size_t before = Got(c.pipeline.Source.substr(c.pipeline.Source.rfind('/'))).size();
    RunContext context;
    Start(context, c.untilNextDue);
    const absl::Time began = absl::Now();
    Result<net::SourceAnswer> answer = Request(c.pipeline, context);
    EXPECT_THAT(answer, ErrorIs(HasSubstr(c.error))) << c.name;
    const size_t after = Got(c.pipeline.Source.substr(c.pipeline.Source.rfind('/'))).size();
    EXPECT_EQ(after - before, c.requests) << c.name;
    EXPECT_LT(absl::Now() - began, absl::Seconds(5)) << c.name << ": no wait for what is refused";
  }
}

TEST_F(RetryLoopTest, APostIsRetriedWithPostOrWhenNothingReachedTheSource) {
  config::DataPipeline reset = Pipeline("/reset", true);
  reset.Retry->Post = true;
  const size_t before = Got("/reset").size();
  RunContext context;
  Start(context);
  EXPECT_THAT(Request(reset, context), ErrorIs(HasSubstr("(3 attempts in ")));
  EXPECT_EQ(Got("/reset").size() - before, 3u);

  // A port nobody listens on: the connection is refused before any byte.
  config::DataPipeline refused = Pipeline("/x", true);
  refused.Source = absl::StrCat("http://127.0.0.1:", testing::FreeTcpPort(), "/x");
  RunContext other;
  Start(other);
  EXPECT_THAT(Request(refused, other), ErrorIs(HasSubstr("connection refused (3 attempts in ")));
  EXPECT_EQ(other.figures.requests, 3u);
}

TEST_F(RetryLoopTest, WithoutRetryOneRequestAndTheErrorAsBefore) {
  config::DataPipeline p = Pipeline("/always500");
  p.Retry.reset();
  const size_t before = Got("/always500").size();
  RunContext context;
  Start(context);
  EXPECT_THAT(
      Request(p, context),
      ErrorIs(absl::StrCat("Get \"", p.Source, "\": status 500 Internal Server Error: boom")));
  EXPECT_EQ(Got("/always500").size() - before, 1u);
  EXPECT_EQ(context.figures.retries, 0u);
}

TEST_F(RetryLoopTest, AStopDuringAWaitEndsTheRunAtOnce) {
  std::stop_source stop;
  RunContext context;
  Start(context);
  context.stop = stop.get_token();
  const size_t before = Got("/after30").size();
  std::thread stopper([&] {
    // The stop is held back until the server has recorded the request. An earlier stop could end
    // the run before anything was sent, and the wait would go untested.
    while (Got("/after30").size() == before)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  // Not a fatal assertion: returning from here would destroy `stopper` before it is joined, which
  // ends the whole process.
  EXPECT_THAT(Request(Pipeline("/after30"), context),
              ErrorIs("run cancelled: the service is stopping"));
  stopper.join();
  EXPECT_EQ(Got("/after30").size() - before, 1u);
}

}  // namespace
}  // namespace tovalo::pipeline
