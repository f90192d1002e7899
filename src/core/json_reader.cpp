#include "core/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/json_number_text.h"
#include "core/utf8.h"

namespace tovalo::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// About how much scratch memory a reader that hands records over one at a
// time fills before it builds into it again.
constexpr size_t kRecordScratchBytes = size_t{1} << 20;

// Bytes that a string copies as they are: everything but the quote, the
// backslash, control characters and the bytes of multi-byte UTF-8 sequences
// (which must be checked).
constexpr auto kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The text of one document under a reader: where it is, the budget it
// passes on its way, the messages of its faults with line and column, and the
// tokens that need no tree: strings and numbers.
class JsonScanner {
 protected:
  JsonScanner(std::string_view text, DecodeBudget& budget) : text_(text), budget_(budget) {}

  std::unexpected<Error> OverBudget() const { return Fail(budget_.ExceededMessage()); }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd()) {
      char c = Peek();
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  // Tells the budget, now and then, that the text before the reader is
  // passed. Lines are counted up to that point first: the text behind it may
  // be gone by the time an error needs its line and column.
  void Passing() {
    if (budget_.PassedDue(pos_)) [[unlikely]]
      MarkPassed();
  }
  // Out of line: it runs once in megabytes, and inlined into the readers'
  // loops it would only crowd them.
  [[gnu::noinline, gnu::cold]] void MarkPassed() {
    CountLines(markAt_, pos_, markLine_, markColumn_);
    markAt_ = pos_;
    budget_.Passed(pos_);
  }

  // Advances `line` and `column` (from 1, columns in bytes) over the text in
  // [from, to).
  void CountLines(size_t from, size_t to, size_t& line, size_t& column) const {
    const char* at = text_.data() + from;
    const char* const end = text_.data() + std::min(to, text_.size());
    while (at < end) {
      const void* newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
      if (newline == nullptr) {
        column += static_cast<size_t>(end - at);
        return;
      }
      ++line;
      column = 1;
      at = static_cast<const char*>(newline) + 1;
    }
  }

  std::string Place(size_t at) const {
    size_t line = 1, column = 1;
    if (at >= markAt_) {
      line = markLine_;
      column = markColumn_;
      CountLines(markAt_, at, line, column);
    } else {
      CountLines(0, at, line, column);
    }
    return absl::StrFormat("line %d, column %d", line, column);
  }

  std::unexpected<Error> ErrorAt(size_t at, std::string_view what) const {
    return Fail(absl::StrFormat("invalid JSON: %s at %s", what, Place(at)));
  }

  // Passes `word` at the reader; false, stopped where the text differs, when
  // it is not there.
  bool SkipLiteral(std::string_view word) {
    for (char expected : word) {
      if (AtEnd() || Peek() != expected) return false;
      ++pos_;
    }
    return true;
  }

  std::unexpected<Error> Unexpected(std::string_view context) const {
    if (AtEnd()) return ErrorAt(pos_, "unexpected end of input");
    unsigned char c = static_cast<unsigned char>(Peek());
    std::string shown =
        (c >= 0x20 && c < 0x7F) ? absl::StrFormat("'%c'", c) : absl::StrFormat("byte 0x%02X", c);
    return ErrorAt(pos_, absl::StrFormat("unexpected %s %s", shown, context));
  }
  Result<Value> ReadNumber() {
    const size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    bool negative = Peek() == '-';
    if (negative) ++pos_;
    if (!digit()) return Unexpected("in number");
    // Integers of up to 15 digits are exact as doubles: the common case needs
    // no general conversion.
    uint64_t integer = 0;
    size_t digits = 0;
    if (Peek() == '0') {
      ++pos_;
      digits = 1;
    } else {
      while (digit()) {
        integer = integer * 10 + static_cast<uint64_t>(Peek() - '0');
        ++digits;
        ++pos_;
        if (digits > 15) break;
      }
      while (digit()) ++pos_;
    }
    bool plainInteger = digits <= 15;
    if (!AtEnd() && Peek() == '.') {
      plainInteger = false;
      ++pos_;
      if (!digit()) return Unexpected("after decimal point in number");
      while (digit()) ++pos_;
    }
    bool exponent = false;
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      plainInteger = false;
      exponent = true;
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!digit()) return Unexpected("in exponent of number");
      while (digit()) ++pos_;
    }
    if (numbersAsText_ && !exponent) return Value::Text(text_.substr(start, pos_ - start));
    if (plainInteger) {
      double number = static_cast<double>(integer);
      return Value::Number(negative ? -number : number);
    }
    double number = 0;
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, number);
    if (ec == std::errc::result_out_of_range) {
      // from_chars also reports underflow this way; a tiny number reads as zero.
      bool tiny = false;
      for (size_t i = start; i < pos_; ++i) {
        if (text_[i] == 'e' || text_[i] == 'E') {
          tiny = text_[i + 1] == '-';
          break;
        }
      }
      if (!tiny) {
        return ErrorAt(
            start, absl::StrFormat("number %s out of range", text_.substr(start, pos_ - start)));
      }
      number = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != text_.data() + pos_) {
      return ErrorAt(start, "malformed number");
    }
    return Value::Number(number);
  }

  int HexDigit(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u"; -1 on a malformed escape.
  int ReadHex4() {
    if (text_.size() - pos_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(text_[pos_ + static_cast<size_t>(i)]);
      if (d < 0) return -1;
      value = value * 16 + d;
    }
    pos_ += 4;
    return value;
  }

  // Reads a string at the opening quote. The result points into the text when
  // the string needs no decoding, else into a scratch buffer that stays valid
  // until the next string is read.
  Result<std::string_view> ReadString() {
    ++pos_;  // opening quote
    const size_t start = pos_;
    const char* data = text_.data();
    const size_t size = text_.size();
    size_t i = pos_;
    while (i < size && kPlainStringBytes[static_cast<unsigned char>(data[i])]) ++i;
    if (i < size && data[i] == '"') {
      pos_ = i + 1;
      return text_.substr(start, i - start);
    }
    pos_ = i;
    scratch_.assign(data + start, i - start);
    if (auto st = ReadStringRest(scratch_); !st) return Fail(st.error());
    return std::string_view(scratch_);
  }

  // Decodes the rest of a string whose plain prefix is already in `out`.
  Status ReadStringRest(std::string& out) {
    while (true) {
      size_t start = pos_;
      while (!AtEnd() && kPlainStringBytes[static_cast<unsigned char>(Peek())]) ++pos_;
      out.append(text_.data() + start, pos_ - start);
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in string");
      unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return ErrorAt(pos_, "invalid control character in string");
      if (c >= 0x80) {
        size_t len = ValidUtf8SequenceLength(text_, pos_);
        if (len == 0) {
          out += kReplacement;
          ++pos_;
        } else {
          out.append(text_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // Backslash escape.
      const size_t escapeAt = pos_;
      ++pos_;
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in string escape");
      char e = Peek();
      ++pos_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int unit = ReadHex4();
          if (unit < 0) return ErrorAt(escapeAt, "invalid \\u escape in string");
          uint32_t cp = static_cast<uint32_t>(unit);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only when a low surrogate escape follows.
            if (text_.size() - pos_ >= 6 && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              int low = ReadHex4();
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                AppendUtf8(out, cp);
                break;
              }
              pos_ = save;
            }
            out += kReplacement;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out += kReplacement;
          } else {
            AppendUtf8(out, cp);
          }
          break;
        }
        default:
          return ErrorAt(escapeAt, "invalid escape in string");
      }
    }
  }

  std::string_view text_;
  DecodeBudget& budget_;
  // Plain decimal numbers are read as texts of their digits.
  bool numbersAsText_ = false;
  size_t pos_ = 0;
  // The last point reported passed, with its line and column.
  size_t markAt_ = 0;
  size_t markLine_ = 1;
  size_t markColumn_ = 1;
  std::string scratch_;
};

