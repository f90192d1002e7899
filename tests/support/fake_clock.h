#pragma once

#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/clock.h"

namespace tovalo::testing {

// A clock that says the time the test sets and moves only when told. Counts
// its readings: a loop that reads the clock on every pass can be waited for
// by its readings rather than by sleeping.
class FakeClock final : public core::Clock {
 public:
  explicit FakeClock(absl::Time now) : now_(now) {}

  absl::Time Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++readings_;
    const absl::Time now = now_;
    now_ += step_;
    return now;
  }
  // Sets the time of the next reading.
  void Set(absl::Time now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
  }
  void Advance(absl::Duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }
  // Each reading moves the clock on by `step` after it is read.
  void SetStep(absl::Duration step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
  }
  int readings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_;
  }

 private:
  std::mutex mutex_;
  absl::Time now_ ABSL_GUARDED_BY(mutex_);
  absl::Duration step_ ABSL_GUARDED_BY(mutex_) = absl::ZeroDuration();
  int readings_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace tovalo::testing
