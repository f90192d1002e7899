#include "pipeline/xml_quick_reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "pipeline/xml_tree_builder.h"

namespace tovalo::pipeline {
namespace {

// Reads the documents that APIs send, straight from the body and without
// copying it: a root element with elements, attributes, text, the predefined
// entities, character references, comments, processing instructions and
// CDATA sections, after an optional plain declaration, comments and
// processing instructions. It gives up, before or after
// building part of the tree, on anything else and on every fault: such a
// document goes to Expat from its start, for Expat's verdict and message.
// What it accepts, Expat accepts with the same events.
class QuickReader {
 public:
  enum class Outcome { kDone, kGaveUp, kFailed };

  QuickReader(std::string_view data, detail::XmlTreeBuilder& builder)
      : p_(data.data()), end_(data.data() + data.size()), builder_(builder) {}

  Outcome Read() {
    if (!Prolog()) return Outcome::kGaveUp;
    // At the '<' of the root, and after it at every '<' of the content.
    for (;;) {
      if (end_ - p_ < 2) return Outcome::kGaveUp;
      const char next = p_[1];
      bool ok;
      if (next == '/') {
        builder_.Boundary();
        if (!EndTag()) return Outcome::kGaveUp;
        if (builder_.failed()) return Outcome::kFailed;
        if (open_.empty()) return builder_.done() ? Outcome::kDone : Outcome::kGaveUp;
        ok = true;
      } else if (next == '!') {
        ok = CommentOrCdata();
      } else if (next == '?') {
        ok = ProcessingInstruction();
        builder_.Boundary();
      } else {
        builder_.Boundary();
        if (builder_.failed()) return Outcome::kFailed;
        ok = StartTag();
        if (ok && open_.empty()) return builder_.done() ? Outcome::kDone : Outcome::kGaveUp;
      }
      if (!ok) return Outcome::kGaveUp;
      if (builder_.failed()) return Outcome::kFailed;
      if (!Content()) return Outcome::kGaveUp;
    }
  }

 private:
  // What a byte asks of the loops that scan text, values and comments.
  enum : uint8_t {
    kEndsText = 1,   // '<', '&', ']', '\r': markup, references, line ends
    kEndsValue = 2,  // '<', '&', quotes, '\t', '\n', '\r'
    kInvalid = 4,    // a control XML does not allow (or DEL): given up
    kWide = 8,       // not ASCII: a UTF-8 sequence to check
  };

  static constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> c{};
    for (size_t b = 0; b < 256; ++b) {
      if (b < 0x20 || b == 0x7f) c[b] = kInvalid;
      if (b >= 0x80) c[b] = kWide;
    }
    c['\t'] = kEndsValue;
    c['\n'] = kEndsValue;
    c['\r'] = kEndsText | kEndsValue;
    c['<'] = kEndsText | kEndsValue;
    c['&'] = kEndsText | kEndsValue;
    c[']'] = kEndsText;
    c['"'] = kEndsValue;
    c['\''] = kEndsValue;
    return c;
  }();

  uint8_t ClassAt() const { return kClass[static_cast<unsigned char>(*p_)]; }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
  }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool StartsWith(std::string_view s) const {
    return static_cast<size_t>(end_ - p_) >= s.size() && std::string_view(p_, s.size()) == s;
  }

