#include "schedule/cron_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "core/logger.h"
#include "support/fake_clock.h"
#include "support/process.h"

namespace tovalo::schedule {
namespace {

absl::Time utc(absl::CivilSecond cs, absl::Duration extra = {}) {
  return absl::FromCivil(cs, absl::UTCTimeZone()) + extra;
}

using testing::FakeClock;

// Returns after the loop has read `clock` `n` more times: the loop reads the
// clock on every pass, so waiting for more readings waits for more passes.
void AwaitPasses(FakeClock& clock, int n = 20) {
  const int target = clock.readings() + n;
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.readings() >= target; }));
}

// The starts seen so far: which job, for which due instant. Works may still
// run when a test ends, so they share the record rather than borrow it.
class Starts {
 public:
  std::function<void()> Recorder(std::string job) {
    return [record = record_, job] {
      std::lock_guard<std::mutex> lock(record->mutex);
      record->seen.push_back({job, CronRunner::CurrentDueInstant()});
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->seen.size();
  }
  bool AwaitCount(size_t n) {
    return testing::WaitUntil([&] { return Count() >= n; });
  }
  // "job@instant" for each start, in order.
  std::vector<std::string> List() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    std::vector<std::string> out;
    for (const auto& [job, due] : record_->seen) {
      out.push_back(job + "@" + absl::FormatTime("%Y-%m-%d %H:%M:%E*S", due, absl::UTCTimeZone()));
    }
    return out;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<std::pair<std::string, absl::Time>> seen;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// A runner on a fake clock, its loop on a thread of its own.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : clock_(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 0))) {}
  ~RunnerTest() override { StopLoop(); }

  void Add(const std::string& pattern, const std::string& job) {
    auto status = runner_.AddCron(pattern, absl::UTCTimeZone(), starts_.Recorder(job), job);
    ASSERT_TRUE(status) << pattern << ": " << status.error().message();
  }
  // Returns once the loop runs, its first computations made.
  void StartLoop() {
    loop_ = std::thread([this] { runner_.Start(); });
    AwaitPasses(clock_, 3);
  }
  void StopLoop() {
    runner_.Stop();
    if (loop_.joinable()) loop_.join();
  }

  FakeClock clock_;
  CronRunner runner_{clock_, absl::Milliseconds(1)};
  Starts starts_;
  std::thread loop_;
};

TEST_F(RunnerTest, StartsEachDueInstantOnceEvenWhenFoundEarly) {
  Add("0 0 9 * * * *", "daily");
  StartLoop();
  AwaitPasses(clock_);
  EXPECT_EQ(starts_.Count(), 0u);

  // Within the tolerance before the instant: due now, and not again when the
  // clock reaches the instant itself.
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 0, 0), -absl::Nanoseconds(200)));
  ASSERT_TRUE(starts_.AwaitCount(1));
  AwaitPasses(clock_);
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 0, 0), absl::Milliseconds(500)));
  AwaitPasses(clock_);
  EXPECT_EQ(starts_.List(), std::vector<std::string>{"daily@2021-06-15 09:00:00"});

  clock_.Set(utc(absl::CivilSecond(2021, 6, 16, 9, 0, 0)));
  ASSERT_TRUE(starts_.AwaitCount(2));
  AwaitPasses(clock_);
  EXPECT_EQ(starts_.List(),
            (std::vector<std::string>{"daily@2021-06-15 09:00:00", "daily@2021-06-16 09:00:00"}));
}

TEST_F(RunnerTest, JobsRegisteredAtTheSameClockValueAllRun) {
  // The clock stands still during the registrations, so each reads the same
  // value; none may replace another.
  Add("0 0 9 * * * *", "a");
  Add("0 0 9 * * * *", "b");
  Add("0 30 8 * * * *", "c");
  StartLoop();
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 0, 0), absl::Microseconds(3)));
  ASSERT_TRUE(starts_.AwaitCount(3));
  AwaitPasses(clock_);
  auto list = starts_.List();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"a@2021-06-15 09:00:00", "b@2021-06-15 09:00:00",
                                            "c@2021-06-15 08:30:00"}));
}

TEST_F(RunnerTest, LateIntervalJobCatchesUpOnItsGrid) {
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 10, 0, 0), absl::Milliseconds(250)));
  Add("@every 1m", "minutely");
  StartLoop();
  // As after a suspension of ten and a half minutes.
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 10, 10, 30)));
  ASSERT_TRUE(starts_.AwaitCount(10));
  AwaitPasses(clock_);
  std::vector<std::string> want;
  for (int minute = 1; minute <= 10; ++minute) {
    want.push_back(absl::StrFormat("minutely@2021-06-15 10:%02d:00.25", minute));
  }
  auto list = starts_.List();  // works run on threads of their own, in any order
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, want);
}

