#pragma once
// The paged B+tree behind every index of the server, and its leaf iterators.
//
// The tree maps byte-string keys to byte-string values. Entries live in leaf
// pages chained by next_page_id in key order; internal pages route a key to
// the child of the last separator at or before it (leftmost_child_id when it
// sorts before every separator). Every page but the root records its parent.
// The root is never removed: the tree grows a level when the root splits
// and never shrinks, so an emptied tree may keep an internal root with a
// single child.
//
// Limits. A descent passes at most kMaxDepth internal levels; a file whose
// pages point back at an ancestor therefore fails with TreeTooDeepOrCyclic
// instead of looping, and an iterator that has visited more leaves than the
// file has pages fails the same way. An entry (key, value and slot, with the
// value counted as at least the 8 bytes a separator carries) may take at
// most kMaxEntryFootprint bytes, a quarter of a page: that bound guarantees
// that every split finds two halves that fit and that every borrow or merge
// can be checked before it changes a page, so no operation ever has to stop
// half-way through rearranging pages.
//
// Memory. Every operation pins the pages it works on and releases each pin
// before it returns, on success and on failure. Values returned by search()
// and cells returned by iterators are views into pool frames: a search
// result is valid until the next call on the tree; an iterator's cell until
// the iterator's next call or its destruction.
//
// Thread-safety: readers (searchCopy, findLeaf, iterators) may run on many
// threads at once, since the pool serves concurrent fetches; a writer
// (insert, update, del, shutdown, setLsn) must have the tree to itself, and
// search()'s view is only for a caller that has the tree to itself too.
// An iterator is used by one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/storage/page_pool.h"
#include "db/src/storage/slotted_page.h"
#include "lib/utils/error.h"

namespace storage::bptree {

// Internal levels a descent may pass; also the nesting limit of splits and
// of underflow handling.
inline constexpr int kMaxDepth = 32;
// Just under half a page: the balance point of the two thresholds below.
inline constexpr uint32_t kHalfPage = kPageSize / 2 - 1;
// A non-root page with at least this much free space after a delete or
// merge has underflowed: its cells and slots take at most kHalfPage bytes.
inline constexpr uint32_t kUnderflowFreeSpace = kPageCapacity - kHalfPage;
// A sibling with at most this much free space lends one cell.
inline constexpr uint32_t kLendingMaxFreeSpace = kHalfPage;
static_assert(kUnderflowFreeSpace == 32729 && kLendingMaxFreeSpace == 32766,
              "the thresholds decide when stored trees rebalance");
// Largest page footprint of one entry (see the file comment).
inline constexpr uint32_t kMaxEntryFootprint = kPageCapacity / 4;

class BPlusTree;

// What every leaf iterator keeps: the tree, the pinned current leaf, the next
// slot to look at, and how many leaves it has visited (a walk that visits
// more leaves than the file has pages is going round a loop).
class LeafCursor {
 protected:
  LeafCursor(BPlusTree* tree, Frame* leaf, uint16_t index)
      : tree_(tree), current_frame_(leaf), current_index_(index) {}
  LeafCursor(LeafCursor&& other) noexcept;
  // REQUIRES: this cursor holds no pin.
  LeafCursor& operator=(LeafCursor&& other) noexcept;
  LeafCursor(const LeafCursor&) = delete;
  LeafCursor& operator=(const LeafCursor&) = delete;
  ~LeafCursor() = default;

  // The next valid cell of the current leaf, or nothing once it is used up.
  std::optional<Cell> nextInLeaf();
  // Unpins the current leaf and returns its next_page_id.
  uint64_t releaseLeaf();
  // Pins the leaf `page_id` that follows one already visited. Fails with the
  // fetch's error, InvalidDbFile for a page that is not a leaf, or
  // TreeTooDeepOrCyclic when the chain loops.
  utils::Result<Frame*> fetchFollowing(uint64_t page_id);
  PagePool& pool() const;

  BPlusTree* tree_;
  Frame* current_frame_;  // pinned; null when none is held
  uint16_t current_index_;
  uint64_t leaves_visited_ = 1;
};

// Walks every entry of the tree in key order, one leaf pinned at a time.
class Iterator : private LeafCursor {
 public:
  Iterator(Iterator&& other) noexcept = default;
  Iterator& operator=(Iterator&& other) noexcept;
  ~Iterator() { deinit(); }

