/*
 * Drives a B+ tree on a real file through inserts, splits, deletes, merges, updates and scans,
 * then looks beneath the API at page ids, cell counts, links and raw header bytes. A test opens
 * its tree with openTree in a fresh TempDir, fills it with keys of known size, and reads the
 * outcome through readPage copies and checkTree's walk of the whole tree. The expected split and
 * merge points follow from kCellsPerLeaf, so a change to the page or cell layout moves them. Tests
 * that read or edit the file's bytes close the tree first by ending its scope, then reopen it.
 */
#include "db/src/storage/bptree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/tests/bptree/bptree_util.h"
#include "lib/utils/coding.h"

namespace {

using bptree_test::checkTree;
using bptree_test::TempDir;
using storage::bptree::BPlusTree;
using storage::bptree::defaultIo;
using storage::bptree::kPageSize;
using storage::bptree::PagePool;
using storage::bptree::SlottedPage;
using utils::Error;
namespace coding = utils::coding;

// Opens the pool, then hands it over to the tree, which owns it from there on. A failure in either
// step is recorded with its error name and yields null, because the ASSERT macros cannot be used
// in a function that returns a value.
std::unique_ptr<BPlusTree> openTree(const std::string& path, uint32_t pool_size = 64) {
  auto pool = PagePool::open(defaultIo(), path, pool_size);
  if (!pool) {
    ADD_FAILURE() << utils::errorName(pool.error());
    return nullptr;
  }
  auto tree = BPlusTree::open(std::move(*pool));
  if (!tree) {
    ADD_FAILURE() << utils::errorName(tree.error());
    return nullptr;
  }
  return std::move(*tree);
}

// Returns the error of whichever step refuses the file, pool or tree, so callers do not depend on
// which layer does the check. If the tree opens after all, the EXPECT has already failed the test
// and IoError is only a filler.
utils::Error openError(const std::string& path) {
  auto pool = PagePool::open(defaultIo(), path, 64);
  if (!pool) return pool.error();
  auto tree = BPlusTree::open(std::move(*pool));
  EXPECT_FALSE(tree.has_value());
  return tree ? Error::IoError : tree.error();
}

// 17-byte keys with 8-byte values: 31-byte cells, 2,112 to a page.
std::string key17(int i) {
  // Zero padding makes byte order equal numeric order for non-negative numbers. A negative one
  // still fills 17 bytes and sorts before them all, since '-' is below '0': -1 gives
  // "k-000000000000001".
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%016d", i);
  return buf;
}
std::string value8(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// 65495 / 31 is 2,112 with 23 bytes left over, so the 2,113th entry of this size is the one that
// overflows a leaf.
constexpr int kCellsPerLeaf = 65495 / 31;  // cell + slot = 25 + 6

// Owns a copy of one page. page() builds its view from the vector on each call, so the view is
// right even after the PageView itself was moved; cells taken from it must not outlive the
// PageView.
struct PageView {
  std::vector<uint8_t> image;
  SlottedPage page() { return SlottedPage(image.data()); }
};

// Copies the page while it is pinned and unpins it as not modified. The copy stays as it was when
// the tree changes later, so a test must read the page again to see the effect of an operation.
PageView readPage(BPlusTree& tree, uint64_t id) {
  auto f = tree.pool().fetchPage(id);
  EXPECT_TRUE(f.has_value());
  PageView v;
  v.image.assign(tree.pool().pageOf(*f).data(), tree.pool().pageOf(*f).data() + kPageSize);
  tree.pool().unpin(*f, false);
  return v;
}

std::vector<std::string> scanKeys(BPlusTree& tree) {
  std::vector<std::string> out;
  auto it = tree.iterator();
  EXPECT_TRUE(it.has_value());
  // next() has two layers: an error in the outer result, and an empty optional for the end of the
  // scan. Either one ends the loop; an error also fails the test.
  while (true) {
    auto c = it->next();
    EXPECT_TRUE(c.has_value());
    if (!c || !*c) break;
    out.emplace_back((*c)->key);
  }
  return out;
}

TEST(BPlusTreeTest, NewFileHeaderAndReopen) {
  TempDir dir;
  const std::string path = dir.file("t.idx");
  { ASSERT_TRUE(openTree(path)); }
  // The tree was closed at the end of the scope above, so the bytes read here are what a later
  // open will find: the header as page 0 and an empty root leaf as page 1.
  const std::string bytes = bptree_test::readFile(path);
  ASSERT_EQ(bytes.size(), 2u * kPageSize);
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
  // The fields start at byte 8 because the first eight bytes of a page hold its checksum, which
  // resealPage rewrites. Next come the magic, the version byte at 12, the page size at 16 and the
  // root page id at 24.
  EXPECT_EQ(std::string(bytes, 8, 4), "ATSS");
  EXPECT_EQ(d[12], 1);
  EXPECT_EQ(coding::decodeFixed<uint32_t>(d + 16), 65535u);
  EXPECT_EQ(coding::decodeFixed<uint64_t>(d + 24), 1u);
  EXPECT_EQ(coding::decodeFixed<uint64_t>(d + 32), 0u);
  EXPECT_EQ(coding::decodeFixed<uint64_t>(d + 40), 0u);
  auto tree = openTree(path);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->rootPageId(), 1u);
  EXPECT_EQ(tree->lsn(), 0u);
  EXPECT_TRUE(tree->pool().pager().freePages().empty());
  EXPECT_TRUE(scanKeys(*tree).empty());
}

TEST(BPlusTreeTest, ForeignHeadersAreRefusedUntouched) {
  TempDir dir;
  const std::string path = dir.file("t.idx");
  { ASSERT_TRUE(openTree(path)); }
  const std::string good = bptree_test::readFile(path);
  const struct {
    size_t offset;
    uint32_t value;
    size_t width;
    Error error;
  } cases[] = {
      {8, 0x53535442, 4, Error::InvalidMagic},
      {12, 2, 1, Error::UnsupportedVersion},
      {16, 65536, 4, Error::PageSizeMismatch},
  };
  // Each case starts again from the good image, so only one field is wrong at a time. The first
  // value is stored on a little-endian machine as "BTSS", one letter off "ATSS". The checksum is
  // not recomputed, so the specific error has to be reported even so, and the comparison
  // afterwards shows that a refused open wrote nothing.
  for (const auto& c : cases) {
    std::string bad = good;
    std::memcpy(&bad[c.offset], &c.value, c.width);
    bptree_test::writeFile(path, bad);
    EXPECT_EQ(openError(path), c.error);
    EXPECT_EQ(bptree_test::readFile(path), bad);
  }
}

TEST(BPlusTreeTest, DuplicateInsertChangesNothing) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  ASSERT_TRUE(tree->insert("key", value8(1)).has_value());
  // The refused insert must not act as an update either: the first value stays, and the entry
  // count remains 1.
  EXPECT_EQ(tree->insert("key", value8(2)).error(), Error::KeyAlreadyExists);
  auto v = tree->search("key");
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ(**v, value8(1));
  EXPECT_EQ(checkTree(*tree).entries, 1u);
}

