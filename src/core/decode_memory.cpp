/*
 * Keeps one count of reserved bytes, held_, for decodes that run at the same time. Grow adds to
 * it, and Give, reached through a Share's Release, subtracts and wakes the waiters. A Share points
 * back to its DecodeMemory, which must therefore outlive it.
 */
#include "core/decode_memory.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/decode_budget.h"

namespace tovalo::core {
namespace {

std::string MiB(size_t bytes) {
  // Rounds up, so a single byte shows as 1 MiB.
  return absl::StrFormat("%d MiB", (bytes + (size_t{1} << 20) - 1) >> 20);
}

}  // namespace

DecodeMemory::DecodeMemory(size_t ceilingBytes) : ceiling_(std::max<size_t>(ceilingBytes, 1)) {}

DecodeMemory::Share::Share(Share&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeMemory::Share& DecodeMemory::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The old bytes go back first; overwriting bytes_ would leave them counted with no owner.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DecodeMemory::Share::~Share() { Release(); }

void DecodeMemory::Share::Release() {
  if (owner_ != nullptr) owner_->Give(bytes_);
  owner_ = nullptr;
  bytes_ = 0;
}

Result<DecodeMemory::Share> DecodeMemory::Reserve(size_t bytes, absl::Duration wait,
                                                  std::stop_token stop) {
  Share share;
  TOVALO_RETURN_IF_ERROR(Grow(share, bytes, wait, std::move(stop)));
  return share;
}

Status DecodeMemory::Grow(Share& share, size_t bytes, absl::Duration wait, std::stop_token stop) {
  // A smaller request never shrinks a share.
  if (bytes <= share.bytes_) return {};
  if (bytes > ceiling_) {
    return Fail(
        absl::StrFormat("decoding the body may take %s, more than the decode memory ceiling of %s "
                        "(--max-decode-memory)",
                        MiB(bytes), MiB(ceiling_)));
  }
  const size_t more = bytes - share.bytes_;
  const bool growing = share.bytes_ > 0;
  const auto deadline = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(wait);
  std::unique_lock lock(mutex_);
  // A run that holds nothing yet steps back for one that waits with a share:
  // that one's room is what everything else waits on.
  auto fits = [&] { return held_ + more <= ceiling_ && (growing || growing_ == 0); };
  // A growing share that fits goes ahead even while another one waits; it fails here only if it
  // would have to wait too.
  if (!fits()) {
    if (growing && growing_ > 0) {
      return Fail(absl::StrFormat(
          "no room to decode the body: %s of the decode memory ceiling of %s "
          "(--max-decode-memory) are held by other runs, and another run waits already",
          MiB(held_ - share.bytes_), MiB(ceiling_)));
    }
    ++waiting_;
    if (growing) ++growing_;
    // The result is that of fits at the end, so room that comes free just as the deadline passes
    // still counts.
    const bool room = released_.wait_until(lock, stop, deadline, fits);
    --waiting_;
    if (growing) {
      --growing_;
      // Runs that stepped back for this one may go now.
      released_.notify_all();
    }
    if (!room) {
      if (stop.stop_requested()) return Fail("run cancelled: the service is stopping");
      return Fail(absl::StrFormat(
          "no room to decode the body within %s: %s of the decode memory ceiling of %s "
          "(--max-decode-memory) are held by other runs",
          absl::FormatDuration(wait), MiB(held_ - share.bytes_), MiB(ceiling_)));
    }
  }
  // The lock has been held since fits was last true, so no other run can have taken the room.
  held_ += more;
  share.owner_ = this;
  share.bytes_ = bytes;
  return {};
}

size_t DecodeMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int DecodeMemory::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void DecodeMemory::Give(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
  }
  // Wakes all, since waiters need different amounts and the one woken alone might not fit.
  released_.notify_all();
}

size_t BodyShareBytes(size_t bodyBytes) {
  // With the 16 MiB floor, a 10 MiB body counts as 10 + (6 * 10 + 16) = 86 MiB.
  return bodyBytes + DecodeBudget::ForBody(bodyBytes).limit();
}

size_t DefaultDecodeCeiling(size_t availableBytes) {
  // 8 GiB available gives 4 GiB; 300 MiB gives 256 MiB, not 150.
  return std::max(availableBytes / 2, size_t{256} << 20);
}

}  // namespace tovalo::core
