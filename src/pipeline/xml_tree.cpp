#include "pipeline/xml_tree.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/utf8.h"

namespace tovalo::pipeline {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kTrimmed = "\t\r\b\n ";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

// "p:item" is entered as "item"; a name without a usable prefix stays whole.
std::string_view LocalName(std::string_view full) {
  const size_t colon = full.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == full.size()) return full;
  return full.substr(colon + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the run of digits at `at`.
size_t DigitRun(std::string_view s, size_t at, bool hex) {
  size_t i = at;
  while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) ++i;
  return i - at;
}

// Whether `s` (without sign) is a complete decimal literal: digits with an
// optional point and exponent, at least one mantissa digit.
bool IsDecimalLiteral(std::string_view s) {
  size_t i = DigitRun(s, 0, false);
  size_t mantissa = i;
  if (i < s.size() && s[i] == '.') {
    size_t fraction = DigitRun(s, i + 1, false);
    mantissa += fraction;
    i += 1 + fraction;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = DigitRun(s, i, false);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// Whether `s` (without sign and "0x") is a complete hexadecimal literal with
// its power-of-two exponent.
bool IsHexLiteral(std::string_view s) {
  size_t i = DigitRun(s, 0, true);
  size_t mantissa = i;
  if (i < s.size() && s[i] == '.') {
    size_t fraction = DigitRun(s, i + 1, true);
    mantissa += fraction;
    i += 1 + fraction;
  }
  if (mantissa == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exponent = DigitRun(s, i, false);
  return exponent > 0 && i + exponent == s.size();
}

// The number a text reads as, if it reads completely as one within range.
std::optional<double> ReadFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (EqualsIgnoreCase(s, "inf") || EqualsIgnoreCase(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (!IsHexLiteral(s)) return std::nullopt;
    format = std::chars_format::hex;
  } else if (!IsDecimalLiteral(s)) {
    return std::nullopt;
  }
  double number = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number, format);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of doubles the text stays text; a literal too small
    // to tell from zero reads as zero (or the nearest subnormal).
    std::string copy(format == std::chars_format::hex ? "0x" : "");
    copy += s;
    const double nearest = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(nearest)) return std::nullopt;
    return sign * nearest;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return sign * number;
}

std::optional<bool> ReadBool(std::string_view s) {
  if (s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Builds the tree from a reader's events. Members of all open elements live
// in one stack in document order; an element's members are turned into its
// map when it ends. A fault stops the builder: the first message stays.
class TreeBuilder {
 public:
  TreeBuilder(core::DecodeBudget& budget, core::Arena* arena) : budget_(budget), arena_(arena) {}

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  void Fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  size_t depth() const { return frames_.size(); }
  bool rootSeen() const { return rootSeen_; }
  bool done() const { return done_; }

  // An element starts, named `name` (prefix included); its attributes follow.
  // A `stableName` stays readable until the element ends; others are copied.
  void Start(std::string_view name, bool stableName) {
    rootSeen_ = true;
    Frame& frame = frames_.emplace_back();
    frame.base = members_.size();
    const std::string_view local = LocalName(name);
    if (stableName) {
      frame.view = local;
    } else {
      frame.owned = local;
      frame.ownsName = true;
    }
  }

  // An attribute of the element that started last.
  void Attribute(std::string_view name, std::string_view text) {
    if (failed()) return;
    key_.assign(1, '-');
    key_ += LocalName(name);
    Value value = Converted(text);
    if (ChargeMember()) members_.emplace_back(Name(key_), std::move(value));
  }

  // The attributes of the element that started last are all in. Of
  // attributes with one local name the later wins; true when any repeated.
  // Sorting, not comparing pairs: a tag may hold millions of attributes.
  bool EndAttributes() {
    const size_t base = frames_.back().base;
    const size_t count = members_.size() - base;
    if (count < 2 || failed()) return false;
    auto key = [&](size_t i) { return members_[base + i].key(); };
    if (count <= 8) {
      bool repeated = false;
      for (size_t i = 1; i < count && !repeated; ++i) {
        for (size_t j = 0; j < i && !repeated; ++j) repeated = key(i) == key(j);
      }
      if (!repeated) return false;
    }
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    std::vector<bool> dropped(count);
    bool repeated = false;
    for (size_t k = 0; k + 1 < count; ++k) {
      if (key(order[k]) == key(order[k + 1])) dropped[order[k]] = repeated = true;
    }
    if (!repeated) return false;
    size_t kept = base;
    for (size_t i = 0; i < count; ++i) {
      if (!dropped[i]) members_[kept++] = std::move(members_[base + i]);
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
    return true;
  }

  // The innermost element ends; true when it was the root, and the tree is
  // whole.
  bool End() {
    Frame& frame = frames_.back();
    Value value = Finish(frame);
    Value name = failed() ? Value() : Name(frame.name());
    frames_.pop_back();
    if (failed()) return false;  // stopped: an event a reader still delivers
    if (frames_.empty()) {
      tree_.emplace_back(std::move(name), std::move(value));
      done_ = true;
      return true;
    }
    if (ChargeMember()) members_.emplace_back(std::move(name), std::move(value));
    return false;
  }

  // A piece of text of the innermost element. A `stable` piece stays
  // readable until the next Boundary(); others are copied.
  void Text(std::string_view piece, bool stable) {
    if (frames_.empty() || piece.empty()) return;  // text outside the root
    if (text_.empty() && pending_.empty() && stable) {
      pending_ = piece;
      return;
    }
    if (!pending_.empty()) {
      text_.assign(pending_);
      pending_ = {};
    }
    text_.append(piece);
  }

  // Markup that ends a text piece: a tag, a comment, a processing
  // instruction or a CDATA section's edge. The pending piece, trimmed, is
  // entered into the innermost element.
  void Boundary() {
    std::string_view piece = !pending_.empty() ? pending_ : std::string_view(text_);
    if (piece.empty()) return;
    piece = Trim(piece);
    if (!piece.empty() && !frames_.empty() && !failed()) {
      Frame& frame = frames_.back();
      Value value = Converted(piece);
      if (members_.size() == frame.base) {
        frame.plain = std::move(value);
      } else if (frame.textSlot != std::string::npos) {
        members_[frame.textSlot].value() = std::move(value);
      } else if (ChargeMember()) {
        frame.textSlot = members_.size();
        members_.emplace_back("#text", std::move(value));
      }
    }
    pending_ = {};
    text_.clear();
  }

  // The map of the root, once done().
  Value TakeTree() { return Value::Map(std::move(tree_)); }

 private:
  struct Frame {
    size_t base;                          // first member in members_
    std::optional<Value> plain;           // a text piece before any member
    size_t textSlot = std::string::npos;  // index of "#text" in members_
    std::string_view view;                // the local name, when stable
    std::string owned;                    // the local name, when copied
    bool ownsName = false;
    std::string_view name() const { return ownsName ? std::string_view(owned) : view; }
  };

  // Element and attribute names repeat in every record: a name longer than a
  // short text is held once for the whole document.
  Value Name(std::string_view name) {
    if (name.size() <= 14) return Value::Text(name);
    if (arena_ != nullptr) {
      // In an arena a name is held once and every entry refers to it.
      if (auto it = names_.find(name); it != names_.end()) {
        return Value::TextView(it->second.asText());
      }
      Value held = Value::Text(name, *arena_);
      if (!budget_.ChargeBlock(name.size())) OverBudget();
      if (names_.size() < kMaxSharedNames) {
        names_.emplace(held.asText(), Value::TextView(held.asText()));
      }
      return held;
    }
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    Value shared = Value::SharedText(name);
    if (!budget_.ChargeBlock(name.size())) OverBudget();
    if (names_.size() < kMaxSharedNames) names_.emplace(shared.asText(), shared);
    return shared;
  }
  static constexpr size_t kMaxSharedNames = 4096;

  // Charges the stack of members for one member more; false when the
  // budget is spent (the builder is stopped).
  // While the stack grows, its old and new blocks are both held.
  bool ChargeMember() {
    if (members_.size() < members_.capacity()) return true;
    if (budget_.Charge(sizeof(Value::Entry) * std::max<size_t>(members_.capacity(), 8))) {
      return true;
    }
    OverBudget();
    return false;
  }

  // The converted value of a text piece or attribute, charged to the budget.
  Value Converted(std::string_view text) {
    Value value = ConvertXmlText(text, arena_);
    if (value.isText() && text.size() > 14 && !budget_.ChargeBlock(text.size())) OverBudget();
    return value;
  }

  void OverBudget() { Fail(budget_.ExceededMessage()); }

  // The value of an ending element; its members leave the stack.
  Value Finish(Frame& frame) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(frame.base);
    Value value;
    if (frame.plain) {
      value = std::move(*frame.plain);
    } else if (begin == members_.end()) {
      value = Value::Text("");
    } else {
      value = GroupMembers(
          std::span<Value::Entry>(&*begin, static_cast<size_t>(members_.end() - begin)));
    }
    members_.erase(begin, members_.end());
    return value;
  }

  // Members in document order to a map; children that share a name become a
  // list in document order. Attributes and "#text" never repeat here.
  Value GroupMembers(std::span<Value::Entry> members) {
    if (arena_ != nullptr) {
      // Elements mostly repeat an earlier element's members in the same
      // order, and without repeated names: then no sorting is needed.
      Value map;
      if (Value::TryMoveDistinctMap(members, *arena_, map)) {
        if (!budget_.ChargeBlock(members.size() * sizeof(Value::Entry)) ||
            !budget_.Charge(arena_->TakeShapeBytes())) {
          OverBudget();
        }
        return map;
      }
    }
    auto byKey = [](const Value::Entry& a, const Value::Entry& b) { return a.key() < b.key(); };
    if (members.size() <= 32) {
      // An element has few members: an insertion sort is stable and needs
      // no buffer.
      for (size_t i = 1; i < members.size(); ++i) {
        if (!byKey(members[i], members[i - 1])) continue;
        Value::Entry moving = std::move(members[i]);
        size_t j = i;
        for (; j > 0 && byKey(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(moving);
      }
    } else if (!std::is_sorted(members.begin(), members.end(), byKey)) {
      std::stable_sort(members.begin(), members.end(), byKey);
    }
    bool repeats = false;
    for (size_t i = 1; i < members.size() && !repeats; ++i) {
      repeats = members[i].key() == members[i - 1].key();
    }
    if (!budget_.ChargeBlock(members.size() * sizeof(Value::Entry))) OverBudget();
    if (!repeats) return MoveMap(members);
    // The lists of repeated names: charged at their final size, which the
    // charge for the members above already covers twice over.
    std::vector<Value::Entry> grouped;
    std::vector<Value> items;
    for (size_t i = 0; i < members.size();) {
      size_t j = i + 1;
      while (j < members.size() && members[j].key() == members[i].key()) ++j;
      if (j - i == 1) {
        grouped.push_back(std::move(members[i]));
      } else {
        items.clear();
        items.reserve(j - i);  // the list of all records: no growing copies
        for (size_t k = i; k < j; ++k) items.push_back(std::move(members[k].value()));
        grouped.emplace_back(Name(members[i].key()), arena_ != nullptr
                                                         ? Value::MoveList(items, *arena_)
                                                         : Value::MoveList(items));
      }
      i = j;
    }
    return MoveMap(grouped);
  }

  Value MoveMap(std::span<Value::Entry> entries) {
    if (arena_ == nullptr) return Value::MoveMap(entries);
    Value map = Value::MoveMap(entries, *arena_);
    if (!budget_.Charge(arena_->TakeShapeBytes())) OverBudget();
    return map;
  }

  core::DecodeBudget& budget_;
  core::Arena* arena_;
  std::vector<Frame> frames_;
  std::vector<Value::Entry> members_;
  std::unordered_map<std::string_view, Value> names_;
  std::string key_;
  std::string_view pending_;  // the text piece so far, where it still lies
  std::string text_;          // the text piece so far, copied
  std::optional<std::string> error_;
  bool rootSeen_ = false;
  bool done_ = false;
  std::vector<Value::Entry> tree_;
};

// Reads any document through Expat's events.
class ExpatReader {
 public:
  ExpatReader(XML_Parser parser, TreeBuilder& builder, core::DecodeBudget& budget)
      : parser_(parser), builder_(builder), budget_(budget) {}

  Result<Value> Read(std::string_view data) {
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, OnXmlDecl);
    XML_SetElementHandler(parser_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser_, OnText);
    XML_SetCdataSectionHandler(parser_, OnCdataBoundary, OnCdataBoundary);
    XML_SetDefaultHandler(parser_, OnOther);  // also keeps entities unexpanded
    XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
    XML_SetEntityDeclHandler(parser_, OnEntityDecl);

    // Expat copies what it is given into its own buffer: feeding the body in
    // small pieces keeps that copy small, and a piece it has parsed is never
    // read again (Expat counts lines and columns itself).
    constexpr size_t kPiece = size_t{1} << 20;
    size_t at = 0;
    do {
      const size_t length = std::min(kPiece, data.size() - at);
      const bool last = at + length == data.size();
      if (XML_Parse(parser_, data.data() + at, static_cast<int>(length), last) ==
          XML_STATUS_ERROR) {
        if (builder_.done()) break;
        if (builder_.failed()) return Fail(builder_.error());
        if (!builder_.rootSeen() && XML_GetErrorCode(parser_) == XML_ERROR_NO_ELEMENTS) {
          return Fail("EOF");
        }
        return Fail(ReaderError(XML_ErrorString(XML_GetErrorCode(parser_))));
      }
      at += length;
      budget_.Passed(at);
    } while (at < data.size());
    if (!builder_.done()) return Fail("EOF");
    return builder_.TakeTree();
  }

 private:
  static ExpatReader& Self(void* data) { return *static_cast<ExpatReader*>(data); }

  std::string ReaderError(std::string_view what) const {
    return absl::StrFormat("XML syntax error on line %d, column %d: %s",
                           XML_GetCurrentLineNumber(parser_),
                           XML_GetCurrentColumnNumber(parser_) + 1, what);
  }

  void Stop(std::string message) {
    builder_.Fail(std::move(message));
    XML_StopParser(parser_, XML_FALSE);
  }

  // After every event: a builder that stopped stops Expat too.
  void StopIfFailed() {
    if (builder_.failed()) XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    ExpatReader& self = Self(data);
    if (encoding != nullptr && !EqualsIgnoreCase(encoding, "UTF-8")) {
      self.Stop(self.ReaderError(absl::StrFormat("unsupported encoding \"%s\"", encoding)));
    }
  }

  static void XMLCALL OnEntityDecl(void* data, const XML_Char* name, int isParameterEntity,
                                   const XML_Char*, int, const XML_Char*, const XML_Char*,
                                   const XML_Char*, const XML_Char*) {
    if (isParameterEntity) return;
    ExpatReader& self = Self(data);
    self.Stop(
        self.ReaderError(absl::StrFormat("entity \"%s\" declared: only the predefined "
                                         "entities are supported",
                                         name)));
  }

  static void XMLCALL OnSkippedEntity(void* data, const XML_Char* name, int) {
    ExpatReader& self = Self(data);
    self.Stop(self.ReaderError(absl::StrFormat("undefined entity \"%s\"", name)));
  }

  // Comments, processing instructions, declarations and, since no entity is
  // expanded, references to entities that are not predefined.
  static void XMLCALL OnOther(void* data, const XML_Char* s, int length) {
    ExpatReader& self = Self(data);
    std::string_view text(s, static_cast<size_t>(length));
    if (text.size() > 2 && text.front() == '&' && text.back() == ';') {
      self.Stop(self.ReaderError(absl::StrFormat("undefined entity \"%s\"", text)));
      return;
    }
    self.builder_.Boundary();
    self.StopIfFailed();
  }

  static void XMLCALL OnCdataBoundary(void* data) {
    ExpatReader& self = Self(data);
    self.builder_.Boundary();
    self.StopIfFailed();
  }

  static void XMLCALL OnText(void* data, const XML_Char* s, int length) {
    Self(data).builder_.Text(std::string_view(s, static_cast<size_t>(length)), false);
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    ExpatReader& self = Self(data);
    TreeBuilder& builder = self.builder_;
    builder.Boundary();
    if (builder.depth() >= kMaxXmlDepth) {
      self.Stop(
          self.ReaderError(absl::StrFormat("elements nested deeper than %d levels", kMaxXmlDepth)));
      return;
    }
    builder.Start(name, false);
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) builder.Attribute(a[0], a[1]);
    builder.EndAttributes();
    self.StopIfFailed();
  }

  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    ExpatReader& self = Self(data);
    self.builder_.Boundary();
    // Whatever follows the root is not read.
    if (self.builder_.End()) XML_StopParser(self.parser_, XML_FALSE);
    self.StopIfFailed();
  }

  XML_Parser parser_;
  TreeBuilder& builder_;
  core::DecodeBudget& budget_;
};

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

  QuickReader(std::string_view data, TreeBuilder& builder)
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
                         : pseudo == "encoding" ? EqualsIgnoreCase(value, "UTF-8")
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
    if (target.empty() || EqualsIgnoreCase(target, "xml") ||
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
  TreeBuilder& builder_;
  std::vector<std::string_view> open_;        // names of the open elements
  std::vector<std::string_view> attributes_;  // names in the current tag
  std::string scratch_;                       // an attribute value or CDATA text, copied
  std::string text_;                          // a text piece, copied
};

}  // namespace

Value ConvertXmlText(std::string_view text, core::Arena* arena) {
  auto asText = [&] { return arena != nullptr ? Value::Text(text, *arena) : Value::Text(text); };
  if (EqualsIgnoreCase(text, "nan") || EqualsIgnoreCase(text, "inf") ||
      EqualsIgnoreCase(text, "-inf")) {
    return asText();
  }
  if (std::optional<double> number = ReadFloat(text)) return Value::Number(*number);
  if (std::optional<bool> b = ReadBool(text)) return Value::Bool(*b);
  return asText();
}

Result<Value> DecodeXmlTree(std::string_view data) {
  core::DecodeBudget budget = core::DecodeBudget::Unlimited();
  return DecodeXmlTree(data, budget);
}

std::optional<Result<Value>> ReadXmlTreeQuickly(std::string_view data, core::DecodeBudget& budget,
                                                core::Arena* arena) {
  TreeBuilder builder(budget, arena);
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

Result<Value> ReadXmlTreeWithExpat(std::string_view data, core::DecodeBudget& budget,
                                   core::Arena* arena) {
  // The encoding is fixed: a declaration naming another one is refused, and
  // UTF-16 input fails as malformed.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return Fail("XML reader: out of memory");
  TreeBuilder builder(budget, arena);
  Result<Value> tree = ExpatReader(parser, builder, budget).Read(data);
  XML_ParserFree(parser);
  return tree;
}

Result<Value> DecodeXmlTree(std::string_view data, core::DecodeBudget& budget, core::Arena* arena) {
  {
    // The quick reader builds into an arena and a budget of its own, so that
    // nothing of what it built stays behind when it gives up.
    std::optional<core::Arena> trial;
    if (arena != nullptr) trial.emplace(arena->advice());
    core::DecodeBudget trialBudget(budget.limit());
    (void)trialBudget.Charge(budget.used());
    std::optional<Result<Value>> quick =
        ReadXmlTreeQuickly(data, trialBudget, trial ? &*trial : nullptr);
    if (quick) {
      // The same verdict: over the limit exactly when the trial was.
      (void)budget.Charge(trialBudget.used() - budget.used());
      if (arena != nullptr) arena->Absorb(*trial);
      return std::move(*quick);
    }
  }
  return ReadXmlTreeWithExpat(data, budget, arena);
}

}  // namespace tovalo::pipeline
