// The primary index's tree and buffer pool under 8 reader threads and one
// writer, checked against std::map, with the smallest pool the index allows:
// readers' fetches miss and evict pages all the time while other readers
// hold pins. Readers take a shared latch, the writer an exclusive one, as
// the store does. Built into the program that runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/src/storage/index.h"
#include "db/tests/db/db_test_util.h"

namespace storage::db::testing {
namespace {

using U128Index = bptree::Index<u128, uint64_t>;
using Model = std::map<u128, uint64_t>;

constexpr int kModelReaders = 8;

TEST(DbConcurrencyIndexModel, EightReadersAndAWriterMatchTheMap) {
  TempDir dir;
  ::common::metrics::EngineMetrics metrics;
  const bptree::IndexConfig config{dir.path(), "primary", nullptr, bptree::PagePool::kMinPoolSize};
  auto opened = U128Index::init(config, metrics);
  ASSERT_TRUE(opened) << utils::errorName(opened.error());
  U128Index index = std::move(*opened);

  // Far more leaves than the pool has frames.
  std::mt19937_64 rng(77);
  Model model;
  std::vector<u128> keys;
  for (int i = 0; i < 200'000; ++i) {
    const u128 k = u128{rng()} << 64 | rng();
    if (!model.emplace(k, rng()).second) continue;
    ASSERT_TRUE(index.insert(k, model[k]));
    keys.push_back(k);
  }

  std::shared_mutex latch;  // guards the model and index changes
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> lookups{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kModelReaders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 r(100 + t);
      for (int i = 0; i < 20'000 && failures.load() == 0; ++i) {
        std::shared_lock shared(latch);
        if (i % 200 == 0) {
          // A short range walk holds its leaf pinned across steps.
          const u128 from = keys[r() % keys.size()];
          auto it = index.rangeScan(from, std::nullopt);
          if (!it) {
            failures.fetch_add(1);
            continue;
          }
          auto m = model.lower_bound(from);
          for (int n = 0; n < 50; ++n, ++m) {
            auto cell = it->next();
            if (!cell || (m == model.end()) != !*cell) {
              failures.fetch_add(1);
              break;
            }
            if (m == model.end()) break;
            auto kv = U128Index::decodeCell(**cell);
            if (!kv || kv->first != m->first || kv->second != m->second) {
              failures.fetch_add(1);
              break;
            }
          }
          continue;
        }
        const u128 k = keys[r() % keys.size()];
        auto found = index.search(k);
        const auto m = model.find(k);
        const bool ok = found && (m == model.end() ? !found->has_value()
                                                   : found->has_value() && **found == m->second);
        if (!ok) failures.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 r(5);
    while (!stop.load() && failures.load() == 0) {
      std::unique_lock exclusive(latch);
      const u128 k = keys[r() % keys.size()];
      auto m = model.find(k);
      const uint32_t pick = r() % 3;
      if (m == model.end()) {
        const uint64_t v = r();
        if (!index.insert(k, v)) failures.fetch_add(1);
        model[k] = v;
      } else if (pick == 0) {
        if (!index.del(k)) failures.fetch_add(1);
        model.erase(m);
      } else {
        const uint64_t v = r();
        if (!index.update(k, v)) failures.fetch_add(1);
        m->second = v;
      }
    }
  });
  for (int t = 0; t < kModelReaders; ++t) threads[t].join();
  stop.store(true);
  threads.back().join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(lookups.load(), 0u);
  EXPECT_EQ(index.tree().pool().pinnedFrames(), 0u);
  // Every entry is still there after all the evictions.
  for (const auto& [k, v] : model) {
    auto found = index.search(k);
    ASSERT_TRUE(found && found->has_value() && **found == v);
  }
}

}  // namespace
}  // namespace storage::db::testing
