#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/error.h"

namespace tovalo::core {

// DecodeMemory
//
// The memory that decoding may take in the whole process: one ceiling shared
// by every run in flight. A body's own bound (DecodeBudget) keeps one run
// honest; this keeps many runs of large bodies that overlap from adding up
// past what the machine has. A run's share covers its body and the body's
// whole decode bound (BodyShareBytes); it grows while the body arrives, so
// that a body is counted before it is held, and is given back once the
// decoded records are gone. A run that finds too little left waits for runs
// ahead of it to give theirs back.
//
// Waits never hold memory the ceiling does not count, and never block each
// other for good: a run that already holds a share and needs more (its body
// grew) waits alone: while it waits, a second such run fails at once
// (otherwise two half-read bodies could each wait for the other's room until
// both gave up), and runs that hold nothing yet let it go first.
//
// Thread-safe.
class DecodeMemory {
 public:
  // `ceilingBytes` of at least 1.
  explicit DecodeMemory(size_t ceilingBytes);
  DecodeMemory(const DecodeMemory&) = delete;
  DecodeMemory& operator=(const DecodeMemory&) = delete;

  // Bytes reserved, given back when the Share ends (or is moved from).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    size_t bytes() const { return bytes_; }

   private:
    friend class DecodeMemory;
    Share(DecodeMemory* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    void Release();
    DecodeMemory* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  // Reserves `bytes` in a new share: Grow of an empty one.
  [[nodiscard]] Result<Share> Reserve(size_t bytes, absl::Duration wait, std::stop_token stop);

  // Makes `share` (empty, or one of this ceiling's) hold at least `bytes`.
  // When the other runs hold too much for the rest, waits at most `wait` (or
  // until `stop`) for them to give theirs back. Fails with
  //   "decoding the body may take <n> MiB, more than the decode memory
  //    ceiling of <c> MiB (--max-decode-memory)"
  // at once when `bytes` alone pass the ceiling; with
  //   "no room to decode the body: <held> MiB of the decode memory ceiling
  //    of <c> MiB (--max-decode-memory) are held by other runs, and another
  //    run waits already"
  // at once when `share` holds bytes already and another such run waits;
  // with
  //   "no room to decode the body within <wait>: <held> MiB of the decode
  //    memory ceiling of <c> MiB (--max-decode-memory) are held by other runs"
  // when the wait ends (or "run cancelled: the service is stopping" on a
  // stop). A failure leaves `share` as it was.
  [[nodiscard]] Status Grow(Share& share, size_t bytes, absl::Duration wait, std::stop_token stop);

  size_t ceiling() const { return ceiling_; }
  // The bytes reserved now.
  size_t held() const;
  // The runs waiting for room now.
  int waiting() const;

 private:
  void Give(size_t bytes);

  const size_t ceiling_;
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  size_t held_ ABSL_GUARDED_BY(mutex_) = 0;
  int waiting_ ABSL_GUARDED_BY(mutex_) = 0;
  // Waiting runs that hold a share already: at most one.
  int growing_ ABSL_GUARDED_BY(mutex_) = 0;
};

// What a run holds of the ceiling for a body of `bodyBytes`: the body itself
// and its decode bound (DecodeBudget::ForBody).
[[nodiscard]] size_t BodyShareBytes(size_t bodyBytes);

// The default ceiling of a machine (or container) that lets the process use
// `availableBytes`: half of it, so that the bodies being read, the messages
// being written and everything else fit beside it, and never below 256 MiB.
[[nodiscard]] size_t DefaultDecodeCeiling(size_t availableBytes);

}  // namespace tovalo::core
