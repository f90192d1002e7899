/*
 * Checks how a request budget hands out slots, and how a run waits for its slot before it asks a
 * source. The budget tests pass instants straight to Reserve, so they need no clock, and compare
 * the slots with offsets from kStart. The run tests send requests through RequestWithRetries or
 * wait in AwaitRateLimitSlot, with StepClock in place of time and ScriptedSource in place of the
 * network. What they check is the waits the clock recorded, the number of requests the source saw,
 * and the figures left in the RunContext. The last test runs extract against a local OAuth server
 * to show which requests use up the budget.
 */
#include "pipeline/rate_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "pipeline/environment.h"
#include "pipeline/extract.h"
#include "pipeline/production_environment.h"
#include "pipeline/retry.h"
#include "pipeline/run_context.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/oauth_server.h"

namespace tovalo::pipeline {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using Outcome = RateLimiter::Slot::Outcome;

// The origin of the offsets in the tables below. One expected message also depends on it: a next
// run due 31 s after kStart is printed as 10:00:31.
const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2026, 1, 1, 10, 0, 0), absl::UTCTimeZone());

// Without `shared` the limit belongs to one pipeline: its label shows the numbers instead of a
// name, and RateLimiters gives each caller a budget of its own.
config::RateLimitSettings Limit(int requests, absl::Duration per, std::string shared = "") {
  return config::RateLimitSettings{.Shared = std::move(shared), .Requests = requests, .Per = per};
}

// A clock that moves only when a wait ends or the test moves it. A wait
// ends at once, the clock jumping to its end, unless the clock blocks: then
// it ends when the test moves the clock past its end, or on a stop request.
// Nothing sleeps on the real time.
class StepClock final : public core::Clock {
 public:
  explicit StepClock(bool blocking = false) : blocking_(blocking) {}

  absl::Time Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Returns true if the time was reached and false if a stop ended the wait, as the run code
  // expects from a clock. Without blocking the clock jumps even when a stop was requested; only
  // the result tells the two apart.
  bool WaitUntil(absl::Time until, const std::stop_token& stop) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The length asked for is recorded before the clock moves, so a wait that a stop cuts short is
    // listed at its full length.
    waits_.push_back(until - now_);
    if (!blocking_) {
      // A wait for an instant already past must not turn the clock back.
      now_ = std::max(now_, until);
      return !stop.stop_requested();
    }
    // Counted under the same lock that the wait below releases, so once AwaitWaiters sees this
    // count the thread is really blocked and a following Advance or stop reaches it.
    ++waiting_;
    // AwaitWaiters sleeps on the same condition variable as the blocked waits, so everyone is
    // woken and rechecks a condition of their own; notify_one could wake the wrong sleeper.
    changed_.notify_all();
    // Gives the value of the condition when it returns: false if the stop came while `until` was
    // still ahead, true if the time had been reached by then, even with a stop requested.
    const bool came = changed_.wait(lock, stop, [&] { return now_ >= until; });
    --waiting_;
    return came;
  }
  // Only the waits whose end is now reached return; the others wake, find their instant still
  // ahead and block again.
  void Advance(absl::Duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }
  // Returns once `n` waits are blocked.
  void AwaitWaiters(int n) {
    // There is no timeout: if fewer than `n` waits ever block, the test hangs here. The count is
    // of waits blocked at this moment, not of those made so far.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  std::vector<absl::Duration> waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  const bool blocking_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  absl::Time now_ = kStart;
  // Changes only on a blocking clock; otherwise it stays 0 and AwaitWaiters would not return for a
  // positive `n`.
  int waiting_ = 0;
  std::vector<absl::Duration> waits_;
};

// ---------------------------------------------------------------------------
// The budget itself.

struct Call {
  absl::Duration at;                                 // when the caller asks, from kStart
  absl::Duration latest = absl::InfiniteDuration();  // its wait deadline, from kStart
};
// For a refused call `at` is still checked: it is the slot the caller would have had to wait for.
struct Granted {
  Outcome outcome;
  absl::Duration at;  // the slot, from kStart
};

