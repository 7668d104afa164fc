#include "db/src/memtable/arena.h"

#include <cassert>

namespace memtable::arena {

void* Arena::allocateFallback(size_t bytes, size_t align) {
  assert(align <= alignof(std::max_align_t) && (align & (align - 1)) == 0);
  // A large request gets a block of its own, so the remainder of the
  // current block is not wasted on it.
  if (bytes > kBlockSize / 4) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
    return blocks_.back().get();
  }
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlockSize));
  ptr_ = blocks_.back().get();
  left_ = kBlockSize;
  // new[] returns memory aligned for any fundamental type, so no padding.
  std::byte* out = ptr_;
  ptr_ += bytes;
  left_ -= bytes;
  return out;
}

}  // namespace memtable::arena
