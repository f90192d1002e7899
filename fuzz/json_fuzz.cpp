// The JSON reader on any bytes. Whatever it accepts must survive a round trip
// through the writer unchanged, and the writer's output must be its own fixed
// point; whatever it refuses must say where.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "fuzz_check.h"
#include "core/text_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = tovalo::ParseJson(input);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message().find("line ") != std::string::npos,
               "a refusal names its line and column");
    return 0;
  }
  // The reader only makes finite numbers, so the writer cannot refuse.
  auto written = tovalo::ToJson(*parsed);
  FUZZ_CHECK(written.has_value(), "a parsed value can be written");
  auto reread = tovalo::ParseJson(*written);
  FUZZ_CHECK(reread.has_value(), "the writer's output can be read");
  FUZZ_CHECK(*reread == *parsed, "ParseJson(ToJson(v)) == v");
  auto rewritten = tovalo::ToJson(*reread);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, "the writer's output is stable");
  // The text form renders every value; it must not trip over any of them.
  (void)tovalo::lib::TextForm(*parsed);
  return 0;
}
