// The JSON reader on any bytes. Whatever it accepts must survive a round trip
// through the writer unchanged, and the writer's output must be its own fixed
// point, also when written in pieces; whatever it refuses must say where. The
// places of values (FindJsonPlaces) are found exactly in the texts the reader
// accepts, and each points at the first byte of a value.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text_form.h"
#include "fuzz_check.h"

namespace {

// The offset of a place in `text` (line and column from 1, columns in
// bytes), or npos when it lies outside.
size_t OffsetOf(std::string_view text, const tovalo::core::JsonPlace& place) {
  size_t at = 0;
  for (size_t line = 1; line < place.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return at;
    ++at;
  }
  at += place.column - 1;
  return at < text.size() ? at : std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = tovalo::core::ParseJson(input);
  // The root, and the first member of a list or of a map.
  std::set<std::string, std::less<>> paths = {"(root)"};
  if (parsed && parsed->isList() && !parsed->items().empty()) paths.insert("0");
  if (parsed && parsed->isMap() && !parsed->entries().empty()) {
    const std::string key((*parsed->entries().begin()).key());
    if (key.find('.') == std::string::npos && key != "(root)") paths.insert(key);
  }
  auto places = tovalo::core::FindJsonPlaces(input, paths);
  FUZZ_CHECK(places.has_value() == parsed.has_value(),
             "places are found exactly in the texts the reader accepts");
  if (!parsed) {
    FUZZ_CHECK(places.error().message() == parsed.error().message(),
               "a refused text is refused in the reader's words");
  } else {
    FUZZ_CHECK(places->size() == paths.size(), "every value asked for is found");
    for (const auto& [path, place] : *places) {
      const size_t at = OffsetOf(input, place);
      FUZZ_CHECK(
          at != std::string_view::npos &&
              std::string_view("{[\"tfn-0123456789").find(input[at]) != std::string_view::npos,
          "a place is the first byte of a value");
    }
  }
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message().find("line ") != std::string::npos,
               "a refusal names its line and column");
    return 0;
  }
  // The reader only makes finite numbers, so the writer cannot refuse.
  auto written = tovalo::core::ToJson(*parsed);
  FUZZ_CHECK(written.has_value(), "a parsed value can be written");
  auto reread = tovalo::core::ParseJson(*written);
  FUZZ_CHECK(reread.has_value(), "the writer's output can be read");
  FUZZ_CHECK(*reread == *parsed, "ParseJson(ToJson(v)) == v");
  auto rewritten = tovalo::core::ToJson(*reread);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, "the writer's output is stable");
  // Written in pieces (their size from the input's length), the text is the
  // same, whatever slice of a string or of a character a piece ends in.
  std::string joined;
  tovalo::core::PieceWriter pieces(
      [&joined](std::string_view piece) -> tovalo::Status {
        joined.append(piece);
        return {};
      },
      1 + size % 17);
  FUZZ_CHECK(pieces.AppendJson(*parsed).has_value() && pieces.Finish().has_value(),
             "a parsed value can be written in pieces");
  FUZZ_CHECK(joined == *written, "the pieces are the writer's text");
  FUZZ_CHECK(tovalo::core::CheckJsonWritable(*parsed).has_value(),
             "the check agrees with the writer");
  // The text form renders every value; it must not trip over any of them.
  (void)tovalo::core::TextForm(*parsed);
  return 0;
}