// Reads one document. Members of the arrays and objects being read are
// gathered in two stacks that are reused for the whole document, so each
// container costs one exactly sized block; strings without escapes go
// straight from the text into their value.
//
// A reader that does not build only checks: containers and texts are read
// and validated exactly as when building, and every value read is null.
class Reader : private JsonScanner {
 public:
  Reader(std::string_view text, DecodeBudget& budget, bool build, Arena* arena = nullptr)
      : JsonScanner(text, budget), build_(build), arena_(arena) {}

  // Plain decimal numbers become texts of their digits (see
  // ParseJsonKeepingNumberText).
  void KeepNumberText() { numbersAsText_ = true; }

  Result<Value> ReadDocument() {
    SkipSpace();
    Result<Value> value = ReadValue(0);
    if (!value) return value;
    return EndOfDocument(std::move(*value));
  }

  // Gathers the elements in `records`, or, with `each`, hands each one over
  // as soon as it is read, built in a scratch arena of the reader's own.
  Result<bool> ReadRecordList(std::vector<Value>* records, const JsonRecordSink* each) {
    SkipSpace();
    if (AtEnd() || Peek() != '[') {
      build_ = false;
      Result<Value> value = ReadDocument();
      if (!value) return Fail(value.error());
      return false;
    }
    ++pos_;  // [
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return EndOfList();
    }
    while (true) {
      SkipSpace();
      Passing();
      if (build_ && !AtEnd() && Peek() != '{' && Peek() != 'n') {
        // Not a record: what follows is only checked.
        build_ = false;
        if (records != nullptr) std::vector<Value>().swap(*records);
      }
      if (each != nullptr) {
        TOVALO_RETURN_IF_ERROR(ReadAndHandOver(*each));
      } else {
        Result<Value> item = ReadValue(1);
        if (!item) return Fail(item.error());
        if (build_) {
          if (records->size() == records->capacity() &&
              !budget_.Charge(sizeof(Value) * std::max<size_t>(records->size(), 8))) {
            return OverBudget();
          }
          records->push_back(std::move(*item));
        }
      }
      SkipSpace();
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in array");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return EndOfList();
      }
      return Unexpected("after array element");
    }
  }

  // The scratch arena of a reader that hands records over one at a time.
  void UseScratch(Arena& scratch) { arena_ = &scratch; }

 private:
  // Reads one element of a record list into the scratch arena and hands it
  // to `each`. The scratch memory is counted in the budget while it is held,
  // and given back (to the arena, and to the budget) once it passes
  // kRecordScratchBytes, with the keys it held.
  Status ReadAndHandOver(const JsonRecordSink& each) {
    const size_t usedBefore = budget_.used();
    const size_t stacksBefore = stacksCharged_;
    {
      Result<Value> item = ReadValue(1);
      if (!item) return Fail(item.error());
      // The stacks outlive the element: what they grew by stays counted.
      scratchCharged_ += budget_.used() - usedBefore - (stacksCharged_ - stacksBefore);
      if (build_) TOVALO_RETURN_IF_ERROR(each(*item));
    }
    if (arena_->reserved() > kRecordScratchBytes) {
      keys_.clear();
      arena_->Reset();
      budget_.Refund(scratchCharged_);
      scratchCharged_ = 0;
    }
    return {};
  }

  Result<Value> EndOfDocument(Value value) {
    SkipSpace();
    if (pos_ != text_.size()) return Unexpected("after top-level value");
    return value;
  }

  Result<bool> EndOfList() {
    Result<Value> end = EndOfDocument(Value());
    if (!end) return Fail(end.error());
    return build_;
  }

  // A map key: short keys live in their entry; a longer key that repeats is
  // held once for the whole document.
  // `made` tells whether a new block was made for it.
  Value Key(std::string_view key, bool& made) {
    made = false;
    if (key.size() <= 14) return Value::Text(key);
    if (arena_ != nullptr) {
      // In an arena a key is held once and every entry refers to it.
      if (auto it = keys_.find(key); it != keys_.end()) return Value::TextView(it->second.asText());
      made = true;
      Value held = Value::Text(key, *arena_);
      if (keys_.size() < kMaxSharedKeys)
        keys_.emplace(held.asText(), Value::TextView(held.asText()));
      return held;
    }
    if (auto it = keys_.find(key); it != keys_.end()) return it->second;
    made = true;
    Value shared = Value::SharedText(key);
    // Keys that never repeat (ids used as keys) would only grow the table.
    if (keys_.size() < kMaxSharedKeys) keys_.emplace(shared.asText(), shared);
    return shared;
  }
  static constexpr size_t kMaxSharedKeys = 4096;

  Result<Value> ReadValue(size_t depth) {
    if (AtEnd()) return ErrorAt(pos_, "unexpected end of input");
    switch (Peek()) {
      case '{':
        return ReadObject(depth + 1);
      case '[':
        return ReadArray(depth + 1);
      case '"': {
        Result<std::string_view> s = ReadString();
        if (!s) return Fail(s.error());
        if (!build_) return Value();
        if (s->size() > 14 && !budget_.ChargeBlock(s->size())) return OverBudget();
        return arena_ != nullptr ? Value::Text(*s, *arena_) : Value::Text(*s);
      }
      case 't':
        return ReadLiteral("true", Value::Bool(true));
      case 'f':
        return ReadLiteral("false", Value::Bool(false));
      case 'n':
        return ReadLiteral("null", Value::Null());
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ReadNumber();
        return Unexpected("looking for beginning of value");
    }
  }

  Result<Value> ReadLiteral(std::string_view word, Value value) {
    if (!SkipLiteral(word)) return Unexpected("in literal");
    return value;
  }

  Result<Value> ReadArray(size_t depth) {
    if (depth > kMaxJsonDepth) {
      return ErrorAt(pos_, absl::StrFormat("nesting deeper than %d levels", kMaxJsonDepth));
    }
    ++pos_;  // [
    const size_t base = items_.size();
    auto finish = [&]() -> Result<Value> {
      if (!build_) return Value();
      const size_t count = items_.size() - base;
      if (!budget_.ChargeBlock(count * sizeof(Value))) return OverBudget();
      std::span<Value> members = std::span<Value>(items_).subspan(base);
      Value list = arena_ != nullptr ? Value::MoveList(members, *arena_) : Value::MoveList(members);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end());
      return list;
    };
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return finish();
    }
    while (true) {
      SkipSpace();
      Passing();
      Result<Value> item = ReadValue(depth);
      if (!item) return item;
      if (build_) {
        // The stack keeps its size for the whole document; while it grows,
        // its old and new blocks are both held.
        if (items_.size() == items_.capacity() && !ChargeStack(sizeof(Value), items_.capacity())) {
          return OverBudget();
        }
        items_.push_back(std::move(*item));
      }
      SkipSpace();
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in array");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return finish();
      }
      return Unexpected("after array element");
    }
  }

  Result<Value> ReadObject(size_t depth) {
    if (depth > kMaxJsonDepth) {
      return ErrorAt(pos_, absl::StrFormat("nesting deeper than %d levels", kMaxJsonDepth));
    }
    ++pos_;  // {
    const size_t base = entries_.size();
    auto finish = [&]() -> Result<Value> {
      if (!build_) return Value();
      const size_t count = entries_.size() - base;
      if (!budget_.ChargeBlock(count * sizeof(Value::Entry))) return OverBudget();
      std::span<Value::Entry> members = std::span<Value::Entry>(entries_).subspan(base);
      Value map = arena_ != nullptr ? Value::MoveMap(members, *arena_) : Value::MoveMap(members);
      if (arena_ != nullptr && !budget_.Charge(arena_->TakeShapeBytes())) return OverBudget();
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(base), entries_.end());
      return map;
    };
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return finish();
    }
    while (true) {
      SkipSpace();
      Passing();
      if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
      Result<std::string_view> key = ReadString();
      if (!key) return Fail(key.error());
      // The entry is made before its value is read: the key may live in the
      // scratch buffer, which the value's strings reuse.
      const size_t slot = entries_.size();
      if (build_) {
        if (entries_.size() == entries_.capacity() &&
            !ChargeStack(sizeof(Value::Entry), entries_.capacity())) {
          return OverBudget();
        }
        bool made = false;
        Value name = Key(*key, made);
        if (made && !budget_.ChargeBlock(key->size())) return OverBudget();
        entries_.emplace_back(std::move(name), Value());
      }
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      Result<Value> value = ReadValue(depth);
      if (!value) return value;
      if (build_) entries_[slot].value() = std::move(*value);
      SkipSpace();
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in object");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return finish();
      }
      return Unexpected("after object key:value pair");
    }
  }

  // A stack about to grow from `capacity` elements of `size` bytes: its old
  // and new blocks are both held meanwhile.
  bool ChargeStack(size_t size, size_t capacity) {
    const size_t bytes = size * std::max<size_t>(capacity, 8);
    stacksCharged_ += bytes;
    return budget_.Charge(bytes);
  }

  bool build_;
  Arena* arena_;
  // Counted for the stacks, and for the scratch arena since it was last
  // given back.
  size_t stacksCharged_ = 0;
  size_t scratchCharged_ = 0;
  std::vector<Value> items_;
  std::vector<Value::Entry> entries_;
  std::unordered_map<std::string_view, Value> keys_;
};