// A slot is the later of the call's instant and one span after the slot `Requests` places earlier.
// With 3 per 10 s and slots at 0, 4 and 8 s, three calls at 9 s get 0+10, 4+10 and 8+10, so 10, 14
// and 18 s. Refusals must leave no trace: with 1 per 10 min, the call at 1 s would wait 9m59s and
// is refused, and the call at 10 min then still gets the slot at 10 min.
TEST(RateLimiterTest, SlotsKeepTheBudgetInEverySpan) {
  const absl::Duration s = absl::Seconds(1);
  struct Case {
    std::string name;
    config::RateLimitSettings limit;
    std::vector<Call> calls;
    std::vector<Granted> want;
  } cases[] = {
      {"the budget at once, then one span after the first",
       Limit(2, s),
       {{absl::ZeroDuration()},
        {absl::ZeroDuration()},
        {absl::ZeroDuration()},
        {absl::ZeroDuration()},
        {absl::ZeroDuration()}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, s},
        {Outcome::kReserved, s},
        {Outcome::kReserved, 2 * s}}},
      {"a span after a request its place is free again",
       Limit(2, s),
       {{absl::ZeroDuration()}, {absl::ZeroDuration()}, {1.5 * s}, {1.5 * s}, {1.5 * s}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, 1.5 * s},
        {Outcome::kReserved, 1.5 * s},
        {Outcome::kReserved, 2.5 * s}}},
      {"spread requests refill one by one",
       Limit(3, 10 * s),
       {{absl::ZeroDuration()}, {4 * s}, {8 * s}, {9 * s}, {9 * s}, {9 * s}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, 4 * s},
        {Outcome::kReserved, 8 * s},
        {Outcome::kReserved, 10 * s},
        {Outcome::kReserved, 14 * s},
        {Outcome::kReserved, 18 * s}}},
      {"first come, first served: no later caller gets an earlier slot",
       Limit(1, s),
       {{absl::ZeroDuration()}, {absl::ZeroDuration()}, {absl::ZeroDuration()}, {0.5 * s}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, s},
        {Outcome::kReserved, 2 * s},
        {Outcome::kReserved, 3 * s}}},
      {"a wait of exactly five minutes is waited for",
       Limit(1, absl::Minutes(5)),
       {{absl::ZeroDuration()}, {absl::ZeroDuration()}},
       {{Outcome::kReserved, absl::ZeroDuration()}, {Outcome::kReserved, absl::Minutes(5)}}},
      {"a longer one is refused and reserves nothing",
       Limit(1, absl::Minutes(10)),
       {{absl::ZeroDuration()}, {s}, {absl::Minutes(10)}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kTooFar, absl::Minutes(10)},
        {Outcome::kReserved, absl::Minutes(10)}}},
      {"a slot past the wait deadline is refused and stays free",
       Limit(1, s),
       {{absl::ZeroDuration(), 0.5 * s}, {absl::ZeroDuration(), 0.5 * s}, {absl::ZeroDuration()}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kPastDeadline, s},
        {Outcome::kReserved, s}}},
      {"the wall clock set back an hour: the instants before are dropped",
       Limit(1, absl::Minutes(1)),
       {{absl::ZeroDuration()}, {-absl::Hours(1)}, {-absl::Hours(1)}},
       {{Outcome::kReserved, absl::ZeroDuration()},
        {Outcome::kReserved, -absl::Hours(1)},
        {Outcome::kReserved, -absl::Hours(1) + absl::Minutes(1)}}},
      {"a request that need not wait passes even a deadline gone by",
       Limit(1, s),
       {{2 * s, s}},
       {{Outcome::kReserved, 2 * s}}},
  };
  for (const Case& c : cases) {
    // A new budget for each row; within a row the calls share it and their order matters.
    RateLimiter limiter(c.limit);
    // Stops before the loop could index `want` past its end.
    ASSERT_EQ(c.calls.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const absl::Time latest = c.calls[i].latest == absl::InfiniteDuration()
                                    ? absl::InfiniteFuture()
                                    : kStart + c.calls[i].latest;
      const RateLimiter::Slot slot = limiter.Reserve(kStart + c.calls[i].at, latest);
      EXPECT_EQ(slot.outcome, c.want[i].outcome) << c.name << ", call " << i;
      EXPECT_EQ(slot.at - kStart, c.want[i].at) << c.name << ", call " << i;
    }
  }
}

