/*
 * Builds, copies, searches, compares and frees tagged values. Heap values own their blocks or
 * share them by an atomic count; arena values only point into an arena, which must outlive them,
 * and copying one gives a heap value free of it. A map is a block of values beside a table of
 * distinct keys in byte order, where value i belongs to key i. Lookup and comparison rely on that
 * order, so each way of building a map sorts the keys or reuses a table already sorted.
 */
#include "core/value.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arena.h"

namespace tovalo::core {
namespace {

// Sizes are kept in 32 bits: bytes for a text, elements for a list or map. 4294967295 still
// passes, one more throws, and callers check before they allocate the block.
uint32_t CheckedSize(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("value larger than 4 GiB");
  }
  return static_cast<uint32_t>(n);
}

// Byte order of two keys, as std::string_view's comparison gives it. Keys are
// short and usually differ in their first byte: a plain loop beats a call
// to the library's comparison, which sorting and looking up keys make
// millions of times per body.
inline bool KeyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that a byte such as 0xC3 sorts after "z" even where char is signed.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // With a common start the shorter key comes first: "ab" before "abc".
  return a.size() < b.size();
}

inline bool KeyEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Gives raw memory: the caller must construct all n elements before FreeArray may destroy them. No
// elements means no block, and FreeArray accepts that null.
template <typename T>
T* AllocateArray(size_t n) {
  if (n == 0) return nullptr;
  return static_cast<T*>(::operator new(n * sizeof(T)));
}

template <typename T>
void FreeArray(T* p, size_t n) {
  if (p == nullptr) return;
  std::destroy_n(p, n);
  ::operator delete(p);
}

}  // namespace

// A shared text's block: the count of values that use it, then the bytes.
struct Value::SharedBlock {
  // Starts at 1 in SharedText, goes up with each copy in CopyFrom and down in Release, where the
  // last user frees the block.
  std::atomic<uint32_t> users;
  // The bytes follow the header in the same allocation, without a terminating zero; their length
  // is kept in each value that shares them.
  char* chars() { return reinterpret_cast<char*>(this + 1); }
};

// Copies of the result share one block, where copies of a long Text each duplicate the bytes. A
// short text fits inside the value, so it needs neither block nor count.
Value Value::SharedText(std::string_view text) {
  if (text.size() <= kShortCapacity) return Text(text);
  uint32_t size = CheckedSize(text.size());
  void* raw = ::operator new(sizeof(SharedBlock) + size);
  SharedBlock* block = new (raw) SharedBlock{1};
  std::memcpy(block->chars(), text.data(), size);
  Value v;
  v.rep_.big.kind = Tag::kSharedText;
  v.rep_.big.size = size;
  v.rep_.big.shared = block;
  return v;
}

Value Value::Absent() {
  Value v;
  v.rep_.big.kind = Tag::kAbsent;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.rep_.big.kind = Tag::kBool;
  v.rep_.big.boolean = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.rep_.big.kind = Tag::kNumber;
  v.rep_.big.number = d;
  return v;
}

Value Value::Text(std::string_view text) {
  Value v;
  if (text.size() <= kShortCapacity) {
    v.rep_.small.kind = Tag::kShortText;
    v.rep_.small.size = static_cast<uint8_t>(text.size());
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(v.rep_.small.chars, text.data(), text.size());
    return v;
  }
  uint32_t size = CheckedSize(text.size());
  char* block = static_cast<char*>(::operator new(size));
  std::memcpy(block, text.data(), size);
  // The tag is set only once the block is filled, so a failed allocation leaves v with nothing to
  // free.
  v.rep_.big.kind = Tag::kLongText;
  v.rep_.big.size = size;
  v.rep_.big.text = block;
  return v;
}

Value Value::List(std::vector<Value> items) { return MoveList(items); }

// Moves the items into one block of exactly their number. The caller keeps the span itself and
// must still destroy the moved-from values in it.
Value Value::MoveList(std::span<Value> items) {
  Value v;
  uint32_t size = CheckedSize(items.size());
  Value* block = AllocateArray<Value>(size);
  std::uninitialized_move(items.begin(), items.end(), block);
  v.rep_.big.kind = Tag::kList;
  v.rep_.big.size = size;
  v.rep_.big.items = block;
  return v;
}

