#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovalo::core {

// Length of the valid UTF-8 sequence that starts at `text[i]`, or 0 when the
// byte there does not start one (a stray continuation byte, an overlong form,
// a surrogate, a code point beyond U+10FFFF or a cut-off sequence).
// Requires i < text.size().
size_t ValidUtf8SequenceLength(std::string_view text, size_t i);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, uint32_t codePoint);

}  // namespace tovalo::core
