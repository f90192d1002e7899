#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Names of stored files and folders made from names the program is given (a
// pipeline's name, a state key), the same on every file system.
namespace tovalo::core {

// `prefix` followed by the bytes of `name`, where a-z, 0-9, '-' and '_' stay
// as they are and every other byte (capitals, '.', '/', '%', '~', control
// and non-ASCII bytes) becomes "%xx" with two lower-case hex digits. So the
// result holds no separator and no "..", and two names that differ only in
// case never meet, even on a file system that ignores case. A result longer
// than `maxBytes` (at least 81) keeps its first 64 bytes, never cut inside a
// "%xx", then '~' and the 16 lower-case hex digits of Fnv1a64(name)
// (core/checksum.h): '~' appears in no escaped name, so only two long names
// with the same hash can share one. Names already on disk depend on every
// byte of this.
[[nodiscard]] std::string EscapeFileName(std::string_view prefix, std::string_view name,
                                         size_t maxBytes);

// The name an EscapeFileName result (without its prefix) was made from,
// exact unless it was shortened: every "%xx" becomes its byte, anything else
// stays.
[[nodiscard]] std::string UnescapeFileName(std::string_view escaped);

}  // namespace tovalo::core