// Walks a document as the reader reads it, building nothing, and finds the
// text of the value at a path of object keys when that value is an array of
// objects. A later member of a repeated key counts, as the reader keeps it:
// every visit of a step of the path forgets what an earlier one found.
class RecordArrayFinder : private JsonScanner {
 public:
  RecordArrayFinder(std::string_view text, DecodeBudget& budget,
                    const std::vector<std::string>& path)
      : JsonScanner(text, budget), path_(path) {}

  std::optional<JsonTextRange> Find() {
    SkipSpace();
    if (!WalkValue(0, true)) return std::nullopt;
    SkipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return found_;
  }

 private:
  // False on any fault of the document.
  bool WalkValue(size_t depth, bool onPath) {
    if (AtEnd()) return false;
    const size_t start = pos_;
    const bool target = onPath && depth == path_.size();
    if (onPath) found_.reset();
    switch (Peek()) {
      case '{':
        return WalkObject(depth + 1, onPath && !target ? depth : kOffPath);
      case '[': {
        bool allObjects = true;
        if (!WalkArray(depth + 1, target ? &allObjects : nullptr)) return false;
        if (target && allObjects) found_ = JsonTextRange{start, pos_};
        return true;
      }
      case '"':
        return ReadString().has_value();
      case 't':
        return SkipLiteral("true");
      case 'f':
        return SkipLiteral("false");
      case 'n':
        return SkipLiteral("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ReadNumber().has_value();
        return false;
    }
  }

  // With `allObjects`, notes whether every element is an object.
  bool WalkArray(size_t depth, bool* allObjects) {
    if (depth > kMaxJsonDepth) return false;
    ++pos_;  // [
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (allObjects != nullptr && (AtEnd() || Peek() != '{')) *allObjects = false;
      if (!WalkValue(depth, false)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return false;
      ++pos_;
    }
  }

  // `step` is the place in the path of the object's own key, or kOffPath.
  bool WalkObject(size_t depth, size_t step) {
    if (depth > kMaxJsonDepth) return false;
    ++pos_;  // {
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return false;
      Result<std::string_view> key = ReadString();
      if (!key) return false;
      const bool next = step != kOffPath && *key == path_[step];
      SkipSpace();
      if (AtEnd() || Peek() != ':') return false;
      ++pos_;
      SkipSpace();
      if (!WalkValue(depth, next)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return false;
      ++pos_;
    }
  }

  static constexpr size_t kOffPath = ~size_t{0};
  const std::vector<std::string>& path_;
  std::optional<JsonTextRange> found_;
};

// Walks a document as the reader reads it, building nothing, and notes where
// the values at the wanted paths begin. Places only move forward through the
// text, so lines are counted once, from the last place noted.
class PlaceFinder : private JsonScanner {
 public:
  PlaceFinder(std::string_view text, DecodeBudget& budget,
              const std::set<std::string, std::less<>>& wanted)
      : JsonScanner(text, budget), wanted_(wanted) {}