TEST_F(RunnerTest, FirstComputationIsMadeAtStart) {
  Add("@every 1h", "hourly");
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 30, 0)));
  StartLoop();
  AwaitPasses(clock_);
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 0, 0)));
  AwaitPasses(clock_);
  EXPECT_EQ(starts_.Count(), 0u);
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 30, 0)));
  ASSERT_TRUE(starts_.AwaitCount(1));
  EXPECT_EQ(starts_.List(), std::vector<std::string>{"hourly@2021-06-15 09:30:00"});
}

TEST_F(RunnerTest, JobRegisteredWhileRunningIsScheduled) {
  StartLoop();
  AwaitPasses(clock_);
  Add("0 0 9 * * * *", "late");
  AwaitPasses(clock_);
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 0, 0)));
  ASSERT_TRUE(starts_.AwaitCount(1));
  EXPECT_EQ(starts_.List(), std::vector<std::string>{"late@2021-06-15 09:00:00"});
}

// Log lines are written to a file of the test's own while it runs.
class LoggedRunnerTest : public RunnerTest {
 protected:
  LoggedRunnerTest() : logFile_(std::fopen(dir_.File("log").c_str(), "a")) {
    core::SetLogOutput(logFile_);
  }
  ~LoggedRunnerTest() override {
    StopLoop();
    core::SetLogOutput(nullptr);
    std::fclose(logFile_);
  }
  std::string Log() { return testing::ReadFile(dir_.File("log")); }
  int LinesWith(const std::string& text) {
    int count = 0;
    for (absl::string_view line : absl::StrSplit(Log(), '\n'))
      count += absl::StrContains(line, text);
    return count;
  }

  testing::TempDir dir_;
  std::FILE* logFile_;
};

TEST_F(LoggedRunnerTest, JobWithoutNextInstantIsLoggedOnceAndTriedEachSecond) {
  // Monday after 09:00: the weekly job's time has passed for this week.
  clock_.Set(utc(absl::CivilSecond(2021, 6, 14, 10, 0, 0), absl::Milliseconds(100)));
  Add("0 0 9 * * 1 *", "weekly");
  Add("0 0 0 1 * * 2020", "past");
  StartLoop();
  for (int second = 1; second <= 3; ++second) {
    clock_.Set(utc(absl::CivilSecond(2021, 6, 14, 10, 0, second), absl::Milliseconds(100)));
    AwaitPasses(clock_);
  }
  EXPECT_EQ(LinesWith("error: weekly: no next run time, trying again each second: next "
                      "timestamp 2021-06-14 09:00:00 +0000 UTC is before now 2021-06-14 "
                      "10:00:00.1 +0000 UTC"),
            1)
      << Log();
  EXPECT_EQ(LinesWith("error: past: no next run time, trying again each second: next "
                      "timestamp 2020-01-01 00:00:00 +0000 UTC is before now"),
            1)
      << Log();

  // From Tuesday on the first computation names next Monday.
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 0, 0, 0), absl::Milliseconds(100)));
  AwaitPasses(clock_);
  clock_.Set(utc(absl::CivilSecond(2021, 6, 21, 9, 0, 0)));
  ASSERT_TRUE(starts_.AwaitCount(1));
  AwaitPasses(clock_);
  EXPECT_EQ(starts_.List(), std::vector<std::string>{"weekly@2021-06-21 09:00:00"});
  EXPECT_EQ(LinesWith("error: past:"), 1) << Log();
  EXPECT_EQ(LinesWith("error: weekly:"), 1) << Log();
}

