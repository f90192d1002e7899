#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::core {

class Arena;
template <typename V>
class BasicMapView;

// A decoded value: null, boolean, number (always a double), text, list, or map
// from text to value with keys in ascending byte order. A map may also be an
// absent record: it reads as an empty map, renders as "map[]" in the text form
// and is written as null in JSON.
//
// Values are 16 bytes: texts of up to 14 bytes live inside the value, longer
// texts, lists and maps own one exactly sized heap block. Decoded bodies hold
// millions of values, so this matters for memory and speed. Copies are deep
// (a shared text or a map's key table only counts one more user); moves are
// cheap and leave the source null.
//
// A map keeps its keys apart from its values: the block holds the values and
// a pointer to a table of the keys, and maps with the same keys may share one
// table. The records of a body mostly have the same fields, so a record costs
// its values and nothing per key. Read a map's members through entries(),
// whose elements have key() and value(); build maps from Entry pairs.
//
// A decoder may build its texts, lists and maps in an Arena (the overloads
// that take one): such values never free their blocks, and the arena must
// outlive them and every value moved from them. Copies are always ordinary
// values with their own blocks.
//
// Build values with the named constructors (Value::Text, Value::Number, ...):
// there are deliberately no implicit conversions.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kAbsent, kBool, kNumber, kText, kList, kMap };
  class Entry;

  Value() noexcept { rep_.big.kind = Tag::kNull; }
  // Moves, destruction and the accessors below run for every member of a
  // decoded body several times: they are inline, and only values that own
  // a block reach the out-of-line release.
  ~Value() {
    if (OwnsBlock()) Release();
  }
  Value(const Value& other);
  Value(Value&& other) noexcept : rep_(other.rep_) { other.rep_.big.kind = Tag::kNull; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (OwnsBlock()) Release();
      rep_ = other.rep_;
      other.rep_.big.kind = Tag::kNull;
    }
    return *this;
  }

  static Value Null() { return Value(); }
  static Value Absent();
  static Value Bool(bool b);
  static Value Number(double d);
  static Value Text(std::string_view text);
  // A text whose copies all use one block, counted by its users: for map keys
  // that repeat in every record of a body. Reads like any other text.
  static Value SharedText(std::string_view text);
  static Value List(std::vector<Value> items);
  // Sorts the entries by key in ascending byte order; where a key repeats,
  // the later entry wins.
  static Value Map(std::vector<Entry> entries);
  static Value EmptyMap();
  // The same as List and Map, for readers that gather the members of many
  // containers in one reusable buffer: the elements are moved out of `items`
  // (or `entries`, which are sorted in place) into an exactly sized block.
  static Value MoveList(std::span<Value> items);
  static Value MoveMap(std::span<Entry> entries);
  // MoveMap for a large map whose entries are not needed once moved: each
  // entry's key and value go into the map together, front to back, and
  // `moved` is told every kMovedEvery entries (and at the end) how many
  // entries from the start of `entries` were moved out for good. Their
  // memory may be given back to the system meanwhile: a moved-from value is
  // null, and so is a value whose bytes are all zero.
  using MovedHook = std::function<void(size_t moved)>;
  static constexpr size_t kMovedEvery = size_t{1} << 16;
  static Value MoveMap(std::span<Entry> entries, const MovedHook& moved);

  // The same in `arena`'s memory.
  static Value Text(std::string_view text, Arena& arena);
  static Value MoveList(std::span<Value> items, Arena& arena);
  static Value MoveMap(std::span<Entry> entries, Arena& arena);
  // MoveMap in `arena` for members whose keys are all different: false,
  // with nothing moved, when a key repeats (or for a map too large to tell
  // cheaply).
  static bool TryMoveDistinctMap(std::span<Entry> entries, Arena& arena, Value& out);
  // A map in `arena` with the keys of `model` (a map built in the same arena)
  // and `values` moved in, one per key in the model's key order: for rows
  // that all have the same fields.
  static Value MoveMapWithKeysOf(const Value& model, std::span<Value> values, Arena& arena);
  // A text that refers to `text` without copying it: for bytes that an arena
  // holds once for many values (the keys of a body). The bytes must outlive
  // the value and every value moved from it.
  static Value TextView(std::string_view text);

  Kind kind() const { return kKindOfTag[static_cast<size_t>(tag())]; }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isAbsent() const { return kind() == Kind::kAbsent; }
  bool isBool() const { return kind() == Kind::kBool; }
  bool isNumber() const { return kind() == Kind::kNumber; }
  bool isText() const { return kind() == Kind::kText; }
  bool isList() const { return kind() == Kind::kList; }
  // True for a map and for an absent record.
  bool isMap() const { return kind() == Kind::kMap || kind() == Kind::kAbsent; }

  // Accessors; each requires the matching kind (checked in debug builds).
  bool asBool() const;
  double asNumber() const;
  std::string_view asText() const {
    if (tag() == Tag::kShortText) return {rep_.small.chars, rep_.small.size};
    return LongText();
  }
  std::span<const Value> items() const;
  std::span<Value> items();
  // Members in ascending key order; empty for an absent record. A view of
  // the map: it lives as long as the map does and the map is not changed.
  BasicMapView<const Value> entries() const;
  BasicMapView<Value> entries();

  // The value under `key` of a map, or nullptr when the map (or absent record)
  // has no such key or this is not a map.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Deep equality; numbers compare as doubles, an absent record equals only
  // another absent record.
  friend bool operator==(const Value& a, const Value& b);

 private:
  enum class Tag : uint8_t {
    kNull,
    kAbsent,
    kBool,
    kNumber,
    kShortText,
    kLongText,
    kSharedText,
    kViewText,  // bytes that someone else keeps (an arena)
    kList,
    kArenaList,  // elements in an arena's block: destroyed, never freed
    kMap,
    kArenaMap,  // the last tag: kKindOfTag has one kind per tag
  };
  struct SharedBlock;
  struct KeyTable;
  struct MapBlock;
  template <typename V>
  friend class BasicMapView;
  static constexpr size_t kShortCapacity = 14;

  struct Small {
    Tag kind;
    uint8_t size;
    char chars[kShortCapacity];
  };
  struct Big {
    Tag kind;
    uint8_t pad[3];
    uint32_t size;
    union {
      bool boolean;
      double number;
      char* text;
      SharedBlock* shared;
      Value* items;
      MapBlock* map;  // null for a map without members
    };
  };
  union Rep {
    Small small;
    Big big;
  };

  static constexpr Kind kKindOfTag[12] = {Kind::kNull, Kind::kAbsent, Kind::kBool, Kind::kNumber,
                                          Kind::kText, Kind::kText,   Kind::kText, Kind::kText,
                                          Kind::kList, Kind::kList,   Kind::kMap,  Kind::kMap};

  Tag tag() const { return rep_.big.kind; }
  bool OwnsBlock() const { return tag() > Tag::kShortText && tag() != Tag::kViewText; }
  std::string_view LongText() const;
  bool isListTag() const { return tag() == Tag::kList || tag() == Tag::kArenaList; }
  bool isMapTag() const { return tag() == Tag::kMap || tag() == Tag::kArenaMap; }
  void Release() noexcept;
  // MoveMap's steps: sorts `entries` by key (stable) and moves the last entry
  // of each key to the front, in order; returns how many there are.
  static size_t KeepSurvivors(std::span<Entry> entries);
  static KeyTable* NewHeapTable(uint32_t count);
  static void DropTable(KeyTable* table);
  // Frees `table` (drops its user) when the block cannot be had.
  static MapBlock* NewHeapBlock(KeyTable* table, uint32_t count);
  // The shape of a map whose members are `entries`, in the order given: one
  // of the arena's recent shapes when its keys came in the same order, else
  // a new one. Maps of more members than kLargestShape get no shape.
  struct Shape;
  static constexpr size_t kLargestShape = 64;
  static Shape* ArenaShape(std::span<Entry> entries, Arena& arena);
  // Moves the values of `entries` into a new map of `shape`'s keys.
  static Value PlaceInShape(const Shape& shape, std::span<Entry> entries, Arena& arena);
  // The members' keys and values, for a map's view.
  const Value* MapKeys() const;
  Value* MapValues() const;
  void CopyFrom(const Value& other);

  Rep rep_;
};

