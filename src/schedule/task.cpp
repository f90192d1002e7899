#include "schedule/task.h"

#include <algorithm>
#include <utility>

namespace tovalo::schedule {

Task::Task(absl::Duration interval, std::function<void()> work)
    : interval_(absl::ToChronoNanoseconds(std::max(interval, absl::Nanoseconds(1)))),
      work_(std::move(work)),
      nextTick_(Clock::now() + interval_) {}

void Task::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return;
  running_ = true;
  while (true) {
    changed_.wait_until(lock, nextTick_, [&] { return stopped_ || Clock::now() >= nextTick_; });
    if (stopped_) break;
    // Ticks keep to the grid set at construction and at most one waits while
    // the work runs: after a long run the waiting tick runs the work once at
    // once, the ticks missed beside it are dropped, and the next run is on the
    // grid again.
    const auto now = Clock::now();
    nextTick_ += interval_;
    if (nextTick_ <= now) nextTick_ += ((now - nextTick_) / interval_ + 1) * interval_;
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

}  // namespace tovalo::schedule
