#include "core/arena.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace tovalo::core {

Arena::~Arena() {
  while (last_ != nullptr) {
    Chunk* previous = last_->previous;
    ::operator delete(last_);
    last_ = previous;
  }
}

void Arena::Absorb(Arena& other) {
  if (other.last_ == nullptr) return;
  Chunk* first = other.last_;
  while (first->previous != nullptr) first = first->previous;
  first->previous = last_;
  last_ = other.last_;
  next_ = other.next_;
  end_ = other.end_;
  reserved_ += other.reserved_;
  nextChunk_ = std::min(std::max(nextChunk_, other.nextChunk_), largestChunk_);
  // The shapes built there are the ones the next maps will most likely have.
  std::copy(std::begin(other.recentShapes_), std::end(other.recentShapes_), recentShapes_);
  shapeBytes_ += other.shapeBytes_;

  other.last_ = nullptr;
  other.next_ = nullptr;
  other.end_ = nullptr;
  other.reserved_ = 0;
  other.nextChunk_ = kFirstChunk;
  std::fill(std::begin(other.recentShapes_), std::end(other.recentShapes_), nullptr);
  other.shapeBytes_ = 0;
}

void Arena::Reset() {
  // A chunk of a block larger than the usual ones goes too: it would stay
  // with the arena for good.
  Chunk* kept = last_ != nullptr && last_->size <= largestChunk_ ? last_ : nullptr;
  Chunk* chunk = last_;
  while (chunk != nullptr) {
    Chunk* previous = chunk->previous;
    if (chunk != kept) ::operator delete(chunk);
    chunk = previous;
  }
  last_ = kept;
  reserved_ = kept != nullptr ? kept->size : 0;
  next_ = kept != nullptr ? reinterpret_cast<char*>(kept + 1) : nullptr;
  end_ = kept != nullptr ? reinterpret_cast<char*>(kept) + kept->size : nullptr;
  if (kept != nullptr) kept->previous = nullptr;
  std::fill(std::begin(recentShapes_), std::end(recentShapes_), nullptr);
  shapeBytes_ = 0;
}

void* Arena::AllocateSlow(size_t bytes, size_t align) {
  // A block larger than the usual chunk gets a chunk of its own size.
  const size_t needed = sizeof(Chunk) + bytes + align;
  const size_t size = std::max(nextChunk_, needed);
  nextChunk_ = std::min(nextChunk_ * 2, largestChunk_);
  void* raw = ::operator new(size);
  if (advice_ != nullptr) advice_(raw, size);
  Chunk* chunk = static_cast<Chunk*>(raw);
  chunk->previous = last_;
  chunk->size = size;
  last_ = chunk;
  reserved_ += size;
  next_ = reinterpret_cast<char*>(chunk + 1);
  end_ = static_cast<char*>(raw) + size;
  return Allocate(bytes, align);
}

}  // namespace tovalo::core
