#include "db/src/tcp/message_buffer_pool.h"

#include <algorithm>

namespace tcp::message_buffer_pool {

MessageBufferPool::MessageBufferPool(size_t max_size) : max_size_(max_size) {
  // Reserving for a huge max_sessions would itself pin memory; the list grows
  // as buffers come back.
  pool_.reserve(std::min<size_t>(max_size, 1024));
}

MessageBuffer MessageBufferPool::acquire(size_t size) {
  MessageBuffer stale;
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      MessageBuffer last = std::move(pool_.back());
      pool_.pop_back();
      if (last.size() >= size && last.size() - size <= size) return last;
      stale = std::move(last);
    }
  }
  // Freed and allocated outside the lock: other sessions need not wait for
  // the allocator.
  stale = MessageBuffer();
  return MessageBuffer(size);
}

void MessageBufferPool::release(MessageBuffer buffer) {
  if (buffer.size() > kMaxIdleBufferSize) return;
  std::lock_guard lock(mu_);
  if (pool_.size() < max_size_) pool_.push_back(std::move(buffer));
}

size_t MessageBufferPool::idleCount() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

}  // namespace tcp::message_buffer_pool
