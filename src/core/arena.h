#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tovalo::core {

// Memory for one run's decoded tree: blocks are carved one after another out
// of large chunks and all go back together when the arena is destroyed. A
// body decodes to millions of small blocks; taking them from the general
// allocator one by one, and giving them back one by one, was most of the cost
// of a run, and each block carried the allocator's header.
//
// Values built in an arena (Value::Text(text, arena), Value::MoveList(items,
// arena), ...) never free their blocks: the arena must outlive them and every
// value moved from them. Copies of such values are ordinary heap values.
//
// Not thread-safe: one arena serves one decoder at a time.
class Arena {
 public:
  // Called on every new chunk with its address and size, before it is used:
  // for advice to the system about how to back it (the caller's choice, so
  // that this stays free of the operating system).
  using ChunkAdvice = void (*)(void* data, size_t size);

  static constexpr size_t kFirstChunk = size_t{64} << 10;
  static constexpr size_t kLargestChunk = size_t{64} << 20;

  // Chunks grow from kFirstChunk by doubling up to `largestChunk`, at most
  // kLargestChunk: a small body costs little, and a large one a few dozen
  // chunks.
  explicit Arena(ChunkAdvice advice = nullptr, size_t largestChunk = kLargestChunk)
      : advice_(advice),
        largestChunk_(std::min(std::max(largestChunk, kFirstChunk), kLargestChunk)) {}
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` bytes aligned to `align` (a power of two, at most 16). Never
  // returns null: throws std::bad_alloc when the system refuses a chunk.
  void* Allocate(size_t bytes, size_t align) {
    uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + (align - 1)) & ~uintptr_t(align - 1);
    if (at + bytes > reinterpret_cast<uintptr_t>(end_) || next_ == nullptr) {
      return AllocateSlow(bytes, align);
    }
    next_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }

  // The bytes taken from the system so far, chunk headers included.
  size_t reserved() const { return reserved_; }

  // Drops every block built so far, for memory that serves one piece of
  // work after another (a reader that builds one record at a time): the
  // newest chunk is kept for the blocks to come when it is of the usual
  // size, every other chunk goes back. Nothing built here may be used after.
  void Reset();

  ChunkAdvice advice() const { return advice_; }

  // Takes over every block of `other`, which is left as a new arena: what
  // was built there lives as long as this arena from now on. A reader can
  // build into an arena of its own, keep the result, or drop all of it at
  // once when it gives up. New blocks come from the chunk `other` was
  // filling; the rest of this arena's current chunk stays unused.
  void Absorb(Arena& other);

  // The shapes (key tables and the order their keys came in) of the maps
  // built here most recently, newest first (see Value): the maps of a body
  // mostly have one of a few sets of keys, and share their tables.
  static constexpr size_t kRecentShapes = 8;
  const void** recentShapes() { return recentShapes_; }

  // Bytes of shapes made since the last call, for a decoder's budget: they
  // come on top of what the decoder asked for itself.
  void AddShapeBytes(size_t bytes) { shapeBytes_ += bytes; }
  size_t TakeShapeBytes() {
    const size_t bytes = shapeBytes_;
    shapeBytes_ = 0;
    return bytes;
  }

 private:
  struct Chunk {
    Chunk* previous;
    size_t size;
  };

  void* AllocateSlow(size_t bytes, size_t align);

  ChunkAdvice advice_;
  size_t largestChunk_;
  Chunk* last_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t nextChunk_ = kFirstChunk;
  size_t reserved_ = 0;
  const void* recentShapes_[kRecentShapes] = {};
  size_t shapeBytes_ = 0;
};

}  // namespace tovalo::core
