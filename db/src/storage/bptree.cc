/*
 * Stores sorted key-value pairs in a B+ tree of slotted pages, which are reached through a page
 * pool and pinned while in use. An operation descends from the root to one leaf. A full leaf
 * splits and hands a separator to its parent, while an underfull one borrows from or merges with a
 * sibling, and both can repeat level by level through the parent ids stored in the pages. Leaves
 * are also chained by next-page ids, which the iterators follow. The root id and the LSN live in
 * memory and go back to the header page in shutdown().
 */
#include "db/src/storage/bptree.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "lib/utils/coding.h"

namespace storage::bptree {

using utils::Error;
using utils::Result;
using utils::fail;
namespace coding = utils::coding;

// One pin on a pool frame, released (dirty when marked so) when the object
// goes away, so that every path out of an operation drops its pins.
class BPlusTree::Pinned {
 public:
  Pinned() = default;
  Pinned(PagePool* pool, Frame* frame) : pool_(pool), frame_(frame) {}
  Pinned(Pinned&& o) noexcept : pool_(o.pool_), frame_(o.frame_), dirty_(o.dirty_) {
    // The source forgets its frame, so one pin is given back exactly once.
    o.frame_ = nullptr;
  }
  Pinned& operator=(Pinned&& o) noexcept {
    if (this != &o) {
      // The pin held so far is given back before it is overwritten; otherwise its frame would stay
      // pinned.
      release();
      pool_ = o.pool_;
      frame_ = o.frame_;
      dirty_ = o.dirty_;
      o.frame_ = nullptr;
    }
    return *this;
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { release(); }

  SlottedPage page() const { return pool_->pageOf(frame_); }
  uint64_t id() const { return pool_->pageIdOf(frame_); }
  void markDirty() { dirty_ = true; }
  // Can be called early and more than once: the frame is forgotten after the first call, so the
  // destructor then does nothing. page() and id() need a held frame and must not be called
  // afterwards.
  void release() {
    if (frame_ != nullptr) {
      pool_->unpin(frame_, dirty_);
      frame_ = nullptr;
    }
    dirty_ = false;
  }
  // Hands the pin to the caller.
  Frame* detach() {
    Frame* f = frame_;
    // The mark moves to the frame because the new owner may unpin it as clean, as the leaf
    // iterators do.
    if (dirty_) f->is_dirty = true;
    frame_ = nullptr;
    dirty_ = false;
    return f;
  }

 private:
  PagePool* pool_ = nullptr;
  Frame* frame_ = nullptr;
  bool dirty_ = false;
};

namespace {

// The returned view points into `buf`, so the buffer must live until the cell has been inserted.
std::string_view childBytes(uint8_t (&buf)[kChildIdSize], uint64_t page_id) {
  coding::encodeFixed<uint64_t>(buf, page_id);
  return std::string_view(reinterpret_cast<const char*>(buf), kChildIdSize);
}

uint32_t footprint(const Cell& c) { return static_cast<uint32_t>(c.len() + kSlotSize); }

std::optional<uint16_t> firstValidSlot(const SlottedPage& page) {
  for (uint16_t i = 0; i < page.numCells(); ++i) {
    if (page.getCell(i)) return i;
  }
  return std::nullopt;
}

std::optional<uint16_t> lastValidSlot(const SlottedPage& page) {
  // The test comes before the decrement, so slot 0 is still visited, and a page without cells
  // skips the loop instead of wrapping the unsigned index.
  for (uint16_t i = page.numCells(); i-- > 0;) {
    if (page.getCell(i)) return i;
  }
  return std::nullopt;
}

// Where to divide `cells` (sorted, the new one included): normally
// count / 2; when that would leave a half too large for a page (cells of
// very different sizes), the nearest point at which both halves fit. For an
// internal page the cell at the split point moves up and belongs to neither
// half. The entry-size limit guarantees such a point exists.
std::optional<size_t> chooseSplitPoint(const std::vector<Cell>& cells, bool internal) {
  const size_t count = cells.size();
  // prefix[m] is the space taken by the first m cells, slots included, so each candidate split is
  // judged by subtraction instead of a new sum.
  std::vector<uint64_t> prefix(count + 1, 0);
  for (size_t i = 0; i < count; ++i) prefix[i + 1] = prefix[i] + footprint(cells[i]);
  auto fits = [&](size_t m) {
    const uint64_t left = prefix[m];
    const uint64_t right = prefix[count] - prefix[internal ? m + 1 : m];
    return left <= kPageCapacity && right <= kPageCapacity;
  };
  // Candidates move outwards from the middle, lower side first: with 5 cells the order is 2, 1, 3,
  // 4. Zero is left out, so the left half gets at least one cell.
  const size_t mid = count / 2;
  for (size_t d = 0; d <= count; ++d) {
    if (mid >= d && mid - d >= 1 && fits(mid - d)) return mid - d;
    if (d > 0 && mid + d < count && fits(mid + d)) return mid + d;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

Result<std::unique_ptr<BPlusTree>> BPlusTree::open(std::unique_ptr<PagePool> pool) {
  std::unique_ptr<BPlusTree> tree(new BPlusTree(std::move(pool)));
  // Split buffers are kept per depth, because a split still needs its own buffer while the split
  // of its parent runs.
  tree->split_images_.resize(kMaxDepth + 1);
  tree->split_cells_.resize(kMaxDepth + 1);
  if (tree->pool_->pager().numPages() > 0) {
    ORV_TRY(tree->openExisting());
  } else {
    ORV_TRY(tree->createNew());
  }
  // Set last, so a tree whose open failed is destroyed without shutdown() touching a header that
  // was never accepted.
  tree->opened_ = true;
  return tree;
}

// A destructor has no way to return an error, so a failed shutdown is dropped here.
BPlusTree::~BPlusTree() {
  if (opened_) (void)shutdown();
}

// Reads the header page and rejects a wrong magic, version or page size before any other field is
// used. The pool is asked directly because fetchNode() refuses page 0.
Result<void> BPlusTree::openExisting() {
  ORV_ASSIGN_OR_RETURN(Frame * frame, pool_->fetchPage(kHeaderPageId));
  Pinned header(pool_.get(), frame);
  const uint8_t* d = header.page().data();
  if (coding::decodeFixed<uint32_t>(d + kHeaderMagicOffset) != kHeaderMagic) {
    return fail(Error::InvalidMagic);
  }
  if (d[kHeaderVersionOffset] != kHeaderVersion) return fail(Error::UnsupportedVersion);
  if (coding::decodeFixed<uint32_t>(d + kHeaderPageSizeOffset) != kPageSize) {
    return fail(Error::PageSizeMismatch);
  }
  root_page_id_ = coding::decodeFixed<uint64_t>(d + kHeaderRootOffset);
  lsn_ = coding::decodeFixed<uint64_t>(d + kHeaderLsnOffset);
  return pool_->pager().loadFreeList(coding::decodeFixed<uint64_t>(d + kHeaderFreeHeadOffset));
}

// The order of the two allocations matters: the header must become page 0 and the root the page
// after it, which the assert checks.
Result<void> BPlusTree::createNew() {
  ORV_ASSIGN_OR_RETURN(Frame * hf, pool_->newPage(PageType::leaf));
  Pinned header(pool_.get(), hf);
  ORV_ASSIGN_OR_RETURN(Frame * rf, pool_->newPage(PageType::leaf));
  Pinned root(pool_.get(), rf);
  assert(header.id() == kHeaderPageId && root.id() == kFirstRootPageId);
  const uint64_t root_id = root.id();
  root.release();
  uint8_t* d = header.page().data();
  // Clears what newPage() put in the header area; the LSN and the free-list head are not set below
  // and so start at zero.
  std::memset(d, 0, kHeaderFieldsEnd);
  coding::encodeFixed<uint32_t>(d + kHeaderMagicOffset, kHeaderMagic);
  d[kHeaderVersionOffset] = kHeaderVersion;
  coding::encodeFixed<uint32_t>(d + kHeaderPageSizeOffset, kPageSize);
  coding::encodeFixed<uint64_t>(d + kHeaderRootOffset, root_id);
  root_page_id_ = root_id;
  // The root is written before the header that names it.
  ORV_TRY(pool_->flushPage(root_id));
  ORV_TRY(pool_->flushPage(kHeaderPageId));
  // The file is relied on from here (its owner treats it as whole), so its
  // first pages and its name are made durable before open returns.
  return pool_->sync();
}

// Brings the header page up to date with the state in memory. It only marks the page dirty;
// writing it out is left to the pool.
Result<void> BPlusTree::shutdown() {
  ORV_ASSIGN_OR_RETURN(Frame * frame, pool_->fetchPage(kHeaderPageId));
  Pinned header(pool_.get(), frame);
  // The free list is stored first, since the header has to record the head page this returns.
  ORV_ASSIGN_OR_RETURN(const uint64_t head, pool_->pager().persistFreeList());
  uint8_t* d = header.page().data();
  // An unchanged header is left clean so flushing an idle index writes
  // nothing.
  auto set = [&](uint32_t offset, uint64_t value) {
    if (coding::decodeFixed<uint64_t>(d + offset) != value) {
      coding::encodeFixed<uint64_t>(d + offset, value);
      header.markDirty();
    }
  };
  set(kHeaderRootOffset, root_page_id_);
  set(kHeaderLsnOffset, lsn_);
  set(kHeaderFreeHeadOffset, head);
  return {};
}

// ---------------------------------------------------------------------------
// Descent and search

Result<BPlusTree::Pinned> BPlusTree::fetchNode(uint64_t page_id) {
  ORV_ASSIGN_OR_RETURN(Frame * frame, pool_->fetchPage(page_id));
  Pinned node(pool_.get(), frame);
  // Page 0 is never verified, and a page image with a checksum can still
  // carry a header that would steer reads or writes outside the page.
  if (page_id == kHeaderPageId || !node.page().headerIsSane()) return fail(Error::InvalidDbFile);
  return node;
}

// Returns the leaf still pinned, and the caller must unpin it. An internal page here means a
// broken leaf chain, because next-page ids may lead only to leaves.
Result<Frame*> BPlusTree::fetchLeafForIteration(uint64_t page_id) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, fetchNode(page_id));
  if (leaf.page().isInternal()) return fail(Error::InvalidDbFile);
  return leaf.detach();
}

// Walks from the root to the leaf whose key range covers `key`, or to the first leaf when
// `leftmost` is set, in which case `key` is ignored. At most kMaxDepth internal levels are passed,
// so child links that form a loop end in an error.
Result<BPlusTree::Pinned> BPlusTree::descend(std::string_view key, bool leftmost) {
  ORV_ASSIGN_OR_RETURN(Pinned node, fetchNode(root_page_id_));
  for (int depth = 0;; ++depth) {
    const SlottedPage page = node.page();
    if (!page.isInternal()) return node;
    if (depth == kMaxDepth) return fail(Error::TreeTooDeepOrCyclic);
    const uint64_t child = leftmost ? page.leftmostChildId() : page.findChildPageId(key);
    // The parent is let go before its child is fetched, so a descent holds one pin at a time. The
    // assignment below would release it only after the fetch.
    node.release();
    ORV_ASSIGN_OR_RETURN(node, fetchNode(child));
  }
}

Result<Frame*> BPlusTree::findLeaf(std::string_view key) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  return leaf.detach();
}

Result<Frame*> BPlusTree::findFirstLeaf() {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend({}, true));
  return leaf.detach();
}

Result<std::optional<std::string_view>> BPlusTree::search(std::string_view key) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  const SlottedPage page = leaf.page();
  const auto index = page.findCellByKey(key);
  if (!index) return std::nullopt;
  // The frame stays in the pool, unchanged, until the next pool call.
  return page.getCell(*index)->value;
}

