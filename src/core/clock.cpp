#include "core/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/time/clock.h"

namespace tovalo::core {
namespace {

class WallClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
};

}  // namespace

bool Clock::WaitUntil(absl::Time until, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(until - Now());
  // Only a stop request ends the wait early; the predicate sees it.
  woken.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static WallClock* const clock = new WallClock();
  return *clock;
}

}  // namespace tovalo::core
