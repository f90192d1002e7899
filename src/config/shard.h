#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace tovalo::config {

// One share of a fleet that runs one pipeline file: this instance runs the
// pipelines whose name falls to shard `index` of `count` (0 <= index < count).
struct Shard {
  int index = 0;
  int count = 1;
};

// Reads "I/N": whole numbers, N at least 1, I from 0 to N-1. "auto/N" takes
// I from the trailing ordinal of `hostName`, as a StatefulSet names its pods
// ("tovalo-2" is shard 2); a name without one is refused, since a fleet whose
// members guessed their shard would run some pipelines twice and others never.
[[nodiscard]] Result<Shard> ParseShard(std::string_view text, std::string_view hostName = {});

// ParseShard with this machine's host name, read only for "auto/N".
[[nodiscard]] Result<Shard> ParseShardHere(std::string_view text);

// True when the pipeline named `name` belongs to `shard`:
// core::Fnv1a64(name) mod count == index, a hash stable across builds,
// machines and versions, so every member of a fleet assigns each name alike.
bool InShard(std::string_view name, const Shard& shard);

}  // namespace tovalo::config