TEST_F(LoggedRunnerTest, JobWhoseNextComputationFailsStillRunsThatOnce) {
  // On the last day of its year the job carries into the next year; run there,
  // it computes a time in the past.
  clock_.Set(utc(absl::CivilSecond(2021, 12, 31, 8, 0, 0)));
  Add("0 0 9 * * * 2021", "year-bound");
  StartLoop();
  clock_.Set(utc(absl::CivilSecond(2021, 12, 31, 9, 0, 0)));
  ASSERT_TRUE(starts_.AwaitCount(1));
  AwaitPasses(clock_);
  clock_.Set(utc(absl::CivilSecond(2022, 1, 1, 9, 0, 0)));
  ASSERT_TRUE(starts_.AwaitCount(2));
  for (int second = 1; second <= 3; ++second) {
    clock_.Set(utc(absl::CivilSecond(2022, 1, 1, 9, 0, second)));
    AwaitPasses(clock_);
  }
  EXPECT_EQ(starts_.List(), (std::vector<std::string>{"year-bound@2021-12-31 09:00:00",
                                                      "year-bound@2022-01-01 09:00:00"}));
  EXPECT_EQ(LinesWith("error: year-bound: no next run time, trying again each second: next "
                      "timestamp 2021-01-02 09:00:00 +0000 UTC is before now 2022-01-01 "
                      "09:00:00.000000001 +0000 UTC"),
            1)
      << Log();
}

TEST_F(LoggedRunnerTest, FailureEscapingTheWorkIsLoggedAndTheJobRunsOn) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(runner_.AddCron(
      "0 * * * * * *", absl::UTCTimeZone(),
      [&] {
        ++runs;
        throw std::runtime_error("boom");
      },
      "thrower"));
  StartLoop();
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 1, 0)));
  ASSERT_TRUE(testing::WaitUntil([&] { return runs == 1; }));
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 2, 0)));
  ASSERT_TRUE(testing::WaitUntil([&] { return runs == 2; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return LinesWith("error: thrower: boom") == 2; })) << Log();
}

// Works that hold their run until released, shared with the runs.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
  std::function<void()> Work() {
    return [this] {
      ++entered;
      testing::WaitUntil([this] { return open.load(); });
    };
  }
};

// A runner of its own options on the test's clock and log.
class BoundedRunnerTest : public LoggedRunnerTest {
 protected:
  void Use(CronRunnerOptions options) {
    bounded_ = std::make_unique<CronRunner>(clock_, absl::Milliseconds(1), std::move(options));
  }
  void Begin() {
    boundedLoop_ = std::thread([this] { bounded_->Start(); });
    AwaitPasses(clock_, 3);
  }
  void TearDown() override {
    gate_->open = true;
    if (bounded_) bounded_->Stop();
    if (boundedLoop_.joinable()) boundedLoop_.join();
    ASSERT_TRUE(testing::WaitUntil([&] { return !bounded_ || bounded_->RunsInFlight() == 0; }));
  }
  void At(int minute) {
    clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, minute, 0)));
    AwaitPasses(clock_);
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<CronRunner> bounded_;
  std::thread boundedLoop_;
};