// Copies the value while the leaf is still pinned, so the result does not depend on later pool
// calls.
Result<std::optional<std::string>> BPlusTree::searchCopy(std::string_view key) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  const SlottedPage page = leaf.page();
  const auto index = page.findCellByKey(key);
  if (!index) return std::nullopt;
  return std::string(page.getCell(*index)->value);
}

// Finds the largest key strictly before `bound`, or the largest key of the tree when there is no
// bound.
Result<std::optional<std::string>> BPlusTree::lastKeyBefore(
    std::optional<std::string_view> bound) {
  uint64_t visited = 0;
  return lastKeyIn(root_page_id_, bound, 0, visited);
}

// `visited` is shared by the whole recursion and counts pages across all branches, while `depth`
// limits a single path.
Result<std::optional<std::string>> BPlusTree::lastKeyIn(uint64_t page_id,
                                                        std::optional<std::string_view> bound,
                                                        int depth, uint64_t& visited) {
  // A sound tree visits a page at most once, so more visits than the file has pages prove that
  // links repeat.
  if (depth > kMaxDepth || ++visited > pool_->pager().numPages()) {
    return fail(Error::TreeTooDeepOrCyclic);
  }
  ORV_ASSIGN_OR_RETURN(Pinned node, fetchNode(page_id));
  const SlottedPage page = node.page();
  // The slots before `end` hold keys (separators) before the bound.
  const uint16_t end = bound ? page.findInsertIndex(*bound) : page.numCells();
  if (!page.isInternal()) {
    for (uint16_t i = end; i-- > 0;) {
      if (auto cell = page.getCell(i)) return std::optional<std::string>(cell->key);
    }
    return std::optional<std::string>();
  }
  // The child of a separator before the bound may hold keys before it, and
  // so may every child left of it; the rightmost such child that holds any
  // holds the answer.
  std::vector<uint64_t> children{page.leftmostChildId()};
  for (uint16_t i = 0; i < end; ++i) {
    if (auto cell = page.getCell(i)) children.push_back(SlottedPage::childOf(*cell));
  }
  // The child ids have been copied out, so the recursion keeps no pins on the levels above.
  node.release();
  // With separators 10, 20, 30 and bound 20, only the leftmost child and the child of 10 qualify.
  // The child of 10 is tried first, and the leftmost one only if that holds no key before 20.
  for (size_t i = children.size(); i-- > 0;) {
    ORV_ASSIGN_OR_RETURN(auto found, lastKeyIn(children[i], bound, depth + 1, visited));
    if (found) return found;
  }
  return std::optional<std::string>();
}

