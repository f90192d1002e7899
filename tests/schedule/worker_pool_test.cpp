#include "schedule/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "absl/time/clock.h"
#include "support/process.h"

namespace tovalo::utils {
namespace {

WorkerPool::Callable callable(std::function<void(absl::Time)> f) {
  return std::make_shared<const std::function<void(absl::Time)>>(std::move(f));
}

TEST(WorkerPoolTest, SlowCallsNeverHoldBackOthers) {
  WorkerPool pool;
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0}, quick{0}, unblocked{0};
  auto slow = callable([&](absl::Time) {
    ++blocked;
    testing::WaitUntil([&] { return release.load(); });
    ++unblocked;
  });
  auto fast = callable([&](absl::Time) { ++quick; });

  // Three slow calls in one batch, then quick ones one by one: each must
  // start while every earlier call still blocks.
  std::vector<WorkerPool::Call> calls{
      {slow, absl::Now()}, {slow, absl::Now()}, {slow, absl::Now()}};
  pool.Run(calls);
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(testing::WaitUntil([&] { return blocked == 3; }));
  for (int i = 1; i <= 3; ++i) {
    calls.emplace_back(fast, absl::Now());
    pool.Run(calls);
    ASSERT_TRUE(testing::WaitUntil([&] { return quick == i; })) << i;
  }
  release = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return unblocked == 3; }));
}

TEST(WorkerPoolTest, EveryCallRunsOnceWithItsArgument) {
  constexpr int kCalls = 2000;
  std::vector<std::atomic<int>> seen(kCalls);
  auto record = callable([&](absl::Time t) { ++seen[absl::ToUnixSeconds(t)]; });
  {
    WorkerPool pool;
    std::vector<WorkerPool::Call> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back(record, absl::FromUnixSeconds(i));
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

}  // namespace
}  // namespace tovalo::utils