// Runs that hold until the test lets them go, one at a time or all at once;
// each start is recorded with the wait the runner gave it.
class Turnstile {
 public:
  std::function<void()> Work(std::string job) {
    return [state = state_, job] {
      int ticket;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        ticket = static_cast<int>(state->starts.size());
        state->starts.push_back(absl::StrFormat(
            "%s@%s+%s", job,
            absl::FormatTime("%H:%M:%S", CronRunner::CurrentDueInstant(), absl::UTCTimeZone()),
            absl::FormatDuration(CronRunner::CurrentWait())));
      }
      testing::WaitUntil([&] { return state->released.load() > ticket; });
    };
  }
  // Lets the runs started so far end.
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = static_cast<int>(state_->starts.size());
  }
  void ReleaseOne() { ++state_->released; }
  // Lets every run end, those to come too.
  void Open() { state_->released = std::numeric_limits<int>::max(); }
  std::vector<std::string> Starts() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->starts;
  }
  bool AwaitStarts(size_t n) {
    return testing::WaitUntil([&] { return Starts().size() >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> starts;
    std::atomic<int> released{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(BoundedRunnerTest, RunsAtTheServiceBoundWaitAndStartInDueOrder) {
  Use({.maxRuns = 1});
  Turnstile turnstile;
  // Registered out of order: the queue goes by due time.
  const std::pair<const char*, const char*> jobs[] = {{"10 0 8 * * * *", "first"},
                                                      {"40 0 8 * * * *", "fourth"},
                                                      {"20 0 8 * * * *", "second"},
                                                      {"30 0 8 * * * *", "third"}};
  for (const auto& [pattern, name] : jobs) {
    ASSERT_TRUE(bounded_->AddCron(pattern, absl::UTCTimeZone(), turnstile.Work(name), name));
  }
  Begin();
  for (int second : {10, 20, 30, 40}) {
    clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, second)));
    AwaitPasses(clock_);
  }
  ASSERT_TRUE(turnstile.AwaitStarts(1));
  EXPECT_EQ(bounded_->RunsInFlight(), 1);
  EXPECT_EQ(bounded_->RunsWaiting(), 3);

  // Each run that ends frees the slot for the next in line; none is skipped.
  for (size_t started = 2; started <= 4; ++started) {
    turnstile.ReleaseOne();
    ASSERT_TRUE(turnstile.AwaitStarts(started));
  }
  EXPECT_EQ(turnstile.Starts(),
            (std::vector<std::string>{"first@08:00:10+0", "second@08:00:20+20s",
                                      "third@08:00:30+10s", "fourth@08:00:40+0"}));
  EXPECT_EQ(bounded_->RunsWaiting(), 0);
  EXPECT_EQ(LinesWith("skipped"), 0) << Log();
  turnstile.Open();
}

TEST_F(BoundedRunnerTest, WaitingRunIsSkippedOnlyWhenItsNextDueTimeComesFirst) {
  auto skips = std::make_shared<std::vector<std::string>>();
  auto skipsMutex = std::make_shared<std::mutex>();
  Use({.maxRuns = 1,
       .onSkip = [=](const std::string& label, SkipReason reason, const std::string& error,
                     absl::Duration waited) {
         std::lock_guard<std::mutex> lock(*skipsMutex);
         skips->push_back(absl::StrCat(label, " ", std::string(SkipReasonName(reason)), " ",
                                       absl::FormatDuration(waited), " ", error));
       }});
  Turnstile turnstile;
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 1)));
  ASSERT_TRUE(
      bounded_->AddCron("5 0 8 * * * *", absl::UTCTimeZone(), turnstile.Work("holder"), "holder"));
  ASSERT_TRUE(bounded_->AddCron("*/10 * * * * * *", absl::UTCTimeZone(), turnstile.Work("every10s"),
                                "every10s"));
  Begin();
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 5)));
  ASSERT_TRUE(turnstile.AwaitStarts(1));
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 10)));
  AwaitPasses(clock_);
  // Just before its next due time the run still waits.
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 19), absl::Milliseconds(999)));
  AwaitPasses(clock_);
  EXPECT_EQ(LinesWith("skipped"), 0) << Log();
  EXPECT_EQ(bounded_->RunsWaiting(), 1);

  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 20)));
  AwaitPasses(clock_);
  const std::string line =
      "error: every10s: run skipped: no free slot for 10s (1 runs in progress); next run due "
      "at 08:00:20";
  EXPECT_EQ(LinesWith(line), 1) << Log();
  {
    std::lock_guard<std::mutex> lock(*skipsMutex);
    EXPECT_EQ(*skips,
              std::vector<std::string>{"every10s no_slot 10s " +
                                       line.substr(std::string("error: every10s: ").size())});
  }
  // The run of the new due time took its place and starts once the slot
  // frees, with the time it waited.
  EXPECT_EQ(bounded_->RunsWaiting(), 1);
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 25)));
  AwaitPasses(clock_);
  turnstile.ReleaseOne();
  ASSERT_TRUE(turnstile.AwaitStarts(2));
  EXPECT_EQ(turnstile.Starts(),
            (std::vector<std::string>{"holder@08:00:05+0", "every10s@08:00:20+5s"}));
  EXPECT_EQ(LinesWith("skipped"), 1) << Log();
  turnstile.Open();
}

// More due runs than the service can carry: two slots, ten jobs due every
// second, runs lasting until the test lets them go, so that four runs end
// each second. Each job keeps its turn, so all of them run within three
// seconds, and none twice before every other has run once.
TEST_F(BoundedRunnerTest, UnderOverloadEveryJobGetsItsTurn) {
  Use({.maxRuns = 2});
  Turnstile turnstile;
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, 0), absl::Milliseconds(500)));
  constexpr int kJobs = 10;
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = absl::StrFormat("j%d", i);
    ASSERT_TRUE(
        bounded_->AddCron("* * * * * * *", absl::UTCTimeZone(), turnstile.Work(name), name));
  }
  Begin();
  size_t started = 0;
  for (int second = 1; second <= 3; ++second) {
    clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 0, second)));
    for (int round = 0; round < 2; ++round) {
      started += 2;
      ASSERT_TRUE(turnstile.AwaitStarts(started)) << second;
      AwaitPasses(clock_);
      EXPECT_EQ(turnstile.Starts().size(), started) << "the bound holds";
      turnstile.ReleaseAll();
    }
  }
  std::map<std::string, int> runsOf;
  for (const std::string& start : turnstile.Starts()) {
    ++runsOf[start.substr(0, start.find('@'))];
  }
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_GE(runsOf[absl::StrFormat("j%d", i)], 1) << i << "\n" << Log();
  }
  // The first ten starts are ten different jobs.
  const std::vector<std::string> starts = turnstile.Starts();
  std::set<std::string> firstTen;
  for (size_t i = 0; i < 10; ++i) firstTen.insert(starts[i].substr(0, starts[i].find('@')));
  EXPECT_EQ(firstTen.size(), 10u) << absl::StrJoin(starts, " ");
  EXPECT_GT(LinesWith("no free slot"), 0) << Log();
  turnstile.Open();
}