// ---------------------------------------------------------------------------
// Insert and update

Result<void> BPlusTree::insert(std::string_view key, std::string_view value) {
  if (key.empty()) return fail(Error::ZeroLengthKey);
  if (key.size() > kMaxCellField) return fail(Error::KeyTooLarge);
  if (value.size() > kMaxCellField) return fail(Error::ValueTooLarge);
  // Separators carry a child id as their value, so a key must fit with at
  // least that.
  if (1 + std::max<size_t>(value.size(), kChildIdSize) + kSlotSize > kMaxEntryFootprint) {
    return fail(Error::ValueTooLarge);
  }
  // The value was tested above with a one-byte key, so what fails here would fit with a shorter
  // key and is reported as the key's fault. A value shorter than kChildIdSize counts as
  // kChildIdSize bytes.
  if (key.size() + std::max<size_t>(value.size(), kChildIdSize) + kSlotSize > kMaxEntryFootprint) {
    return fail(Error::KeyTooLarge);
  }
  return insertInto(key, value);
}

// Adds the pair to its leaf, splitting the leaf when there is no room. An existing key is refused
// and its value left alone; update() is the way to replace one.
Result<void> BPlusTree::insertInto(std::string_view key, std::string_view value) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  SlottedPage page = leaf.page();
  const uint16_t index = page.findInsertIndex(key);
  // The insert position is the first slot whose key does not sort before `key`, so an equal key
  // can only be there.
  if (auto cell = page.getCell(index); cell && cell->key == key) {
    return fail(Error::KeyAlreadyExists);
  }
  if (page.hasSpace(key.size(), value.size())) {
    ORV_TRY(page.insertCell(index, key, value));
    leaf.markDirty();
    return {};
  }
  return splitAndInsert(std::move(leaf), Cell{key, value}, 0);
}