// A named limit is shown by its name alone, without its numbers; one without a name shows its
// count and span.
TEST(RateLimiterTest, LabelsNameTheLimit) {
  EXPECT_EQ(RateLimiter(Limit(600, absl::Minutes(1), "okta")).Label(), "rate limit \"okta\"");
  EXPECT_EQ(RateLimiter(Limit(5, absl::Seconds(30))).Label(), "rate limit 5 per 30s");
}

TEST(RateLimitersTest, SharedByNameWhileHeldAndUnchanged) {
  RateLimiters limiters;
  // Held through the whole table: RateLimiters keeps a shared budget only while somebody holds it,
  // so without this the first row would have nothing to match.
  std::shared_ptr<RateLimiter> api = limiters.For(Limit(2, absl::Seconds(1), "api"));
  struct Case {
    std::string name;
    config::RateLimitSettings limit;
    bool same;
  } cases[] = {
      {"the same name and numbers: one budget", Limit(2, absl::Seconds(1), "api"), true},
      {"other numbers: a new budget", Limit(3, absl::Seconds(1), "api"), false},
      {"another name", Limit(2, absl::Seconds(1), "other"), false},
      {"a pipeline's own limit is its own", Limit(2, absl::Seconds(1)), false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<RateLimiter> got = limiters.For(c.limit);
    EXPECT_EQ(got == api, c.same) << c.name;
    EXPECT_EQ(got->settings(), c.limit) << c.name;
  }
  // Two pipelines' own limits of the same numbers are two budgets.
  EXPECT_NE(limiters.For(Limit(2, absl::Seconds(1))), limiters.For(Limit(2, absl::Seconds(1))));

  // Requests made before a reload count after it; a limit nobody holds any
  // more starts afresh.
  RateLimiters reloads;
  std::shared_ptr<RateLimiter> before = reloads.For(Limit(1, absl::Seconds(1), "api"));
  // Uses the only slot of this second, which makes the budget recognizable: whoever shares it gets
  // kStart + 1 s, while a fresh one gives kStart.
  ASSERT_EQ(before->Reserve(kStart).outcome, Outcome::kReserved);
  std::shared_ptr<RateLimiter> after = reloads.For(Limit(1, absl::Seconds(1), "api"));
  EXPECT_EQ(after->Reserve(kStart).at, kStart + absl::Seconds(1));
  // Kept only to compare addresses in the failure message and not dereferenced after the resets. A
  // new limiter may land at the same address, so the test itself relies on the slot and not on the
  // pointer.
  const RateLimiter* kept = after.get();
  // Both holders must let go; one left would keep the used budget alive and the slot below would
  // come a second later.
  before.reset();
  after.reset();
  std::shared_ptr<RateLimiter> fresh = reloads.For(Limit(1, absl::Seconds(1), "api"));
  EXPECT_EQ(fresh->Reserve(kStart).at, kStart) << (fresh.get() == kept ? "reused" : "new");
}

// A changed limit is a new budget, but its counters carry on under the name: 1.5 s counted on the
// old one and 0.5 s on the new one show up as a single entry of 2.0 s and two throttled waits. The
// 9 s of the limit without a name must not appear.
TEST(RateLimitersTest, CountersOfASharedLimitGoOnWhileItsNameIsInUse) {
  RateLimiters limiters;
  std::shared_ptr<RateLimiter> first = limiters.For(Limit(2, absl::Seconds(1), "api"));
  std::shared_ptr<RateLimiter> own = limiters.For(Limit(2, absl::Seconds(1)));
  first->CountWait(absl::Milliseconds(1500));
  own->CountWait(absl::Seconds(9));
  // The limit changed in a reload while the old pipelines still run.
  std::shared_ptr<RateLimiter> changed = limiters.For(Limit(4, absl::Seconds(1), "api"));
  changed->CountWait(absl::Milliseconds(500));
  std::vector<RateLimitFigures> figures = limiters.Figures();
  ASSERT_EQ(figures.size(), 1u) << "a pipeline's own limit has no series";
  EXPECT_EQ(figures[0].name, "api");
  EXPECT_EQ(figures[0].waitSeconds, 2.0);
  EXPECT_EQ(figures[0].throttled, 2u);
  // Once no pipeline holds it, the limit is gone.
  first.reset();
  // The old and the new limiter both have to be released before the name disappears. `own` is
  // still held here and the figures are empty all the same.
  changed.reset();
  EXPECT_TRUE(limiters.Figures().empty());
}

// ---------------------------------------------------------------------------
// The wait of a run.

// A source that answers each request with the next status of its script
// (the last one again once used up), with the body "[]".
class ScriptedSource final : public SourceClient {
 public:
  // `statuses` must hold at least one entry, since Exchange falls back to the last one.
  explicit ScriptedSource(std::vector<long> statuses) : statuses_(std::move(statuses)) {}
  // The runs here are expected to go through Exchange; one that came this way would get an error
  // and not be counted in asked().
  Result<std::string> Fetch(const std::string&, const net::ExtractionOptions&,
                            int& finalStatus) override {
    finalStatus = 0;
    return Fail("not used");
  }
  Result<net::SourceAnswer> Exchange(const std::string& url, const net::ExtractionOptions&,
                                     net::ExtractionCall& call) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the script {503, 200}, the first three requests get 503, 200 and 200.
    const long status = statuses_[std::min(asked_, statuses_.size() - 1)];
    ++asked_;
    call.status = status;
    net::SourceAnswer answer;
    // A 503 is returned as an answer and not as a failed Result, so deciding whether to retry is
    // left to the calling code.
    answer.status = status;
    answer.body = status == 200 ? "[]" : "busy";
    answer.operation = "Get";
    answer.shownUrl = url;
    answer.url = url;
    return answer;
  }
  size_t asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  // Guards `asked_`, because a source may be shared by runs on several threads.
  std::mutex mutex_;
  const std::vector<long> statuses_;
  size_t asked_ = 0;
};

