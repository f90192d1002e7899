/*
 * Escapes a name byte by byte into a file name, with a hash in place of the tail when it grows too
 * long, and turns escapes back into bytes.
 */
#include "core/file_name.h"

#include "absl/strings/str_format.h"
#include "core/checksum.h"
#include "core/text.h"

namespace tovalo::core {
namespace {

bool KeptByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string EscapeFileName(std::string_view prefix, std::string_view name, size_t maxBytes) {
  std::string out(prefix);
  for (unsigned char c : name) {
    if (KeptByte(c)) {
      out += static_cast<char>(c);
    } else {
      absl::StrAppendFormat(&out, "%%%02x", c);
    }
  }
  if (out.size() <= maxBytes) return out;
  // The reads below need more than 64 bytes in out, which a maxBytes of at least 81 (64 + 1 + 16)
  // ensures.
  size_t cut = 64;
  // Never inside a "%xx": the cut text stays a readable prefix of the name.
  if (out[cut - 1] == '%') {
    cut -= 1;
  } else if (out[cut - 2] == '%') {
    cut -= 2;
  }
  return absl::StrFormat("%s~%016x", out.substr(0, cut), Fnv1a64(name));
}

std::string UnescapeFileName(std::string_view escaped) {
  std::string name;
  for (size_t i = 0; i < escaped.size(); ++i) {
    unsigned value = 0;
    // Both digits must be there: in "a%2", i + 2 equals the size, so the '%' is copied as it is.
    if (escaped[i] == '%' && i + 2 < escaped.size() &&
        ParseWhole(escaped.substr(i + 1, 2), 16, value)) {
      name += static_cast<char>(value);
      i += 2;
    } else {
      name += escaped[i];
    }
  }
  return name;
}

}  // namespace tovalo::core
