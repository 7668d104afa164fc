/*
 * Tests Index, the typed layer that turns 128-bit or byte-string keys into tree keys, counts
 * operations in EngineMetrics and offers scans, read-ahead iterators and a search for the last key
 * before a bound. Fixture tests open an index through openIndex, fill it, and compare what drain
 * or a lookup returns with known values or a std::set. Checks of pinnedFrames() make sure that
 * iterators give their pages back. The durability tests swap the disk for MemIo and cut the power
 * while the index is open. The last two tests check how KeyGen places a store's keys in one
 * contiguous range.
 */
#include "db/src/storage/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/tests/bptree/bptree_util.h"

namespace {

using bptree_test::checkTree;
using bptree_test::MemIo;
using bptree_test::TempDir;
using common::metrics::EngineMetrics;
using storage::bptree::Cell;
using storage::bptree::Index;
using storage::bptree::IndexConfig;
using storage::bptree::u128;
using utils::Error;

using U128Index = Index<u128, uint64_t>;
using BytesIndex = Index<std::string_view, void>;

// The high half is widened before the shift, because shifting a 64-bit value by 64 is undefined.
// The shift binds tighter than the bitwise or.
u128 makeKey(uint64_t hi, uint64_t lo) { return u128{hi} << 64 | lo; }

template <typename I>
I openIndex(const IndexConfig& config, EngineMetrics& metrics) {
  auto r = I::init(config, metrics);
  // The ASSERT macros need a function returning void, and there is no index to return here, so a
  // failed open throws, which the test framework reports as a failure.
  if (!r) throw std::runtime_error(std::string(utils::errorName(r.error())));
  return std::move(*r);
}

// Drains an iterator into (key, offset) pairs.
template <typename It>
std::vector<std::pair<u128, uint64_t>> drain(It& it) {
  std::vector<std::pair<u128, uint64_t>> out;
  while (true) {
    auto c = it.next();
    EXPECT_TRUE(c.has_value());
    if (!c || !*c) break;
    // Each cell is decoded into plain numbers before the next step, so the pairs stay valid after
    // the iterator moves on or is destroyed.
    auto kv = U128Index::decodeCell(**c);
    EXPECT_TRUE(kv.has_value());
    out.push_back(*kv);
  }
  return out;
}

// The fixture outlives the indexes that a test body declares, so the directory is still there when
// they close, and the metrics they were given are still valid. All indexes opened in one test add
// to the same counters.
class IndexTest : public ::testing::Test {
 protected:
  IndexConfig config(const std::string& name = "primary") {
    // With a null Io the index works on real files in the temporary directory; the power-cut tests
    // pass a MemIo in that place.
    return IndexConfig{dir_.path(), name, nullptr, 64};
  }
  TempDir dir_;
  EngineMetrics metrics_;
};

TEST_F(IndexTest, EncodingOfKeysAndOffsets) {
  const u128 key = makeKey(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull);
  const auto slice = U128Index::toKeySlice(key);
  // The key's most significant byte comes first, so comparing stored keys byte by byte gives their
  // numeric order.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(slice[i], i + 1);
  auto index = openIndex<U128Index>(config(), metrics_);
  EXPECT_EQ(index.path(), dir_.path() + "/primary.idx");
  ASSERT_TRUE(index.insert(key, 1).has_value());
  auto it = index.iterator();
  ASSERT_TRUE(it.has_value());
  auto cell = it->next();
  ASSERT_TRUE(cell.has_value() && cell->has_value());
  EXPECT_EQ((*cell)->key, U128Index::view(slice));
  // Offsets are stored the other way round, lowest byte first. The explicit length of 8 is needed
  // because the literal contains zero bytes.
  EXPECT_EQ((*cell)->value, std::string("\x01\0\0\0\0\0\0\0", 8));
}

TEST_F(IndexTest, KeysOrderNumerically) {
  auto index = openIndex<U128Index>(config(), metrics_);
  // Little-endian bytes would order these differently.
  const std::vector<u128> sorted = {0,
                                    1,
                                    255,
                                    256,
                                    makeKey(0, ~0ull),
                                    makeKey(1, 0),
                                    makeKey(0x0001000000000000ull, 5),
                                    makeKey(0x0002000000000000ull, 0),
                                    makeKey(~0ull, ~0ull)};
  // Inserts from the largest key to the smallest, so the order found below cannot come from the
  // order of insertion. The value of each key is its rank. In little-endian form 256 starts with
  // 00 and 255 with FF, which would put 256 first.
  for (size_t i = sorted.size(); i-- > 0;) ASSERT_TRUE(index.insert(sorted[i], i).has_value());
  auto it = index.iterator();
  ASSERT_TRUE(it.has_value());
  const auto got = drain(*it);
  ASSERT_EQ(got.size(), sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_TRUE(got[i].first == sorted[i]) << i;
    EXPECT_EQ(got[i].second, i);
  }
}

TEST_F(IndexTest, EveryOperationIsCounted) {
  auto index = openIndex<U128Index>(config(), metrics_);
  ASSERT_TRUE(index.insert(5, 50).has_value());
  EXPECT_EQ(index.insert(5, 51).error(), Error::KeyAlreadyExists);
  EXPECT_EQ(**index.search(5), 50u);
  EXPECT_FALSE(*index.search(6));  // absent: nothing, still counted
  ASSERT_TRUE(index.update(5, 55).has_value());
  EXPECT_EQ(index.update(6, 1).error(), Error::KeyNotFound);
  EXPECT_EQ(index.del(6).error(), Error::KeyNotFound);
  ASSERT_TRUE(index.del(5).has_value());
  { ASSERT_TRUE(index.rangeScan(0, std::nullopt).has_value()); }
  ASSERT_TRUE(index.flush().has_value());
  // An operation counts whether or not it succeeds: the two inserts are one accepted and one
  // duplicate, and the two deletes one hit and one miss. The scan counts although nothing was read
  // from it.
  const auto& m = metrics_.index;
  const struct {
    const char* name;
    uint64_t got;
    uint64_t want;
  } counts[] = {
      {"inserts", m.total_inserts, 2}, {"searches", m.total_searches, 2},
      {"updates", m.total_updates, 2}, {"deletes", m.total_deletes, 2},
      {"scans", m.total_scans, 1},     {"flushes", m.total_flushes, 1},
  };
  for (const auto& c : counts) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(IndexTest, RangeScanBounds) {
  auto index = openIndex<U128Index>(config(), metrics_);
  for (u128 k : {10, 20, 30}) ASSERT_TRUE(index.insert(k, static_cast<uint64_t>(k)).has_value());
  const struct {
    u128 start;
    std::optional<u128> end;
    std::vector<uint64_t> want;
  } cases[] = {
      {15, std::nullopt, {20, 30}},  // starts at the next stored key
      {0, 20, {10, 20}},             // the end key itself is included
      {20, 29, {20}},
      {30, 10, {}},                  // end below start
      {31, std::nullopt, {}},
  };
  // Each key is stored with itself as its offset, so the offsets show which keys were visited. An
  // end below the start is an empty scan, not an error.
  for (const auto& c : cases) {
    auto it = index.rangeScan(c.start, c.end);
    ASSERT_TRUE(it.has_value());
    std::vector<uint64_t> got;
    for (auto kv : drain(*it)) got.push_back(kv.second);
    EXPECT_EQ(got, c.want) << static_cast<uint64_t>(c.start);
  }
  EXPECT_EQ(index.tree().pool().pinnedFrames(), 0u);
}

// The last key before a bound, against a sorted set: on a tree of many
// leaves (every leaf's first key is a bound whose answer lies in the leaf
// before), and after a run of keys across leaves has been deleted.
TEST_F(IndexTest, LastKeyBeforeABound) {
  auto index = openIndex<U128Index>(config(), metrics_);
  std::set<u128> keys;
  // Bounds are every key ever stored: a deleted leaf's first key may still
  // route a bound to a leaf that holds nothing before it.
  std::set<u128> ever;
  // Even numbers in the low half, high bits set on some, so that keys
  // differ in both halves; stored in a shuffled order, which leaves the
  // leaves fuller than half, so a delete rebalances none.
  std::vector<uint64_t> order(20000);
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  // The fixed seed makes the insertion order, and with it the shape of the tree, repeat from run
  // to run.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  for (uint64_t i : order) {
    // Both halves grow with i, so the key order is the order of i: 999 gives (0, 1998) and 1000
    // gives (1, 2000).
    const u128 key = makeKey(i / 1000, i * 2);
    ASSERT_TRUE(index.insert(key, i).has_value());
    keys.insert(key);
    ever.insert(key);
  }
  ASSERT_GE(checkTree(index.tree()).leaves, 12u);
  auto expectAll = [&](const char* stage) {
    // The answer by definition: the key just before the first one that is not below the bound, or
    // the largest key when there is no bound. With keys 0, 2 and 4, bound 3 gives 2, bound 2 gives
    // 0 and bound 0 gives nothing.
    auto expected = [&](std::optional<u128> bound) {
      auto it = bound ? keys.lower_bound(*bound) : keys.end();
      return it == keys.begin() ? std::optional<u128>() : std::optional(*std::prev(it));
    };
    std::vector<std::optional<u128>> bounds = {std::nullopt, 0, 1, ~u128{0}};
    for (u128 k : ever) {
      // The bound is exclusive, so k must find the key before it, while k + 1 finds k itself as
      // long as k is stored.
      bounds.push_back(k);
      bounds.push_back(k + 1);
    }
    for (const auto& bound : bounds) {
      auto got = index.lastKeyBefore(bound);
      ASSERT_TRUE(got) << stage;
      ASSERT_EQ(*got, expected(bound)) << stage << " bound "
                                       << (bound ? static_cast<uint64_t>(*bound) : 0);
    }
    EXPECT_EQ(index.tree().pool().pinnedFrames(), 0u);
  };
  expectAll("filled");
  // The first key of every leaf but the first goes: the separators that
  // route to those leaves stay, so a bound just past a deleted first key
  // reaches a leaf holding nothing before it.
  std::vector<u128> firsts;
  // 0 can mark "no leaf seen yet" because page 0 is the file's header and never a leaf.
  uint64_t last_page = 0;
  for (u128 k : keys) {
    const auto slice = U128Index::toKeySlice(k);
    auto leaf = index.tree().findLeaf(U128Index::view(slice));
    ASSERT_TRUE(leaf);
    // findLeaf returns a pinned frame, so the page id is read before the unpin. Without the unpin,
    // 20,000 lookups would leave their pins behind.
    const uint64_t page = index.tree().pool().pageIdOf(*leaf);
    index.tree().pool().unpin(*leaf, false);
    if (last_page != 0 && page != last_page) firsts.push_back(k);
    last_page = page;
  }
  ASSERT_GE(firsts.size(), 11u);
  // The deletes wait until all first keys are known: a delete during the loop above could change
  // the leaves being listed, and erasing from the set would invalidate its iterator.
  for (u128 k : firsts) {
    ASSERT_TRUE(index.del(k).has_value());
    keys.erase(k);
  }
  expectAll("after the leaves' first keys were deleted");
  // Copied out because the loop erases from the set. An entry takes 16 + 8 bytes and a 6-byte
  // slot, so a leaf holds about 2,183 at most, and 6,000 neighbouring keys empty at least one
  // whole leaf.
  std::vector<u128> run(std::next(keys.begin(), 3000), std::next(keys.begin(), 9000));
  for (u128 k : run) {
    ASSERT_TRUE(index.del(k).has_value());
    keys.erase(k);
  }
  expectAll("after a long run was deleted");
  // Emptied, the tree has no key before any bound.
  for (u128 k : std::vector<u128>(keys.begin(), keys.end())) ASSERT_TRUE(index.del(k).has_value());
  keys.clear();
  expectAll("emptied");
}

TEST_F(IndexTest, PrefetchIteratorReadsAhead) {
  auto index = openIndex<U128Index>(config(), metrics_);
  uint64_t n = 0;
  // Keys arrive in ascending order, 500 at a time, which is too few to split the last leaf twice,
  // so the count cannot jump from 5 past 6.
  while (checkTree(index.tree()).leaves < 6) {
    for (int i = 0; i < 500; ++i, ++n) ASSERT_TRUE(index.insert(n, n).has_value());
  }
  ASSERT_EQ(checkTree(index.tree()).leaves, 6u);
  auto it = index.prefetchIterator();
  ASSERT_TRUE(it.has_value());
  auto first = it->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(it->prefetchCount(), 4);
  // The leaf being read plus four fetched ahead. With six leaves one is still left, so the number
  // is set by the read-ahead and not by the end of the tree.
  EXPECT_EQ(index.tree().pool().pinnedFrames(), 5u);
  // The first cell has already been taken from the iterator, so it goes into the list by hand and
  // drain supplies the rest.
  std::vector<std::pair<u128, uint64_t>> got{*U128Index::decodeCell(**first)};
  for (auto kv : drain(*it)) got.push_back(kv);
  ASSERT_EQ(got.size(), n);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(got[i].second, i);
  // The iterator still exists here, so reaching the end must be enough to release its pages.
  EXPECT_EQ(index.tree().pool().pinnedFrames(), 0u);
}

TEST_F(IndexTest, PrefetchIteratorAfterAKey) {
  auto index = openIndex<U128Index>(config(), metrics_);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(index.insert(i * 2, i * 2).has_value());
  // The last key of the first leaf.
  auto leaf = index.tree().findFirstLeaf();
  ASSERT_TRUE(leaf.has_value());
  const auto page = index.tree().pool().pageOf(*leaf);
  // Decoded before the unpin, since the page may be replaced afterwards. A start at the last key
  // of a leaf is the hard case: the next key lies in the following leaf.
  const auto last_of_leaf = *U128Index::decodeCell(*page.getCell(page.numCells() - 1));
  index.tree().pool().unpin(*leaf, false);
  const struct {
    u128 after;
    std::optional<uint64_t> first;
    size_t count;
  } cases[] = {
      {last_of_leaf.first, last_of_leaf.second + 2, 5000 - (last_of_leaf.second / 2 + 1)},
      {0, 2, 4999},
      {101, 102, 4949},
      {9998, std::nullopt, 0},  // the largest key
      {makeKey(1, 0), std::nullopt, 0},
  };
  // The start key itself is left out, and it need not be stored. Keys are the even numbers 0 to
  // 9998, so a leaf ending in 200 has 101 keys up to there and leaves 4,899, the first being 202;
  // after 101 the scan starts at 102.
  for (const auto& c : cases) {
    auto it = index.prefetchIteratorAfter(c.after);
    ASSERT_TRUE(it.has_value());
    const auto got = drain(*it);
    EXPECT_EQ(got.size(), c.count) << static_cast<uint64_t>(c.after);
    if (c.first) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front().second, *c.first);
    }
  }
  EXPECT_EQ(index.tree().pool().pinnedFrames(), 0u);
}