  Result<std::map<std::string, JsonPlace>> Find() {
    SkipSpace();
    if (Status st = WalkValue(0); !st) return Fail(st.error());
    SkipSpace();
    if (pos_ != text_.size()) return Unexpected("after top-level value");
    return std::move(found_);
  }

 private:
  // Notes where the value at the reader begins; `depth` 0 is the document.
  void Note(size_t depth) {
    const std::string_view path = depth == 0 ? std::string_view("(root)") : path_;
    if (!wanted_.contains(path)) return;
    CountLines(countedTo_, pos_, line_, column_);
    countedTo_ = pos_;
    found_.insert_or_assign(std::string(path), JsonPlace{.line = line_, .column = column_});
  }

  // The path of a member: `step` after the path of its container.
  void Enter(std::string_view step) {
    if (!path_.empty()) path_ += '.';
    path_ += step;
  }

  Status WalkValue(size_t depth) {
    Note(depth);
    if (AtEnd()) return ErrorAt(pos_, "unexpected end of input");
    switch (Peek()) {
      case '{':
        return WalkObject(depth + 1);
      case '[':
        return WalkArray(depth + 1);
      case '"': {
        Result<std::string_view> s = ReadString();
        if (!s) return Fail(s.error());
        return {};
      }
      case 't':
        return WalkLiteral("true");
      case 'f':
        return WalkLiteral("false");
      case 'n':
        return WalkLiteral("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
          Result<Value> number = ReadNumber();
          if (!number) return Fail(number.error());
          return {};
        }
        return Unexpected("looking for beginning of value");
    }
  }