class RunWaitTest : public ::testing::Test {
 protected:
  // A context as a run by hand makes it, over `limiter`.
  void Start(RunContext& context, std::shared_ptr<RateLimiter> limiter, std::stop_token stop = {}) {
    // The deadline below is counted from this instant, so it has to be set first.
    context.instant = clock_.Now();
    context.zone = absl::UTCTimeZone();
    // A fixed seed makes the random part of the back-off the same in each execution.
    context.random.seed(7);
    context.retryDeadline = kManualRunRetryDeadline;
    // Tests that need another limit on the wait overwrite this after Start; setting it before the
    // call would be lost.
    context.waitDeadline = context.instant + context.retryDeadline;
    context.rateLimit = std::move(limiter);
    context.stop = std::move(stop);
  }
  // `before` says how far the run had come; when a slot is refused it appears in brackets in the
  // error.
  Result<net::SourceAnswer> Request(RunContext& context, std::string_view before = {}) {
    return RequestWithRetries(context, env_, pipeline_, pipeline_.Source, {}, before);
  }

  StepClock clock_;
  // The inner braces make a list of one status, 200, and not a vector of 200 entries.
  ScriptedSource source_{{200}};
  // Holds plain pointers to the two members above. Tests swap in local clocks or sources, which
  // must then outlive the requests made through it.
  Environment env_{.clock = &clock_, .source = &source_};
  config::DataPipeline pipeline_ = [] {
    config::DataPipeline p;
    p.Name = "limited";
    p.Source = "http://api.test/items";
    return p;
  }();
};

