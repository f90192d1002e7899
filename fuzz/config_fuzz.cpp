// The pipeline file on any bytes: the encoding checks, the JSON reader, the
// schema validator and the decoder. Validation and loading must agree: a file
// that loads is valid, and a file refused by validation is refused by loading
// with the same message. The report never lists more than its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/pipeline_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovalo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = "fuzz.json";

  const auto validated = config::validateConfigText(path, input);
  const auto loaded = config::GetPipelinesFromText(path, input);
  if (loaded) {
    FUZZ_CHECK(validated.has_value(), "a file that loads is valid");
    return 0;
  }
  if (!validated) {
    FUZZ_CHECK(loaded.error() == validated.error(), "loading fails as validation does");
    const std::string& message = validated.error().message();
    size_t lines = 0;
    for (char c : message) lines += c == '\n';
    FUZZ_CHECK(lines <= config::kMaxListedViolations + 2, "the report keeps to its bound");
  }
  return 0;
}