  // A name of ASCII letters, digits and "_-.:", starting with a letter or
  // '_'; empty where there is none. Other names are left to Expat.
  std::string_view Name() {
    const char* start = p_;
    if (p_ == end_ || !IsNameStart(*p_)) return {};
    ++p_;
    while (p_ < end_ && IsNameChar(*p_)) ++p_;
    if (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) return {};
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  // The length of the UTF-8 sequence of a character XML allows at `p_`, or 0.
  // Controls from U+0080 to U+009F and the non-characters U+FFFE and U+FFFF
  // are left to Expat.
  size_t WideChar() const {
    const size_t n =
        core::ValidUtf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    if (n == 2 && u[0] == 0xC2 && u[1] < 0xA0) return 0;
    if (n == 3 && u[0] == 0xEF && u[1] == 0xBF && u[2] >= 0xBE) return 0;
    return n;
  }

  // Steps over the character XML allows at `p_`, which is not ASCII; false
  // where there is none.
  bool SkipWideChar() {
    const size_t n = WideChar();
    p_ += n;
    return n != 0;
  }

  // A line end at `p_` ('\r', or "\r\n"), appended to `out` as `as`.
  void LineEnd(std::string& out, char as) {
    out.push_back(as);
    p_ += (end_ - p_ >= 2 && p_[1] == '\n') ? 2 : 1;
  }

  // Hands the text from `run` to `p_` to the builder: after what `gathered`
  // holds when the text was `copied`, else as it lies in the body.
  void HandOnText(const char* run, bool copied, std::string& gathered) {
    if (copied) {
      gathered.append(run, p_);
      builder_.Text(gathered, false);
    } else {
      builder_.Text(std::string_view(run, static_cast<size_t>(p_ - run)), true);
    }
  }

  // A reference at `p_` ('&'), appended to `out` as UTF-8; false where it is
  // not a predefined entity or a character reference to a character XML
  // allows.
  bool Reference(std::string& out) {
    const char* semicolon = static_cast<const char*>(
        std::memchr(p_, ';', static_cast<size_t>(std::min<std::ptrdiff_t>(end_ - p_, 16))));
    if (semicolon == nullptr) return false;
    const std::string_view name(p_ + 1, static_cast<size_t>(semicolon - p_ - 1));
    p_ = semicolon + 1;
    if (name == "lt") return out.push_back('<'), true;
    if (name == "gt") return out.push_back('>'), true;
    if (name == "amp") return out.push_back('&'), true;
    if (name == "quot") return out.push_back('"'), true;
    if (name == "apos") return out.push_back('\''), true;
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t code = 0;
    for (char c : digits) {
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      code = code * (hex ? 16 : 10) + digit;
      if (code > 0x10FFFF) return false;
    }
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
    if (!allowed) return false;
    core::AppendUtf8(out, code);
    return true;
  }

  // An optional declaration of version 1.0 in UTF-8, then white space and
  // comments up to the root's '<'.
  bool Prolog() {
    if (StartsWith("<?xml") && end_ - p_ > 5 && IsSpace(p_[5])) {
      p_ += 5;
      if (!Declaration()) return false;
    }
    for (;;) {
      SkipSpace();
      if (StartsWith("<!--")) {
        if (!Comment()) return false;
        builder_.Boundary();
        continue;
      }
      if (StartsWith("<?")) {
        if (!ProcessingInstruction()) return false;
        builder_.Boundary();
        continue;
      }
      return end_ - p_ >= 2 && p_[0] == '<' && IsNameStart(p_[1]);
    }
  }

  // After "<?xml": version="1.0", then optionally encoding="UTF-8" and
  // standalone="yes"/"no", then "?>".
  bool Declaration() {
    bool first = true;
    for (std::string_view pseudo : {"version", "encoding", "standalone"}) {
      const char* before = p_;
      SkipSpace();
      if (p_ == before || !StartsWith(pseudo)) {
        if (first) return false;
        p_ = before;
        continue;
      }
      p_ += pseudo.size();
      SkipSpace();
      if (p_ == end_ || *p_ != '=') return false;
      ++p_;
      SkipSpace();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
      const char quote = *p_++;
      const char* close = static_cast<const char*>(
          std::memchr(p_, quote, static_cast<size_t>(std::min<std::ptrdiff_t>(end_ - p_, 32))));
      if (close == nullptr) return false;
      const std::string_view value(p_, static_cast<size_t>(close - p_));
      p_ = close + 1;
      const bool known = first                  ? value == "1.0"
                         : pseudo == "encoding" ? core::EqualsIgnoreAsciiCase(value, "UTF-8")
                                                : value == "yes" || value == "no";
      if (!known) return false;
      first = false;
    }
    SkipSpace();
    if (!StartsWith("?>")) return false;
    p_ += 2;
    return true;
  }

  // A comment at `p_` ("<!--"): its text holds characters XML allows and no
  // "--".
  bool Comment() {
    p_ += 4;
    for (;;) {
      while (p_ < end_ && (ClassAt() & (kInvalid | kWide)) == 0 && *p_ != '-') ++p_;
      if (p_ == end_ || (ClassAt() & kInvalid) != 0) return false;
      if (*p_ != '-') {
        if (!SkipWideChar()) return false;
        continue;
      }
      if (end_ - p_ < 3) return false;
      if (p_[1] != '-') {
        ++p_;
        continue;
      }
      if (p_[2] != '>') return false;
      p_ += 3;
      return true;
    }
  }

  // A processing instruction at `p_` ("<?"), which is not read: a target of
  // ASCII letters, digits and "_-." that is not "xml" in any case, then "?>",
  // or space and characters XML allows up to the first "?>".
  bool ProcessingInstruction() {
    p_ += 2;
    const std::string_view target = Name();
    if (target.empty() || core::EqualsIgnoreAsciiCase(target, "xml") ||
        target.find(':') != std::string_view::npos) {
      return false;
    }
    if (StartsWith("?>")) {
      p_ += 2;
      return true;
    }
    if (p_ == end_ || !IsSpace(*p_)) return false;
    for (;;) {
      while (p_ < end_ && (ClassAt() & (kInvalid | kWide)) == 0 && *p_ != '?') ++p_;
      if (p_ == end_ || (ClassAt() & kInvalid) != 0) return false;
      if (*p_ != '?') {
        if (!SkipWideChar()) return false;
      } else if (end_ - p_ >= 2 && p_[1] == '>') {
        p_ += 2;
        return true;
      } else {
        ++p_;
      }
    }
  }

  bool CommentOrCdata() {
    if (StartsWith("<!--")) {
      if (!Comment()) return false;
      builder_.Boundary();
      return true;
    }
    if (!StartsWith("<![CDATA[")) return false;
    p_ += 9;
    builder_.Boundary();
    const char* run = p_;
    bool copied = false;
    for (;;) {
      while (p_ < end_ && (ClassAt() & (kInvalid | kWide)) == 0 && *p_ != ']' && *p_ != '\r') {
        ++p_;
      }
      if (p_ == end_ || (ClassAt() & kInvalid) != 0) return false;
      if ((ClassAt() & kWide) != 0) {
        if (!SkipWideChar()) return false;
      } else if (*p_ == ']') {
        if (end_ - p_ < 3) return false;
        if (p_[1] == ']' && p_[2] == '>') break;
        ++p_;
      } else {
        // '\r': line ends read as "\n", as everywhere in a document.
        if (!copied) scratch_.clear();
        copied = true;
        scratch_.append(run, p_);
        LineEnd(scratch_, '\n');
        run = p_;
      }
    }
    HandOnText(run, copied, scratch_);
    p_ += 3;
    builder_.Boundary();
    return true;
  }

  // A start tag at `p_`, with its attributes; an empty element ends too.
  bool StartTag() {
    ++p_;
    const std::string_view name = Name();
    if (name.empty() || builder_.depth() >= kMaxXmlDepth) return false;
    builder_.Start(name, true);
    attributes_.clear();
    for (;;) {
      const char* before = p_;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        if (!EndAttributes()) return false;
        open_.push_back(name);
        return true;
      }
      if (*p_ == '/') {
        if (end_ - p_ < 2 || p_[1] != '>') return false;
        p_ += 2;
        if (!EndAttributes()) return false;
        builder_.End();
        return true;
      }
      if (p_ == before) return false;  // attributes are set apart by space
      const std::string_view attribute = Name();
      if (attribute.empty()) return false;
      attributes_.push_back(attribute);
      SkipSpace();
      if (p_ == end_ || *p_ != '=') return false;
      ++p_;
      SkipSpace();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
      std::string_view value;
      if (!AttributeValue(value)) return false;
      builder_.Attribute(attribute, value);
    }
  }