// With 2 per second the first two requests go out at once and the third waits 1 s. The clock must
// have seen exactly that one wait: a slot that is free now causes no wait, not even one of zero
// length.
TEST_F(RunWaitTest, EveryRequestTakesASlotAndItsWaitCounts) {
  auto limiter = std::make_shared<RateLimiter>(Limit(2, absl::Seconds(1), "api"));
  RunContext context;
  Start(context, limiter);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(Request(context), IsOk()) << i;
  EXPECT_EQ(source_.asked(), 3u);
  EXPECT_EQ(clock_.waits(), std::vector<absl::Duration>{absl::Seconds(1)});
  EXPECT_EQ(context.figures.requests, 3u);
  EXPECT_EQ(context.figures.retries, 0u) << "a wait for the budget is no retry";
  EXPECT_EQ(context.figures.waitMs, 1000);
  EXPECT_EQ(context.figures.rateLimitWaitMs, 1000);
  EXPECT_EQ(context.figures.throttled, 1u);
}

// The first request takes the slot at 0 s, so the retry may not go out before 1 s. If the back-off
// draws 80 ms, the wait for the slot is the remaining 920 ms; the sum is 1 s whatever is drawn.
// Both parts count in waitMs, but only the wait for the slot counts as throttled.
TEST_F(RunWaitTest, ARetryTakesASlotAfterItsBackOff) {
  ScriptedSource busyOnce({503, 200});
  env_.source = &busyOnce;
  config::RetrySettings retry;
  retry.InitialDelay = absl::Milliseconds(100);
  retry.MaxDelay = absl::Milliseconds(100);
  pipeline_.Retry = retry;
  RunContext context;
  Start(context, std::make_shared<RateLimiter>(Limit(1, absl::Seconds(1))));
  ASSERT_THAT(Request(context), IsOk());
  EXPECT_EQ(busyOnce.asked(), 2u);
  EXPECT_EQ(context.figures.requests, 2u);
  EXPECT_EQ(context.figures.retries, 1u);
  // The back-off (50 to 100 ms), then the rest of the second.
  const std::vector<absl::Duration> waits = clock_.waits();
  // Both entries are read below, so a different count has to end the test here.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0] + waits[1], absl::Seconds(1));
  EXPECT_EQ(context.figures.waitMs, 1000);
  EXPECT_EQ(context.figures.throttled, 1u);
}

// In each row the first request takes the only slot and the second is refused at once, without
// waiting first. Two rows exceed the five minutes a run may wait for a slot. In the third the slot
// is only 1 minute away, but the next run is due after 31 s, so the deadline decides.
TEST_F(RunWaitTest, AWaitItMayNotMakeFailsTheRunAndSendsNothing) {
  struct Case {
    std::string name;
    config::RateLimitSettings limit;
    absl::Duration untilNextDue;  // InfiniteDuration: a run by hand
    std::string before;
    std::string want;
  } cases[] = {
      {"more than five minutes", Limit(1, absl::Minutes(10), "nvd"), absl::InfiniteDuration(), "",
       "rate limit \"nvd\": the next request slot is 10m from now; nothing was sent"},
      {"more than five minutes, on a later page", Limit(1, absl::Minutes(12), "nvd"),
       absl::InfiniteDuration(), "page 2 after 1 pages",
       "rate limit \"nvd\": the next request slot is 12m from now (page 2 after 1 pages); nothing "
       "was sent"},
      {"past the next run", Limit(1, absl::Minutes(1)), absl::Seconds(31), "",
       "rate limit 1 per 1m: the next request slot is 1m from now, past the next run at 10:00:31; "
       "nothing was sent"},
  };
  for (const Case& c : cases) {
    ScriptedSource source({200});
    env_.source = &source;
    RunContext context;
    Start(context, std::make_shared<RateLimiter>(c.limit));
    if (c.untilNextDue != absl::InfiniteDuration()) {
      context.nextDue = context.instant + c.untilNextDue;
      // Replaces the deadline from Start. It lies 1 s before the next run, here at 10:00:30, and
      // the slot at 10:01:00 is past it; the flag below makes the error name the next run.
      context.waitDeadline = context.nextDue - absl::Seconds(1);
      context.deadlineIsNextDue = true;
    }
    ASSERT_THAT(Request(context), IsOk()) << c.name;
    EXPECT_THAT(Request(context, c.before), ErrorIs(c.want)) << c.name;
    EXPECT_EQ(source.asked(), 1u) << c.name;
    EXPECT_EQ(context.figures.requests, 1u) << c.name;
    // The refusal comes before any wait, so a run that can't succeed doesn't hold on until its
    // deadline.
    EXPECT_TRUE(clock_.waits().empty()) << c.name << ": no sleeping";
  }
}

