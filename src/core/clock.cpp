#include "core/clock.h"

#include "absl/time/clock.h"

namespace tovalo::core {
namespace {

class WallClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
};

}  // namespace

Clock& SystemClock() {
  static WallClock* const clock = new WallClock();
  return *clock;
}

}  // namespace tovalo::core
