#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace tovalo::core {

// The memory that decoding one body may take: the blocks of its decoded tree
// and the readers' working stacks, counted as they are made. A body small on
// the wire can decode to a tree many times its size (a list of zeros costs 16
// bytes per 2 bytes of body, and gzip makes such a body nearly free to send),
// so every decoder charges what it allocates here and gives up with
// ExceededMessage() once the total passes the limit, long before the machine
// runs out.
//
// The limit of a body is kBytesPerBodyByte times its size plus kFloorBytes.
// Ordinary record lists decode to 2 to 5 times their body; with the body
// itself, a run that reaches the limit stays below about 8 times its body.
class DecodeBudget {
 public:
  static constexpr size_t kBytesPerBodyByte = 6;
#ifndef TOVALO_TEST_LIMITS
  static constexpr size_t kFloorBytes = size_t{16} << 20;
#else
  // A test build reaches the bound with small bodies.
  static constexpr size_t kFloorBytes = size_t{1} << 20;
#endif

  // The budget of a body of `bodySize` bytes.
  static DecodeBudget ForBody(size_t bodySize) {
    return DecodeBudget(kFloorBytes + kBytesPerBodyByte * bodySize);
  }
  // No limit: for documents the program itself holds (the pipeline file).
  static DecodeBudget Unlimited() { return DecodeBudget(~size_t{0}); }

  explicit DecodeBudget(size_t limitBytes) : limit_(limitBytes) {}

  // Counts `bytes` more; false once the total passes the limit.
  [[nodiscard]] bool Charge(size_t bytes) {
    used_ += bytes;
    return used_ <= limit_;
  }
  // Takes back `bytes` counted before, for memory a reader gave up and
  // builds into again: what is counted is what is held.
  void Refund(size_t bytes) { used_ -= std::min(bytes, used_); }
  // The cost of one heap block of `bytes`, with the allocator's own header.
  [[nodiscard]] bool ChargeBlock(size_t bytes) { return bytes == 0 || Charge(bytes + 16); }

  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

  // "decoded body exceeds the limit of N MiB (6 bytes per byte of body plus 16 MiB)"
  std::string ExceededMessage() const;

  // The part of a body a reader has passed. A reader copies whatever it keeps
  // of the body, so what lies behind it is dead: the body's owner can give
  // those pages back while the tree grows, and body and tree are never both
  // whole in memory. The hook is told the offset below which the reader never
  // looks again, in increasing order, about every `every` bytes of body.
  using PassedHook = std::function<void(size_t offset)>;
  static constexpr size_t kPassedEvery = size_t{4} << 20;
  void OnPassed(PassedHook hook, size_t every = kPassedEvery) {
    passedHook_ = std::move(hook);
    passedEvery_ = every == 0 ? 1 : every;
    nextPassed_ = passedHook_ ? passedEvery_ : kNever;
  }
  // Whether a reader at `offset` should report it: a comparison, cheap enough
  // for a reader's inner loops. Without a hook never.
  [[nodiscard]] bool PassedDue(size_t offset) const { return offset >= nextPassed_; }
  // Called by a reader at points where nothing before `offset` is looked at
  // again (not even for an error's line and column).
  void Passed(size_t offset) {
    if (PassedDue(offset)) [[unlikely]]
      ReportPassed(offset);
  }

 private:
  static constexpr size_t kNever = ~size_t{0};
  void ReportPassed(size_t offset);

  size_t limit_;
  size_t used_ = 0;
  PassedHook passedHook_;
  size_t passedEvery_ = kPassedEvery;
  size_t nextPassed_ = kNever;
};

}  // namespace tovalo::core
