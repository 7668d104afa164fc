#pragma once
// Buffers into which sessions read request frames, kept for reuse so that a
// steady stream of requests allocates nothing for framing.
//
// A buffer is sized by each request. acquire(n) looks at the most recently
// released idle buffer only: when its size lies between n and 2n (both
// included) it is handed out whole; otherwise it is freed and a buffer of
// exactly n bytes is allocated. At most `max_size` idle buffers are kept,
// and none larger than kMaxIdleBufferSize: a burst of large requests must
// not leave every idle slot pinning megabytes.
//
// Thread-safety: acquire and release may be called from any thread; one
// mutex guards the idle list and is held for each whole call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tcp::message_buffer_pool {

// A byte buffer lent by the pool; its contents are undefined on acquire.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  explicit MessageBuffer(size_t size) : data_(new uint8_t[size]), size_(size) {}

  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  std::span<uint8_t> first(size_t n) { return {data_.get(), n}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

class MessageBufferPool {
 public:
  static constexpr size_t kMaxIdleBufferSize = 256 * 1024;

  // Keeps at most `max_size` idle buffers.
  explicit MessageBufferPool(size_t max_size);
  MessageBufferPool(const MessageBufferPool&) = delete;
  MessageBufferPool& operator=(const MessageBufferPool&) = delete;

  // A buffer of at least `size` bytes (see the file comment), owned by the
  // caller until it is released.
  MessageBuffer acquire(size_t size);
  // Keeps the buffer for reuse, or frees it when the pool is full or the
  // buffer is too large to keep idle.
  void release(MessageBuffer buffer);

  size_t idleCount() const;

 private:
  const size_t max_size_;
  mutable std::mutex mu_;
  std::vector<MessageBuffer> pool_;  // guarded by mu_; last = most recent
};

}  // namespace tcp::message_buffer_pool
