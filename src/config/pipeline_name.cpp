/*
 * Refuses pipeline names made of dots alone or holding control characters. CheckPipelineNames
 * stops at the first bad name and puts its position before the message. CheckPipelineName tests
 * the two dot names, then walks the bytes, letting CodePointAt decode and IsControl judge what it
 * finds. An empty name passes, since the walk has nothing to test.
 */
#include "config/pipeline_name.h"

#include <cstdint>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::config {
namespace {

// The code point of the UTF-8 sequence at `i` and its length; a byte that
// begins no valid sequence counts as itself, length 1.
std::pair<uint32_t, size_t> CodePointAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  // The bound is tested before the byte is read, so a sequence cut off at the end of the name
  // causes no read past it.
  auto continuation = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
    return {((lead & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
    // E2 80 A8 gives 0x2000 | 0 | 0x28 = U+2028, which IsControl refuses.
    return {((lead & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu), 3};
  }
  return {lead, 1};
}

bool IsControl(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

Status CheckPipelineName(std::string_view name) {
  if (name == "." || name == "..") {
    return Fail(absl::StrFormat(
        "a pipeline name must not be \"%s\": the queue path /send/<name> would leave /send/",
        name));
  }
  for (size_t i = 0; i < name.size();) {
    const auto [c, length] = CodePointAt(name, i);
    if (IsControl(c)) {
      return Fail(absl::StrFormat(
          "a pipeline name must not hold control characters or line separators; this one holds "
          "U+%04X at byte %d",
          c, i));
    }
    i += length;
  }
  return {};
}

Status CheckPipelineNames(const std::vector<DataPipeline>& pipelines) {
  for (size_t i = 0; i < pipelines.size(); ++i) {
    if (auto st = CheckPipelineName(pipelines[i].Name); !st) {
      return Fail(absl::StrCat("pipelines.", i, ".name: ", st.error().message()));
    }
  }
  return {};
}

}  // namespace tovalo::config