TEST_F(IndexTest, EmptyTreeIteratorsEndAtOnce) {
  auto index = openIndex<U128Index>(config(), metrics_);
  auto a = index.iterator();
  auto b = index.prefetchIterator();
  auto c = index.prefetchIteratorAfter(7);
  auto d = index.rangeScan(0, std::nullopt);
  ASSERT_TRUE(a && b && c && d);
  // The outer star opens the result, and the empty optional inside means the end: an empty tree is
  // not an error.
  EXPECT_FALSE(*a->next());
  EXPECT_FALSE(*b->next());
  EXPECT_FALSE(*c->next());
  EXPECT_FALSE(*d->next());
  EXPECT_FALSE(*a->next());  // and keep ending
  EXPECT_EQ(index.tree().pool().pinnedFrames(), 0u);
}

TEST_F(IndexTest, FlushThenReopenFindsEverything) {
  uint64_t root = 0;
  {
    auto index = openIndex<U128Index>(config(), metrics_);
    for (uint64_t i = 0; i < 20000; ++i) ASSERT_TRUE(index.insert(i * 7919, i).has_value());
    // Set before the flush, so that the flush stores it along with the root page id.
    index.tree().setLsn(42);
    ASSERT_TRUE(index.flush().has_value());
    root = index.tree().rootPageId();
  }
  auto index = openIndex<U128Index>(config(), metrics_);
  EXPECT_EQ(index.tree().rootPageId(), root);
  EXPECT_EQ(index.tree().lsn(), 42u);
  // Checks a sample of the keys, while the walk below counts all the entries.
  for (uint64_t i = 0; i < 20000; i += 97) EXPECT_EQ(**index.search(i * 7919), i);
  EXPECT_EQ(checkTree(index.tree()).entries, 20000u);
}

