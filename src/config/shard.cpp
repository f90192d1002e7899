/*
 * Decides which pipelines an instance runs. ParseShardHere looks up the host name where the text
 * needs it and hands both to ParseShard, which yields an index and a count. InShard then compares
 * a name's hash with them, so the members of a fleet must be given the same count to split the
 * names without gaps or overlaps.
 */
#include "config/shard.h"

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/checksum.h"
#include "platform/platform.h"

namespace tovalo::config {

Result<Shard> ParseShard(std::string_view text, std::string_view hostName) {
  // Copied: this absl's string_view is a type of its own.
  std::string given(text);
  constexpr std::string_view kAuto = "auto/";
  std::string ordinal;
  if (given.starts_with(kAuto)) {
    // The digits after the last '-' of the host name, as a StatefulSet
    // numbers its pods.
    const std::string host(hostName);
    const size_t dash = host.rfind('-');
    ordinal = dash == std::string::npos ? "" : host.substr(dash + 1);
    if (ordinal.empty() || ordinal.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(absl::StrCat("invalid shard \"", absl::CHexEscape(given), "\": the host name \"",
                               absl::CHexEscape(host),
                               "\" ends in no ordinal; want NAME-I, as a StatefulSet names its "
                               "pods (tovalo-2 runs shard 2)"));
    }
    const std::string count = given.substr(kAuto.size());
    given = ordinal + "/" + count;
    // "auto/4" on host "tovalo-2" becomes "2/4" and goes through the same range checks as a
    // written shard. The text now starts with a digit, so this call cannot recurse again.
    Result<Shard> shard = ParseShard(given);
    if (!shard) {
      return Fail(absl::StrCat("invalid shard \"auto/", absl::CHexEscape(count),
                               "\": the host name \"", absl::CHexEscape(host), "\" gives ",
                               shard.error().message()));
    }
    return shard;
  }
  const size_t slash = given.find('/');
  Shard shard;
  // Digits and one slash only: no signs, blanks or spaces around.
  const bool plain = given.find_first_not_of("0123456789/") == std::string::npos;
  // The digit test is needed because SimpleAtoi accepts signs and surrounding spaces. It also
  // fails on overflow, on an empty half and on a second slash: "1/2/3" leaves "2/3" as the count.
  if (!plain || slash == std::string::npos ||
      !absl::SimpleAtoi(given.substr(0, slash), &shard.index) ||
      !absl::SimpleAtoi(given.substr(slash + 1), &shard.count) || shard.count < 1 ||
      shard.index < 0 || shard.index >= shard.count) {
    return Fail(absl::StrCat("invalid shard \"", absl::CHexEscape(given),
                             "\": want I/N with N at least 1 and I from 0 to N-1"));
  }
  return shard;
}

Result<Shard> ParseShardHere(std::string_view text) {
  std::string host;
  if (text.starts_with("auto/")) {
    Result<std::string> name = platform::HostName();
    if (!name) return Fail(name.error());
    host = *name;
  }
  return ParseShard(text, host);
}

bool InShard(std::string_view name, const Shard& shard) {
  // The count must not be zero here, or the remainder is undefined; ParseShard guarantees at least
  // 1. A hash of 10 with count 4 falls to shard 2.
  return core::Fnv1a64(name) % static_cast<uint64_t>(shard.count) ==
         static_cast<uint64_t>(shard.index);
}

}  // namespace tovalo::config
