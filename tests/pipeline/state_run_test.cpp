// The state steps of a run through the environment's stand-ins: which
// endings move the state, and the instant the expressions resolve at under
// each time base, with the cron runner on a clock of its own.
#include "pipeline/state_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/run.h"
#include "schedule/cron_runner.h"
#include "support/fake_environment.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::pipeline {
namespace {

using testing::FakeClock;
using testing::FakePublisher;
using testing::FakeSource;
using testing::IsOk;

// A store in memory, each write a new version.
class MemoryStore final : public state::Store {
 public:
  std::string Where() const override { return "memory"; }
  // An unknown key is a success with an empty optional, not an error, which is how a pipeline
  // looks before its first saved state.
  Result<std::optional<state::Loaded>> Load(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = saved_.find(std::string(key));
    if (it == saved_.end()) return std::optional<state::Loaded>();
    return std::optional<state::Loaded>(it->second);
  }
  // An absent expected version means that the key must not exist yet. A mismatch returns false
  // rather than an error and leaves the entry as it was. Comparing and writing happen under one
  // lock, so two writers that expect the same version cannot both succeed.
  Result<bool> CompareAndSet(std::string_view key, const std::optional<std::string>& expected,
                             const state::Saved& value) override {
    std::lock_guard lock(mutex_);
    auto it = saved_.find(std::string(key));
    const std::optional<std::string> now =
        it == saved_.end() ? std::nullopt : std::optional<std::string>(it->second.version);
    if (now != expected) return false;
    // The counter is shared by the keys and Remove does not reset it, so a key that is removed and
    // written again gets a version it never had before.
    saved_[std::string(key)] = state::Loaded{value, std::to_string(++writes_)};
    return true;
  }
  Status Remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    saved_.erase(std::string(key));
    return {};
  }
  Result<std::vector<std::string>> Keys() override { return std::vector<std::string>{}; }
  // Returns an empty text for a key without an entry, which the tests use to mean that the state
  // never moved.
  std::string Watermark(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = saved_.find(key);
    return it == saved_.end() ? "" : it->second.saved.watermark;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, state::Loaded> saved_;
  int writes_ = 0;
};

// The three query parameters carry the window's start, its end and NOW into the request, so the
// tests can read the resolved instants from what the source was asked. Window bounds are written
// as RFC 3339 with a Z, while NOW follows TimestampPattern and has none. With no saved state the
// window starts at NOW - 1h: 08:00:00 for a run at 09:00:00.
config::DataPipeline Record() {
  config::DataPipeline p;
  p.Name = "orders";
  p.CronPattern = "0 0 9 * * * *";
  p.Source = "http://source.invalid/orders";
  p.PrimaryFields = {"id"};
  p.QueryParams = {{"from", "WINDOW_START"}, {"to", "WINDOW_END"}, {"at", "NOW"}};
  p.SendaroUrl = "ws://queue.invalid";
  p.TimestampPattern = "YYYY-MM-DDThh:mm:ss";
  p.DatePattern = "YYYY-MM-DD";
  p.Timezone = "UTC";
  p.State = config::StateSettings{.Mode = config::StateMode::kWindow,
                                  .Initial = "NOW - 1h",
                                  .Format = config::StateFormat::kRfc3339};
  return p;
}

const absl::Time kNine =
    absl::FromCivil(absl::CivilSecond(2026, 12, 14, 9, 0, 0), absl::UTCTimeZone());

TEST(StateRunTest, OnlyAHandedOverMessageMovesTheState) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    Status delivered;
    bool wantMoved;
  };
  // The spool rows are both failed deliveries and differ here only in their text. A message kept
  // in the spool counts as handed over, so its window must not be asked for again; a lost one
  // leaves the state alone, so that the next run covers the same start.
  const std::vector<Case> cases = {
      {"delivered", R"([{"id": 1}])", {}, true},
      {"kept in the spool", R"([{"id": 1}])",
       Fail("dial: connection refused (message kept in the spool)"), true},
      {"refused by the queue", R"([{"id": 1}])", Fail("close 1011: internal error"), false},
      {"the spool could not keep it", R"([{"id": 1}])",
       Fail("dial: refused; spool: No space left on device (message lost)"), false},
      {"source failed", Fail("status 503"), {}, false},
      {"body not decodable", std::string("{"), {}, false},
  };
  Result<BuiltPipeline> built = BuildPipeline(Record());
  ASSERT_THAT(built, IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kNine);
    // Puts the second run at 09:05:00. If the state did not move, its window starts at 08:05:00,
    // which shows that the initial value is worked out afresh and not remembered as 08:00:00 from
    // the first run.
    clock.SetStep(absl::Minutes(5));
    FakeSource source({c.answer});
    FakePublisher publisher(c.delivered);
    MemoryStore store;
    Environment env{.clock = &clock, .source = &source, .publisher = &publisher, .state = &store};
    (void)pipeline::Run(*built, env, std::stop_token());
    EXPECT_EQ(store.Watermark("orders"), c.wantMoved ? "2026-12-14T09:00:00Z" : "");
    // The next run asks again from where the last delivered one ended.
    (void)pipeline::Run(*built, env, std::stop_token());
    // Even a run whose source fails has made its request, so two are expected in every case. The
    // check also guards the index below.
    ASSERT_EQ(source.requests().size(), 2u);
    EXPECT_EQ(source.requests()[1].options.QueryParams.at("from")[0],
              // Never delivered: the initial value, at this run's instant.
              c.wantMoved ? "2026-12-14T09:00:00Z" : "2026-12-14T08:05:00Z");
  }
}