TEST(BPlusTreeTest, RootLeafSplitShape) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  // 2n + 1 cells with n = kCellsPerLeaf / 2 after the overflowing insert.
  ASSERT_EQ(kCellsPerLeaf % 2, 0);
  // The loop runs 2,113 times. The first 2,112 entries must stay in the root leaf, page 1, and
  // only the last one may split it.
  for (int i = 0; i <= kCellsPerLeaf; ++i) {
    ASSERT_TRUE(tree->insert(key17(i), value8(i)).has_value()) << i;
    if (i < kCellsPerLeaf) {
      ASSERT_EQ(tree->rootPageId(), 1u);
    }
  }
  const uint64_t root_id = tree->rootPageId();
  ASSERT_NE(root_id, 1u);
  auto root = readPage(*tree, root_id);
  ASSERT_TRUE(root.page().isInternal());
  // The old root keeps its page id and becomes the left leaf; the new root is a separate page.
  // That is why the root id has to be read again after a split.
  EXPECT_EQ(root.page().leftmostChildId(), 1u);
  ASSERT_EQ(root.page().numCells(), 1);
  const int n = kCellsPerLeaf / 2;
  EXPECT_EQ(root.page().getCell(0)->key, key17(n));  // first key of the new leaf
  const uint64_t right_id = SlottedPage::childOf(*root.page().getCell(0));
  auto left = readPage(*tree, 1);
  auto right = readPage(*tree, right_id);
  // 2,113 cells divide into 1,056 on the left and 1,057 on the right, and the separator is key
  // 1,056, which also stays in the right leaf.
  EXPECT_EQ(left.page().numCells(), n);
  EXPECT_EQ(right.page().numCells(), n + 1);
  EXPECT_EQ(left.page().nextPageId(), right_id);
  EXPECT_EQ(right.page().nextPageId(), 0u);
  const auto shape = checkTree(*tree);
  EXPECT_EQ(shape.problem, "");
  EXPECT_EQ(shape.entries, static_cast<uint64_t>(kCellsPerLeaf + 1));
  EXPECT_EQ(shape.depth, 1);
}