  // A quoted attribute value at `p_`: references replaced, and tabs and line
  // ends read as spaces.
  bool AttributeValue(std::string_view& value) {
    const char quote = *p_++;
    const char* run = p_;
    bool copied = false;
    for (;;) {
      while (p_ < end_ && (ClassAt() & (kEndsValue | kInvalid | kWide)) == 0) ++p_;
      if (p_ == end_) return false;
      const char ch = *p_;
      const uint8_t c = ClassAt();
      if ((c & kInvalid) != 0 || ch == '<') return false;
      if ((c & kWide) != 0) {
        if (!SkipWideChar()) return false;
        continue;
      }
      if (ch == quote) break;
      if (ch == '"' || ch == '\'') {
        ++p_;
        continue;
      }
      if (!copied) scratch_.clear();
      copied = true;
      scratch_.append(run, p_);
      if (ch == '&') {
        if (!Reference(scratch_)) return false;
      } else {
        // Tabs and line ends read as spaces; "\r\n" is one line end.
        if (ch == '\r') {
          LineEnd(scratch_, ' ');
        } else {
          scratch_.push_back(' ');
          ++p_;
        }
      }
      run = p_;
    }
    if (copied) {
      scratch_.append(run, p_);
      value = scratch_;
    } else {
      value = std::string_view(run, static_cast<size_t>(p_ - run));
    }
    ++p_;
    return true;
  }