TEST_F(BoundedRunnerTest, PerJobBoundCountsThatJobsRuns) {
  Use({.maxRuns = 100});
  ASSERT_TRUE(bounded_->AddCron("0 * * * * * *", absl::UTCTimeZone(), gate_->Work(), "one", 1));
  ASSERT_TRUE(bounded_->AddCron("0 * * * * * *", absl::UTCTimeZone(), gate_->Work(), "many"));
  Begin();
  At(1);
  At(2);
  At(3);
  ASSERT_TRUE(testing::WaitUntil([&] { return gate_->entered == 4; }));
  EXPECT_EQ(LinesWith("error: one: run skipped: 1 runs still in progress"), 2) << Log();
  EXPECT_EQ(LinesWith("error: many:"), 0) << Log();
  // Registered afresh under the same label (as a reload replaces a changed
  // pipeline), it still counts the run of its earlier form.
  EXPECT_EQ(bounded_->RemoveCron("one"), 1);
  ASSERT_TRUE(bounded_->AddCron("0 * * * * * *", absl::UTCTimeZone(), gate_->Work(), "one", 1));
  AwaitPasses(clock_);
  At(4);
  ASSERT_TRUE(testing::WaitUntil([&] { return gate_->entered == 5; }));
  EXPECT_EQ(LinesWith("error: one: run skipped: 1 runs still in progress"), 3) << Log();
  EXPECT_EQ(bounded_->LabelsInFlight(), (std::vector<std::string>{"many", "one"}));
  gate_->open = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return bounded_->RunsInFlight() == 0; }));
  At(5);
  ASSERT_TRUE(testing::WaitUntil([&] { return gate_->entered == 7; }));
  EXPECT_EQ(LinesWith("skipped: no free slot"), 0) << Log();
}

TEST_F(BoundedRunnerTest, RemovedJobIsFreedOnceItsRunsEnd) {
  Use({});
  // Stands for what a job's work holds: its pipeline, its connections.
  auto held = std::make_shared<int>(0);
  auto work = [gate = gate_, held] { gate->Work()(); };
  ASSERT_TRUE(bounded_->AddCron("0 * * * * * *", absl::UTCTimeZone(), work, "busy"));
  ASSERT_TRUE(bounded_->AddCron("0 0 9 * * * *", absl::UTCTimeZone(), std::move(work), "idle"));
  Begin();
  At(1);
  ASSERT_TRUE(testing::WaitUntil([&] { return gate_->entered == 1; }));
  EXPECT_EQ(held.use_count(), 3);
  EXPECT_EQ(bounded_->RemoveCron("idle"), 1);
  EXPECT_EQ(held.use_count(), 2) << "a job without runs is freed at once";
  EXPECT_EQ(bounded_->RemoveCron("busy"), 1);
  EXPECT_EQ(bounded_->LabelsInFlight(), std::vector<std::string>{"busy"});
  gate_->open = true;
  ASSERT_TRUE(bounded_->AwaitRunsReleased(absl::Seconds(60)));
  EXPECT_EQ(held.use_count(), 1) << "its last run let go of it";
  EXPECT_EQ(bounded_->LabelsInFlight(), std::vector<std::string>{});
  At(2);
  EXPECT_EQ(gate_->entered, 1);
}