TEST(BPlusTreeTest, InternalSplitMovesTheMiddleSeparatorUp) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  // 4,000-byte keys: 16 to a leaf and 16 separators to an internal page, so
  // a few hundred keys build three levels.
  auto big = [](int i) {
    std::string k = key17(i);
    // The padding comes after the 17-byte number, so it never decides the order of two keys.
    k.resize(4000, static_cast<char>('a' + i % 26));
    return k;
  };
  int i = 0;
  // The depth counts internal levels, so 2 means that the root has internal children, which first
  // happens when an internal page splits. The limit on i ends the test if the tree never grows
  // that high.
  while (checkTree(*tree).depth < 2) {
    ASSERT_TRUE(tree->insert(big(i), "").has_value()) << i;
    ++i;
    ASSERT_LT(i, 2000);
  }
  const auto shape = checkTree(*tree);
  ASSERT_EQ(shape.problem, "");
  EXPECT_EQ(shape.entries, static_cast<uint64_t>(i));
  auto root = readPage(*tree, tree->rootPageId());
  ASSERT_EQ(root.page().numCells(), 1);
  const std::string up(root.page().getCell(0)->key);
  auto left = readPage(*tree, root.page().leftmostChildId());
  auto right = readPage(*tree, SlottedPage::childOf(*root.page().getCell(0)));
  ASSERT_TRUE(left.page().isInternal() && right.page().isInternal());
  // Both comparisons are strict: an internal split moves its middle separator up and keeps no copy
  // below. A leaf split differs, since there the separator is also the first key of the right
  // leaf.
  for (auto it = left.page().cells(); auto c = it.next();) EXPECT_LT(c->key, up);
  for (auto it = right.page().cells(); auto c = it.next();) EXPECT_GT(c->key, up);
  // Looking up every key also shows that the child pointer of the separator that moved up was not
  // lost, since a whole subtree would otherwise be missing.
  for (int k = 0; k < i; ++k) {
    auto v = tree->search(big(k));
    ASSERT_TRUE(v.has_value() && v->has_value()) << k;
  }
}

TEST(BPlusTreeTest, DeletesOnTheRootLeafNeverRebalance) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  EXPECT_EQ(tree->del("absent").error(), Error::KeyNotFound);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tree->insert(key17(i), value8(i)).has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tree->del(key17(i)).has_value());
  // A root leaf has no sibling to borrow from or merge with, so it may run empty. It stays page 1,
  // and no page goes to the free list.
  EXPECT_EQ(tree->rootPageId(), 1u);
  EXPECT_EQ(tree->del(key17(0)).error(), Error::KeyNotFound);
  EXPECT_EQ(checkTree(*tree).entries, 0u);
  EXPECT_TRUE(tree->pool().pager().freePages().empty());
}

TEST(BPlusTreeTest, BorrowThenMergeThenReuse) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  const int n = kCellsPerLeaf / 2;
  for (int i = 0; i <= kCellsPerLeaf; ++i) ASSERT_TRUE(tree->insert(key17(i), value8(i)).has_value());
  const uint64_t root_id = tree->rootPageId();
  const uint64_t right_id = SlottedPage::childOf(*readPage(*tree, root_id).page().getCell(0));
  // Left holds n cells (lendable), right n + 1. One delete from the right
  // leaf underflows it: it borrows the left leaf's last key, which becomes
  // the separator.
  ASSERT_TRUE(tree->del(key17(kCellsPerLeaf)).has_value());
  // In numbers: the leaves held 1,056 and 1,057 cells. The delete and the borrow leave 1,055 on
  // the left and 1,057 on the right, with key 1,055 as the new separator.
  EXPECT_EQ(readPage(*tree, 1).page().numCells(), n - 1);
  EXPECT_EQ(readPage(*tree, right_id).page().numCells(), n + 1);
  EXPECT_EQ(readPage(*tree, root_id).page().getCell(0)->key, key17(n - 1));
  ASSERT_EQ(checkTree(*tree).problem, "");
  // The left leaf no longer lends: the next underflow merges right into left
  // and frees the right page.
  ASSERT_TRUE(tree->del(key17(kCellsPerLeaf - 1)).has_value());
  auto root = readPage(*tree, root_id);
  // The merge took the only separator, and the root stays an internal page with no cells and a
  // single child, so the tree does not lose a level. The merged leaf holds 1,055 + 1,056 = 2,111
  // entries.
  EXPECT_EQ(root.page().numCells(), 0);
  EXPECT_EQ(root.page().leftmostChildId(), 1u);
  EXPECT_EQ(tree->pool().pager().freePages(), std::vector<uint64_t>{right_id});
  EXPECT_EQ(readPage(*tree, 1).page().nextPageId(), 0u);
  const auto shape = checkTree(*tree);
  EXPECT_EQ(shape.problem, "");
  EXPECT_EQ(shape.entries, static_cast<uint64_t>(kCellsPerLeaf - 1));
  // The next split reuses the freed page instead of growing the file.
  const uint64_t pages = tree->pool().pager().numPages();
  // The leaf holds 2,111 of at most 2,112 cells, so the first insert fills it, the second splits
  // it and the third lands in the new right leaf. The keys lie above all stored ones, so each is
  // appended at the end.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tree->insert(key17(100000 + i), value8(i)).has_value());
  EXPECT_EQ(SlottedPage::childOf(*readPage(*tree, root_id).page().getCell(0)), right_id);
  EXPECT_EQ(tree->pool().pager().numPages(), pages);
}