// Divides a full page into itself and a new right sibling, with `cell` put in its place, then
// passes the separator to the parent. `depth` counts levels upwards from the leaf, which is 0, and
// selects the buffers of this level. `cell` may view the copy of the level below, which stays
// untouched meanwhile.
Result<void> BPlusTree::splitAndInsert(Pinned page, Cell cell, int depth) {
  // Checked here rather than after the page is divided, so a split that
  // cannot reach its parent never starts.
  if (depth >= kMaxDepth) return fail(Error::TreeTooDeepOrCyclic);
  if (!split_images_[depth]) split_images_[depth] = std::make_unique<uint8_t[]>(kPageSize);

  // Copy the live cells: the page is cleared before they go back. The
  // promoted key stays in this level's copy while the parent level splits.
  SlottedPage old = page.page();
  uint8_t* copy = split_images_[depth].get();
  const uint32_t start = old.freeSpaceStart();
  const uint32_t end = old.freeSpaceEnd();
  // Only the two used ends of the page are copied, at unchanged offsets, so the slots in the copy
  // still point at their cells. The free gap between them is not copied, and nothing reads it.
  std::memcpy(copy, old.data(), start);
  std::memcpy(copy + end, old.data() + end, kPageSize - end);
  const SlottedPage source(copy);
  std::vector<Cell>& cells = split_cells_[depth];
  cells.clear();
  // Slots without a cell are dropped here, so both halves come out without holes.
  for (uint16_t i = 0; i < source.numCells(); ++i) {
    if (auto c = source.getCell(i)) cells.push_back(*c);
  }
  // A page keeps its cells in key order, so the new cell only needs its
  // place; a page found out of order still gets the full sort.
  const auto less = [](const Cell& a, const Cell& b) { return compareKeys(a.key, b.key) < 0; };
  if (std::is_sorted(cells.begin(), cells.end(), less)) {
    cells.insert(std::upper_bound(cells.begin(), cells.end(), cell, less), cell);
  } else {
    cells.push_back(cell);
    std::sort(cells.begin(), cells.end(), less);
  }

  const bool internal = old.isInternal();
  const auto split = chooseSplitPoint(cells, internal);
  // Nothing has been changed yet, so the page keeps its cells when no split point is found.
  if (!split) return fail(Error::PageFull);
  const size_t mid = *split;
  const std::string_view promoted = cells[mid].key;

  // The new page is obtained before the old one is cleared; if this fails, the cells are still in
  // place.
  ORV_ASSIGN_OR_RETURN(Frame * nf, pool_->newPage(old.pageType()));
  Pinned fresh(pool_.get(), nf);
  fresh.markDirty();
  page.markDirty();
  SlottedPage right = fresh.page();
  const uint64_t parent_id = old.parentPageId();
  right.setParentPageId(parent_id);
  // From here the cells exist only in the copy. The code relies on clear() keeping the page links:
  // the next-page id is read after it, and the left half's leftmost child is not set again.
  old.clear();
  if (internal) {
    // With keys 10 to 50 in steps of ten and mid = 2, an internal page keeps 10 and 20, sends 30
    // up, and the right page gets 40 and 50 with the child of 30 as its leftmost. A leaf would
    // keep 30 as the first key of the right page and send up only a copy of it.
    right.setLeftmostChildId(SlottedPage::childOf(cells[mid]));
  } else {
    // The new page takes over the old link before the old page is pointed at it; in the other
    // order the rest of the leaf chain would be lost.
    right.setNextPageId(old.nextPageId());
    old.setNextPageId(fresh.id());
  }
  for (size_t i = 0; i < mid; ++i) {
    ORV_TRY(old.insertCell(old.numCells(), cells[i].key, cells[i].value));
  }
  for (size_t i = internal ? mid + 1 : mid; i < cells.size(); ++i) {
    ORV_TRY(right.insertCell(right.numCells(), cells[i].key, cells[i].value));
  }
  // The children that moved still name the old page as their parent. Later splits and rebalancing
  // climb by that id, so each moved child is rewritten, the leftmost included.
  if (internal) {
    ORV_TRY(setParent(right.leftmostChildId(), fresh.id()));
    for (uint16_t i = 0; i < right.numCells(); ++i) {
      ORV_TRY(setParent(SlottedPage::childOf(*right.getCell(i)), fresh.id()));
    }
  }
  return insertIntoParent(parent_id, promoted, fresh.id(), depth);
}

Result<void> BPlusTree::setParent(uint64_t child_id, uint64_t parent_id) {
  ORV_ASSIGN_OR_RETURN(Pinned child, fetchNode(child_id));
  child.page().setParentPageId(parent_id);
  child.markDirty();
  return {};
}

// Records `new_page_id` in the parent as the child to the right of `key`. `key` views the
// splitting level's copy, so it stays valid even when this parent has to split as well.
Result<void> BPlusTree::insertIntoParent(uint64_t parent_id, std::string_view key,
                                         uint64_t new_page_id, int depth) {
  if (depth >= kMaxDepth) return fail(Error::TreeTooDeepOrCyclic);
  // The separator's child bytes live in this frame for the whole recursion.
  uint8_t child_buf[kChildIdSize];
  const std::string_view child = childBytes(child_buf, new_page_id);

  // Parent id 0 marks the root, so the tree grows by one level: the new root gets the old one as
  // its leftmost child and the new page behind `key`.
  if (parent_id == 0) {
    ORV_ASSIGN_OR_RETURN(Frame * rf, pool_->newPage(PageType::internal));
    Pinned root(pool_.get(), rf);
    root.markDirty();
    SlottedPage rp = root.page();
    rp.setLeftmostChildId(root_page_id_);
    ORV_TRY(rp.insertCell(0, key, child));
    // Kept because root_page_id_ is replaced before the old root is told its new parent.
    const uint64_t old_root = root_page_id_;
    root_page_id_ = root.id();
    ORV_TRY(setParent(old_root, root.id()));
    return setParent(new_page_id, root.id());
  }

  ORV_ASSIGN_OR_RETURN(Pinned parent, fetchNode(parent_id));
  SlottedPage pp = parent.page();
  if (!pp.isInternal()) return fail(Error::InvalidDbFile);
  parent.markDirty();
  if (pp.hasSpace(key.size(), child.size())) {
    return pp.insertCell(pp.findInsertIndex(key), key, child);
  }
  // One level up. The grandparent may split in turn, until a page has room or a new root is made.
  return splitAndInsert(std::move(parent), Cell{key, child}, depth + 1);
}

