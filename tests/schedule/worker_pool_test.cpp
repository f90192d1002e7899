#include "schedule/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "support/process.h"

namespace tovalo::schedule {
namespace {

WorkerPool::Handover now() { return {absl::Now(), absl::Now()}; }

WorkerPool::Callable callable(std::function<void(const WorkerPool::Handover&)> f) {
  return std::make_shared<const WorkerPool::Work>(WorkerPool::Work{
      std::move(f), [](const WorkerPool::Handover&, const Error& e) { FAIL() << e.message(); }});
}

TEST(WorkerPoolTest, SlowCallsNeverHoldBackOthers) {
  WorkerPool pool;
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0}, quick{0}, unblocked{0};
  auto slow = callable([&](const WorkerPool::Handover&) {
    ++blocked;
    testing::WaitUntil([&] { return release.load(); });
    ++unblocked;
  });
  auto fast = callable([&](const WorkerPool::Handover&) { ++quick; });

  // Three slow calls in one batch, then quick ones one by one: each must
  // start while every earlier call still blocks.
  std::vector<WorkerPool::Call> calls{{slow, now()}, {slow, now()}, {slow, now()}};
  pool.Run(calls);
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(testing::WaitUntil([&] { return blocked == 3; }));
  for (int i = 1; i <= 3; ++i) {
    calls.emplace_back(fast, now());
    pool.Run(calls);
    ASSERT_TRUE(testing::WaitUntil([&] { return quick == i; })) << i;
  }
  release = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return unblocked == 3; }));
}

// A call handed over as an earlier one ends (a run waiting for the slot the
// earlier one frees) goes to the thread that ran the earlier one: calls one
// after another never start a thread each.
TEST(WorkerPoolTest, CallHandedOverFromDoneReusesTheThread) {
  WorkerPool pool;
  constexpr int kCalls = 50;
  std::atomic<int> ran{0};
  std::shared_ptr<const WorkerPool::Work> chained;
  chained = std::make_shared<const WorkerPool::Work>(WorkerPool::Work{
      .run = [&](const WorkerPool::Handover&) { ++ran; },
      .refuse = [](const WorkerPool::Handover&, const Error& e) { FAIL() << e.message(); },
      .done =
          [&](const WorkerPool::Handover&) {
            if (ran >= kCalls) return;
            std::vector<WorkerPool::Call> next{{chained, now()}};
            pool.Run(next);
          },
  });
  std::vector<WorkerPool::Call> first{{chained, now()}};
  pool.Run(first);
  ASSERT_TRUE(testing::WaitUntil([&] { return ran == kCalls; }));
  EXPECT_TRUE(pool.AwaitCallsDone(absl::Seconds(60)));
  EXPECT_EQ(pool.Threads(), 1);
  chained = nullptr;
}

TEST(WorkerPoolTest, EveryCallRunsOnceWithItsArgument) {
  constexpr int kCalls = 2000;
  std::vector<std::atomic<int>> seen(kCalls);
  auto record =
      callable([&](const WorkerPool::Handover& h) { ++seen[absl::ToUnixSeconds(h.due)]; });
  {
    WorkerPool pool;
    std::vector<WorkerPool::Call> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back(record, WorkerPool::Handover{absl::FromUnixSeconds(i), absl::Now()});
      if (calls.size() == 7) pool.Run(calls);
    }
    pool.Run(calls);
  }  // calls handed over still run after the pool is gone
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (auto& count : seen) {
      if (count == 0) return false;
    }
    return true;
  }));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i], 1) << i;
  // The callable is released by every call once done.
  EXPECT_TRUE(testing::WaitUntil([&] { return record.use_count() == 1; }));
}

// Threads that cannot be started: while the seam refuses, every call waiting
// for a thread is refused with the reason, nothing aborts, the thread count
// stays true, and calls run again once threads can be had.
TEST(WorkerPoolTest, ThreadThatCannotStartRefusesTheWaitingCallsOnly) {
  std::atomic<bool> failing{true};
  std::atomic<int> attempts{0};
  WorkerPool pool(absl::Seconds(10), [&](std::function<void()> body) -> Status {
    ++attempts;
    if (failing) return Fail("cannot start a thread: Resource temporarily unavailable");
    return WorkerPool::StartDetachedThread(std::move(body));
  });
  std::atomic<int> ran{0}, refused{0};
  std::atomic<bool> release{false};
  std::vector<std::string> reasons;
  std::mutex reasonsMutex;
  auto work = [&](bool slow) {
    return std::make_shared<const WorkerPool::Work>(
        WorkerPool::Work{[&, slow](const WorkerPool::Handover&) {
                           ++ran;
                           if (slow) testing::WaitUntil([&] { return release.load(); });
                         },
                         [&](const WorkerPool::Handover&, const Error& e) {
                           std::lock_guard<std::mutex> lock(reasonsMutex);
                           reasons.push_back(e.message());
                           ++refused;
                         }});
  };
  auto quick = work(false), slow = work(true);

  std::vector<WorkerPool::Call> calls{{quick, now()}, {quick, now()}};
  pool.Run(calls);
  EXPECT_EQ(refused, 2);  // refused before Run returns
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.Threads(), 0);
  EXPECT_EQ(reasons, (std::vector<std::string>(
                         2, "cannot start a thread: Resource temporarily unavailable")));

  // Resources are back: one slow call takes a thread.
  failing = false;
  calls.emplace_back(slow, now());
  pool.Run(calls);
  ASSERT_TRUE(testing::WaitUntil([&] { return ran == 1; }));
  EXPECT_EQ(pool.Threads(), 1);

  // Gone again while that thread is busy: the next call finds no thread.
  failing = true;
  calls.emplace_back(quick, now());
  pool.Run(calls);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(pool.Threads(), 1);

  failing = false;
  calls.emplace_back(quick, now());
  pool.Run(calls);
  ASSERT_TRUE(testing::WaitUntil([&] { return ran == 2; }));
  release = true;
  EXPECT_TRUE(testing::WaitUntil([&] { return slow.use_count() == 1 && quick.use_count() == 1; }));
  EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace tovalo::schedule
