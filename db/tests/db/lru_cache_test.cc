#include "db/src/storage/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace storage::lru_cache {
namespace {

TEST(LruCacheTest, EvictsTheLeastRecentlyUsed) {
  LruCache cache(2);
  cache.put(1, "A");
  cache.put(2, "B");
  EXPECT_EQ(cache.get(1), "A");  // B is now the least recently used
  cache.put(3, "C");
  const uint64_t misses = cache.misses();
  EXPECT_EQ(cache.get(2), std::nullopt);
  EXPECT_EQ(cache.misses(), misses + 1);
  EXPECT_EQ(cache.get(1), "A");
  EXPECT_EQ(cache.get(3), "C");
  EXPECT_EQ(cache.hits(), 3u);
}

TEST(LruCacheTest, ReplacingAKeyKeepsTheCountAndMakesItRecent) {
  LruCache cache(2);
  cache.put(1, "old");
  cache.put(2, "B");
  cache.put(1, "new");
  EXPECT_EQ(cache.size(), 2u);
  cache.put(3, "C");  // evicts 2, not the replaced 1
  EXPECT_EQ(cache.get(1), "new");
  EXPECT_EQ(cache.get(2), std::nullopt);

  cache.remove(1);
  cache.remove(42);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(1), std::nullopt);
}

// A hit is the caller's own copy: it survives the entry being replaced or
// evicted right after.
TEST(LruCacheTest, HitsAreIndependentCopies) {
  LruCache cache(1);
  const u128 key = u128{101} << 112 | 5;
  cache.put(key, "document");
  auto hit = cache.get(key);
  cache.put(key, "changed");
  cache.put(key + 1, "evicts it");
  EXPECT_EQ(hit, "document");
}

TEST(LruCacheTest, LargeCachesAreShardedWithinTheirCapacity) {
  // Each shard evicts on its own: the cache never holds more than its
  // capacity, keeps every key while it has room, and a key just read or
  // written survives the writes of others.
  LruCache cache(LruCache::kShardedFrom);
  for (u128 k = 0; k < LruCache::kShardedFrom / 2; ++k) {
    cache.put(k, "v" + std::to_string(static_cast<int>(k)));
  }
  EXPECT_EQ(cache.size(), LruCache::kShardedFrom / 2);
  for (u128 k = 0; k < LruCache::kShardedFrom / 2; ++k) ASSERT_TRUE(cache.get(k));
  for (u128 k = 1'000'000; k < 1'000'000 + 8 * LruCache::kShardedFrom; ++k) {
    cache.put(k, "x");
    (void)cache.get(7);  // kept recent
    EXPECT_LE(cache.size(), LruCache::kShardedFrom);
  }
  EXPECT_EQ(cache.get(7), "v7");
  EXPECT_GE(cache.size(), LruCache::kShardedFrom - LruCache::kShards);
}

TEST(LruCacheTest, ConcurrentReadersAndWritersSeeWholeValues) {
  LruCache cache(4096);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        const u128 key = static_cast<u128>((i * 7 + t) % 6000);
        const std::string value(16 + static_cast<size_t>(key % 50),
                                static_cast<char>('a' + key % 26));
        if (i % 3 == 0) {
          cache.put(key, value);
        } else if (i % 11 == 0) {
          cache.remove(key);
        } else if (auto hit = cache.get(key); hit && *hit != value) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(cache.size(), 4096u);
  EXPECT_GT(cache.hits() + cache.misses(), 0u);
}

}  // namespace
}  // namespace storage::lru_cache