TEST(BPlusTreeTest, UpdateInPlace) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  ASSERT_TRUE(tree->insert("a", value8(1)).has_value());
  ASSERT_TRUE(tree->insert("b", value8(2)).has_value());
  ASSERT_TRUE(tree->update("a", value8(10)).has_value());
  // An update overwrites the stored bytes, so a value of four bytes cannot replace one of eight.
  // The refused call leaves the value set just before it.
  EXPECT_EQ(tree->update("a", "four").error(), Error::ValueSizeMismatch);
  EXPECT_EQ(tree->update("c", value8(3)).error(), Error::KeyNotFound);
  EXPECT_EQ(**tree->search("a"), value8(10));
  EXPECT_EQ(**tree->search("b"), value8(2));
}

TEST(BPlusTreeTest, OversizedEntriesAreRefusedBeforeAnyChange) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  // Puts 1,057 small entries in the root leaf first, so that a refused insert which had already
  // moved cells or split the page would show up in the walk below.
  for (int i = 0; i <= kCellsPerLeaf / 2; ++i) ASSERT_TRUE(tree->insert(key17(i), "").has_value());
  const struct {
    size_t key_len;
    size_t value_len;
    Error error;
  } cases[] = {
      {0, 8, Error::ZeroLengthKey},
      {70000, 0, Error::KeyTooLarge},
      {20000, 0, Error::KeyTooLarge},  // fits a page, but not a quarter of one
      {1, 70000, Error::ValueTooLarge},
      {1, 20000, Error::ValueTooLarge},
  };
  // Zero length is its own error, and an entry that is too large is blamed on the part that makes
  // it so: the key for 20,000 + 0 bytes, the value for 1 + 20,000.
  for (const auto& c : cases) {
    EXPECT_EQ(tree->insert(std::string(c.key_len, 'z'), std::string(c.value_len, 'v')).error(),
              c.error);
  }
  const auto shape = checkTree(*tree);
  EXPECT_EQ(shape.problem, "");
  EXPECT_EQ(shape.entries, static_cast<uint64_t>(kCellsPerLeaf / 2 + 1));
  // The largest accepted entry still splits cleanly.
  const size_t largest = storage::bptree::kMaxEntryFootprint - 8 - 6;
  // Seven keys, 'A' to 'G', each close to a quarter of a page, cannot share one leaf, so splits
  // must happen among cells of the largest size.
  for (char c = 'A'; c < 'H'; ++c) ASSERT_TRUE(tree->insert(std::string(largest, c), "").has_value());
  EXPECT_EQ(checkTree(*tree).problem, "");
}