TEST_F(IndexTest, FlushedIndexSurvivesPowerCut) {
  MemIo io;
  IndexConfig cfg{"/mem", "primary", &io, 64};
  {
    auto index = openIndex<U128Index>(cfg, metrics_);
    for (uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(index.insert(i, i).has_value());
    ASSERT_TRUE(index.flush().has_value());
    // Writes after the flush are not durable yet.
    for (uint64_t i = 5000; i < 6000; ++i) ASSERT_TRUE(index.insert(i, i).has_value());
    // The cut happens while the index is open, then writes are made to fail before the scope ends.
    // In the other order of events, a close that still wrote pages would put back what the cut had
    // removed.
    io.powerCut();
    io.fail_writes = true;  // the index is abandoned: its close writes nothing
  }
  io.fail_writes = false;
  auto index = openIndex<U128Index>(cfg, metrics_);
  const auto shape = checkTree(index.tree());
  EXPECT_EQ(shape.problem, "");
  // Exactly the flushed entries: none of the thousand inserted later may appear, not even in part,
  // and the tree must be well formed.
  EXPECT_EQ(shape.entries, 5000u);
  EXPECT_EQ(**index.search(4999), 4999u);
}

// A new file is relied on once open: its first pages and its name are on
// stable storage by then, so a power cut leaves it whole.
TEST_F(IndexTest, NewFileIsDurableOnceOpened) {
  MemIo io;
  IndexConfig cfg{"/mem", "fresh", &io, 64};
  {
    auto index = openIndex<U128Index>(cfg, metrics_);
    io.powerCut();
    io.fail_writes = true;  // abandoned: its close writes nothing
  }
  io.fail_writes = false;
  // This has to be asserted before the next line, where operator[] would add a null entry for a
  // missing name and the access would go through it.
  ASSERT_TRUE(io.files.contains("/mem/fresh.idx"));
  EXPECT_EQ(io.files["/mem/fresh.idx"]->data.size(), 2 * storage::bptree::kPageSize);
  auto index = openIndex<U128Index>(cfg, metrics_);
  ASSERT_TRUE(index.insert(7, 70).has_value());
  EXPECT_EQ(**index.search(7), 70u);
}

TEST_F(IndexTest, ByteKeysOrderByBytes) {
  auto index = openIndex<BytesIndex>(config("store.by_name"), metrics_);
  EXPECT_EQ(index.path(), dir_.path() + "/store.by_name.idx");
  // Bytes compare as unsigned, so "\xff" sorts last; as signed characters it would come first. A
  // key that is a prefix of another sorts before it.
  for (std::string k : {"b", "\xff", "a\x01", "a", "\x7f", "ab"}) {
    ASSERT_TRUE(index.insert(k).has_value()) << k;
  }
  EXPECT_EQ(index.insert("a").error(), Error::KeyAlreadyExists);
  EXPECT_EQ(index.insert("").error(), Error::ZeroLengthKey);
  ASSERT_TRUE(index.del("b").has_value());
  EXPECT_EQ(index.del("b").error(), Error::KeyNotFound);
  // Goes to the tree directly with byte-string bounds. The end is inclusive, so "\x7f" is returned
  // and "\xff" is not, and "b" was deleted above.
  auto it = index.tree().rangeScan("a", std::string_view("\x7f"));
  ASSERT_TRUE(it.has_value());
  std::vector<std::string> got;
  while (auto c = *it->next()) {
    EXPECT_TRUE(c->value.empty());
    got.emplace_back(c->key);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a\x01", "ab", "\x7f"}));
  // Six accepted inserts, one duplicate and one empty key.
  EXPECT_EQ(metrics_.index.total_inserts, 8u);
  EXPECT_EQ(metrics_.index.total_deletes, 2u);
}

TEST(KeyGenTest, MetadataAndStoreRanges) {
  using common::keygen::KeyGen;
  // The top 16 bits of the high half are the store id, followed by 8 bits of document type and 8
  // bits of vlog id. The 0x55 and the low half lie below these fields and must not leak into them.
  const u128 key = makeKey(0xBEEF'12'34'00000000ull | 0x55, 7);
  const auto meta = KeyGen::extractMetadata(key);
  EXPECT_EQ(meta.store_id, 0xBEEF);
  EXPECT_EQ(meta.doc_type, 0x12);
  EXPECT_EQ(meta.vlog_id, 0x34);
  const auto range = KeyGen::storeKeyRange(0x0105);
  EXPECT_TRUE(range.min == makeKey(0x0105'000000000000ull, 0));
  EXPECT_TRUE(range.max == makeKey(0x0105'FFFFFFFFFFFFull, ~0ull));
  EXPECT_EQ(KeyGen::extractMetadata(range.min).store_id, 0x0105);
  EXPECT_EQ(KeyGen::extractMetadata(range.max).store_id, 0x0105);
  // The range fills all 112 bits below the store id, so adding one carries into the id:
  // neighbouring ranges touch without a gap or an overlap.
  EXPECT_EQ(KeyGen::extractMetadata(range.max + 1).store_id, 0x0106);
}

TEST_F(IndexTest, StoreRangeIsOneRunOfTheIndex) {
  using common::keygen::KeyGen;
  auto index = openIndex<U128Index>(config(), metrics_);
  for (uint16_t store : {1, 2, 3, 0x0100}) {
    for (uint64_t i = 0; i < 300; ++i) {
      // i is below 300, so i << 16 stays far under 2^48 and cannot reach the store id bits. It
      // also keeps the keys distinct, whatever the wrapping product puts in the low half.
      const u128 key = KeyGen::storeKeyRange(store).min | makeKey(i << 16, i * 0x9E3779B97F4A7C15ull);
      ASSERT_TRUE(index.insert(key, store).has_value());
    }
  }
  const auto range = KeyGen::storeKeyRange(2);
  auto it = index.rangeScan(range.min, range.max);
  ASSERT_TRUE(it.has_value());
  const auto got = drain(*it);
  EXPECT_EQ(got.size(), 300u);
  // The store number was stored as the offset, so a key from another store would show here. Store
  // 0x0100 would sort before store 2 if the id's bytes were reversed.
  for (const auto& kv : got) EXPECT_EQ(kv.second, 2u);
}

}  // namespace