Value Value::Map(std::vector<Entry> entries) { return MoveMap(entries); }

// Sorts the entries by key, packs the last entry of each key at the front and returns how many
// those are. For b:1, a:2, b:3 the sorted order is a:2, b:1, b:3; b:1 is passed over, b:3 moves to
// index 1 and the result is 2. The sort must be stable, or "last" would no longer mean last given.
// What lies beyond the result is left over.
size_t Value::KeepSurvivors(std::span<Entry> entries) {
  auto byKey = [](const Entry& a, const Entry& b) { return KeyLess(a.key(), b.key()); };
  if (entries.size() <= 32) {
    // Records are small maps: an insertion sort is stable, needs no buffer
    // and does nothing for entries already in order.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!byKey(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      size_t j = i;
      // The comparison is strict, so the shifting stops at an equal key and the later entry stays
      // behind the earlier one.
      for (; j > 0 && byKey(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  } else if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  // Keep the last of each run of equal keys: the later member wins.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 == entries.size() || !KeyEqual(entries[i + 1].key(), entries[i].key())) {
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
  }
  return out;
}

// Heap key tables are counted: a copy of a map shares its table.
void Value::DropTable(KeyTable* table) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last user. The
  // acquire-release order makes other threads' use of the table finish before its keys are
  // destroyed.
  if (table->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::destroy_n(table->keys(), table->count);
    table->~KeyTable();
    ::operator delete(table);
  }
}

// Header and keys share one allocation. The count starts at 1 for the map being built, and the
// keys are raw memory: DropTable destroys all of them, so it may run only after all are
// constructed.
Value::KeyTable* Value::NewHeapTable(uint32_t count) {
  void* raw = ::operator new (sizeof(KeyTable) + size_t{count} * sizeof(Value));
  return new (raw) KeyTable{{1}, count};
}

// Takes over the caller's use of the table and gives it up if the allocation fails. The table's
// keys must therefore already be constructed.
Value::MapBlock* Value::NewHeapBlock(KeyTable* table, uint32_t count) {
  void* raw;
  try {
    raw = ::operator new (sizeof(MapBlock) + size_t{count} * sizeof(Value));
  } catch (...) {
    DropTable(table);
    throw;
  }
  return new (raw) MapBlock{table};
}

Value Value::MoveMap(std::span<Entry> entries) { return MoveMap(entries, MovedHook()); }

// Builds a heap map from the entries, reordering them in place. A hook, if given, hears from time
// to time how many leading entries, in sorted order, have been moved out, and at the end the full
// number of entries.
Value Value::MoveMap(std::span<Entry> entries, const MovedHook& moved) {
  static_assert(static_cast<int>(Tag::kNull) == 0, "a value of zero bytes must be null");
  const uint32_t size = CheckedSize(KeepSurvivors(entries));
  Value v;
  v.rep_.big.kind = Tag::kMap;
  v.rep_.big.size = size;
  // Stays null until the block is complete, so that v has nothing to free if a step below throws.
  // An empty map keeps the null, which Find, Release and CopyFrom check for.
  v.rep_.big.map = nullptr;
  if (size > 0) {
    KeyTable* table = NewHeapTable(size);
    // The block before any key is moved: the table is dropped whole if it
    // cannot be had.
    void* raw;
    try {
      raw = ::operator new (sizeof(MapBlock) + size_t{size} * sizeof(Value));
    } catch (...) {
      // Not DropTable: it would destroy keys that have not been constructed yet.
      table->~KeyTable();
      ::operator delete(table);
      throw;
    }
    MapBlock* block = new (raw) MapBlock{table};
    // Declared outside the try so that the handler knows how many pairs are complete: if copying
    // key 3 fails, keys and values 0 to 2 are destroyed.
    uint32_t i = 0;
    try {
      for (; i < size; ++i) {
        // The table outlives whatever the keys referred to: it owns its texts.
        Value& key = entries[i].key_;
        if (key.tag() == Tag::kViewText) {
          std::construct_at(table->keys() + i, Text(key.asText()));
        } else {
          std::construct_at(table->keys() + i, std::move(key));
        }
        std::construct_at(block->values() + i, std::move(entries[i].value_));
        if (moved && (i + 1) % kMovedEvery == 0) moved(i + 1);
      }
    } catch (...) {
      // A key's copy could not be had: what was moved so far goes with the map.
      std::destroy_n(block->values(), i);
      std::destroy_n(table->keys(), i);
      table->~KeyTable();
      ::operator delete(table);
      block->~MapBlock();
      ::operator delete(raw);
      throw;
    }
    v.rep_.big.map = block;
  }
  if (moved) {
    // Entries past the survivors are those a later one replaced, some still
    // holding their values: they go now, so that nothing is left to read.
    for (size_t i = size; i < entries.size(); ++i) {
      entries[i].key_ = Value();
      entries[i].value_ = Value();
    }
    moved(entries.size());
  }
  return v;
}

