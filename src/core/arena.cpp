#include "core/arena.h"

#include <algorithm>
#include <new>

namespace tovalo {

Arena::~Arena() {
  while (last_ != nullptr) {
    Chunk* previous = last_->previous;
    ::operator delete(last_);
    last_ = previous;
  }
}

void* Arena::AllocateSlow(size_t bytes, size_t align) {
  // A block larger than the usual chunk gets a chunk of its own size.
  const size_t needed = sizeof(Chunk) + bytes + align;
  const size_t size = std::max(nextChunk_, needed);
  nextChunk_ = std::min(nextChunk_ * 2, kLargestChunk);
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

}  // namespace tovalo