// Replaces the value of an existing key inside its leaf. No split or rebalancing follows, and an
// error from updateCell() goes to the caller as it is.
Result<void> BPlusTree::update(std::string_view key, std::string_view value) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  SlottedPage page = leaf.page();
  const auto index = page.findCellByKey(key);
  if (!index) return fail(Error::KeyNotFound);
  ORV_TRY(page.updateCell(*index, value));
  leaf.markDirty();
  return {};
}

// ---------------------------------------------------------------------------
// Delete and rebalancing

Result<void> BPlusTree::removeCell(SlottedPage page, uint16_t index) {
  return page.removeCell(index, compact_scratch_);
}

Result<void> BPlusTree::del(std::string_view key) { return deleteFrom(key); }

// Removes the key from its leaf and rebalances if the leaf becomes too empty. A separator equal to
// the removed key stays in the parents, since it only has to divide the ranges and need not exist
// as a key.
Result<void> BPlusTree::deleteFrom(std::string_view key) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  SlottedPage page = leaf.page();
  const auto index = page.findCellByKey(key);
  if (!index) return fail(Error::KeyNotFound);
  leaf.markDirty();
  ORV_TRY(removeCell(page, *index));
  // The root has no siblings and may become as empty as it likes.
  if (leaf.id() == root_page_id_ || page.freeSpace() < kUnderflowFreeSpace) return {};
  // The ids are read out and the pin dropped because a merge may discard this very page, which is
  // impossible while it is pinned.
  const uint64_t page_id = leaf.id();
  const uint64_t parent_id = page.parentPageId();
  leaf.release();
  return handleUnderflow(page_id, parent_id, 0);
}

// Tries the cheapest repair first: borrow from the left sibling, then from the right, then merge
// with the left, and with the right only when the page is the leftmost child. The page may also
// stay underfull, which is not an error.
Result<void> BPlusTree::handleUnderflow(uint64_t page_id, uint64_t parent_id, int depth) {
  if (depth > kMaxDepth) return fail(Error::TreeTooDeepOrCyclic);
  ORV_ASSIGN_OR_RETURN(Pinned parent, fetchNode(parent_id));
  const SlottedPage pp = parent.page();
  if (!pp.isInternal()) return fail(Error::InvalidDbFile);
  const auto position = pp.findChildIndex(page_id);
  // A parent that does not list the page gives no siblings to work with, so nothing is changed.
  if (!position) return {};
  const uint16_t p = *position;
  const uint16_t separators = pp.numCells();

  std::optional<Pinned> page, left, right;
  auto pinPage = [&]() -> Result<void> {
    if (!page) {
      ORV_ASSIGN_OR_RETURN(Pinned pinned, fetchNode(page_id));
      page.emplace(std::move(pinned));
    }
    return {};
  };
  auto childAt = [&](uint16_t separator) { return SlottedPage::childOf(*pp.getCell(separator)); };

  if (p >= 1) {
    // Position 0 is the leftmost child and position p belongs to separator p - 1. For p = 2 the
    // left sibling is the child of separator 0, divided from the page by separator 1, and the
    // right sibling is the child of separator 2.
    const uint64_t left_id = p == 1 ? pp.leftmostChildId() : childAt(p - 2);
    ORV_ASSIGN_OR_RETURN(Pinned pinned, fetchNode(left_id));
    left.emplace(std::move(pinned));
    // Only a sibling that is full enough lends a cell, so that lending does not simply move the
    // shortage over to it.
    if (left->page().freeSpace() <= kLendingMaxFreeSpace) {
      ORV_TRY(pinPage());
      ORV_ASSIGN_OR_RETURN(const bool done, borrowFromLeft(*page, *left, parent, p - 1));
      if (done) return {};
    }
  }
  if (p < separators) {
    ORV_ASSIGN_OR_RETURN(Pinned pinned, fetchNode(childAt(p)));
    right.emplace(std::move(pinned));
    if (right->page().freeSpace() <= kLendingMaxFreeSpace) {
      ORV_TRY(pinPage());
      ORV_ASSIGN_OR_RETURN(const bool done, borrowFromRight(*page, *right, parent, p));
      if (done) return {};
    }
  }
  if (p >= 1) {
    // The right sibling plays no part in this merge, and its pin would otherwise last through the
    // rebalancing of all the levels above.
    right.reset();
    ORV_TRY(pinPage());
    return mergePages(std::move(*left), std::move(*page), std::move(parent), p - 1, depth);
  }
  if (separators > 0) {
    ORV_TRY(pinPage());
    // Reached only for the leftmost child, so the page itself takes the left role and its right
    // sibling, behind separator 0, is merged into it.
    return mergePages(std::move(*page), std::move(*right), std::move(parent), 0, depth);
  }
  return {};  // an only child has no sibling to lean on
}