// Borrows a long text instead of copying it, so the bytes must outlive the value and whatever it
// is moved into. A copy of the value gets bytes of its own.
Value Value::TextView(std::string_view text) {
  if (text.size() <= kShortCapacity) return Text(text);
  Value v;
  v.rep_.big.kind = Tag::kViewText;
  v.rep_.big.size = CheckedSize(text.size());
  v.rep_.big.text = const_cast<char*>(text.data());
  return v;
}

Value Value::Text(std::string_view text, Arena& arena) {
  if (text.size() <= kShortCapacity) return Text(text);
  uint32_t size = CheckedSize(text.size());
  char* block = static_cast<char*>(arena.Allocate(size, 1));
  std::memcpy(block, text.data(), size);
  Value v;
  // Marked as a view because the arena owns the bytes: Release leaves them alone and CopyFrom
  // duplicates them on the heap.
  v.rep_.big.kind = Tag::kViewText;
  v.rep_.big.size = size;
  v.rep_.big.text = block;
  return v;
}

Value Value::MoveList(std::span<Value> items, Arena& arena) {
  Value v = Value();
  uint32_t size = CheckedSize(items.size());
  Value* block = nullptr;
  if (size > 0) {
    block = static_cast<Value*>(arena.Allocate(size * sizeof(Value), alignof(Value)));
    std::uninitialized_move(items.begin(), items.end(), block);
  }
  v.rep_.big.kind = Tag::kArenaList;
  v.rep_.big.size = size;
  v.rep_.big.items = block;
  return v;
}

// How a map's members arrive, for maps built in an arena: the keys in the
// order given (repeats included), the slot in the key table each value goes
// to (kDropped for a key that a later member repeats), and the table.
struct Value::Shape {
  static constexpr uint32_t kDropped = ~uint32_t{0};
  KeyTable* table;
  uint32_t given;
  // Memory after the header holds `given` keys, then `given` slots, both in the order the members
  // came.
  Value* keys() { return reinterpret_cast<Value*>(this + 1); }
  uint32_t* slots() { return reinterpret_cast<uint32_t*>(keys() + given); }
};

