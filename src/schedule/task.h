#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"

namespace tovalo::schedule {

// Repeats one piece of work at a fixed interval on its own loop until stopped.
//
// The interval starts counting when the task is made, not at Start: work runs
// for the first time one interval after construction. Runs never overlap; a
// run that lasts longer than the interval is followed at once by the next one,
// after which the task is back on its interval (missed ticks are not queued
// beyond one). The loop sleeps between runs: it uses no processor while idle.
//
// Thread safety: Start runs on one thread; Stop may be called from any other.
class Task {
 public:
  // `interval` must be positive; shorter ones are taken as one nanosecond.
  Task(absl::Duration interval, std::function<void()> work);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the loop on the calling thread until Stop. Returns at once when Stop
  // has already been called.
  void Start();

  // Stops the loop. Returns after a run in progress has finished and the loop
  // has left; returns at once when Start is not running. No run starts after
  // Stop has returned.
  void Stop();

 private:
  // A clock that no change of the wall clock moves, so the grid holds.
  using Clock = std::chrono::steady_clock;

  const Clock::duration interval_;
  const std::function<void()> work_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point nextTick_ ABSL_GUARDED_BY(mutex_);
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
  bool running_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace tovalo::schedule
