#include "db/src/storage/lru_cache.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace storage::lru_cache