// Each borrow checks first that every page involved can take its new cell,
// and returns false (nothing changed) when one cannot: a longer separator
// that no longer fits the parent must not be discovered after the old one
// is gone.
Result<bool> BPlusTree::borrowFromLeft(Pinned& page, Pinned& left, Pinned& parent, uint16_t s) {
  // Moves the last cell of the left sibling over, with `s` being the separator between the two
  // pages. For leaves holding 10, 20 and 30 with separator 30, key 20 moves to the right page and
  // becomes the separator.
  SlottedPage pg = page.page();
  SlottedPage lp = left.page();
  SlottedPage pp = parent.page();
  if (pg.isInternal() != lp.isInternal()) return fail(Error::InvalidDbFile);
  const auto last = lastValidSlot(lp);
  const auto sep = pp.getCell(s);
  if (!last || !sep) return false;
  const Cell lent = *lp.getCell(*last);
  // Copies are needed because removing cells may shift the bytes that these views point to.
  const std::string key(lent.key);
  const std::string value(lent.value);
  const std::string separator(sep->key);
  const bool internal = pg.isInternal();
  // The old and the new separator both carry a child id and a slot, so only the key lengths count:
  // replacing a 5-byte key by a 12-byte one needs 7 free bytes.
  if (pp.freeSpace() + separator.size() < key.size()) return false;
  if (internal ? !pg.hasSpace(separator.size(), kChildIdSize) : !pg.hasSpace(key.size(), value.size())) {
    return false;
  }

  left.markDirty();
  parent.markDirty();
  page.markDirty();
  ORV_TRY(removeCell(lp, *last));
  ORV_TRY(removeCell(pp, s));
  uint8_t buf[kChildIdSize];
  uint64_t moved_child = 0;
  // Between internal pages the keys rotate through the parent: the old separator comes down with
  // the page's former leftmost child, the lent key goes up, and the lent key's child becomes the
  // new leftmost. The former leftmost child must be read before it is replaced.
  if (internal) {
    moved_child = SlottedPage::childOf(Cell{key, value});
    ORV_TRY(pg.insertCell(0, separator, childBytes(buf, pg.leftmostChildId())));
    pg.setLeftmostChildId(moved_child);
  } else {
    ORV_TRY(pg.insertCell(0, key, value));
  }
  // The new separator takes the slot of the old one and still points to the same page, so the
  // order in the parent is kept.
  ORV_TRY(pp.insertCell(s, key, childBytes(buf, page.id())));
  if (internal) ORV_TRY(setParent(moved_child, page.id()));
  return true;
}

// The mirror case: the first cell of the right sibling goes to the end of the page. `s` is the
// separator whose child is the right sibling.
Result<bool> BPlusTree::borrowFromRight(Pinned& page, Pinned& right, Pinned& parent,
                                        uint16_t s) {
  SlottedPage pg = page.page();
  SlottedPage rp = right.page();
  SlottedPage pp = parent.page();
  if (pg.isInternal() != rp.isInternal()) return fail(Error::InvalidDbFile);
  const auto first = firstValidSlot(rp);
  const auto sep = pp.getCell(s);
  if (!first || !sep) return false;
  const Cell lent = *rp.getCell(*first);
  const std::string key(lent.key);
  const std::string value(lent.value);
  const std::string separator(sep->key);
  const bool internal = pg.isInternal();
  uint8_t buf[kChildIdSize];

  // The separator comes down with the right sibling's leftmost child, the first key of the sibling
  // goes up, and that key's child becomes the sibling's new leftmost.
  if (internal) {
    if (pp.freeSpace() + separator.size() < key.size()) return false;
    if (!pg.hasSpace(separator.size(), kChildIdSize)) return false;
    const uint64_t old_leftmost = rp.leftmostChildId();
    page.markDirty();
    right.markDirty();
    parent.markDirty();
    // Must come before the removal below, because `lent` still views the cell in the right page.
    rp.setLeftmostChildId(SlottedPage::childOf(lent));
    ORV_TRY(removeCell(rp, *first));
    ORV_TRY(removeCell(pp, s));
    ORV_TRY(pg.insertCell(pg.numCells(), separator, childBytes(buf, old_leftmost)));
    ORV_TRY(pp.insertCell(s, key, childBytes(buf, right.id())));
    ORV_TRY(setParent(old_leftmost, page.id()));
    return true;
  }

  // The right sibling's next key becomes the separator.
  std::optional<uint16_t> second;
  // With 20, 30, 40 on the right, 20 moves over and 30 becomes the separator. A sibling with a
  // single key cannot lend, as it would be left empty with no key to name its range.
  for (uint16_t i = *first + 1; i < rp.numCells() && !second; ++i) {
    if (rp.getCell(i)) second = i;
  }
  if (!second) return false;
  const std::string new_separator(rp.getCell(*second)->key);
  if (pp.freeSpace() + separator.size() < new_separator.size()) return false;
  if (!pg.hasSpace(key.size(), value.size())) return false;
  page.markDirty();
  right.markDirty();
  parent.markDirty();
  ORV_TRY(removeCell(rp, *first));
  ORV_TRY(removeCell(pp, s));
  ORV_TRY(pg.insertCell(pg.numCells(), key, value));
  ORV_TRY(pp.insertCell(s, new_separator, childBytes(buf, right.id())));
  return true;
}

