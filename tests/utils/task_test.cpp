/*
 * Tests Task, whose Start runs the work once per interval on the calling thread until Stop, called
 * from another thread, ends the loop and waits for work in progress.
 */
#include "utils/schedules/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/process.h"

namespace tovalo::utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, RunsWorkRepeatedlyUntilStopped) {
  std::atomic<int> runs{0};
  Task task(1ms, [&] { ++runs; });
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
  Task task(std::chrono::hours(12), [&] { ++runs; });
  std::thread loop([&] { task.Start(); });
  // Stop may come before or after the thread reaches Start; either order has to end the loop
  // without waiting out the twelve hours.
  task.Stop();
  loop.join();
  EXPECT_EQ(runs, 0);
}

TEST(TaskTest, StopWaitsForRunningWork) {
  std::atomic<bool> inWork{false}, finished{false};
  Task task(1ms, [&] {
    inWork = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread loop([&] { task.Start(); });
  // Stop has to be called while the work sleeps, or finished would prove nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return inWork.load(); }));
  task.Stop();
  EXPECT_TRUE(finished);
  loop.join();
}

TEST(TaskTest, StopWithoutStartReturnsAndStartThenReturnsAtOnce) {
  Task task(1ms, [] {});
  task.Stop();
  task.Start();  // must not block
  SUCCEED();
}

}  // namespace
}  // namespace tovalo::utils