  Status WalkLiteral(std::string_view word) {
    if (!SkipLiteral(word)) return Unexpected("in literal");
    return {};
  }

  Status WalkArray(size_t depth) {
    if (depth > kMaxJsonDepth) {
      return ErrorAt(pos_, absl::StrFormat("nesting deeper than %d levels", kMaxJsonDepth));
    }
    ++pos_;  // [
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return {};
    }
    const size_t base = path_.size();
    for (size_t index = 0;; ++index) {
      SkipSpace();
      Enter(std::to_string(index));
      Status item = WalkValue(depth);
      path_.resize(base);
      if (!item) return item;
      SkipSpace();
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in array");
      if (Peek() == ']') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Unexpected("after array element");
      ++pos_;
    }
  }

  Status WalkObject(size_t depth) {
    if (depth > kMaxJsonDepth) {
      return ErrorAt(pos_, absl::StrFormat("nesting deeper than %d levels", kMaxJsonDepth));
    }
    ++pos_;  // {
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return {};
    }
    const size_t base = path_.size();
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
      Result<std::string_view> key = ReadString();
      if (!key) return Fail(key.error());
      Enter(*key);
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      Status value = WalkValue(depth);
      path_.resize(base);
      if (!value) return value;
      SkipSpace();
      if (AtEnd()) return ErrorAt(pos_, "unexpected end of input in object");
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Unexpected("after object key:value pair");
      ++pos_;
    }
  }

  const std::set<std::string, std::less<>>& wanted_;
  std::map<std::string, JsonPlace> found_;
  std::string path_;
  // Lines are counted up to here.
  size_t countedTo_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
};

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  DecodeBudget budget = DecodeBudget::Unlimited();
  return Reader(text, budget, true).ReadDocument();
}