// The error must lead with the answer that made the retry necessary, the 503, and add the limit as
// the reason for giving up. With 1 per 6 min the retry's slot is beyond the five minutes, so the
// source is asked only once.
TEST_F(RunWaitTest, ARetryThatMayNotWaitForItsSlotNamesTheLastError) {
  ScriptedSource busy({503});
  env_.source = &busy;
  config::RetrySettings retry;
  retry.InitialDelay = absl::Milliseconds(10);
  pipeline_.Retry = retry;
  RunContext context;
  Start(context, std::make_shared<RateLimiter>(Limit(1, absl::Minutes(6), "api")));
  EXPECT_THAT(Request(context),
              ErrorIs(HasSubstr("status 503 Service Unavailable: busy (rate limit \"api\": the "
                                "next request slot is 6m from now; not retried)")));
  EXPECT_EQ(busy.asked(), 1u);
}

// With the slot at 0 s used, the three waiters hold the slots at 1, 2 and 3 s. A blocking clock
// moved one second at a time shows who is let through at each step.
TEST_F(RunWaitTest, WaitersAreServedInTheOrderTheyCame) {
  StepClock clock(/*blocking=*/true);
  env_.clock = &clock;
  auto limiter = std::make_shared<RateLimiter>(Limit(1, absl::Seconds(1), "api"));
  ASSERT_EQ(limiter->Reserve(clock.Now()).outcome, Outcome::kReserved);  // the budget is used

  std::mutex mutex;
  std::vector<std::string> served;
  // Declared after what the threads use, so it is destroyed first and its jthreads are joined
  // while the mutex, the list and the clock still exist.
  std::vector<std::jthread> runs;
  const std::vector<std::string> names = {"first", "second", "third"};
  for (size_t i = 0; i < names.size(); ++i) {
    // The name is copied into the thread, because `i` goes on changing while the thread runs.
    runs.emplace_back([&, name = names[i]] {
      RunContext context;
      context.rateLimit = limiter;
      context.waitDeadline = absl::InfiniteFuture();
      EXPECT_THAT(AwaitRateLimitSlot(context, env_), IsOk()) << name;
      // Taken only after the wait; held during it, the lock would keep the other threads and the
      // test from `served`.
      std::lock_guard<std::mutex> lock(mutex);
      served.push_back(name);
    });
    // The next one comes only once this one waits for its slot.
    clock.AwaitWaiters(static_cast<int>(i) + 1);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    clock.Advance(absl::Seconds(1));
    // Joining makes sure that this run has added its name before the list is read. After 2 s it
    // must hold "first" and "second" and nothing more.
    runs[i].join();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(served, std::vector<std::string>(names.begin(), names.begin() + i + 1))
        << "after " << i + 1 << "s";
  }
}

