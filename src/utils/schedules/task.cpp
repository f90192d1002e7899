#include "utils/schedules/task.h"

#include <utility>

namespace tovalo::utils {

Task::Task(std::chrono::nanoseconds interval, std::function<void()> work)
    : interval_(interval), work_(std::move(work)), nextTick_(Clock::now() + interval) {}

void Task::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return;
  running_ = true;
  while (true) {
    changed_.wait_until(lock, nextTick_, [&] { return stopped_ || Clock::now() >= nextTick_; });
    if (stopped_) break;
    // Like a ticker that holds at most one pending tick: the next tick is one
    // interval after this one, or one interval from now if we fell behind.
    const auto now = Clock::now();
    nextTick_ += interval_;
    if (nextTick_ <= now) nextTick_ = now;
    lock.unlock();
    work_();
    lock.lock();
  }
  running_ = false;
  changed_.notify_all();
}

void Task::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !running_; });
}

}  // namespace tovalo::utils