// Returns a recent shape whose keys match in number, bytes and order, or builds one; the entries
// are only read. For keys b, a, b the sorted indexes are 1, 0, 2, the table holds a and b, and the
// slots are kDropped, 0, 1. The same keys in another order make another shape.
Value::Shape* Value::ArenaShape(std::span<Entry> entries, Arena& arena) {
  const void** recent = arena.recentShapes();
  // Shapes enter at the front, so the first null ends the list.
  for (size_t i = 0; i < Arena::kRecentShapes && recent[i] != nullptr; ++i) {
    auto* shape = static_cast<Shape*>(const_cast<void*>(recent[i]));
    if (shape->given != entries.size()) continue;
    const Value* keys = shape->keys();
    size_t k = 0;
    while (k < entries.size() && KeyEqual(keys[k].asText(), entries[k].key())) ++k;
    if (k != entries.size()) continue;
    // Newest first: the shape a body uses most stays at the front.
    for (size_t j = i; j > 0; --j) recent[j] = recent[j - 1];
    recent[0] = shape;
    return shape;
  }

  // A new shape: the keys sorted (stable), the last of equal keys kept.
  const uint32_t given = CheckedSize(entries.size());
  // Indexes are sorted instead of the entries, because the slots must be stored by each entry's
  // given position.
  std::vector<uint32_t> order(given);
  for (uint32_t i = 0; i < given; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return KeyLess(entries[a].key(), entries[b].key());
  });
  // The distinct keys are counted first, since the table's size must be known before it is
  // allocated.
  uint32_t count = 0;
  for (uint32_t k = 0; k < given; ++k) {
    if (k + 1 == given || !KeyEqual(entries[order[k + 1]].key(), entries[order[k]].key())) ++count;
  }
  const size_t tableBytes = sizeof(KeyTable) + size_t{count} * sizeof(Value);
  const size_t shapeBytes = sizeof(Shape) + size_t{given} * (sizeof(Value) + sizeof(uint32_t));
  // The count stays 0 and unused: Release never drops an arena map's table.
  auto* table = new (arena.Allocate(tableBytes, alignof(Value))) KeyTable{{0}, count};
  auto* shape = new (arena.Allocate(shapeBytes, alignof(Value))) Shape{table, given};
  size_t textBytes = 0;
  uint32_t slot = 0;
  for (uint32_t k = 0; k < given; ++k) {
    const uint32_t at = order[k];
    if (k + 1 == given || !KeyEqual(entries[order[k + 1]].key(), entries[at].key())) {
      // Keys in the arena's own memory: they live as long as the table,
      // whatever the entries referred to.
      std::construct_at(table->keys() + slot, Text(entries[at].key(), arena));
      shape->slots()[at] = slot++;
    } else {
      shape->slots()[at] = Shape::kDropped;
    }
    // A long key counts double because the table and the shape can each hold a copy; a short one
    // lies inside its Value, already counted.
    if (entries[at].key().size() > kShortCapacity) textBytes += 2 * entries[at].key().size();
  }
  // Kept in the given order, repeats included, for comparison with the keys of later maps.
  for (uint32_t i = 0; i < given; ++i) {
    std::construct_at(shape->keys() + i, Text(entries[i].key(), arena));
  }
  arena.AddShapeBytes(tableBytes + shapeBytes + textBytes);
  for (size_t j = Arena::kRecentShapes - 1; j > 0; --j) recent[j] = recent[j - 1];
  recent[0] = shape;
  return shape;
}

// The entries must have the shape's keys in the shape's order. Each table slot belongs to exactly
// one entry that was not dropped, so every value in the block gets constructed once. Values of
// dropped entries stay with the caller.
Value Value::PlaceInShape(const Shape& shape, std::span<Entry> entries, Arena& arena) {
  KeyTable* table = shape.table;
  const uint32_t size = table->count;
  void* raw = arena.Allocate(sizeof(MapBlock) + size_t{size} * sizeof(Value), alignof(Value));
  MapBlock* block = new (raw) MapBlock{table};
  const uint32_t* slots = const_cast<Shape&>(shape).slots();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (slots[i] != Shape::kDropped) {
      std::construct_at(block->values() + slots[i], std::move(entries[i].value_));
    }
  }
  Value v;
  v.rep_.big.kind = Tag::kArenaMap;
  v.rep_.big.size = size;
  v.rep_.big.map = block;
  return v;
}

// Returns false for no entries, too many, or a repeated key, which shows as fewer table keys than
// given ones. Nothing has been moved by then and `out` is untouched, so the caller can still use
// the entries.
bool Value::TryMoveDistinctMap(std::span<Entry> entries, Arena& arena, Value& out) {
  if (entries.empty() || entries.size() > kLargestShape) return false;
  const Shape* shape = ArenaShape(entries, arena);
  if (shape->table->count != shape->given) return false;
  out = PlaceInShape(*shape, entries, arena);
  return true;
}