TEST_F(BoundedRunnerTest, ThreadThatCannotStartFailsThatRunAndLaterRunsStart) {
  auto failing = std::make_shared<std::atomic<bool>>(true);
  Use({.startThread = [failing](std::function<void()> body) -> Status {
    if (*failing) return Fail("cannot start a thread: Resource temporarily unavailable");
    return WorkerPool::StartDetachedThread(std::move(body));
  }});
  ASSERT_TRUE(bounded_->AddCron("0 * * * * * *", absl::UTCTimeZone(), gate_->Work(), "job"));
  gate_->open = true;
  Begin();
  At(1);
  ASSERT_TRUE(testing::WaitUntil([&] {
    return LinesWith("error: job: cannot start a thread: Resource temporarily unavailable") == 1;
  })) << Log();
  EXPECT_EQ(bounded_->RunsInFlight(), 0);
  EXPECT_EQ(gate_->entered, 0);
  *failing = false;
  At(2);
  ASSERT_TRUE(testing::WaitUntil([&] { return gate_->entered == 1; }));
  EXPECT_EQ(LinesWith("error: job:"), 1) << Log();
}

// An interval of a millisecond whose runs never end, on the real clock:
// the runs in flight, and so the threads, stop at the bound.
TEST_F(LoggedRunnerTest, TinyIntervalCannotGrowRunsPastTheBound) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> most{0};
  {
    CronRunner runner(core::SystemClock(), absl::Seconds(1), {.maxRuns = 8});
    ASSERT_TRUE(runner.AddCron("@every 1MS", absl::UTCTimeZone(), gate->Work(), "tiny"));
    std::thread loop([&] { runner.Start(); });
    ASSERT_TRUE(testing::WaitUntil([&] { return gate->entered >= 8; }));
    const absl::Time until = absl::Now() + absl::Milliseconds(300);
    while (absl::Now() < until) {
      most = std::max(most.load(), runner.RunsInFlight());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(gate->entered, 8);
    runner.Stop();
    loop.join();
    gate->open = true;
    ASSERT_TRUE(testing::WaitUntil([&] { return runner.RunsInFlight() == 0; }));
  }
  EXPECT_EQ(most, 8);
}

TEST_F(RunnerTest, StopEndsTheLoopWithoutWaitingForWork) {
  std::atomic<bool> inWork{false}, release{false}, finished{false};
  ASSERT_TRUE(runner_.AddCron("0 * * * * * *", absl::UTCTimeZone(), [&] {
    inWork = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  }));
  StartLoop();
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 8, 1, 0)));
  ASSERT_TRUE(testing::WaitUntil([&] { return inWork.load(); }));
  StopLoop();
  EXPECT_FALSE(finished) << "Stop must not wait for work";
  release = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return finished.load(); }));

  // Nothing starts once stopped, whatever the clock says.
  const size_t before = starts_.Count();
  clock_.Set(utc(absl::CivilSecond(2021, 6, 15, 9, 0, 0)));
  runner_.Stop();  // a second Stop returns too
  EXPECT_EQ(starts_.Count(), before);
}

TEST(CronRunnerTest, StopBeforeStartReturnsAndStartThenReturnsAtOnce) {
  CronRunner runner;
  runner.Stop();
  runner.Start();  // must not block
  runner.Stop();
  SUCCEED();
}

TEST(CronRunnerTest, AddCronReturnsThePatternErrorUnchanged) {
  CronRunner runner;
  struct Case {
    std::string pattern;
    std::string want;
  };
  const Case cases[] = {
      {"@every 24h", "@every: 24h is outside 0h to 23h"},
      {"0 0 * * * *",
       "cron pattern '0 0 * * * *' has 6 fields; it needs 7 (second minute hour day month "
       "dayOfWeek year), or the form @every 1h30m"},
      {"0 0 25 * * MON *", "hour: 25 is outside 0 to 23"},
  };
  for (const Case& c : cases) {
    auto status = runner.AddCron(
        c.pattern, absl::UTCTimeZone(), [] {}, "x");
    ASSERT_FALSE(status) << c.pattern;
    EXPECT_EQ(status.error().message(), c.want) << c.pattern;
  }
}

TEST(CronRunnerTest, RunsOnTheRealClock) {
  CronRunner runner;
  Starts starts;
  ASSERT_TRUE(runner.AddCron("@every 20MS", absl::UTCTimeZone(), starts.Recorder("fast"), "fast"));
  ASSERT_TRUE(runner.AddCron("@every 1h", absl::UTCTimeZone(), starts.Recorder("slow"), "slow"));
  std::thread loop([&] { runner.Start(); });
  EXPECT_TRUE(starts.AwaitCount(3));
  runner.Stop();
  loop.join();
  for (const std::string& start : starts.List()) {
    EXPECT_TRUE(absl::StartsWith(start, "fast@")) << start;
  }
}

}  // namespace
}  // namespace tovalo::schedule