TEST(BPlusTreeTest, SplitOfUnevenCellsKeepsEveryEntry) {
  TempDir dir;
  auto tree = openTree(dir.file("t.idx"));
  // Three near-maximal keys that sort first and ten small ones; a fourth
  // large key then overflows the leaf. Dividing the 14 cells by count would
  // put all four large cells and three small ones on the left: more than a
  // page holds.
  const size_t large = storage::bptree::kMaxEntryFootprint - 8 - 6;
  std::vector<std::string> keys;
  for (char c : {'A', 'B', 'C'}) keys.push_back(std::string(large, c));
  // The "z" prefix puts the small keys after the large ones, which start with capital letters, so
  // the large cells all gather at the front of the leaf.
  for (int i = 0; i < 10; ++i) keys.push_back("z" + key17(i));
  for (const auto& k : keys) ASSERT_TRUE(tree->insert(k, "").has_value());
  // All 13 entries still fit in the root leaf. This makes sure that the split under test is the
  // one caused by the fourth large key.
  ASSERT_EQ(tree->rootPageId(), 1u);
  keys.push_back(std::string(large, 'D'));
  ASSERT_TRUE(tree->insert(keys.back(), "").has_value());
  for (const auto& k : keys) {
    auto v = tree->search(k);
    ASSERT_TRUE(v.has_value() && v->has_value()) << k.substr(0, 20);
  }
  const auto shape = checkTree(*tree);
  EXPECT_EQ(shape.problem, "");
  EXPECT_EQ(shape.entries, keys.size());
}

TEST(BPlusTreeTest, CyclesInTheFileEndInAnError) {
  TempDir dir;
  const std::string path = dir.file("t.idx");
  uint64_t root_id = 0;
  uint64_t right_id = 0;
  {
    auto tree = openTree(path);
    for (int i = 0; i <= kCellsPerLeaf; ++i) {
      ASSERT_TRUE(tree->insert(key17(i), value8(i)).has_value());
    }
    root_id = tree->rootPageId();
    ASSERT_NE(root_id, 1u);
    right_id = SlottedPage::childOf(*readPage(*tree, root_id).page().getCell(0));
  }
  const std::string good = bptree_test::readFile(path);
  // Overwrites eight bytes in a fresh copy of the good file, so damage from an earlier patch does
  // not carry over, and then reseals the page. Without the new checksum the page would fail
  // verification, and the checks for cycles would never be reached.
  auto patch = [&](uint64_t page, size_t offset, uint64_t value) {
    std::string bytes = good;
    std::memcpy(&bytes[page * kPageSize + offset], &value, 8);
    bptree_test::writeFile(path, bytes);
    bptree_test::resealPage(path, page);
  };

  // The root names itself as its leftmost child: descents go round.
  patch(root_id, 32, root_id);
  {
    auto tree = openTree(path);

    // Key 0 is below the separator, so the descent takes the leftmost child and arrives at the
    // root again. The insert uses -1 for the same route with a key that is not stored.
    EXPECT_EQ(tree->search(key17(0)).error(), Error::TreeTooDeepOrCyclic);
    EXPECT_EQ(tree->insert(key17(-1), value8(0)).error(), Error::TreeTooDeepOrCyclic);
    EXPECT_EQ(tree->iterator().error(), Error::TreeTooDeepOrCyclic);
    // The failed calls must also have released each page they pinned on the way down.
    EXPECT_EQ(tree->pool().pinnedFrames(), 0u);
  }
  // The last leaf links back to the first: scans go round.
  patch(right_id, 24, 1);
  {
    auto tree = openTree(path);
    auto it = tree->iterator();
    ASSERT_TRUE(it.has_value());
    // Declared outside the loops so that the error that ended a loop can still be examined. The
    // counter runs on through all three scans, hence the rising limits, which keep an undetected
    // cycle from looping forever.
    utils::Result<std::optional<storage::bptree::Cell>> r;
    size_t seen = 0;
    while ((r = it->next()) && *r) ASSERT_LT(++seen, 100000u);
    EXPECT_EQ(r.error(), Error::TreeTooDeepOrCyclic);
    // Reading ahead may meet the cycle while the iterator is still being set up, so the error is
    // accepted from either the creation or a later step.
    auto pit = tree->prefetchIterator();
    if (pit) {
      while ((r = pit->next()) && *r) ASSERT_LT(++seen, 200000u);
      EXPECT_EQ(r.error(), Error::TreeTooDeepOrCyclic);
    } else {
      EXPECT_EQ(pit.error(), Error::TreeTooDeepOrCyclic);
    }
    auto rit = tree->rangeScan(key17(0), std::nullopt);
    ASSERT_TRUE(rit.has_value());
    while ((r = rit->next()) && *r) ASSERT_LT(++seen, 300000u);
    EXPECT_EQ(r.error(), Error::TreeTooDeepOrCyclic);
  }
  // A child pointing at the header page is refused rather than read as a
  // leaf.
  patch(root_id, 32, 0);
  {
    auto tree = openTree(path);
    // The open itself succeeds, since only the root page was changed; the bad child id is noticed
    // when a descent follows it.
    EXPECT_EQ(tree->search(key17(0)).error(), Error::InvalidDbFile);
  }
}

}  // namespace