Value Value::MoveMap(std::span<Entry> entries, Arena& arena) {
  Value v;
  v.rep_.big.kind = Tag::kArenaMap;
  v.rep_.big.size = 0;
  v.rep_.big.map = nullptr;
  if (entries.empty()) return v;
  KeyTable* table;
  if (entries.size() <= kLargestShape) {
    // Records: the members mostly come in the same order as those of an
    // earlier map, whose shape says where each goes without sorting.
    return PlaceInShape(*ArenaShape(entries, arena), entries, arena);
  }
  // A large map is seldom repeated: sorted as the heap version does, with a
  // table of its own.
  const uint32_t size = CheckedSize(KeepSurvivors(entries));
  const size_t tableBytes = sizeof(KeyTable) + size_t{size} * sizeof(Value);
  table = new (arena.Allocate(tableBytes, alignof(Value))) KeyTable{{0}, size};
  size_t textBytes = 0;
  for (uint32_t i = 0; i < size; ++i) {
    // The key is copied, not moved, so that its bytes lie in the arena with the table.
    std::construct_at(table->keys() + i, Text(entries[i].key(), arena));
    if (entries[i].key().size() > kShortCapacity) textBytes += entries[i].key().size();
  }
  arena.AddShapeBytes(tableBytes + textBytes);
  void* raw = arena.Allocate(sizeof(MapBlock) + size_t{size} * sizeof(Value), alignof(Value));
  MapBlock* block = new (raw) MapBlock{table};
  for (uint32_t i = 0; i < size; ++i) {
    std::construct_at(block->values() + i, std::move(entries[i].value_));
  }
  v.rep_.big.size = size;
  v.rep_.big.map = block;
  return v;
}

// Makes a map without comparing or sorting keys: values[i] goes to the model's key i, so the
// values must come in the model's sorted key order, one for each key.
Value Value::MoveMapWithKeysOf(const Value& model, std::span<Value> values, Arena& arena) {
  assert(model.tag() == Tag::kArenaMap && model.rep_.big.size == values.size());
  Value v;
  v.rep_.big.kind = Tag::kArenaMap;
  v.rep_.big.size = model.rep_.big.size;
  v.rep_.big.map = nullptr;
  // An empty model has no block, so its table must not be reached for.
  if (values.empty()) return v;
  void* raw = arena.Allocate(sizeof(MapBlock) + values.size() * sizeof(Value), alignof(Value));
  // The table is shared without being counted, so the arena that holds it must outlive this map
  // too.
  MapBlock* block = new (raw) MapBlock{model.rep_.big.map->table};
  std::uninitialized_move(values.begin(), values.end(), block->values());
  v.rep_.big.map = block;
  return v;
}

