/*
 * Keeps a recency list and a hash map per shard, where the map holds iterators into the list. A
 * key is first routed to its shard, then both structures change together under that shard's mutex,
 * so they hold the same keys whenever the mutex is free. Lookups and writes move an entry to the
 * front; eviction takes the back.
 */
#include "db/src/storage/lru_cache.h"

#include <cassert>

namespace storage::lru_cache {

LruCache::LruCache(size_t capacity)
    : capacity_(capacity), shards_(capacity >= kShardedFrom ? kShards : 1) {
  assert(capacity > 0);
  const size_t n = shards_.size();
  for (Shard& shard : shards_) {
    // Rounded up, so the shards together may hold slightly more than asked: 1025 over 16 shards
    // gives 65 each, 1040 in all.
    shard.capacity = (capacity + n - 1) / n;
    utils::sync::MutexLock lock(shard.mutex);
    shard.map.reserve(shard.capacity);
  }
}

LruCache::Shard& LruCache::shardOf(u128 key) {
  if (shards_.size() == 1) return shards_.front();
  // The hash's high bits: the map of each shard uses the low ones.
  return shards_[(key_util::U128Hash{}(key) >> 32) % shards_.size()];
}

std::optional<std::string> LruCache::get(u128 key) {
  Shard& shard = shardOf(key);
  utils::sync::MutexLock lock(shard.mutex);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) {
    ++shard.misses;
    return std::nullopt;
  }
  ++shard.hits;
  // Splicing relinks the node without moving it, so the iterator in the map stays valid.
  shard.order.splice(shard.order.begin(), shard.order, it->second);
  return it->second->value;
}

void LruCache::put(u128 key, std::string bytes) {
  Shard& shard = shardOf(key);
  utils::sync::MutexLock lock(shard.mutex);
  if (auto it = shard.map.find(key); it != shard.map.end()) {
    it->second->value = std::move(bytes);
    shard.order.splice(shard.order.begin(), shard.order, it->second);
    return;
  }
  if (shard.map.size() >= shard.capacity && !shard.order.empty()) {
    // The map entry goes first, because its key is read from the node that pop_back destroys.
    shard.map.erase(shard.order.back().key);
    shard.order.pop_back();
  }
  shard.order.push_front(Node{key, std::move(bytes)});
  shard.map.emplace(key, shard.order.begin());
}

void LruCache::remove(u128 key) {
  Shard& shard = shardOf(key);
  utils::sync::MutexLock lock(shard.mutex);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return;
  shard.order.erase(it->second);
  shard.map.erase(it);
}

// Shards are locked one after another, so under concurrent use the total is not a snapshot of a
// single moment.
template <typename F>
uint64_t LruCache::sum(F field) const {
  uint64_t total = 0;
  for (const Shard& shard : shards_) {
    utils::sync::MutexLock lock(shard.mutex);
    total += field(shard);
  }
  return total;
}

size_t LruCache::size() const {
  return sum([](const Shard& s) NO_THREAD_SAFETY_ANALYSIS { return s.map.size(); });
}

uint64_t LruCache::hits() const {
  return sum([](const Shard& s) NO_THREAD_SAFETY_ANALYSIS { return s.hits; });
}

uint64_t LruCache::misses() const {
  return sum([](const Shard& s) NO_THREAD_SAFETY_ANALYSIS { return s.misses; });
}

}  // namespace storage::lru_cache
