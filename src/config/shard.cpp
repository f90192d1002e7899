/*
 * Splits pipelines among instances by hashing their names. ParseShard establishes the index and
 * count range that InShard relies on.
 */
#include "config/shard.h"

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace tovalo::config {

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // The cast keeps bytes above 0x7F from sign-extending where char is signed, which would change
    // the hash between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Result<Shard> ParseShard(std::string_view text) {
  // Copied: this absl's string_view is a type of its own.
  const std::string given(text);
  const size_t slash = given.find('/');
  Shard shard;
  // Digits and one slash only: no signs, blanks or spaces around.
  const bool plain = given.find_first_not_of("0123456789/") == std::string::npos;
  // The missing slash is ruled out before the substr calls use its position. "1/2/3" fails because
  // "2/3" is not a number.
  if (!plain || slash == std::string::npos ||
      !absl::SimpleAtoi(given.substr(0, slash), &shard.index) ||
      !absl::SimpleAtoi(given.substr(slash + 1), &shard.count) || shard.count < 1 ||
      shard.index < 0 || shard.index >= shard.count) {
    return Fail(absl::StrCat("invalid shard \"", absl::CHexEscape(given),
                             "\": want I/N with N at least 1 and I from 0 to N-1"));
  }
  return shard;
}

bool InShard(std::string_view name, const Shard& shard) {
  // A count of 0 would divide by zero here.
  return Fnv1a64(name) % static_cast<uint64_t>(shard.count) == static_cast<uint64_t>(shard.index);
}

}  // namespace tovalo::config