  // The next entry, or nothing at the end (after which the iterator holds no
  // pin and keeps returning nothing). Fails with the page fetch's error, or
  // TreeTooDeepOrCyclic when the leaf chain loops.
  [[nodiscard]] utils::Result<std::optional<Cell>> next();
  // Releases the pinned leaf; the destructor does the same.
  void deinit();

 private:
  friend class BPlusTree;
  Iterator(BPlusTree* tree, Frame* leaf) : LeafCursor(tree, leaf, 0) {}
};

// Walks the entries in key order with up to four following leaves pinned
// ahead of the current one, so a scan finds the leaf chain already read.
class PrefetchIterator : private LeafCursor {
 public:
  static constexpr int kPrefetchDepth = 4;

  // Starts on `leaf` (pinned by the caller; the iterator takes over that
  // pin) at slot `start_index` and reads ahead. On failure every pin,
  // `leaf`'s included, has been released.
  [[nodiscard]] static utils::Result<PrefetchIterator> init(BPlusTree& tree, Frame* leaf,
                                                            uint16_t start_index = 0);

  PrefetchIterator(PrefetchIterator&& other) noexcept;
  PrefetchIterator& operator=(PrefetchIterator&& other) noexcept;
  ~PrefetchIterator() { deinit(); }

  // As Iterator::next.
  [[nodiscard]] utils::Result<std::optional<Cell>> next();
  void deinit();

  // Leaves pinned ahead of the current one (0 to 4).
  int prefetchCount() const { return prefetch_count_; }

 private:
  friend class BPlusTree;
  PrefetchIterator(BPlusTree* tree, Frame* leaf, uint16_t index)
      : LeafCursor(tree, leaf, index) {}
  // Fills the buffer from the last held leaf's successors.
  utils::Result<void> prefetchAhead();

  std::array<Frame*, kPrefetchDepth> prefetch_buffer_{};
  uint8_t prefetch_count_ = 0;
};

// Walks the entries from a start key up to an optional inclusive end key.
class RangeIterator : private LeafCursor {
 public:
  RangeIterator(RangeIterator&& other) noexcept = default;
  RangeIterator& operator=(RangeIterator&& other) noexcept;
  ~RangeIterator() { deinit(); }

  // The next entry whose key is at most the end key, or nothing. Fails as
  // Iterator::next.
  [[nodiscard]] utils::Result<std::optional<Cell>> next();
  void deinit();

 private:
  friend class BPlusTree;
  RangeIterator(BPlusTree* tree, Frame* leaf, uint16_t index, std::optional<std::string> end)
      : LeafCursor(tree, leaf, index), end_key_(std::move(end)) {}

  std::optional<std::string> end_key_;
  bool done_ = false;
};

class BPlusTree {
 public:
  // Opens the tree in the pool's file, or creates one (header page 0, an
  // empty root leaf at page 1, both written) when the file has no pages.
  // Fails with InvalidMagic, UnsupportedVersion or PageSizeMismatch for a
  // foreign header, InvalidDbFile for a damaged free-page chain, or the
  // pool's errors.
  [[nodiscard]] static utils::Result<std::unique_ptr<BPlusTree>> open(
      std::unique_ptr<PagePool> pool);
  // Shuts down and closes the pool (writing back and syncing); errors are
  // not reported.
  ~BPlusTree();
  BPlusTree(const BPlusTree&) = delete;
  BPlusTree& operator=(const BPlusTree&) = delete;

  // The leaf covering `key` (findLeaf) or the leftmost leaf (findFirstLeaf),
  // pinned once; the caller unpins it.
  [[nodiscard]] utils::Result<Frame*> findLeaf(std::string_view key);
  [[nodiscard]] utils::Result<Frame*> findFirstLeaf();

  // The value stored under `key`, or nothing. The view is valid until the
  // next call on the tree.
  [[nodiscard]] utils::Result<std::optional<std::string_view>> search(std::string_view key);
  // As search(), with the value copied while its leaf is still pinned: the
  // form for readers that share the tree with other readers, whose fetches
  // may evict the leaf as soon as it is unpinned.
  [[nodiscard]] utils::Result<std::optional<std::string>> searchCopy(std::string_view key);
  // Adds an entry. Fails with KeyAlreadyExists (nothing changed),
  // ZeroLengthKey, KeyTooLarge or ValueTooLarge (checked before any page is
  // touched), or the pool's errors.
  [[nodiscard]] utils::Result<void> insert(std::string_view key, std::string_view value);
  // Overwrites the value of an existing entry with one of the same length.
  // Fails with KeyNotFound or ValueSizeMismatch, changing nothing.
  [[nodiscard]] utils::Result<void> update(std::string_view key, std::string_view value);
  // Removes an entry, rebalancing underflowed pages. Fails with KeyNotFound.
  [[nodiscard]] utils::Result<void> del(std::string_view key);

