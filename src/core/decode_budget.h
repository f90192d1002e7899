#pragma once

#include <cstddef>
#include <string>

namespace tovalo {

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
  // The cost of one heap block of `bytes`, with the allocator's own header.
  [[nodiscard]] bool ChargeBlock(size_t bytes) { return bytes == 0 || Charge(bytes + 16); }

  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

  // "decoded body exceeds the limit of N MiB (6 bytes per byte of body plus 16 MiB)"
  std::string ExceededMessage() const;

 private:
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace tovalo