// One member of a map: a text key and its value.
class Value::Entry {
 public:
  Entry(std::string_view key, Value value) : key_(Value::Text(key)), value_(std::move(value)) {}
  // `key` must be a text; a shared text lets many entries hold one key.
  Entry(Value key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

  std::string_view key() const { return key_.asText(); }
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  friend bool operator==(const Entry&, const Entry&) = default;

 private:
  friend class Value;  // moves keys and values into a map's block
  Value key_;
  Value value_;
};

// Defined here, where Entry is complete: building the empty entry list needs it.
inline Value Value::EmptyMap() { return Map({}); }

// The members of a map as read: each element has key() and value(), the
// value being `V&` (const for a const map). Iterators and elements refer into
// the map.
template <typename V>
class BasicMapView {
 public:
  class Member {
   public:
    Member(const Value* key, V* value) : key_(key), value_(value) {}
    std::string_view key() const { return key_->asText(); }
    V& value() const { return *value_; }

   private:
    const Value* key_;
    V* value_;
  };
  class iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = Member;
    iterator() = default;
    iterator(const Value* keys, V* values, size_t at) : keys_(keys), values_(values), at_(at) {}
    Member operator*() const { return Member(keys_ + at_, values_ + at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const Value* keys_ = nullptr;
    V* values_ = nullptr;
    size_t at_ = 0;
  };

  BasicMapView() = default;
  BasicMapView(const Value* keys, V* values, size_t size)
      : keys_(keys), values_(values), size_(size) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Member operator[](size_t i) const { return Member(keys_ + i, values_ + i); }
  iterator begin() const { return iterator(keys_, values_, 0); }
  iterator end() const { return iterator(keys_, values_, size_); }

 private:
  const Value* keys_ = nullptr;
  V* values_ = nullptr;
  size_t size_ = 0;
};

// A map's block: the key table, then the values. A key table: how many maps
// use it (heap tables; tables in an arena are never freed), how many keys,
// then the keys as texts, in ascending byte order.
struct Value::KeyTable {
  std::atomic<uint32_t> users;
  uint32_t count;
  Value* keys() { return reinterpret_cast<Value*>(this + 1); }
  const Value* keys() const { return reinterpret_cast<const Value*>(this + 1); }
};

struct Value::MapBlock {
  KeyTable* table;
  Value* values() { return reinterpret_cast<Value*>(this + 1); }
};

inline const Value* Value::MapKeys() const { return rep_.big.map->table->keys(); }
inline Value* Value::MapValues() const { return rep_.big.map->values(); }

inline BasicMapView<const Value> Value::entries() const {
  if (!isMapTag() || rep_.big.map == nullptr) return {};
  return {MapKeys(), MapValues(), rep_.big.size};
}

inline BasicMapView<Value> Value::entries() {
  if (!isMapTag() || rep_.big.map == nullptr) return {};
  return {MapKeys(), MapValues(), rep_.big.size};
}

static_assert(sizeof(Value) == 16, "Value must stay compact");

}  // namespace tovalo::core

// The one decoded value of the program is spoken by every layer, so it is named
// in the program's outer namespace as well.
namespace tovalo {
using core::Value;
}  // namespace tovalo
