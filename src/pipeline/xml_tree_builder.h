#pragma once

// The tree both XML readers build: one builder that turns a reader's events
// (tags, attributes, text, markup boundaries) into the decoded value, within
// the body's budget. Its members are defined here, in the header, because
// the quick reader calls them for every token: they must inline there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// Deepest element nesting accepted in an XML body; deeper documents fail
// with a clear error instead of exhausting memory or the stack.
inline constexpr size_t kMaxXmlDepth = 1000;

// The value of an attribute or a text piece: a number for a complete decimal
// or hexadecimal floating-point literal or an infinity word within range, a
// boolean for t/T/true/TRUE/True/f/F/false/FALSE/False, else the text (in
// `arena` when one is given).
Value ConvertXmlText(std::string_view text, core::Arena* arena = nullptr);

namespace detail {

inline constexpr std::string_view kTrimmed = "\t\r\b\n ";

inline std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

// "p:item" is entered as "item"; a name without a usable prefix stays whole.
inline std::string_view LocalName(std::string_view full) {
  const size_t colon = full.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == full.size()) return full;
  return full.substr(colon + 1);
}

// Builds the tree from a reader's events. Members of all open elements live
// in one stack in document order; an element's members are turned into its
// map when it ends. A fault stops the builder: the first message stays.
class XmlTreeBuilder {
 public:
  XmlTreeBuilder(core::DecodeBudget& budget, core::Arena* arena) : budget_(budget), arena_(arena) {}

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

}  // namespace detail
}  // namespace tovalo::pipeline