  // Writes the free-page chain to the file and the root, lsn and chain head
  // into the header page (in the pool; flushing the pool puts it on disk).
  [[nodiscard]] utils::Result<void> shutdown();

  // A copy of the last key that sorts strictly before `bound` (the tree's
  // last key when `bound` is absent), or nothing when no key does. One
  // descent, plus a step to the left for each subtree on the way that
  // holds no key before the bound (none in a tree whose pages all hold
  // entries). Fails with TreeTooDeepOrCyclic when it would visit more
  // pages than the file has, or the pool's errors.
  [[nodiscard]] utils::Result<std::optional<std::string>> lastKeyBefore(
      std::optional<std::string_view> bound);

  [[nodiscard]] utils::Result<Iterator> iterator();
  [[nodiscard]] utils::Result<PrefetchIterator> prefetchIterator();
  // Iterates the entries whose keys sort strictly after `key`.
  [[nodiscard]] utils::Result<PrefetchIterator> prefetchIteratorAfter(std::string_view key);
  // Iterates from the first key at or after `start` up to and including
  // `end` (to the last entry when absent). The end key is copied.
  [[nodiscard]] utils::Result<RangeIterator> rangeScan(std::string_view start,
                                                       std::optional<std::string_view> end);

  uint64_t rootPageId() const { return root_page_id_; }
  // A log sequence number kept in the header for the tree's owner; the tree
  // itself never changes it.
  uint64_t lsn() const { return lsn_; }
  void setLsn(uint64_t lsn) { lsn_ = lsn; }
  PagePool& pool() { return *pool_; }

 private:
  friend class LeafCursor;
  class Pinned;

  explicit BPlusTree(std::unique_ptr<PagePool> pool) : pool_(std::move(pool)) {}

  utils::Result<void> openExisting();
  utils::Result<void> createNew();
  // Fetches a tree page and checks that its header can be trusted.
  utils::Result<Pinned> fetchNode(uint64_t page_id);
  utils::Result<Frame*> fetchLeafForIteration(uint64_t page_id);
  utils::Result<Pinned> descend(std::string_view key, bool leftmost);
  // lastKeyBefore() within the subtree of `page_id`; `visited` counts the
  // pages looked at.
  utils::Result<std::optional<std::string>> lastKeyIn(uint64_t page_id,
                                                      std::optional<std::string_view> bound,
                                                      int depth, uint64_t& visited);

  utils::Result<void> insertInto(std::string_view key, std::string_view value);
  utils::Result<void> splitAndInsert(Pinned page, Cell cell, int depth);
  utils::Result<void> insertIntoParent(uint64_t parent_id, std::string_view key,
                                       uint64_t new_page_id, int depth);
  utils::Result<void> setParent(uint64_t child_id, uint64_t parent_id);
  utils::Result<void> deleteFrom(std::string_view key);
  utils::Result<void> handleUnderflow(uint64_t page_id, uint64_t parent_id, int depth);
  utils::Result<bool> borrowFromLeft(Pinned& page, Pinned& left, Pinned& parent, uint16_t s);
  utils::Result<bool> borrowFromRight(Pinned& page, Pinned& right, Pinned& parent, uint16_t s);
  utils::Result<void> mergePages(Pinned left, Pinned right, Pinned parent, uint16_t s, int depth);
  utils::Result<void> removeCell(SlottedPage page, uint16_t index);

  std::unique_ptr<PagePool> pool_;
  // Set once open succeeded; a tree that failed to open must not write its
  // header into a file it does not understand.
  bool opened_ = false;
  uint64_t root_page_id_ = 0;
  uint64_t lsn_ = 0;
  // Scratch memory reused across operations: one page copy and one cell
  // list per split level (a split's promoted key lives in its level's copy
  // while the parent level splits), and one buffer for compaction.
  std::vector<std::unique_ptr<uint8_t[]>> split_images_;
  std::vector<std::vector<Cell>> split_cells_;
  std::vector<uint8_t> compact_scratch_;
};

}  // namespace storage::bptree
