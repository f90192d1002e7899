#include "core/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/utf8.h"

namespace tovalo::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than the quote,
// the backslash and the HTML-sensitive characters.
constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The same as a table: the scan over every byte of every string is the
// writer's hottest loop, and one load beats seven comparisons.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsPlainAscii(static_cast<unsigned char>(c));
  return table;
}();

// Where the writer hands its buffer on, when it writes in pieces.
struct Pieces {
  const TextSink& sink;
  size_t pieceBytes;
  size_t& handed;
};

// Hands `out` on once it holds a piece; in one string (no `pieces`) it keeps
// everything.
Status HandOnWhenFull(std::string& out, const Pieces* pieces) {
  if (pieces == nullptr || out.size() < pieces->pieceBytes) return {};
  Status status = pieces->sink(out);
  pieces->handed += out.size();
  out.clear();
  return status;
}

// Where a slice of about `limit` bytes of `text` may end so that escaping the
// two parts apart gives the text of escaping them together: not inside a
// character. A byte that is not a continuation byte starts a character or
// stands alone; after three continuation bytes in a row no valid character
// can span the cut.
size_t SliceEnd(std::string_view text, size_t limit) {
  size_t cut = limit;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  return cut;
}

void AppendEscaped(std::string& out, std::string_view text);

// A string in pieces: a long one is escaped slice by slice, so that the
// buffer never holds the escapes of all of it.
Status AppendString(std::string& out, std::string_view text, const Pieces* pieces) {
  out.push_back('"');
  if (pieces != nullptr) {
    // At least a character's longest sequence, so that a slice always ends
    // past the start of its text.
    const size_t slice = std::max<size_t>(pieces->pieceBytes, 4);
    while (text.size() > slice) {
      const size_t cut = SliceEnd(text, slice);
      AppendEscaped(out, text.substr(0, cut));
      text.remove_prefix(cut);
      TOVALO_RETURN_IF_ERROR(HandOnWhenFull(out, pieces));
    }
  }
  AppendEscaped(out, text);
  out.push_back('"');
  return {};
}

Status AppendValue(std::string& out, const Value& value, const Pieces* pieces) {
  switch (value.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kAbsent:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += value.asBool() ? "true" : "false";
      return {};
    case Value::Kind::kNumber:
      return AppendJsonNumber(out, value.asNumber());
    case Value::Kind::kText:
      return AppendString(out, value.asText(), pieces);
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        TOVALO_RETURN_IF_ERROR(AppendValue(out, item, pieces));
        TOVALO_RETURN_IF_ERROR(HandOnWhenFull(out, pieces));
      }
      out.push_back(']');
      return {};
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.entries()) {
        if (!first) out.push_back(',');
        first = false;
        TOVALO_RETURN_IF_ERROR(AppendString(out, entry.key(), pieces));
        out.push_back(':');
        TOVALO_RETURN_IF_ERROR(AppendValue(out, entry.value(), pieces));
        TOVALO_RETURN_IF_ERROR(HandOnWhenFull(out, pieces));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

Status NotFinite(double number) {
  return Fail(std::string("json: unsupported value: ") +
              (std::isnan(number) ? "NaN" : (number > 0 ? "+Inf" : "-Inf")));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  (void)AppendString(out, text, nullptr);
}

namespace {

// The escaped form of `text`, without the quotes.
void AppendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t start = i;
    while (i < n && kPlainAscii[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + start, i - start);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and < > &
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
      }
      ++i;
      continue;
    }
    const size_t len = ValidUtf8SequenceLength(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
}

}  // namespace

Status AppendJsonNumber(std::string& out, double number) {
  if (!std::isfinite(number)) return NotFinite(number);
  const double magnitude = std::fabs(number);
  char buf[64];
  // Whole numbers below 2^53 are exact as integers, and their shortest digits
  // are all of their digits: the common case skips the general conversion.
  if (magnitude >= 1 && magnitude < 9007199254740992.0 && number == std::trunc(number)) {
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(number)).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
    return {};
  }
  // The shortest digits and the exponent, read from the scientific form
  // d.ddde±x without building intermediate strings.
  const char* end = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific).ptr;
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool negativeExponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negativeExponent) exponent = -exponent;

  if (negative) out.push_back('-');
  const int n = static_cast<int>(count);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    if (exponent >= 0) {
      if (n - 1 <= exponent) {
        out.append(digits, count);
        out.append(static_cast<size_t>(exponent - (n - 1)), '0');
      } else {
        out.append(digits, static_cast<size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits + exponent + 1, static_cast<size_t>(n - exponent - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, count);
    }
    return {};
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(negativeExponent ? '-' : '+');
  auto expEnd = std::to_chars(buf, buf + sizeof buf, negativeExponent ? -exponent : exponent).ptr;
  out.append(buf, static_cast<size_t>(expEnd - buf));
  return {};
}

Status AppendJson(std::string& out, const Value& value) {
  const size_t mark = out.size();
  Status status = AppendValue(out, value, nullptr);
  if (!status) out.resize(mark);
  return status;
}

Result<std::string> ToJson(const Value& value) {
  std::string out;
  if (auto s = AppendJson(out, value); !s) return Fail(s.error());
  return out;
}

Status CheckJsonWritable(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNumber:
      if (!std::isfinite(value.asNumber())) return NotFinite(value.asNumber());
      return {};
    case Value::Kind::kList:
      for (const Value& item : value.items()) TOVALO_RETURN_IF_ERROR(CheckJsonWritable(item));
      return {};
    case Value::Kind::kMap:
      for (const auto& entry : value.entries()) {
        TOVALO_RETURN_IF_ERROR(CheckJsonWritable(entry.value()));
      }
      return {};
    default:
      return {};
  }
}

PieceWriter::PieceWriter(TextSink sink, size_t pieceBytes)
    : sink_(std::move(sink)), pieceBytes_(pieceBytes > 0 ? pieceBytes : 1) {
  // Room for a piece and what may pass it, so that the buffer rarely grows.
  buffer_.reserve(pieceBytes_ + pieceBytes_ / 2);
}

Status PieceWriter::Append(std::string_view text) {
  if (buffer_.size() + text.size() < pieceBytes_) {
    buffer_.append(text);
    return {};
  }
  TOVALO_RETURN_IF_ERROR(Finish());
  if (text.size() >= pieceBytes_) {
    // Already a piece of its own: no copy through the buffer.
    handed_ += text.size();
    return sink_(text);
  }
  buffer_.append(text);
  return {};
}

Status PieceWriter::AppendJson(const Value& value) {
  const Pieces pieces{sink_, pieceBytes_, handed_};
  TOVALO_RETURN_IF_ERROR(AppendValue(buffer_, value, &pieces));
  return HandOnWhenFull(buffer_, &pieces);
}

Status PieceWriter::Finish() {
  if (buffer_.empty()) return {};
  Status status = sink_(buffer_);
  handed_ += buffer_.size();
  buffer_.clear();
  return status;
}

}  // namespace tovalo::core
