#include "pipeline/xml_tree.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_format.h"

namespace tovalo::pipelines {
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
std::string_view LocalName(const XML_Char* name) {
  std::string_view full(name);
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

// Builds the tree from Expat's events. Members of all open elements live in
// one stack in document order; an element's members are turned into its map
// when it ends.
class TreeBuilder {
 public:
  TreeBuilder(XML_Parser parser, DecodeBudget& budget, Arena* arena)
      : parser_(parser), budget_(budget), arena_(arena) {}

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
        if (done_) break;
        if (error_) return Fail(*error_);
        if (!rootSeen_ && XML_GetErrorCode(parser_) == XML_ERROR_NO_ELEMENTS) return Fail("EOF");
        return Fail(ReaderError(XML_ErrorString(XML_GetErrorCode(parser_))));
      }
      at += length;
      budget_.Passed(at);
    } while (at < data.size());
    if (!done_) return Fail("EOF");
    std::vector<Value::Entry> tree;
    tree.emplace_back(Name(rootName_), std::move(root_));
    return Value::Map(std::move(tree));
  }

 private:
  struct Frame {
    size_t base;                          // first member in members_
    std::optional<Value> plain;           // a text piece before any member
    size_t textSlot = std::string::npos;  // index of "#text" in members_
    std::string name;
  };

  static TreeBuilder& Self(void* data) { return *static_cast<TreeBuilder*>(data); }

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
  // budget is spent (the reader is stopped).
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

  void OverBudget() { Stop(budget_.ExceededMessage()); }

  std::string ReaderError(std::string_view what) const {
    return absl::StrFormat("XML syntax error on line %d, column %d: %s",
                           XML_GetCurrentLineNumber(parser_),
                           XML_GetCurrentColumnNumber(parser_) + 1, what);
  }

  void Stop(std::string message) {
    if (!error_) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    TreeBuilder& self = Self(data);
    if (encoding != nullptr && !EqualsIgnoreCase(encoding, "UTF-8")) {
      self.Stop(self.ReaderError(absl::StrFormat("unsupported encoding \"%s\"", encoding)));
    }
  }

  static void XMLCALL OnEntityDecl(void* data, const XML_Char* name, int isParameterEntity,
                                   const XML_Char*, int, const XML_Char*, const XML_Char*,
                                   const XML_Char*, const XML_Char*) {
    if (isParameterEntity) return;
    TreeBuilder& self = Self(data);
    self.Stop(
        self.ReaderError(absl::StrFormat("entity \"%s\" declared: only the predefined "
                                         "entities are supported",
                                         name)));
  }

  static void XMLCALL OnSkippedEntity(void* data, const XML_Char* name, int) {
    TreeBuilder& self = Self(data);
    self.Stop(self.ReaderError(absl::StrFormat("undefined entity \"%s\"", name)));
  }

  // Comments, processing instructions, declarations and, since no entity is
  // expanded, references to entities that are not predefined.
  static void XMLCALL OnOther(void* data, const XML_Char* s, int length) {
    TreeBuilder& self = Self(data);
    std::string_view text(s, static_cast<size_t>(length));
    if (text.size() > 2 && text.front() == '&' && text.back() == ';') {
      self.Stop(self.ReaderError(absl::StrFormat("undefined entity \"%s\"", text)));
      return;
    }
    self.FlushText();
  }

  static void XMLCALL OnCdataBoundary(void* data) { Self(data).FlushText(); }

  static void XMLCALL OnText(void* data, const XML_Char* s, int length) {
    TreeBuilder& self = Self(data);
    if (self.frames_.empty()) return;  // text outside the root
    self.text_.append(s, static_cast<size_t>(length));
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    TreeBuilder& self = Self(data);
    self.FlushText();
    if (self.frames_.size() >= kMaxXmlDepth) {
      self.Stop(
          self.ReaderError(absl::StrFormat("elements nested deeper than %d levels", kMaxXmlDepth)));
      return;
    }
    self.rootSeen_ = true;
    Frame& frame = self.frames_.emplace_back();
    frame.base = self.members_.size();
    frame.name = LocalName(name);
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
      std::string key = "-";
      key += LocalName(a[0]);
      Value value = self.Converted(a[1]);
      // Two attributes with one local name: the later wins.
      auto existing =
          std::find_if(self.members_.begin() + static_cast<std::ptrdiff_t>(frame.base),
                       self.members_.end(), [&](const Value::Entry& e) { return e.key() == key; });
      if (existing != self.members_.end()) {
        existing->value() = std::move(value);
      } else {
        if (!self.ChargeMember()) return;
        self.members_.emplace_back(self.Name(key), std::move(value));
      }
    }
  }

  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    TreeBuilder& self = Self(data);
    self.FlushText();
    Frame& frame = self.frames_.back();
    Value value = self.Finish(frame);
    std::string name = std::move(frame.name);
    self.frames_.pop_back();
    if (self.error_) return;  // stopped: a callback Expat still delivers
    if (self.frames_.empty()) {
      self.rootName_ = std::move(name);
      self.root_ = std::move(value);
      self.done_ = true;
      // Whatever follows the root is not read.
      XML_StopParser(self.parser_, XML_FALSE);
      return;
    }
    if (!self.ChargeMember()) return;
    self.members_.emplace_back(self.Name(name), std::move(value));
  }

  // Enters the pending text piece, if any, into the innermost element.
  void FlushText() {
    if (text_.empty()) return;
    std::string_view piece = Trim(text_);
    if (!piece.empty() && !frames_.empty()) {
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
    text_.clear();
  }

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

  XML_Parser parser_;
  DecodeBudget& budget_;
  Arena* arena_;
  std::vector<Frame> frames_;
  std::vector<Value::Entry> members_;
  std::unordered_map<std::string_view, Value> names_;
  std::string text_;
  std::optional<std::string> error_;
  bool rootSeen_ = false;
  bool done_ = false;
  std::string rootName_;
  Value root_;
};

}  // namespace

Value ConvertXmlText(std::string_view text, Arena* arena) {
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
  DecodeBudget budget = DecodeBudget::Unlimited();
  return DecodeXmlTree(data, budget);
}

Result<Value> DecodeXmlTree(std::string_view data, DecodeBudget& budget, Arena* arena) {
  // The encoding is fixed: a declaration naming another one is refused, and
  // UTF-16 input fails as malformed.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return Fail("XML reader: out of memory");
  Result<Value> tree = TreeBuilder(parser, budget, arena).Read(data);
  XML_ParserFree(parser);
  return tree;
}

}  // namespace tovalo::pipelines