// Moves everything from `right` into `left`, removes separator `s` and gives the right page back.
// If the cells do not fit, both pages stay and the call still succeeds. The pins are taken by
// value so that they can be dropped before the parent is rebalanced.
Result<void> BPlusTree::mergePages(Pinned left, Pinned right, Pinned parent, uint16_t s,
                                   int depth) {
  SlottedPage lp = left.page();
  SlottedPage rp = right.page();
  SlottedPage pp = parent.page();
  if (lp.isInternal() != rp.isInternal()) return fail(Error::InvalidDbFile);
  const bool internal = lp.isInternal();
  const auto sep = pp.getCell(s);
  if (!sep) return {};
  // Two internal pages also need room for the separator, which comes down to carry the right
  // page's leftmost child.
  size_t needed = internal ? sep->key.size() + kChildIdSize + kSlotSize : 0;
  for (auto it = rp.cells(); auto c = it.next();) needed += footprint(*c);
  if (needed > lp.freeSpace()) return {};  // both stay as they are

  left.markDirty();
  uint8_t buf[kChildIdSize];
  if (internal) {
    // `sep` views the parent's cell, so it has to be used before that cell is removed further
    // down.
    ORV_TRY(lp.insertCell(lp.numCells(), sep->key, childBytes(buf, rp.leftmostChildId())));
  }
  for (auto it = rp.cells(); auto c = it.next();) {
    ORV_TRY(lp.insertCell(lp.numCells(), c->key, c->value));
  }
  if (internal) {
    ORV_TRY(setParent(rp.leftmostChildId(), left.id()));
    for (auto it = rp.cells(); auto c = it.next();) {
      ORV_TRY(setParent(SlottedPage::childOf(*c), left.id()));
    }
  } else {
    // Takes the right leaf out of the chain, so a scan goes from the left leaf straight to the one
    // after it.
    lp.setNextPageId(rp.nextPageId());
  }
  parent.markDirty();
  // Slot `s` holds both the separator and the link to the right page, so one removal takes the
  // page out of the tree.
  ORV_TRY(removeCell(pp, s));

  const uint64_t right_id = right.id();
  // The pin has to go before the page can be discarded, and `rp` must not be used from here on.
  right.release();
  ORV_TRY(pool_->discardPage(right_id));

  // Let go of the pages before rebalancing the parent: the next level may
  // merge the parent itself away, and a pinned page cannot be discarded.
  const uint64_t parent_id = parent.id();
  // Read while the parent is still pinned, as `pp` is only a view of its frame.
  const uint64_t grandparent_id = pp.parentPageId();
  const bool parent_underflows =
      parent_id != root_page_id_ && pp.freeSpace() >= kUnderflowFreeSpace;
  left.release();
  parent.release();
  if (parent_underflows) return handleUnderflow(parent_id, grandparent_id, depth + 1);
  return {};
}

// ---------------------------------------------------------------------------
// Iterator constructors

Result<Iterator> BPlusTree::iterator() {
  // The pin on the leaf passes to the iterator, which gives it back when it moves on or is closed.
  ORV_ASSIGN_OR_RETURN(Frame * leaf, findFirstLeaf());
  return Iterator(this, leaf);
}

Result<PrefetchIterator> BPlusTree::prefetchIterator() {
  ORV_ASSIGN_OR_RETURN(Frame * leaf, findFirstLeaf());
  return PrefetchIterator::init(*this, leaf, 0);
}

