/*
 * Exercises a Task that calls its work at a fixed interval. Start blocks while the work repeats,
 * so the tests that need a live loop run it on a second thread and call Stop from the test thread.
 * Stop comes before join, since the loop thread ends only once Start returns.
 */
#include "schedule/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/process.h"

namespace tovalo::schedule {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, RunsWorkRepeatedlyUntilStopped) {
  std::atomic<int> runs{0};
  Task task(absl::Milliseconds(1), [&] { ++runs; });
  std::thread loop([&] { task.Start(); });
  EXPECT_TRUE(testing::WaitUntil([&] { return runs >= 3; }));
  task.Stop();
  loop.join();
  int after = runs;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, after) << "no run may start after Stop returned";
}

TEST(TaskTest, FirstRunWaitsOneIntervalAfterConstruction) {
  std::atomic<int> runs{0};
  Task task(absl::Hours(12), [&] { ++runs; });
  std::thread loop([&] { task.Start(); });
  // Stop may get in before the loop thread reaches Start; the count must be zero in either order.
  task.Stop();
  loop.join();
  EXPECT_EQ(runs, 0);
}

TEST(TaskTest, StopWaitsForRunningWork) {
  std::atomic<bool> inWork{false}, finished{false};
  Task task(absl::Milliseconds(1), [&] {
    inWork = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread loop([&] { task.Start(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return inWork.load(); }));
  task.Stop();
  // Checked before the join, so that only Stop's own wait can account for the finished work.
  EXPECT_TRUE(finished);
  loop.join();
}

TEST(TaskTest, AfterALongRunRunsOnceAtOnceThenKeepsToItsGrid) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = 100ms;
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  // Taken before the Task exists, so its grid cannot begin earlier than this and the lower bounds
  // below hold.
  const auto made = Clock::now();
  Task task(absl::FromChrono(kInterval), [&] {
    const auto now = Clock::now();
    size_t run;
    {
      // Released before the long sleep, or the polling test thread would block on it.
      std::lock_guard<std::mutex> lock(mutex);
      starts.push_back(now);
      run = starts.size();
    }
    // The first run lasts past the ticks at three and three and a half
    // intervals: one of them waits, the other is dropped.
    if (run == 1) std::this_thread::sleep_until(made + 3 * kInterval + kInterval / 2);
  });
  std::thread loop([&] { task.Start(); });
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return starts.size() >= 3;
  }));
  task.Stop();
  loop.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(starts[0] - made, kInterval);
  // The first run sleeps until 350 ms, so the second cannot start sooner.
  EXPECT_GE(starts[1] - made, 3 * kInterval + kInterval / 2);
  // The waiting tick ran the work; the next run keeps to the grid.
  EXPECT_GE(starts[2] - made, 4 * kInterval);
}

TEST(TaskTest, StopWithoutStartReturnsAndStartThenReturnsAtOnce) {
  Task task(absl::Milliseconds(1), [] {});
  task.Stop();
  task.Start();  // must not block
  SUCCEED();
}

}  // namespace
}  // namespace tovalo::schedule