  // False where a name repeats, which is Expat's fault to report; names
  // that differ only in their prefix are the builder's to sort out.
  bool EndAttributes() {
    if (!builder_.EndAttributes()) return true;
    std::sort(attributes_.begin(), attributes_.end());
    return std::adjacent_find(attributes_.begin(), attributes_.end()) == attributes_.end();
  }

  // An end tag at `p_` ("</") naming the innermost open element.
  bool EndTag() {
    p_ += 2;
    const std::string_view name = Name();
    if (name.empty() || name != open_.back()) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    open_.pop_back();
    builder_.End();
    return true;
  }

  // Text up to the next '<'.
  bool Content() {
    const char* run = p_;
    bool copied = false;
    for (;;) {
      // Most of a body is plain bytes between tags.
      while (p_ < end_ && (ClassAt() & (kEndsText | kInvalid | kWide)) == 0) ++p_;
      if (p_ == end_) return false;
      const char ch = *p_;
      const uint8_t c = ClassAt();
      if ((c & kInvalid) != 0) return false;
      if ((c & kWide) != 0) {
        if (!SkipWideChar()) return false;
        continue;
      }
      if (ch == '<') break;
      if (ch == ']') {
        // "]]>" may not stand in text.
        if (end_ - p_ < 3 || (p_[1] == ']' && p_[2] == '>')) return false;
        ++p_;
        continue;
      }
      if (!copied) text_.clear();
      copied = true;
      text_.append(run, p_);
      if (ch == '&') {
        if (!Reference(text_)) return false;
      } else {  // '\r': line ends read as "\n"
        LineEnd(text_, '\n');
      }
      run = p_;
    }
    HandOnText(run, copied, text_);
    return true;
  }

  const char* p_;
  const char* end_;
  detail::XmlTreeBuilder& builder_;
  std::vector<std::string_view> open_;        // names of the open elements
  std::vector<std::string_view> attributes_;  // names in the current tag
  std::string scratch_;                       // an attribute value or CDATA text, copied
  std::string text_;                          // a text piece, copied
};

}  // namespace

std::optional<Result<Value>> ReadXmlTreeQuickly(std::string_view data, core::DecodeBudget& budget,
                                                core::Arena* arena) {
  detail::XmlTreeBuilder builder(budget, arena);
  switch (QuickReader(data, builder).Read()) {
    case QuickReader::Outcome::kDone:
      return builder.TakeTree();
    case QuickReader::Outcome::kFailed:
      return Fail(builder.error());
    case QuickReader::Outcome::kGaveUp:
      break;
  }
  return std::nullopt;
}

}  // namespace tovalo::pipeline
