#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text_sink.h"
#include "core/value.h"

namespace tovalo::core {

// The program's JSON writer. Output is compact, map keys are in ascending byte
// order at every level (Value keeps them so), and strings are escaped so that
// the text is safe to embed in HTML: '"', '\\', \n, \r, \t as short escapes;
// '<', '>', '&', U+2028, U+2029 and the other control characters as \u00xx
// with lower-case hex; bytes that are not valid UTF-8 as \ufffd.
//
// Numbers use the shortest digits that read back to the same double, plain for
// zero and for 1e-6 <= |x| < 1e21 (1234567, 0.000001), otherwise in exponent
// form (1e+21, 1.5e-7). An absent record is written as null.

// Appends the JSON text of `value` to `out`. Fails, leaving `out` as it was,
// when the value holds a number that is not finite.
[[nodiscard]] Status AppendJson(std::string& out, const Value& value);

// The JSON text of `value`, or the error for a number that is not finite.
[[nodiscard]] Result<std::string> ToJson(const Value& value);

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a finite number; fails for infinities and NaN.
[[nodiscard]] Status AppendJsonNumber(std::string& out, double number);

// Ok when `value` can be written; otherwise the writer's error for its first
// number, in writing order, that is not finite. Writes nothing, so a caller
// can fail before any of the text has gone anywhere.
[[nodiscard]] Status CheckJsonWritable(const Value& value);

// The size of the pieces a PieceWriter hands on by default.
inline constexpr size_t kJsonPieceBytes = 64 * 1024;

// PieceWriter writes a text of any length through a buffer of about
// `pieceBytes`: the buffer goes to the sink whenever it fills and at Finish.
// The pieces together are exactly the text appended; a piece may pass
// `pieceBytes` by one number or by the escapes of one slice of a string, so
// the buffer stays within a few times `pieceBytes` whatever the value holds.
//
// After a failure the writer is spent: the sink may have taken part of the
// text. Not shareable between threads.
class PieceWriter {
 public:
  explicit PieceWriter(TextSink sink, size_t pieceBytes = kJsonPieceBytes);
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Appends `text` as it is.
  [[nodiscard]] Status Append(std::string_view text);
  // Appends the JSON text of `value`, byte for byte what AppendJson appends.
  // Fails with the sink's first error, or for a number that is not finite
  // once the text before it may have been handed on: CheckJsonWritable first
  // where that matters.
  [[nodiscard]] Status AppendJson(const Value& value);
  // Hands on what is buffered (nothing when the buffer is empty).
  [[nodiscard]] Status Finish();
  // The length of the text appended so far, handed on or buffered.
  [[nodiscard]] size_t size() const { return handed_ + buffer_.size(); }

 private:
  TextSink sink_;
  size_t pieceBytes_;
  std::string buffer_;
  size_t handed_ = 0;
};

}  // namespace tovalo::core
