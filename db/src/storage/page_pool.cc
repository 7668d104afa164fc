/*
 * Keeps the pages of one index file in a fixed set of memory frames and moves them between file
 * and memory. A lookup goes from the page table to a frame; a miss takes a free or evicted frame,
 * has the pager read the page, checks it and maps it. Changed images go back through one write
 * path that stamps the checksum, either on eviction or on a flush. Freed page ids gather in the
 * pager's in-memory list and reach the file only when that list is persisted. Each pin a caller
 * gets must be released, or its frame can never be reused.
 */
#include "db/src/storage/page_pool.h"

#include <bit>
#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/utils/coding.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"

namespace storage::bptree {

using utils::Error;
using utils::Result;
using utils::fail;
namespace coding = utils::coding;

namespace {

// Page ids whose byte offset would not fit a file offset. Reading one is
// treated like reading past the end of the file.
constexpr uint64_t kMaxAddressablePage = (uint64_t{1} << 62) / kPageSize;
// A free page holds the next free page's id right after its checksum.
constexpr uint32_t kFreeNextAt = kPageChecksumSize;

// Gives the directory that sync() must make durable: "a.idx" gives ".", "/a.idx" gives "/" and
// "/d/a.idx" gives "/d".
std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The hash skips the checksum's own bytes, so storing the result in the image does not change what
// a later check computes.
uint64_t computePageChecksum(const uint8_t* image) {
  return utils::hash::wyhash64(
      std::span<const uint8_t>(image + kPageChecksumSize, kPageSize - kPageChecksumSize), 0);
}

uint64_t storedPageChecksum(const uint8_t* image) {
  return coding::decodeFixed<uint64_t>(image);
}

// ---------------------------------------------------------------------------
// Pager

Pager::Pager(Io& io, std::unique_ptr<IoFile> file, std::string path, uint64_t num_pages,
             bool created)
    : io_(io),
      file_(std::move(file)),
      path_(std::move(path)),
      num_pages_(num_pages),
      dir_unsynced_(created) {}

Result<std::unique_ptr<Pager>> Pager::open(Io& io, std::string path) {
  auto opened = io.openOrCreate(path);
  if (!opened) return std::unexpected(opened.error());
  auto size = opened->file->size();
  if (!size) return std::unexpected(size.error());
  // A length of 131,070 is two pages and 131,071 is refused; an empty file passes with zero pages.
  if (*size % kPageSize != 0) return fail(Error::InvalidDbFile);
  return std::unique_ptr<Pager>(
      new Pager(io, std::move(opened->file), std::move(path), *size / kPageSize, opened->created));
}

uint64_t Pager::allocPage() {
  if (!free_pages_.empty()) {
    const uint64_t id = free_pages_.back();
    free_pages_.pop_back();
    // Taking a persisted entry shortens the prefix, since a later freePage may put another id in
    // its place. With [5, 8, 9] all persisted, taking 9 leaves a prefix of 2; freeing 7 then makes
    // [5, 8, 7], and only page 7 is written, linked to 8.
    if (persisted_prefix_ > free_pages_.size()) persisted_prefix_ = free_pages_.size();
    return id;
  }
  // In an empty file the first two calls give 0 and 1, the header page and the first root.
  return num_pages_++;
}

// Duplicates are not looked for, so an id must be freed only once; listed twice, it would be
// handed out twice.
void Pager::freePage(uint64_t page_id) {
  if (page_id == kHeaderPageId || page_id == kFirstRootPageId) return;
  free_pages_.push_back(page_id);
}

Result<size_t> Pager::readPage(uint64_t page_id, uint8_t* image) {
  size_t got = 0;
  // The bound keeps the multiplication from wrapping round to another page's offset; an id past it
  // leaves `got` at 0 and yields an all-zero image.
  if (page_id < kMaxAddressablePage) {
    auto r = file_->read(std::span<uint8_t>(image, kPageSize), page_id * kPageSize);
    if (!r) return r;
    got = *r;
  }
  if (got < kPageSize) std::memset(image + got, 0, kPageSize - got);
  return got;
}

Result<void> Pager::writePage(uint64_t page_id, uint8_t* image) {
  coding::encodeFixed<uint64_t>(image, computePageChecksum(image));
  // Set before the write, so that even a write that fails partway leaves the next sync() with work
  // to do.
  unsynced_writes_ = true;
  return file_->writeAll(std::span<const uint8_t>(image, kPageSize), page_id * kPageSize);
}

Result<void> Pager::loadFreeList(uint64_t head) {
  free_pages_.clear();
  // The chain loads head first, the reverse of the order persistFreeList links it in, so no page
  // counts as persisted. A chain 9, 7, 4 loads as [9, 7, 4], which would be written back as 4, 7,
  // 9 with 4 as the head.
  persisted_prefix_ = 0;
  uint8_t next_bytes[8];
  while (head != 0) {
    // A chain can list each page at most once; anything longer loops.
    if (head == kFirstRootPageId || head >= num_pages_ || free_pages_.size() >= num_pages_) {
      free_pages_.clear();
      return fail(Error::InvalidDbFile);
    }
    free_pages_.push_back(head);
    auto r = file_->read(std::span<uint8_t>(next_bytes, 8), head * kPageSize + kFreeNextAt);
    if (!r) {
      free_pages_.clear();
      return std::unexpected(r.error());
    }
    // A link that lies past the end of the file reads as zero and so ends the chain.
    if (*r < 8) std::memset(next_bytes + *r, 0, 8 - *r);
    head = coding::decodeFixed<uint64_t>(next_bytes);
  }
  return {};
}

Result<uint64_t> Pager::persistFreeList() {
  if (!chain_image_) chain_image_ = std::make_unique<uint8_t[]>(kPageSize);
  uint8_t* image = chain_image_.get();
  // Cleared once for all pages: the loop overwrites only the link and the checksum, so the rest of
  // every free page stays zero.
  std::memset(image, 0, kPageSize);
  for (size_t i = persisted_prefix_; i < free_pages_.size(); ++i) {
    coding::encodeFixed<uint64_t>(image + kFreeNextAt, i == 0 ? 0 : free_pages_[i - 1]);
    ORV_TRY(writePage(free_pages_[i], image));
    // Advanced page by page, so a call after a failed write resumes at the page that failed.
    persisted_prefix_ = i + 1;
  }
  return free_pages_.empty() ? 0 : free_pages_.back();
}

Result<void> Pager::sync() {
  if (unsynced_writes_) {
    ORV_TRY(file_->sync());
    // Cleared only after success, so a failed sync is tried again by the next call; the directory
    // flag below works the same way.
    unsynced_writes_ = false;
  }
  if (dir_unsynced_) {
    ORV_TRY(io_.syncDir(parentDir(path_)));
    dir_unsynced_ = false;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Page table: page id -> frame index. Open addressing with linear probing
// over a fixed power-of-two table at least twice the pool size, so it never
// grows and a lookup is one multiply and, almost always, one probe.

class PagePool::PageTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit PageTable(uint32_t pool_size) {
    // A pool of 100 frames gives 256 slots, a shift of 56 and a mask of 255.
    const uint64_t cap = std::bit_ceil(uint64_t{pool_size} * 2);
    shift_ = 64 - std::countr_zero(cap);
    mask_ = cap - 1;
    slots_.assign(cap, Slot{});
  }

  uint32_t find(uint64_t page_id) const {
    // The loop ends because each entry stands for one frame, so at least half the slots are empty.
    for (uint64_t i = home(page_id);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.frame == kNone) return kNone;
      if (s.page_id == page_id) return s.frame;
    }
  }

  // Does not look for an existing entry, so the page id must not be mapped yet.
  void insert(uint64_t page_id, uint32_t frame) {
    uint64_t i = home(page_id);
    while (slots_[i].frame != kNone) i = (i + 1) & mask_;
    slots_[i] = Slot{page_id, frame};
  }

  void erase(uint64_t page_id) {
    uint64_t i = home(page_id);
    while (true) {
      if (slots_[i].frame == kNone) return;
      if (slots_[i].page_id == page_id) break;
      i = (i + 1) & mask_;
    }
    // Backward-shift deletion keeps every probe sequence unbroken without
    // tombstones.
    uint64_t hole = i;
    for (uint64_t j = (i + 1) & mask_; slots_[j].frame != kNone; j = (j + 1) & mask_) {
      // With 8 slots and the hole at 7, an entry in slot 0 whose home is 7 has distances 1 and 1,
      // so it moves back; one whose home is 0 has 0 against 1 and stays, as a probe from its home
      // would never reach slot 7.
      const uint64_t h = home(slots_[j].page_id);
      // Move j into the hole unless its home lies cyclically in (hole, j].
      const bool home_after_hole = ((j - h) & mask_) < ((j - hole) & mask_);
      if (!home_after_hole) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }

 private:
  struct Slot {
    uint64_t page_id = 0;
    uint32_t frame = kNone;
  };

  uint64_t home(uint64_t page_id) const {
    // The product wraps at 64 bits and its top bits pick the slot, so neighbouring page ids spread
    // out.
    return (page_id * 0x9E3779B97F4A7C15ull) >> shift_ & mask_;
  }

  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  int shift_ = 0;
};

// ---------------------------------------------------------------------------
// PagePool

void PagePool::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

PagePool::PagePool(std::unique_ptr<Pager> pager, uint32_t pool_size)
    : pager_(std::move(pager)), pool_size_(pool_size) {
  free_list_.reserve(pool_size);
  for (uint32_t i = 0; i < pool_size; ++i) free_list_.push_back(i);
}

Result<std::unique_ptr<PagePool>> PagePool::open(Io& io, std::string path, uint32_t pool_size) {
  if (pool_size == 0) return fail(Error::ZeroSizedPool);
  if (pool_size < kMinPoolSize) return fail(Error::PoolTooSmall);
  auto pager = Pager::open(io, std::move(path));
  if (!pager) return std::unexpected(pager.error());
  // calloc hands out zeroed memory lazily, so a large, mostly idle pool costs
  // address space rather than resident memory.
  auto* slab = static_cast<uint8_t*>(std::calloc(pool_size, kFrameStride));
  if (slab == nullptr) return fail(Error::OutOfMemory);
  std::unique_ptr<PagePool> pool(new PagePool(std::move(*pager), pool_size));
  pool->slab_.reset(slab);
  // Sized once and not resized afterwards: the Frame pointers handed to callers point into this
  // vector.
  pool->frames_.resize(pool_size);
  pool->page_table_ = std::make_unique<PageTable>(pool_size);
  return pool;
}

PagePool::~PagePool() {
  // An error cannot be reported from here, so a caller that needs to know whether the data was
  // saved calls close() first.
  if (pager_) (void)close();
}

uint32_t PagePool::pinnedFrames() const {
  uint32_t n = 0;
  for (const Frame& f : frames_) n += f.pin_count.load() > 0 ? 1 : 0;
  return n;
}

std::optional<uint32_t> PagePool::findVictimFrame() {
  // Two rounds are enough to clear the reference bits and come back. With three unpinned,
  // referenced frames and the hand at 0, the first three steps clear the bits and the fourth
  // returns frame 0.
  for (uint64_t step = 0; step < uint64_t{2} * pool_size_; ++step) {
    Frame& f = frames_[clock_hand_];
    const uint32_t here = clock_hand_;
    clock_hand_ = (clock_hand_ + 1) % pool_size_;
    // The acquire pairs with the release in unpin(), so a dirty mark set before the last pin went
    // is seen here.
    if (f.pin_count.load(std::memory_order_acquire) > 0) continue;
    if (f.is_referenced.exchange(false, std::memory_order_relaxed)) continue;
    return here;
  }
  return std::nullopt;
}

Result<void> PagePool::writeBack(uint32_t index) {
  Frame& f = frames_[index];
  // Also stores the checksum in the frame's own image. The dirty flag is cleared only once the
  // write has succeeded.
  ORV_TRY(pager_->writePage(*f.page_id, imageOf(index)));
  f.is_dirty = false;
  return {};
}

Result<uint32_t> PagePool::takeFrame() {
  if (!free_list_.empty()) {
    const uint32_t index = free_list_.back();
    free_list_.pop_back();
    return index;
  }
  auto victim = findVictimFrame();
  if (!victim) return fail(Error::NoFreeFrames);
  Frame& f = frames_[*victim];
  // Written while still mapped, so a failed write leaves the page in the pool with its changes.
  if (f.is_dirty) ORV_TRY(writeBack(*victim));
  if (f.page_id) page_table_->erase(*f.page_id);
  f = Frame{};
  // The frame is now in neither the free list nor the page table; the caller must map it or push
  // it back, or it is lost to the pool.
  return *victim;
}

void PagePool::map(uint32_t index, uint64_t page_id, bool dirty) {
  frames_[index] = Frame(page_id, 1, dirty, true);
  page_table_->insert(page_id, index);
}

Frame* PagePool::pinMapped(uint64_t page_id) {
  const uint32_t hit = page_table_->find(page_id);
  if (hit == PageTable::kNone) return nullptr;
  Frame& f = frames_[hit];
  // Pinned while the latch is held, so no eviction can come between the lookup and the pin.
  f.pin_count.fetch_add(1, std::memory_order_acq_rel);
  f.is_referenced.store(true, std::memory_order_relaxed);
  return &f;
}

void PagePool::logChecksumFailure(uint64_t page_id, uint64_t stored, uint64_t expected) const {
  utils::log::error("default",
                    "InvalidChecksum: file=%s page_id=%" PRIu64 " num_pages=%" PRIu64
                    " stored=%" PRIx64 " expected=%" PRIx64 " beyond_eof=%s",
                    pager_->filePath().c_str(), page_id, pager_->numPages(), stored, expected,
                    page_id >= pager_->numPages() ? "true" : "false");
}

Result<Frame*> PagePool::fetchPage(uint64_t page_id) {
  {
    utils::sync::ReaderLock shared(latch_);
    if (Frame* f = pinMapped(page_id)) return f;
  }
  utils::sync::WriterLock exclusive(latch_);
  // Another fetch may have read the page in meanwhile.
  if (Frame* f = pinMapped(page_id)) return f;
  auto index = takeFrame();
  if (!index) return std::unexpected(index.error());
  uint8_t* image = imageOf(*index);
  auto read = pager_->readPage(page_id, image);
  if (!read) {
    free_list_.push_back(*index);
    return std::unexpected(read.error());
  }
  // Page 0 is handed on as read, so its reader has to judge the bytes itself.
  if (page_id != kHeaderPageId) {
    const uint64_t stored = storedPageChecksum(image);
    const uint64_t expected = computePageChecksum(image);
    if (stored != expected) {
      checksum_failed_.fetch_add(1);
      logChecksumFailure(page_id, stored, expected);
      // The frame holds no page now and is clean, so these bytes can never
      // be written back anywhere.
      free_list_.push_back(*index);
      return fail(Error::InvalidChecksum);
    }
  }
  map(*index, page_id, false);
  return &frames_[*index];
}

Result<Frame*> PagePool::newPage(PageType type) {
  utils::sync::WriterLock exclusive(latch_);
  auto index = takeFrame();
  if (!index) return std::unexpected(index.error());
  // Allocated only after a frame is secured, so a full pool does not use up a page id.
  const uint64_t page_id = pager_->allocPage();
  SlottedPage(imageOf(*index)).reset(type);
  map(*index, page_id, true);
  return &frames_[*index];
}

void PagePool::unpin(Frame* frame, bool is_dirty) {
  // Marked before the pin goes, so no eviction can pass over the change.
  if (is_dirty) frame->is_dirty.store(true, std::memory_order_relaxed);
  uint32_t pins = frame->pin_count.load(std::memory_order_relaxed);
  // A failed exchange reloads `pins`, and the test against zero keeps an extra unpin from wrapping
  // the count round.
  while (pins > 0 && !frame->pin_count.compare_exchange_weak(pins, pins - 1,
                                                             std::memory_order_acq_rel)) {
  }
}

void PagePool::unpinPage(uint64_t page_id, bool is_dirty) {
  utils::sync::ReaderLock shared(latch_);
  const uint32_t index = page_table_->find(page_id);
  if (index == PageTable::kNone) return;
  unpin(&frames_[index], is_dirty);
}

Result<void> PagePool::flushPage(uint64_t page_id) {
  utils::sync::WriterLock exclusive(latch_);
  const uint32_t index = page_table_->find(page_id);
  if (index == PageTable::kNone || !frames_[index].is_dirty) return {};
  return writeBack(index);
}

Result<void> PagePool::flushAllPages() {
  utils::sync::WriterLock exclusive(latch_);
  for (uint32_t i = 0; i < pool_size_; ++i) {
    // Pinned frames are written too. After an error, the frames already written are clean, so
    // another call goes on with the rest.
    if (frames_[i].page_id && frames_[i].is_dirty) ORV_TRY(writeBack(i));
  }
  return {};
}

Result<void> PagePool::discardPage(uint64_t page_id) {
  utils::sync::WriterLock exclusive(latch_);
  const uint32_t index = page_table_->find(page_id);
  if (index == PageTable::kNone) return {};
  // Checked before anything changes, so a refused discard leaves the page mapped and its id in
  // use.
  if (frames_[index].pin_count.load() > 0) return fail(Error::PageStillPinned);
  page_table_->erase(page_id);
  frames_[index] = Frame{};
  free_list_.push_back(index);
  pager_->freePage(page_id);
  return {};
}

Result<void> PagePool::close() {
  // Takes and releases the latch itself, so it has to run before the lock below is taken.
  ORV_TRY(flushAllPages());
  utils::sync::WriterLock exclusive(latch_);
  return pager_->sync();
}

}  // namespace storage::bptree
