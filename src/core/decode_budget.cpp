/*
 * Words the over-limit error and sets the offset at which a reader next reports its progress.
 */
#include "core/decode_budget.h"

#include "absl/strings/str_format.h"

namespace tovalo::core {

std::string DecodeBudget::ExceededMessage() const {
  constexpr size_t kMiB = size_t{1} << 20;
  return absl::StrFormat(
      "decoded body exceeds the limit of %d MiB (%d bytes per byte of body plus %d MiB)",
      (limit_ + kMiB - 1) / kMiB, kBytesPerBodyByte, kFloorBytes / kMiB);
}

void DecodeBudget::ReportPassed(size_t offset) {
  nextPassed_ = offset + passedEvery_;
  // A sum that wrapped around would make nearly every later offset due, so reporting stops
  // instead.
  if (nextPassed_ < offset) nextPassed_ = kNever;
  passedHook_(offset);
}

}  // namespace tovalo::core