Result<Value> ParseJson(std::string_view text, DecodeBudget& budget, Arena* arena) {
  return Reader(text, budget, true, arena).ReadDocument();
}

Result<Value> ParseJsonKeepingNumberText(std::string_view text, DecodeBudget& budget) {
  Reader reader(text, budget, true);
  reader.KeepNumberText();
  return reader.ReadDocument();
}

Status CheckJson(std::string_view text) {
  DecodeBudget budget = DecodeBudget::Unlimited();
  Result<Value> checked = Reader(text, budget, false).ReadDocument();
  if (!checked) return Fail(checked.error());
  return {};
}

std::optional<JsonTextRange> FindRecordArray(std::string_view text,
                                             const std::vector<std::string>& path) {
  if (path.empty()) return std::nullopt;
  DecodeBudget budget = DecodeBudget::Unlimited();
  return RecordArrayFinder(text, budget, path).Find();
}

Result<std::map<std::string, JsonPlace>> FindJsonPlaces(
    std::string_view text, const std::set<std::string, std::less<>>& paths) {
  DecodeBudget budget = DecodeBudget::Unlimited();
  return PlaceFinder(text, budget, paths).Find();
}

Result<bool> ParseJsonRecordList(std::string_view text, std::vector<Value>& records,
                                 DecodeBudget& budget, Arena* arena) {
  Reader reader(text, budget, true, arena);
  Result<bool> all = reader.ReadRecordList(&records, nullptr);
  if (!all || !*all) std::vector<Value>().swap(records);
  return all;
}

Result<bool> ReadJsonRecordList(std::string_view text, const JsonRecordSink& each,
                                DecodeBudget& budget) {
  // Records of ordinary size share a chunk of about kRecordScratchBytes; a
  // larger one takes what it needs, given back after it.
  Arena scratch(nullptr, kRecordScratchBytes);
  Reader reader(text, budget, true);
  reader.UseScratch(scratch);
  return reader.ReadRecordList(nullptr, &each);
}

}  // namespace tovalo::core
