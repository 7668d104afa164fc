#include "db/src/storage/lru_cache.h"

#include <cassert>

namespace storage::lru_cache {

LruCache::LruCache(size_t capacity) : capacity_(capacity) {
  assert(capacity > 0);
  map_.reserve(capacity);
}

std::optional<std::string> LruCache::get(u128 key) {
  utils::sync::MutexLock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

void LruCache::put(u128 key, std::string bytes) {
  utils::sync::MutexLock lock(mutex_);
  if (auto it = map_.find(key); it != map_.end()) {
    it->second->value = std::move(bytes);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (map_.size() >= capacity_ && !order_.empty()) {
    map_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Node{key, std::move(bytes)});
  map_.emplace(key, order_.begin());
}

void LruCache::remove(u128 key) {
  utils::sync::MutexLock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  order_.erase(it->second);
  map_.erase(it);
}

size_t LruCache::size() const {
  utils::sync::MutexLock lock(mutex_);
  return map_.size();
}

uint64_t LruCache::hits() const {
  utils::sync::MutexLock lock(mutex_);
  return hits_;
}

uint64_t LruCache::misses() const {
  utils::sync::MutexLock lock(mutex_);
  return misses_;
}

}  // namespace storage::lru_cache
