#include "core/value.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/arena.h"

namespace tovalo {
namespace {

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
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

inline bool KeyEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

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
  std::atomic<uint32_t> users;
  char* chars() { return reinterpret_cast<char*>(this + 1); }
};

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
    if (!text.empty()) std::memcpy(v.rep_.small.chars, text.data(), text.size());
    return v;
  }
  uint32_t size = CheckedSize(text.size());
  char* block = static_cast<char*>(::operator new(size));
  std::memcpy(block, text.data(), size);
  v.rep_.big.kind = Tag::kLongText;
  v.rep_.big.size = size;
  v.rep_.big.text = block;
  return v;
}

Value Value::List(std::vector<Value> items) { return MoveList(items); }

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

size_t Value::SortEntries(std::span<Entry> entries) {
  auto byKey = [](const Entry& a, const Entry& b) { return KeyLess(a.key(), b.key()); };
  if (entries.size() <= 32) {
    // Records are small maps: an insertion sort is stable, needs no buffer
    // and does nothing for entries already in order.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!byKey(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && byKey(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  } else if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  size_t count = entries.empty() ? 0 : 1;
  for (size_t i = 1; i < entries.size(); ++i) {
    count += KeyEqual(entries[i].key(), entries[i - 1].key()) ? 0 : 1;
  }
  return count;
}

void Value::MoveSurvivors(std::span<Entry> entries, Entry* block) {
  // Keep the last of each run of equal keys: the later member wins.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 == entries.size() || !KeyEqual(entries[i + 1].key(), entries[i].key())) {
      std::construct_at(block + out++, std::move(entries[i]));
    }
  }
}

Value Value::MoveMap(std::span<Entry> entries) {
  size_t count = SortEntries(entries);
  Value v;
  uint32_t size = CheckedSize(count);
  Entry* block = AllocateArray<Entry>(size);
  MoveSurvivors(entries, block);
  v.rep_.big.kind = Tag::kMap;
  v.rep_.big.size = size;
  v.rep_.big.entries = block;
  return v;
}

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

Value Value::MoveMap(std::span<Entry> entries, Arena& arena) {
  // Sorted and rid of repeated keys as the heap version does; then only the
  // block differs.
  size_t count = SortEntries(entries);
  Value v;
  uint32_t size = CheckedSize(count);
  Entry* block = nullptr;
  if (size > 0) block = static_cast<Entry*>(arena.Allocate(size * sizeof(Entry), alignof(Entry)));
  MoveSurvivors(entries, block);
  v.rep_.big.kind = Tag::kArenaMap;
  v.rep_.big.size = size;
  v.rep_.big.entries = block;
  return v;
}

Value::Value(const Value& other) { CopyFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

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
      FreeArray(rep_.big.entries, rep_.big.size);
      break;
    case Tag::kArenaList:
      std::destroy_n(rep_.big.items, rep_.big.size);
      break;
    case Tag::kArenaMap:
      std::destroy_n(rep_.big.entries, rep_.big.size);
      break;
    default:
      break;
  }
  rep_.big.kind = Tag::kNull;
}

void Value::CopyFrom(const Value& other) {
  switch (other.tag()) {
    case Tag::kLongText:
    case Tag::kViewText:
      rep_.big.kind = Tag::kNull;
      *this = Text(other.asText());
      return;
    case Tag::kSharedText:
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
      Entry* block = AllocateArray<Entry>(other.rep_.big.size);
      std::uninitialized_copy_n(other.rep_.big.entries, other.rep_.big.size, block);
      rep_.big.kind = Tag::kMap;
      rep_.big.size = other.rep_.big.size;
      rep_.big.entries = block;
      return;
    }
    default:
      std::memcpy(static_cast<void*>(&rep_), &other.rep_, sizeof(rep_));
      return;
  }
}

bool Value::asBool() const {
  assert(tag() == Tag::kBool);
  return rep_.big.boolean;
}

double Value::asNumber() const {
  assert(tag() == Tag::kNumber);
  return rep_.big.number;
}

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

std::span<const Value::Entry> Value::entries() const {
  if (tag() == Tag::kAbsent) return {};
  assert(isMapTag());
  return {rep_.big.entries, rep_.big.size};
}

std::span<Value::Entry> Value::entries() {
  if (tag() == Tag::kAbsent) return {};
  assert(isMapTag());
  return {rep_.big.entries, rep_.big.size};
}

const Value* Value::Find(std::string_view key) const {
  if (!isMapTag()) return nullptr;
  auto all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), key, [](const Entry& e, std::string_view k) {
    return KeyLess(e.key(), k);
  });
  if (it == all.end() || !KeyEqual(it->key(), key)) return nullptr;
  return &it->value();
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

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
    case Value::Kind::kMap:
      return std::ranges::equal(a.entries(), b.entries());
  }
  return false;
}

}  // namespace tovalo