// The clock is never advanced, so only the stop request can end these waits.
TEST_F(RunWaitTest, AStopDuringTheWaitEndsEveryWaiterAtOnceAndNothingIsSent) {
  StepClock clock(/*blocking=*/true);
  env_.clock = &clock;
  // The budget is used; each waiter's slot is 4 minutes away.
  auto limiter = std::make_shared<RateLimiter>(Limit(3, absl::Minutes(4), "api"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(limiter->Reserve(clock.Now()).outcome, Outcome::kReserved);
  std::stop_source stopping;
  // Raised from three threads, hence atomic; it is read after they are joined.
  std::atomic<int> cancelled = 0;
  std::vector<std::jthread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      RunContext context;
      Start(context, limiter, stopping.get_token());
      // Start limits the wait by the deadline of a run by hand; lifting it leaves the stop as the
      // only reason the request can fail.
      context.waitDeadline = absl::InfiniteFuture();
      Result<net::SourceAnswer> answer = Request(context);
      EXPECT_THAT(answer, ErrorIs("run cancelled: the service is stopping"));
      if (!answer) ++cancelled;
    });
  }
  // The stop must reach runs that are already waiting. Requested earlier, it could be noticed
  // before the wait began and the test would not cover the wait.
  clock.AwaitWaiters(3);
  stopping.request_stop();
  for (std::jthread& run : runs) run.join();
  EXPECT_EQ(cancelled.load(), 3);
  EXPECT_EQ(source_.asked(), 0u);
}

// A null limiter in the context means no budget: the requests skip the slot altogether and the
// figures stay at zero.
TEST_F(RunWaitTest, WithoutALimitNothingWaits) {
  RunContext context;
  Start(context, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_THAT(Request(context), IsOk()) << i;
  EXPECT_TRUE(clock_.waits().empty());
  EXPECT_EQ(context.figures.waitMs, 0);
  EXPECT_EQ(context.figures.throttled, 0u);
}

// The source's budget covers the requests to the source only: an
// authorization server's token requests take no slot, and a request repeated
// with a renewed token after a 401 takes one of its own.
TEST(RateLimitAndAuthTest, TokenRequestsTakeNoSlot) {
  testing::OAuthServer server("client", "secret");
  ASSERT_TRUE(server.started()) << server.error();
  testing::FakeClock clock(kStart);
  ProductionEnvironment production({}, clock);
  config::DataPipeline p;
  p.Name = "orders";
  p.Source = server.Url("/data/once401");
  config::AuthSettings auth;
  auth.Type = config::AuthSettings::Kind::kOAuth2ClientCredentials;
  auth.TokenUrl = server.Url("/token");
  auth.ClientId = "client";
  auth.ClientSecret = "secret";
  p.Auth = auth;
  // Three slots tell the cases apart. The run makes two data and two token requests: if tokens
  // took slots, none would be left at kStart, and if the repeated data request took none, two
  // would be.
  auto limiter = std::make_shared<RateLimiter>(Limit(3, absl::Minutes(1), "api"));

  RunContext context;
  // The same instant the fake clock starts at, so the slots the run takes and those reserved below
  // fall in one span.
  context.instant = kStart;
  context.zone = absl::UTCTimeZone();
  context.waitDeadline = absl::InfiniteFuture();
  context.rateLimit = limiter;
  ASSERT_THAT(extract(p, production.Get(), context), IsOk());
  // One token for the first request and a renewed one after the 401, hence two of each kind.
  EXPECT_EQ(server.Requests("POST /token").size(), 2u);
  EXPECT_EQ(server.Requests("GET /data/once401").size(), 2u);
  // Two of the three slots are used: the third is free now, the fourth a
  // span later.
  EXPECT_EQ(limiter->Reserve(kStart).at, kStart);
  EXPECT_EQ(limiter->Reserve(kStart).at, kStart + absl::Minutes(1));
}

}  // namespace
}  // namespace tovalo::pipeline
