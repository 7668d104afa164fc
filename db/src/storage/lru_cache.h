#pragma once
// The engine's document read cache: a fixed number of documents by key,
// evicting the least recently used one when full. Lookups, recency updates
// and evictions are constant time (a hash map over an intrusive list).
//
// A cache of kShardedFrom entries or more is split by key hash into
// kShards shards of an equal share of the capacity, each with its own lock
// and recency order, so readers of different keys rarely wait for each
// other; eviction is then least recently used within a shard.
//
// Thread-safety: every operation holds its shard's mutex for its whole
// duration, so concurrent readers may share the cache. A hit returns a copy
// made while the mutex is held, so the caller owns bytes that stay valid
// even when another reader evicts or replaces the entry a moment later.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/src/storage/key_util.h"
#include "lib/utils/coding.h"
#include "lib/utils/sync.h"

namespace storage::lru_cache {

using u128 = utils::coding::u128;

class LruCache {
 public:
  // REQUIRES: capacity > 0.
  explicit LruCache(size_t capacity);
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // A copy of the cached bytes, counting a hit and making the entry the most
  // recently used; nothing on a miss, which is counted.
  std::optional<std::string> get(u128 key);
  // Stores `bytes` under `key` as the most recently used entry, replacing
  // the bytes of a present key; when a new key finds the cache full, the
  // least recently used entry is dropped first.
  void put(u128 key, std::string bytes);
  // Drops the entry if present.
  void remove(u128 key);

  size_t capacity() const { return capacity_; }
  size_t size() const;
  uint64_t hits() const;
  uint64_t misses() const;

  static constexpr size_t kShards = 16;
  static constexpr size_t kShardedFrom = 1024;

 private:
  struct Node {
    u128 key;
    std::string value;
  };
  using List = std::list<Node>;  // front: most recently used

  struct Shard {
    size_t capacity = 0;
    mutable utils::sync::Mutex mutex;
    List order GUARDED_BY(mutex);
    std::unordered_map<u128, List::iterator, key_util::U128Hash> map GUARDED_BY(mutex);
    uint64_t hits GUARDED_BY(mutex) = 0;
    uint64_t misses GUARDED_BY(mutex) = 0;
  };
  Shard& shardOf(u128 key);
  // Sums `field` over the shards, each read under its lock.
  template <typename F>
  uint64_t sum(F field) const;

  const size_t capacity_;
  std::vector<Shard> shards_;
};

}  // namespace storage::lru_cache
