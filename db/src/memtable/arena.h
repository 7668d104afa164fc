#pragma once
// Bump allocator for one skip list: nodes, their link arrays and value
// copies are carved from large blocks and all released together when the
// arena is destroyed. Nothing is freed individually, which is what makes
// inserting cheap; a list lives only until it has been flushed.
//
// Thread-safety: none; the owning list is changed under its caller's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace memtable::arena {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Returns `bytes` bytes aligned to `align` (a power of two, at most 16),
  // valid until the arena is destroyed. Throws std::bad_alloc when memory
  // runs out.
  void* allocate(size_t bytes, size_t align = alignof(std::max_align_t));


 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  void* allocateFallback(size_t bytes, size_t align);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* ptr_ = nullptr;
  size_t left_ = 0;
};

inline void* Arena::allocate(size_t bytes, size_t align) {
  const size_t pad = (align - (reinterpret_cast<uintptr_t>(ptr_) & (align - 1))) & (align - 1);
  if (ptr_ != nullptr && bytes + pad <= left_) {
    std::byte* out = ptr_ + pad;
    ptr_ += pad + bytes;
    left_ -= pad + bytes;
    return out;
  }
  return allocateFallback(bytes, align);
}

}  // namespace memtable::arena