Value::Value(const Value& other) { CopyFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value as it was if the copy throws. It also allows assigning a
    // value from inside this one, such as a list's own item, which releasing first would destroy.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Frees what the value owns and leaves it null, so a second call does nothing. Views, short texts,
// numbers and the like own no memory and take the default branch.
void Value::Release() noexcept {
  switch (tag()) {
    case Tag::kLongText:
      ::operator delete(rep_.big.text);
      break;
    case Tag::kSharedText:
      if (rep_.big.shared->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        rep_.big.shared->~SharedBlock();
        ::operator delete(rep_.big.shared);
      }
      break;
    case Tag::kList:
      FreeArray(rep_.big.items, rep_.big.size);
      break;
    case Tag::kMap:
      if (rep_.big.map != nullptr) {
        std::destroy_n(rep_.big.map->values(), rep_.big.size);
        DropTable(rep_.big.map->table);
        rep_.big.map->~MapBlock();
        ::operator delete(rep_.big.map);
      }
      break;
    case Tag::kArenaList:
      // The arena owns the block, but items may own heap memory, a long Text for instance, so
      // their destructors must still run.
      std::destroy_n(rep_.big.items, rep_.big.size);
      break;
    case Tag::kArenaMap:
      if (rep_.big.map != nullptr) std::destroy_n(rep_.big.map->values(), rep_.big.size);
      break;
    default:
      break;
  }
  rep_.big.kind = Tag::kNull;
}

// Overwrites rep_ without releasing it, so it may be called only on a value that owns nothing, as
// in the copy constructor.
void Value::CopyFrom(const Value& other) {
  switch (other.tag()) {
    case Tag::kLongText:
    case Tag::kViewText:
      rep_.big.kind = Tag::kNull;
      *this = Text(other.asText());
      return;
    case Tag::kSharedText:
      // Relaxed order is enough: `other` holds a use of its own, so the count cannot reach zero
      // meanwhile.
      other.rep_.big.shared->users.fetch_add(1, std::memory_order_relaxed);
      std::memcpy(static_cast<void*>(&rep_), &other.rep_, sizeof(rep_));
      return;
    case Tag::kList:
    case Tag::kArenaList: {
      rep_.big.kind = Tag::kNull;
      Value* block = AllocateArray<Value>(other.rep_.big.size);
      std::uninitialized_copy_n(other.rep_.big.items, other.rep_.big.size, block);
      rep_.big.kind = Tag::kList;
      rep_.big.size = other.rep_.big.size;
      rep_.big.items = block;
      return;
    }
    case Tag::kMap:
    case Tag::kArenaMap: {
      rep_.big.kind = Tag::kNull;
      const uint32_t size = other.rep_.big.size;
      MapBlock* block = nullptr;
      if (other.rep_.big.map != nullptr) {
        KeyTable* from = other.rep_.big.map->table;
        KeyTable* table;
        if (other.tag() == Tag::kMap) {
          from->users.fetch_add(1, std::memory_order_relaxed);
          table = from;
        } else {
          // A copy outlives the arena: it gets a table of its own.
          table = NewHeapTable(size);
          // Long keys in an arena table are views; copying them turns each into a text that owns
          // its bytes.
          std::uninitialized_copy_n(from->keys(), size, table->keys());
        }
        block = NewHeapBlock(table, size);
        std::uninitialized_copy_n(other.rep_.big.map->values(), size, block->values());
      }
      rep_.big.kind = Tag::kMap;
      rep_.big.size = size;
      rep_.big.map = block;
      return;
    }
    default:
      // The remaining kinds lie wholly inside rep_, so copying its bytes copies the value.
      std::memcpy(static_cast<void*>(&rep_), &other.rep_, sizeof(rep_));
      return;
  }
}

// The caller must have checked the kind: the assert here, as in the accessors below, vanishes when
// NDEBUG is defined.
bool Value::asBool() const {
  assert(tag() == Tag::kBool);
  return rep_.big.boolean;
}

double Value::asNumber() const {
  assert(tag() == Tag::kNumber);
  return rep_.big.number;
}

// Covers the texts whose bytes lie outside the value; a short text does not come here.
std::string_view Value::LongText() const {
  if (tag() == Tag::kSharedText) return {rep_.big.shared->chars(), rep_.big.size};
  assert(tag() == Tag::kLongText || tag() == Tag::kViewText);
  return {rep_.big.text, rep_.big.size};
}

std::span<const Value> Value::items() const {
  assert(isListTag());
  return {rep_.big.items, rep_.big.size};
}

std::span<Value> Value::items() {
  assert(isListTag());
  return {rep_.big.items, rep_.big.size};
}

// Finds the first key not less than the one wanted, then tests it for equality. With keys a, c, e,
// looking for "d" ends at index 2, where "e" differs, so the result is null, as it is for an empty
// map or a value that is no map.
const Value* Value::Find(std::string_view key) const {
  if (!isMapTag() || rep_.big.map == nullptr) return nullptr;
  const Value* keys = MapKeys();
  size_t low = 0;
  size_t high = rep_.big.size;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (KeyLess(keys[mid].asText(), key)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == rep_.big.size || !KeyEqual(keys[low].asText(), key)) return nullptr;
  return MapValues() + low;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

// Compares by kind, not by tag, so a text or map equals its copy wherever each is stored. Numbers
// follow double's rules: 0 equals -0, and a value holding NaN does not equal itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kAbsent:
      return true;
    case Value::Kind::kBool:
      return a.asBool() == b.asBool();
    case Value::Kind::kNumber:
      return a.asNumber() == b.asNumber();
    case Value::Kind::kText:
      return a.asText() == b.asText();
    case Value::Kind::kList:
      return std::ranges::equal(a.items(), b.items());
    case Value::Kind::kMap: {
      const auto x = a.entries();
      const auto y = b.entries();
      if (x.size() != y.size()) return false;
      // Both sides are in key order, so members are compared pair by pair and the order they were
      // given in does not matter.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].key() != y[i].key() || !(x[i].value() == y[i].value())) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tovalo::core
