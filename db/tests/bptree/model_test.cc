// Random operation sequences checked against std::map / std::set, with the
// smallest pool the index allows (so pages are evicted and read back all the
// time) and the file closed and reopened at intervals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/src/storage/index.h"
#include "db/tests/bptree/bptree_util.h"

namespace {

using bptree_test::checkTree;
using bptree_test::TempDir;
using common::metrics::EngineMetrics;
using storage::bptree::Cell;
using storage::bptree::Index;
using storage::bptree::IndexConfig;
using storage::bptree::PagePool;
using storage::bptree::u128;
using utils::Error;

using U128Index = Index<u128, uint64_t>;
using BytesIndex = Index<std::string_view, void>;

constexpr uint32_t kSmallestPool = PagePool::kMinPoolSize;

// The ASSERT macros return void and would not compile in a function with a result, so a failed
// open is recorded with EXPECT and reported as nullopt. Callers have to check the optional before
// they use the index.
template <typename I>
std::optional<I> tryOpenIndex(const IndexConfig& config, EngineMetrics& metrics) {
  auto r = I::init(config, metrics);
  EXPECT_TRUE(r.has_value()) << utils::errorName(r.error());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Walks the iterator and the model side by side, so a failure names the
// first entry where they part. Nothing is copied: the verification runs over
// every entry many times, and building lists of strings for it made it cost
// more than the operations under test.
template <typename It, typename ModelIt, typename Same>
void expectYields(utils::Result<It> it, ModelIt from, ModelIt to, Same same) {
  // A fatal failure here leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(it.has_value()) << utils::errorName(it.error());
  for (size_t i = 0;; ++i) {
    auto c = it->next();
    ASSERT_TRUE(c.has_value()) << utils::errorName(c.error());
    // The outer result carries an error and the inner optional marks the end. The end is handled
    // first, and *from is read only after the check that the model still has an entry.
    if (!*c) {
      ASSERT_TRUE(from == to) << "the iterator ended after " << i << " entries, the model has more";
      return;
    }
    ASSERT_TRUE(from != to) << "the iterator yields more than the model's " << i << " entries";
    ASSERT_TRUE(same(**c, *from)) << "entry " << i << " differs";
    ++from;
  }
}

using U128Model = std::map<u128, uint64_t>;

// The model sorts keys as numbers while the tree sorts byte strings, so a side by side walk can
// agree only if toKeySlice keeps numeric order in its bytes. The value is compared as the eight
// bytes of the integer in memory.
bool sameU128(const Cell& cell, const U128Model::value_type& entry) {
  const auto key = U128Index::toKeySlice(entry.first);
  return cell.key == U128Index::view(key) &&
         cell.value == std::string_view(reinterpret_cast<const char*>(&entry.second), 8);
}

// Every way of walking the index agrees with the model, the tree keeps its
// shape, and nothing stays pinned.
void verifyU128(U128Index& index, const U128Model& model, std::mt19937_64& rng) {
  ASSERT_NO_FATAL_FAILURE(expectYields(index.iterator(), model.begin(), model.end(), sameU128));
  ASSERT_NO_FATAL_FAILURE(
      expectYields(index.prefetchIterator(), model.begin(), model.end(), sameU128));
  ASSERT_NO_FATAL_FAILURE(
      expectYields(index.rangeScan(0, std::nullopt), model.begin(), model.end(), sameU128));
  // Even rounds start from a stored key, so a bound coincides with an entry; odd rounds use random
  // bounds that almost surely fall between entries.
  for (int i = 0; i < 8; ++i) {
    // These draws come from the generator that also drives the operations, so adding or removing
    // one changes every operation that follows.
    u128 a = u128{rng()} << 64 | rng();
    u128 b = u128{rng()} << 64 | rng();
    // The emptiness test also keeps the modulo from dividing by zero.
    if (i % 2 == 0 && !model.empty()) a = std::next(model.begin(), rng() % model.size())->first;
    if (a > b) std::swap(a, b);
    // Both bounds of a range scan are inclusive, while the iterator after a key leaves that key
    // out. With keys 10, 20 and 30, the range 10 to 20 yields 10 and 20, and the iterator after 10
    // yields 20 and 30.
    ASSERT_NO_FATAL_FAILURE(expectYields(index.rangeScan(a, b), model.lower_bound(a),
                                         model.upper_bound(b), sameU128));
    ASSERT_NO_FATAL_FAILURE(expectYields(index.prefetchIteratorAfter(a), model.upper_bound(a),
                                         model.end(), sameU128));
  }
  const auto shape = checkTree(index.tree());
  ASSERT_EQ(shape.problem, "");
  ASSERT_EQ(shape.entries, model.size());
  // The iterators were passed by value and are gone by now, so a frame still pinned here means
  // that a pin was not released.
  ASSERT_EQ(index.tree().pool().pinnedFrames(), 0u);
}

TEST(IndexModelTest, U128IndexMatchesMap) {
  TempDir dir;
  EngineMetrics metrics;
  const IndexConfig config{dir.path(), "primary", nullptr, kSmallestPool};
  std::mt19937_64 rng(20240611);
  U128Model model;
  auto index = tryOpenIndex<U128Index>(config, metrics);
  ASSERT_TRUE(index);

  auto randomKey = [&] { return u128{rng()} << 64 | rng(); };
  // An existing key most of the time, otherwise one that is (almost surely)
  // absent.
  auto pickKey = [&](int present_percent) -> u128 {
    if (!model.empty() && static_cast<int>(rng() % 100) < present_percent) {
      auto it = model.lower_bound(randomKey());
      return it == model.end() ? model.begin()->first : it->first;
    }
    return randomKey();
  };

  constexpr int kOps = 300'000;
  constexpr int kReopenEvery = 20'000;
  // Grow well past what the pool holds, churn, then shrink.
  struct Mix {
    int insert, update, del;  // percentages; the rest are searches
  };
  // In the first phase about 0.92 * 0.9 new keys arrive per operation and 0.02 * 0.9 leave, a gain
  // of 0.81, or some 145,800 entries by operation 180,000. The second phase adds and removes at
  // the same rate. The third loses about 0.675 per operation, ending near 105,300.
  auto mixFor = [](int op) {
    if (op < 180'000) return Mix{92, 2, 2};
    if (op < 240'000) return Mix{35, 10, 35};
    return Mix{5, 5, 80};
  };
  size_t peak = 0;
  // Counting from 1 makes the last operation a multiple of kReopenEvery, so the final verification
  // reads an index that has just been reopened.
  for (int op = 1; op <= kOps; ++op) {
    const Mix mix = mixFor(op);
    const int roll = static_cast<int>(rng() % 100);
    // One roll is compared with running sums. For the mix 35, 10, 35, rolls 0 to 34 insert, 35 to
    // 44 update, 45 to 79 delete and 80 to 99 search.
    if (roll < mix.insert) {
      const u128 key = pickKey(10);
      const uint64_t value = rng();
      auto r = index->insert(key, value);
      // The model has not changed yet, so it still tells whether the key was present before the
      // call. After a refused insert it keeps the old value, and the next verification shows that
      // the index did too.
      if (model.count(key)) {
        ASSERT_EQ(r.error(), Error::KeyAlreadyExists);
      } else {
        ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
        model[key] = value;
      }
    } else if (roll < mix.insert + mix.update) {
      const u128 key = pickKey(85);
      const uint64_t value = rng();
      auto r = index->update(key, value);
      if (model.count(key)) {
        ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
        model[key] = value;
      } else {
        ASSERT_EQ(r.error(), Error::KeyNotFound);
      }
    } else if (roll < mix.insert + mix.update + mix.del) {
      const u128 key = pickKey(90);
      auto r = index->del(key);
      // erase returns how many entries it removed, so this one call both updates the model and
      // tells which result the index owed.
      if (model.erase(key)) {
        ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
      } else {
        ASSERT_EQ(r.error(), Error::KeyNotFound);
      }
    } else {
      const u128 key = pickKey(50);
      auto r = index->search(key);
      ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
      auto it = model.find(key);
      // A missing key is not an error for search: the call succeeds with an empty optional.
      ASSERT_EQ(r->has_value(), it != model.end());
      if (*r) {
        ASSERT_EQ(**r, it->second);
      }
    }
    peak = std::max(peak, model.size());
    if (op % kReopenEvery == 0) {
      ASSERT_NO_FATAL_FAILURE(verifyU128(*index, model, rng));
      // The old index is destroyed first; assigning straight away would open the file a second
      // time while the first instance still held it.
      index.reset();
      index = tryOpenIndex<U128Index>(config, metrics);
      ASSERT_TRUE(index);
    }
  }
  ASSERT_NO_FATAL_FAILURE(verifyU128(*index, model, rng));
  // The tree outgrew the pool, so eviction and re-reading were exercised.
  EXPECT_GT(index->tree().pool().pager().numPages(), kSmallestPool * 3 / 2);
  EXPECT_EQ(index->tree().pool().checksumFailed(), 0u);
  std::printf("u128 model: peak %zu entries, final %zu\n", peak, model.size());
}

// Keys of 200 to 3,000 bytes: pages hold a few dozen entries, so even a few
// thousand keys give a three-level tree whose internal pages split, borrow
// and merge too.
std::string longKey(std::mt19937_64& rng) {
  const size_t len = 200 + rng() % 2800;
  std::string k(len, '\0');
  // The last copy is cut to what remains: for a length of 203, the step at 200 copies 3 bytes.
  // Bytes take any value, including zero and those above 0x7F, and std::string compares them
  // unsigned.
  for (size_t i = 0; i < len; i += 8) {
    const uint64_t r = rng();
    std::memcpy(&k[i], &r, std::min<size_t>(8, len - i));
  }
  return k;
}

void verifyBytes(BytesIndex& index, const std::set<std::string>& model, std::mt19937_64& rng) {
  auto same = [](const Cell& cell, const std::string& key) {
    return cell.key == key && cell.value.empty();
  };
  ASSERT_NO_FATAL_FAILURE(
      expectYields(index.tree().iterator(), model.begin(), model.end(), same));
  ASSERT_NO_FATAL_FAILURE(
      expectYields(index.tree().prefetchIterator(), model.begin(), model.end(), same));
  for (int i = 0; i < 4 && !model.empty(); ++i) {
    // Bounds that are stored keys, and bounds that fall between them.
    std::string a = *std::next(model.begin(), rng() % model.size());
    std::string b = *std::next(model.begin(), rng() % model.size());
    // Appending a byte moves a just past its stored key, and dropping one moves b just before its
    // own, so the inclusive scan must leave both out.
    if (i % 2 == 1) {
      a += '\x01';
      b.pop_back();
    }
    // The draws are unordered. If both picked the same key k, a is now k plus a byte and b is k
    // less its last byte; swapped, they enclose k.
    if (b < a) std::swap(a, b);
    ASSERT_NO_FATAL_FAILURE(expectYields(index.tree().rangeScan(a, std::string_view(b)),
                                         model.lower_bound(a), model.upper_bound(b), same));
    ASSERT_NO_FATAL_FAILURE(expectYields(index.tree().prefetchIteratorAfter(a),
                                         model.upper_bound(a), model.end(), same));
  }
  const auto shape = checkTree(index.tree());
  ASSERT_EQ(shape.problem, "");
  ASSERT_EQ(shape.entries, model.size());
  ASSERT_EQ(index.tree().pool().pinnedFrames(), 0u);
}

TEST(IndexModelTest, LongByteKeysEmptyAndRefillWithoutGrowing) {
  TempDir dir;
  EngineMetrics metrics;
  const IndexConfig config{dir.path(), "store.field", nullptr, kSmallestPool};
  const std::string path = dir.file("store.field.idx");
  std::mt19937_64 rng(7);
  std::set<std::string> model;
  auto index = tryOpenIndex<BytesIndex>(config, metrics);
  ASSERT_TRUE(index);
  int ops = 0;
  // A tick comes after index and model have both changed, so they agree when compared. The first
  // fill takes 4,000 ticks, so those at 4,500, 6,000 and 7,500 reopen the file in the middle of
  // the first drain, and the pages freed so far must survive that.
  auto tick = [&] {
    if (++ops % 1500 == 0) {
      ASSERT_NO_FATAL_FAILURE(verifyBytes(*index, model, rng));
      index.reset();
      index = tryOpenIndex<BytesIndex>(config, metrics);
      ASSERT_TRUE(index);
    }
  };
  auto fill = [&](size_t count) {
    while (model.size() < count) {
      std::string k = longKey(rng);
      auto r = index->insert(k);
      ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
      model.insert(k);
      ASSERT_EQ(index->insert(k).error(), Error::KeyAlreadyExists);
      ASSERT_NO_FATAL_FAILURE(tick());
    }
  };
  auto drainAll = [&] {
    // The loop erases from the model, so it walks a copy; shuffling it keeps deletions from
    // running in key order.
    std::vector<std::string> order(model.begin(), model.end());
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& k : order) {
      ASSERT_TRUE(index->del(k).has_value());
      model.erase(k);
      ASSERT_EQ(index->del(k).error(), Error::KeyNotFound);
      ASSERT_NO_FATAL_FAILURE(tick());
    }
  };

  constexpr size_t kKeys = 4000;
  ASSERT_NO_FATAL_FAILURE(fill(kKeys));
  // The size is read from the file itself, so changes are flushed before it is measured.
  ASSERT_TRUE(index->flush().has_value());
  const uint64_t filled_size = bptree_test::fileSize(path);
  const auto full_shape = checkTree(index->tree());
  ASSERT_GE(full_shape.depth, 2);
  ASSERT_GT(full_shape.pages, 2u * kSmallestPool);

  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(drainAll());
    ASSERT_NO_FATAL_FAILURE(verifyBytes(*index, model, rng));
    ASSERT_TRUE(index->flush().has_value());
    // Every page but the header and the root's spine is free again.
    EXPECT_EQ(bptree_test::fileSize(path), filled_size);
    EXPECT_GE(index->tree().pool().pager().freePages().size(), full_shape.pages - 1 - 3);
    // The new keys have other random lengths, so the refill stops at 3,600 keys instead of 4,000
    // to leave slack. It should then fit into the freed pages, and a larger file would mean that
    // they were not reused.
    ASSERT_NO_FATAL_FAILURE(fill(kKeys * 9 / 10));
    ASSERT_TRUE(index->flush().has_value());
    EXPECT_EQ(bptree_test::fileSize(path), filled_size) << "round " << round;
  }
  ASSERT_NO_FATAL_FAILURE(verifyBytes(*index, model, rng));
}

}  // namespace
