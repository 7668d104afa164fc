// Readers and one writer on one document store, locked the way the engine
// locks them: the writer holds the WAL lock and the database lock
// exclusively for each change (and for the flushes its changes trigger),
// readers hold the database lock shared and share the read cache. Built on
// its own so that it can run under ThreadSanitizer.
//
// Values are self-validating (key, version, and bytes derived from both), so
// a reader can check every document it sees; documents present from the
// start are never deleted, so a reader must always find them.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "db/src/storage/lru_cache.h"
#include "db/tests/db/db_test_util.h"
#include "lib/utils/log.h"

namespace storage::db::testing {
namespace {

constexpr uint32_t kStableKeys = 64;
constexpr uint32_t kVolatileKeys = 64;
constexpr int kWriterOps = 2000;
constexpr int kReaders = 4;

u128 stableKey(uint32_t i) { return docKey(101, i); }
u128 volatileKey(uint32_t i) { return docKey(102, i); }

std::string makeValue(u128 key, uint32_t version) {
  std::string v(16 + 4 + 60 + version % 50, '\0');
  std::memcpy(v.data(), &key, 16);
  std::memcpy(v.data() + 16, &version, 4);
  for (size_t i = 20; i < v.size(); ++i) {
    v[i] = static_cast<char>(static_cast<uint64_t>(key) * 31 + version * 7 + i);
  }
  return v;
}

// Whether `v` is some version of `key`'s value.
bool valid(u128 key, const std::string& v) {
  if (v.size() < 20) return false;
  u128 k;
  uint32_t version;
  std::memcpy(&k, v.data(), 16);
  std::memcpy(&version, v.data() + 16, 4);
  return k == key && v == makeValue(key, version);
}

TEST(DbConcurrencyTest, ReadersAndOneWriterUnderTheEngineLocks) {
  utils::log::setMinLevel(utils::log::Level::error);
  TempDir dir;
  auto config = smallConfig(dir.path());
  config.durability.flush_interval_in_ms = 1000;
  StoreHarness store(config);
  ASSERT_TRUE(store.open());
  for (uint32_t i = 0; i < kStableKeys; ++i) {
    ASSERT_TRUE(store.insert(stableKey(i), makeValue(stableKey(i), 0)));
  }

  std::mutex wal_mutex;
  std::shared_mutex db_mutex;
  lru_cache::LruCache cache(16);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> failures{0};

  std::thread writer([&] {
    std::mt19937 rng(7);
    std::vector<uint32_t> versions(kStableKeys, 0);
    std::vector<bool> present(kVolatileKeys, false);
    for (int op = 0; op < kWriterOps; ++op) {
      std::lock_guard wal_lock(wal_mutex);
      std::unique_lock db_lock(db_mutex);
      const uint32_t choice = rng() % 100;
      bool ok = true;
      if (choice < 50) {
        const uint32_t i = rng() % kStableKeys;
        ok = store.update(stableKey(i), makeValue(stableKey(i), ++versions[i])).has_value();
        cache.remove(stableKey(i));
      } else if (choice < 99) {
        const uint32_t i = rng() % kVolatileKeys;
        const u128 key = volatileKey(i);
        ok = present[i] ? store.remove(key).has_value()
                        : store.insert(key, makeValue(key, static_cast<uint32_t>(op))).has_value();
        present[i] = !present[i];
        cache.remove(key);
      } else {
        ok = store.db().flushOnDemand().has_value();
      }
      if (!ok) failures.fetch_add(1);
    }
    done.store(true);
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!done.load()) {
        const bool stable = rng() % 2 == 0;
        const uint32_t i = rng() % (stable ? kStableKeys : kVolatileKeys);
        const u128 key = stable ? stableKey(i) : volatileKey(i);
        if (auto hit = cache.get(key)) {
          if (!valid(key, *hit)) failures.fetch_add(1);
          continue;
        }
        utils::Result<std::string> got = utils::fail(utils::Error::NotFound);
        {
          std::shared_lock db_lock(db_mutex);
          got = store.db().get(key);
        }
        reads.fetch_add(1);
        if (got) {
          if (!valid(key, *got)) failures.fetch_add(1);
          cache.put(key, *got);
        } else if (stable || got.error() != utils::Error::NotFound) {
          failures.fetch_add(1);
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(store.db().count(), 0u);  // flushes ran while readers read
}

}  // namespace
}  // namespace storage::db::testing