// Starts behind `key`, whether or not that key exists, so a scan can be resumed from the last key
// seen.
Result<PrefetchIterator> BPlusTree::prefetchIteratorAfter(std::string_view key) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(key, false));
  const SlottedPage page = leaf.page();
  // First slot whose key sorts after `key` (an equal key counts as before).
  uint32_t lo = 0;
  uint32_t hi = page.numCells();
  // With keys 10, 20, 30 and `key` 20, the search ends at slot 2, which holds 30.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const auto cell = page.getCell(static_cast<uint16_t>(mid));
    if (!cell || compareKeys(cell->key, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // When no slot is left, every key here sorts at or before `key` and the scan starts in the next
  // leaf.
  if (lo < page.numCells()) {
    return PrefetchIterator::init(*this, leaf.detach(), static_cast<uint16_t>(lo));
  }
  const uint64_t next = page.nextPageId();
  leaf.release();
  // An iterator without a leaf reports the end on its first next().
  if (next == 0) return PrefetchIterator(this, nullptr, 0);
  ORV_ASSIGN_OR_RETURN(Frame * following, fetchLeafForIteration(next));
  return PrefetchIterator::init(*this, following, 0);
}

// Both ends are inclusive: the scan starts at the first key not before `start`, and a key equal to
// `end` is still returned. The start slot may lie behind the last cell, and next() then goes on to
// the following leaf.
Result<RangeIterator> BPlusTree::rangeScan(std::string_view start,
                                           std::optional<std::string_view> end) {
  ORV_ASSIGN_OR_RETURN(Pinned leaf, descend(start, false));
  const uint16_t index = leaf.page().findInsertIndex(start);
  // The iterator keeps its own copy of the end key, so the caller's bytes need not outlive this
  // call.
  std::optional<std::string> end_key;
  if (end) end_key.emplace(*end);
  return RangeIterator(this, leaf.detach(), index, std::move(end_key));
}

// ---------------------------------------------------------------------------
// Leaf iterators

LeafCursor::LeafCursor(LeafCursor&& o) noexcept
    : tree_(o.tree_),
      current_frame_(o.current_frame_),
      current_index_(o.current_index_),
      leaves_visited_(o.leaves_visited_) {
  // The pin now belongs to the new cursor, and the source must not release it again.
  o.current_frame_ = nullptr;
}

LeafCursor& LeafCursor::operator=(LeafCursor&& o) noexcept {
  // The base class does not drop a held leaf itself; the derived assignments call deinit() first.
  assert(current_frame_ == nullptr);
  tree_ = o.tree_;
  current_frame_ = o.current_frame_;
  current_index_ = o.current_index_;
  leaves_visited_ = o.leaves_visited_;
  o.current_frame_ = nullptr;
  return *this;
}

PagePool& LeafCursor::pool() const { return *tree_->pool_; }

// Returns the next cell of the pinned leaf, stepping over empty slots. The cell views the page, so
// it holds only while the leaf is pinned; the leaf is not released before a later next() finds no
// cell left.
std::optional<Cell> LeafCursor::nextInLeaf() {
  const SlottedPage page = pool().pageOf(current_frame_);
  while (current_index_ < page.numCells()) {
    if (auto cell = page.getCell(current_index_++)) return cell;
  }
  return std::nullopt;
}

// Needs a held leaf. The next-page id is read before the unpin, after which the frame may be
// reused.
uint64_t LeafCursor::releaseLeaf() {
  const uint64_t next = pool().pageOf(current_frame_).nextPageId();
  pool().unpin(current_frame_, false);
  current_frame_ = nullptr;
  return next;
}

Result<Frame*> LeafCursor::fetchFollowing(uint64_t page_id) {
  // Stops a leaf chain that loops: in a file of 10 pages the 11th fetch fails.
  if (++leaves_visited_ > pool().pager().numPages()) return fail(Error::TreeTooDeepOrCyclic);
  return tree_->fetchLeafForIteration(page_id);
}

Iterator& Iterator::operator=(Iterator&& o) noexcept {
  if (this != &o) {
    deinit();
    LeafCursor::operator=(std::move(o));
  }
  return *this;
}

void Iterator::deinit() {
  if (current_frame_ != nullptr) releaseLeaf();
}

// Leaves without cells are passed over by the loop. If fetching a leaf fails, the cursor holds no
// frame, so further calls report the end.
Result<std::optional<Cell>> Iterator::next() {
  while (current_frame_ != nullptr) {
    if (auto cell = nextInLeaf()) return cell;
    const uint64_t next = releaseLeaf();
    if (next == 0) break;
    ORV_ASSIGN_OR_RETURN(current_frame_, fetchFollowing(next));
    current_index_ = 0;
  }
  return std::nullopt;
}

Result<PrefetchIterator> PrefetchIterator::init(BPlusTree& tree, Frame* leaf,
                                                uint16_t start_index) {
  PrefetchIterator it(&tree, leaf, start_index);
  ORV_TRY(it.prefetchAhead());  // on failure `it` releases every pin it holds
  return it;
}

PrefetchIterator::PrefetchIterator(PrefetchIterator&& o) noexcept
    : LeafCursor(std::move(o)),
      prefetch_buffer_(o.prefetch_buffer_),
      prefetch_count_(o.prefetch_count_) {
  // The buffered pins have moved too; with a count of zero the source does not unpin them.
  o.prefetch_count_ = 0;
}

PrefetchIterator& PrefetchIterator::operator=(PrefetchIterator&& o) noexcept {
  if (this != &o) {
    deinit();
    LeafCursor::operator=(std::move(o));
    prefetch_buffer_ = o.prefetch_buffer_;
    prefetch_count_ = o.prefetch_count_;
    o.prefetch_count_ = 0;
  }
  return *this;
}

// Gives back the current leaf and those fetched ahead. Calling it again does nothing.
void PrefetchIterator::deinit() {
  if (current_frame_ != nullptr) releaseLeaf();
  for (uint8_t i = 0; i < prefetch_count_; ++i) pool().unpin(prefetch_buffer_[i], false);
  prefetch_count_ = 0;
}

// Extends the buffer from the last leaf held, which is the current one when the buffer is empty,
// until it is full or the chain ends.
Result<void> PrefetchIterator::prefetchAhead() {
  while (prefetch_count_ < kPrefetchDepth) {
    Frame* last = prefetch_count_ > 0 ? prefetch_buffer_[prefetch_count_ - 1] : current_frame_;
    if (last == nullptr) break;
    const uint64_t next = pool().pageOf(last).nextPageId();
    if (next == 0) break;
    ORV_ASSIGN_OR_RETURN(prefetch_buffer_[prefetch_count_], fetchFollowing(next));
    // Counted only after the fetch succeeded, so deinit() never unpins an entry that was not
    // filled.
    ++prefetch_count_;
  }
  return {};
}

Result<std::optional<Cell>> PrefetchIterator::next() {
  while (current_frame_ != nullptr) {
    if (auto cell = nextInLeaf()) return cell;
    // The returned page id is not needed, because the following leaf is taken from the buffer.
    releaseLeaf();
    if (prefetch_count_ == 0) break;
    current_frame_ = prefetch_buffer_[0];
    // Closes the gap at the front: buffered leaves B, C, D become C, D once B is current, and
    // prefetchAhead() continues behind D.
    std::copy(prefetch_buffer_.begin() + 1, prefetch_buffer_.begin() + prefetch_count_,
              prefetch_buffer_.begin());
    --prefetch_count_;
    current_index_ = 0;
    ORV_TRY(prefetchAhead());
  }
  return std::nullopt;
}

RangeIterator& RangeIterator::operator=(RangeIterator&& o) noexcept {
  if (this != &o) {
    deinit();
    LeafCursor::operator=(std::move(o));
    end_key_ = std::move(o.end_key_);
    done_ = o.done_;
  }
  return *this;
}

void RangeIterator::deinit() {
  if (current_frame_ != nullptr) releaseLeaf();
}

// Returns cells until one sorts after the end key or the leaf chain runs out, and after that
// reports the end on each call.
Result<std::optional<Cell>> RangeIterator::next() {
  while (!done_ && current_frame_ != nullptr) {
    if (auto cell = nextInLeaf()) {
      // Keys 20, 30, 40 with end key 30 give 20 and 30; the scan stops on 40.
      if (end_key_ && compareKeys(cell->key, *end_key_) > 0) break;  // leaf stays pinned
      return cell;
    }
    const uint64_t next = releaseLeaf();
    if (next == 0) break;
    ORV_ASSIGN_OR_RETURN(current_frame_, fetchFollowing(next));
    current_index_ = 0;
  }
  // The leaf can still be pinned with its index already past the stopping cell. Without this flag
  // another call would compare the cells behind it again.
  done_ = true;
  return std::nullopt;
}

}  // namespace storage::bptree