TEST(StateRunTest, DryRunAndIgnoredStateLeaveTheStoreAlone) {
  Result<BuiltPipeline> built = BuildPipeline(Record());
  ASSERT_THAT(built, IsOk());
  FakeClock clock(kNine);
  FakeSource source({R"([{"id": 1}])"});
  FakePublisher publisher;
  MemoryStore store;
  // Seeds a watermark that no run here would produce: the initial value gives 08:00:00 and a
  // committed window would end at 09:00:00. Finding 08:30:00 at the end therefore means that
  // neither run wrote.
  ASSERT_THAT(store.CompareAndSet("orders", std::nullopt,
                                  {.mode = "window", .watermark = "2026-12-14T08:30:00Z"}),
              IsOk());
  Environment dry{.clock = &clock,
                  .source = &source,
                  .publisher = &publisher,
                  .state = &store,
                  .commitState = false};
  // The run has to succeed, otherwise an untouched store would prove nothing. The dry run still
  // reads the state, so its request starts at the saved 08:30:00; the run that ignores the state
  // falls back to 09:00:00 less one hour.
  ASSERT_THAT(pipeline::Run(*built, dry, std::stop_token()), IsOk());
  Environment ignoring{.clock = &clock,
                       .source = &source,
                       .publisher = &publisher,
                       .state = nullptr,
                       .commitState = false,
                       .readState = false};
  ASSERT_THAT(pipeline::Run(*built, ignoring, std::stop_token()), IsOk());
  EXPECT_EQ(store.Watermark("orders"), "2026-12-14T08:30:00Z");
  ASSERT_EQ(source.requests().size(), 2u);
  EXPECT_EQ(source.requests()[0].options.QueryParams.at("from")[0], "2026-12-14T08:30:00Z");
  EXPECT_EQ(source.requests()[1].options.QueryParams.at("from")[0], "2026-12-14T08:00:00Z");
}

// The runner is due at 09:00:00; the run's own clock says it started 7s
// late. A window always ends at the due instant; NOW follows the time base.
TEST(StateRunTest, TheTimeBase) {
  struct Case {
    config::TimeBase base;
    std::string wantNow;
  };
  const std::vector<Case> cases = {
      {config::TimeBase::kWallClock, "2026-12-14T09:00:07"},
      {config::TimeBase::kScheduled, "2026-12-14T09:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.base));
    config::DataPipeline record = Record();
    record.TimeBasis = c.base;
    Result<BuiltPipeline> built = BuildPipeline(record);
    ASSERT_THAT(built, IsOk());
    FakeClock clock(kNine + absl::Seconds(7));
    FakeSource source({R"([{"id": 1}])"});
    FakePublisher publisher;
    MemoryStore store;
    Environment env{.clock = &clock, .source = &source, .publisher = &publisher, .state = &store};

    // Starts one second early so that 09:00:00 is still ahead when the job is added; moving this
    // clock to kNine then makes it due. The run's own clock stays at 09:00:07, so the two instants
    // cannot be confused.
    FakeClock runnerClock(kNine - absl::Seconds(1));
    schedule::CronRunner runner(runnerClock, absl::Milliseconds(1));
    // The job runs while the loop thread is active and uses the pipeline and the environment by
    // reference, so both must stay alive until the runner has stopped.
    const auto job = [&] { (void)pipeline::Run(*built, env, std::stop_token()); };
    ASSERT_THAT(runner.AddCron(record.CronPattern, absl::UTCTimeZone(), job, "orders"), IsOk());
    std::thread loop([&] { runner.Start(); });
    runnerClock.Set(kNine);
    // Publishing comes after the source was read, so once a message is out the request is there to
    // inspect. The outcome is kept and asserted only after the join: a failed ASSERT returns at
    // once, and destroying a thread that is still joinable ends the whole process.
    const bool ran = testing::WaitUntil([&] { return publisher.published().size() == 1; });
    runner.Stop();
    loop.join();
    ASSERT_TRUE(ran);
    const auto query = source.requests().at(0).options.QueryParams;
    EXPECT_EQ(query.at("at")[0], c.wantNow);
    EXPECT_EQ(query.at("to")[0], "2026-12-14T09:00:00Z");
  }
}

}  // namespace
}  // namespace tovalo::pipeline
