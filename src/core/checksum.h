#pragma once

#include <cstdint>
#include <string_view>

// The checksums and hashes written into stored files and names. Both are
// fixed by files already on disk: changing either makes every stored file
// or name unreadable.
namespace tovalo::core {

// CRC-32 (the polynomial 0xEDB88320, reflected, as zlib computes it) of
// `bytes`: the check in the header line of a state file and a spool file.
uint32_t Crc32(std::string_view bytes);

// FNV-1a, 64 bits, over the bytes of `text`: stable across builds, machines
// and versions, so every member of a fleet assigns each name alike and a
// shortened file name stays the same from one version to the next.
uint64_t Fnv1a64(std::string_view text);

}  // namespace tovalo::core
