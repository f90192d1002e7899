#include "pipeline/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "pipeline/built_pipeline.h"
#include "support/fake_environment.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::pipeline {
namespace {

using testing::ErrorIs;
using testing::FakeClock;
using testing::FakePublisher;
using testing::FakeSource;
using ::testing::HasSubstr;
using testing::IsOk;

Value AuthData() {
  std::vector<Value::Entry> auth;
  auth.emplace_back("token", Value::Text("secret"));
  return Value::Map(std::move(auth));
}

config::DataPipeline Record() {
  config::DataPipeline p;
  p.Name = "orders";
  p.CronPattern = "@every 1s";
  p.Source = "http://source.invalid/orders";
  p.SourceType = config::SourceTypeEnum::JSON;
  p.HttpMethod = config::HTTPMethodEnum::GET;
  p.PrimaryFields = {"id"};
  p.Separator = "-";
  p.QueryParams = {{"day", "TODAY"}};
  p.SendaroUrl = "ws://queue.invalid";
  p.SendaroAuthData = AuthData();
  p.TimestampPattern = "YYYY-MM-DDThh:mm:ss";
  p.DatePattern = "YYYY-MM-DD";
  p.Timezone = "Asia/Tokyo";
  return p;
}

BuiltPipeline Built() {
  Result<BuiltPipeline> built = BuildPipeline(Record());
  // A fatal assertion cannot be used in a function that returns a value, so the line below relies
  // on Record() being valid.
  EXPECT_THAT(built, IsOk());
  return *std::move(built);
}

// 2024-03-05 20:00 UTC is already the 6th in Tokyo.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2024, 3, 5, 20, 0, 0), absl::UTCTimeZone());

// Each case lets the run fail at a different stage and checks that no later stage was reached.
TEST(RunTest, AFullRunThroughStandInsAndItsFaults) {
  struct Case {
    std::string name;
    std::vector<Result<std::string>> answers;
    Status publishStatus;
    bool stopped = false;
    std::string wantError;  // empty: success
    bool wantFetched = true;
    // Means that the publisher was called, not that it succeeded. The case in which the queue
    // rejects the message therefore keeps the default of true.
    bool wantPublished = true;
  };
  const Case cases[] = {
      {.name = "records go to the queue", .answers = {R"([{"id": 1}, {"id": 2, "n": "x"}])"}},
      {.name = "the source fails",
       .answers = {Fail(R"(Get "http://source.invalid/orders?day=2024-03-06": refused)")},
       .wantError = R"(Get "http://source.invalid/orders?day=2024-03-06": refused)",
       .wantPublished = false},
      {.name = "the source lies about its format",
       .answers = {"<html>not json</html>"},
       .wantError = "invalid",
       .wantPublished = false},
      {.name = "the queue rejects the message",
       .answers = {R"([{"id": 1}])"},
       .publishStatus = Fail("dial: websocket: bad handshake"),
       .wantError = "dial: websocket: bad handshake"},
      {.name = "a cancelled service starts no stage",
       .answers = {R"([{"id": 1}])"},
       .stopped = true,
       .wantError = "run cancelled: the service is stopping",
       .wantFetched = false,
       .wantPublished = false},
  };
  const BuiltPipeline pipeline = Built();
  for (const Case& c : cases) {
    // Fresh fakes for each case, so the requests and messages counted below belong to this run
    // alone.
    FakeClock clock(kNow);
    FakeSource source(c.answers);
    FakePublisher publisher(c.publishStatus);
    std::stop_source stop;
    // Requested before the run begins, so even the fetch must not happen.
    if (c.stopped) stop.request_stop();

    // The environment holds plain pointers to the fakes, which must outlive the call.
    const Status got =
        pipeline::Run(pipeline, Environment{&clock, &source, &publisher}, stop.get_token());

    if (c.wantError.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else {
      EXPECT_THAT(got, ErrorIs(HasSubstr(c.wantError))) << c.name;
    }
    const std::vector<testing::FetchedRequest> fetched = source.requests();
    // Fatal, because the checks below read the first element.
    ASSERT_EQ(fetched.size(), c.wantFetched ? 1u : 0u) << c.name;
    if (c.wantFetched) {
      // The address is passed without its query. The parameters travel separately in the options,
      // already resolved.
      EXPECT_EQ(fetched[0].url, "http://source.invalid/orders") << c.name;
      // The clock stands at 20:00 UTC on the 5th. Tokyo is nine hours ahead, at 05:00 on the 6th,
      // so a date taken in UTC would give 2024-03-05 and fail.
      EXPECT_EQ(fetched[0].options.QueryParams.at("day"), std::vector<std::string>{"2024-03-06"})
          << c.name << ": resolved in the pipeline's zone at the clock's instant";
    }
    const std::vector<testing::PublishedMessage> published = publisher.published();
    ASSERT_EQ(published.size(), c.wantPublished ? 1u : 0u) << c.name;
    if (c.wantPublished) {
      EXPECT_EQ(published[0].sendaroUrl, "ws://queue.invalid") << c.name;
      EXPECT_EQ(published[0].messageType, "orders") << c.name;
      EXPECT_EQ(published[0].authData, Record().SendaroAuthData) << c.name;
      EXPECT_THAT(published[0].message, HasSubstr(R"("isMultiple":false)")) << c.name;
      // The key is the value of the primary field `id`. Both cases that publish contain a record
      // with id 1, so one expectation serves them both.
      EXPECT_THAT(published[0].message, HasSubstr(R"("1":{"id":1})")) << c.name;
    }
  }
}

TEST(RunTest, AJobLogsOneLinePerRunAndNoneOnceStopped) {
  testing::TempDir dir;
  const std::string logPath = dir.File("log");
  std::FILE* logFile = std::fopen(logPath.c_str(), "a");
  ASSERT_NE(logFile, nullptr);
  core::SetLogOutput(logFile);

  FakeClock clock(kNow);
  FakeSource source({R"([{"id": 1}])", Fail("Get \"x\": refused"), R"([{"id": 1}])"});
  FakePublisher publisher;
  std::stop_source stop;
  auto pipeline = std::make_shared<const BuiltPipeline>(Built());
  auto job = MakePipelineJob(pipeline, Environment{&clock, &source, &publisher}, stop.get_token());
  job();
  job();
  stop.request_stop();
  job();
  core::SetLogOutput(nullptr);
  std::fclose(logFile);

  const std::string log = testing::ReadFile(logPath);
  EXPECT_THAT(log, HasSubstr(" Successfully ran the pipeline for 'orders'\n")) << log;
  EXPECT_THAT(log, HasSubstr(" error: orders: Get \"x\": refused\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(source.requests().size(), 2u) << "no run once the service stops";
}

// Keeps what the job tells it, in order.
class RecordingObserver final : public RunObserver {
 public:
  void RunStarted(std::string_view pipeline) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("started " + std::string(pipeline));
  }
  // The event and its report are added under one lock, so another thread cannot see one list
  // updated between the two.
  void RunEnded(const RunReport& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("ended " + report.pipeline);
    reports_.push_back(report);
  }
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<RunReport> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  // Guards both lists below.
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<RunReport> reports_;
};

TEST(RunTest, TheJobReportsWhatEachRunDid) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    int status;
    Status publishStatus;
    RunOutcome wantOutcome;
    size_t wantRecords;
    size_t wantReplaced;
    bool wantBytes;
    std::string wantError;
  };
  const Case cases[] = {
      {"distinct keys", R"([{"id": 1}, {"id": 2}])", 200, {}, RunOutcome::kSuccess, 2, 0, true, ""},
      // Records without the primary field all get the key "<nil>".
      {"a later record replaces one with the same key",
       R"([{"id": 1}, {"id": 1, "v": 2}, {"x": 1}, {"x": 2}, {"id": 3}])",
       203,
       {},
       RunOutcome::kSuccess,
       3,
       2,
       true,
       ""},
      {"the source answers 404",
       Fail("Get \"x\": 404 Not Found"),
       404,
       {},
       RunOutcome::kFailure,
       0,
       0,
       false,
       "Get \"x\": 404 Not Found"},
      {"no answer at all",
       Fail("Get \"x\": connection refused"),
       0,
       {},
       RunOutcome::kFailure,
       0,
       0,
       false,
       "connection refused"},
      {"the queue refuses", R"([{"id": 1}, {"id": 1}])", 200, Fail("dial: bad handshake"),
       RunOutcome::kFailure, 1, 1, true, "dial: bad handshake"},
  };
  const auto pipeline = std::make_shared<const BuiltPipeline>(Built());
  for (const Case& c : cases) {
    FakeClock clock(kNow);
    FakeSource source({c.answer}, {c.status});
    FakePublisher publisher(c.publishStatus);
    auto observer = std::make_shared<RecordingObserver>();
    std::stop_source stop;
    testing::TempDir dir;
    std::FILE* logFile = std::fopen(dir.File("log").c_str(), "a");
    ASSERT_NE(logFile, nullptr);
    core::SetLogOutput(logFile);
    MakePipelineJob(pipeline, Environment{&clock, &source, &publisher}, stop.get_token(),
                    observer)();
    core::SetLogOutput(nullptr);
    std::fclose(logFile);

    EXPECT_EQ(observer->events(), (std::vector<std::string>{"started orders", "ended orders"}))
        << c.name;
    const std::vector<RunReport> reports = observer->reports();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const RunReport& got = reports[0];
    EXPECT_EQ(got.outcome, c.wantOutcome) << c.name;
    EXPECT_EQ(got.figures.status, c.status) << c.name;
    EXPECT_EQ(got.figures.records, c.wantRecords) << c.name;
    EXPECT_EQ(got.figures.replaced, c.wantReplaced) << c.name;
    EXPECT_GE(got.duration, absl::ZeroDuration()) << c.name;
    EXPECT_THAT(got.error, HasSubstr(c.wantError)) << c.name;
    if (c.wantError.empty()) {
      EXPECT_EQ(got.error, "") << c.name;
    }
    const std::vector<testing::PublishedMessage> published = publisher.published();
    if (c.wantBytes) {
      ASSERT_EQ(published.size(), 1u) << c.name;
      EXPECT_EQ(got.figures.bytes, published[0].message.size()) << c.name;
    } else {
      EXPECT_EQ(got.figures.bytes, 0u) << c.name;
    }
    // The text line is the same with or without an observer.
    const std::string log = testing::ReadFile(dir.File("log"));
    EXPECT_THAT(log, HasSubstr(c.wantOutcome == RunOutcome::kSuccess
                                   ? " Successfully ran the pipeline for 'orders'\n"
                                   : " error: orders: " + got.error + "\n"))
        << c.name;
  }
}

TEST(RunTest, FiguresLineNamesEveryFigure) {
  RunReport report{.pipeline = "orders",
                   .outcome = RunOutcome::kFailure,
                   .duration = absl::Milliseconds(1234),
                   .figures = {.status = 502, .records = 0, .replaced = 0, .bytes = 0},
                   .error = "Get \"x\": 502"};
  EXPECT_EQ(FiguresLine(report),
            "figures: orders: outcome failure, duration_ms 1234, status 502, records 0, "
            "replaced 0, bytes 0, error Get \"x\": 502");
  report.outcome = RunOutcome::kSuccess;
  report.figures = {.status = 200, .records = 3, .replaced = 1, .bytes = 456};
  report.error.clear();
  EXPECT_EQ(FiguresLine(report),
            "figures: orders: outcome success, duration_ms 1234, status 200, records 3, "
            "replaced 1, bytes 456");
  // A pipeline that pages or retries tells what its requests did.
  report.requestFigures = true;
  report.figures.pages = 3;
  report.figures.requests = 4;
  report.figures.retries = 1;
  EXPECT_EQ(FiguresLine(report),
            "figures: orders: outcome success, duration_ms 1234, status 200, records 3, "
            "replaced 1, bytes 456, pages 3, requests 4, retries 1");
}

TEST(RunTest, ErrorTextIsCutAtOneKibibyteOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    // The most bytes of the text to keep. The note about the bytes left out comes on top, so a
    // result can be longer than the limit.
    size_t limit;
    std::string want;
  };
  const std::string kib(1024, 'a');
  const Case cases[] = {
      {"short stays whole", "Get \"x\": refused", 1024, "Get \"x\": refused"},
      {"exactly the limit stays whole", kib, 1024, kib},
      {"one byte over", kib + "b", 1024, kib + " ... (1 more bytes)"},
      {"12 MB", std::string(12 << 20, 'z'), 1024,
       std::string(1024, 'z') + absl::StrCat(" ... (", (12 << 20) - 1024, " more bytes)")},
      // "\xe2\x82\xac" is one character of three bytes, the limit in its middle.
      {"never inside a character",
       "ab\xe2\x82\xac"
       "cd",
       3, "ab ... (5 more bytes)"},
      {"character just fits",
       "ab\xe2\x82\xac"
       "cd",
       5, "ab\xe2\x82\xac ... (2 more bytes)"},
      {"stray continuation bytes cut at the limit", std::string(8, '\x80'), 4,
       std::string(4, '\x80') + " ... (4 more bytes)"},
  };
  for (const Case& c : cases) {
    // In "never inside a character" the text has 7 bytes and a limit of 3 falls inside the
    // three-byte character. The cut moves back to 2 and leaves 5 bytes out. With a limit of 5 the
    // character fits and 2 are left out. Eight stray continuation bytes offer no character start
    // to move back to, so the cut stays at 4.
    EXPECT_EQ(CutErrorText(c.text, c.limit), c.want) << c.name;
  }
}

// A secret that the cut goes through is masked whole first: no start of it
// is left to show.
TEST(CutErrorTextTest, MasksBeforeItCuts) {
  core::RegisterSecret("TOKEN0123456789abcdef");
  for (size_t before : {1000, 1010, 1020, 1023}) {
    const std::string text = std::string(before, 'a') + "TOKEN0123456789abcdef" + "tail";
    const std::string cut = CutErrorText(text);
    EXPECT_EQ(cut.find("TOKEN"), std::string::npos) << before << ": " << cut.substr(990);
    EXPECT_EQ(cut.find("0123"), std::string::npos) << before;
  }
}

// A wrong dataPath on a large body: the decoding error quotes the document,
// and the run's line carries only its first KiB.
TEST(RunTest, AnErrorQuotingALargeBodyLogsOneShortLine) {
  testing::TempDir dir;
  const std::string logPath = dir.File("log");
  std::FILE* logFile = std::fopen(logPath.c_str(), "a");
  ASSERT_NE(logFile, nullptr);
  core::SetLogOutput(logFile);

  config::DataPipeline record = Record();
  record.DataPath = std::vector<std::string>{"missing"};
  Result<BuiltPipeline> built = BuildPipeline(record);
  ASSERT_THAT(built, IsOk());
  FakeClock clock(kNow);
  FakeSource source({absl::StrCat(R"({"rows": ")", std::string(12 << 20, 'x'), R"("})")});
  FakePublisher publisher;
  std::stop_source stop;
  auto job = MakePipelineJob(std::make_shared<const BuiltPipeline>(*std::move(built)),
                             Environment{&clock, &source, &publisher}, stop.get_token());
  job();
  core::SetLogOutput(nullptr);
  std::fclose(logFile);

  const std::string log = testing::ReadFile(logPath);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.substr(0, 2000);
  EXPECT_THAT(log, HasSubstr(" error: orders: KeyError 'missing'")) << log.substr(0, 2000);
  EXPECT_TRUE(absl::EndsWith(log, " more bytes)\n")) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 1200u) << log.substr(0, 2000);
  EXPECT_TRUE(publisher.published().empty());
}

TEST(BuildPipelineTest, ResolvesZoneAndScheduleOnceOrSaysWhichFailed) {
  struct Case {
    std::string name;
    std::string timezone;
    std::string cronPattern;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {.name = "built", .timezone = "Asia/Tokyo", .cronPattern = "0 30 * * * * *"},
      {.name = "unknown zone",
       .timezone = "Mars/Olympus",
       .cronPattern = "not even a pattern",
       .wantError = "error loading timezone for pipeline ordersunknown time zone Mars/Olympus"},
      {.name = "bad pattern",
       .timezone = "UTC",
       .cronPattern = "75 * * * * * *",
       .wantError = "error scheduling pipeline orders: second: 75 is outside 0 to 59"},
  };
  for (const Case& c : cases) {
    config::DataPipeline record = Record();
    record.Timezone = c.timezone;
    record.CronPattern = c.cronPattern;
    Result<BuiltPipeline> built = BuildPipeline(record);
    if (!c.wantError.empty()) {
      EXPECT_THAT(built, ErrorIs(c.wantError)) << c.name;
      continue;
    }
    ASSERT_THAT(built, IsOk()) << c.name;
    EXPECT_EQ(built->record, record) << c.name;
    EXPECT_EQ(built->zone.name(), "Asia/Tokyo") << c.name;
    EXPECT_EQ(built->schedule.minute, 30) << c.name;
    EXPECT_EQ(built->schedule.loc.name(), "Asia/Tokyo") << c.name;
  }
}

}  // namespace
}  // namespace tovalo::pipeline
