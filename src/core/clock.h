#pragma once

#include <stop_token>

#include "absl/time/time.h"

namespace tovalo::core {

// The wall clock, handed to every part that asks what time it is (the cron
// runner, the runs' time expressions, the metrics) rather than read directly,
// so that a test can set the time and move it by hand. Durations that must
// not jump when the wall clock is set use std::chrono::steady_clock instead.
//
// Thread-safe: Now may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant.
  [[nodiscard]] virtual absl::Time Now() = 0;
  // Waits until this clock reads `until` or `stop` is requested, whichever
  // comes first; true when the time came. This default waits on the real
  // time for the span from Now() to `until`; a clock of its own time
  // overrides it.
  virtual bool WaitUntil(absl::Time until, const std::stop_token& stop);
};

// The system's wall clock (absl::Now); one for the whole process, never
// destroyed.
[[nodiscard]] Clock& SystemClock();

}  // namespace tovalo::core
