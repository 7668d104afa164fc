#pragma once
// The index file and its buffer pool.
//
// File format. An index file is a sequence of 65,535-byte pages; page n
// occupies bytes [n * 65,535, (n + 1) * 65,535), so a valid file's length is
// a whole multiple of the page size (an empty file has no pages). All
// integers are little-endian. Every page starts with an 8-byte checksum:
// Wyhash-64 (seed 0) of bytes 8 .. 65,534, stored whenever the page is
// written and verified whenever a page other than page 0 is read.
//
// Page 0, the header page:
//   0   u64 checksum        16  u32 page_size (65,535)   40  u64 free_page_list_head
//   8   u32 magic           20  u32 padding              48  zero to the end
//   12  u8  version (1)     24  u64 root_page_id
//   13  u8[3] padding       32  u64 lsn
// Page 1 is the root a new file starts with. Every other page is a tree page
// (see slotted_page.h) or a free page:
//   0   u64 checksum        8   u64 next free page id (0 ends the chain)
//
// The pool keeps `pool_size` page images in one slab, maps page ids to
// frames, pins frames while callers use them and picks victims with a CLOCK
// (second-chance) sweep. Dirty pages reach the file only when they are
// evicted or flushed; sync() then makes the file durable.
//
// Thread-safety: fetches may run on many threads at once, so that several
// readers can descend one tree together. The page table sits behind a
// reader-writer latch: a fetch that finds its page takes it shared and pins
// the frame with an atomic count; a miss, newPage, flushes, discards and
// close take it exclusively, and only they pick and evict victims, which
// never takes a pinned frame. unpin() needs no latch. The page images are
// not guarded here: the pool's user keeps writers of a tree apart from its
// readers (the store's latches do), so images change only while no one else
// uses the tree. The Pager is touched only under the exclusive latch or by
// such a writer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/src/storage/page_io.h"
#include "db/src/storage/slotted_page.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace storage::bptree {

// Header page layout.
inline constexpr uint32_t kHeaderMagic = 0x53535441;
inline constexpr uint8_t kHeaderVersion = 1;
inline constexpr uint32_t kHeaderMagicOffset = 8;
inline constexpr uint32_t kHeaderVersionOffset = 12;
inline constexpr uint32_t kHeaderPageSizeOffset = 16;
inline constexpr uint32_t kHeaderRootOffset = 24;
inline constexpr uint32_t kHeaderLsnOffset = 32;
inline constexpr uint32_t kHeaderFreeHeadOffset = 40;
inline constexpr uint32_t kHeaderFieldsEnd = kHeaderFreeHeadOffset + sizeof(uint64_t);
inline constexpr uint64_t kHeaderPageId = 0;
inline constexpr uint64_t kFirstRootPageId = 1;

// Distance between two frame images in the slab (one byte per frame unused).
inline constexpr uint32_t kFrameStride = kPageSize + 1;
static_assert(kFrameStride == 65536);

// The checksum a page image should carry (over bytes 8 .. 65,534).
uint64_t computePageChecksum(const uint8_t* image);
// The checksum a page image carries.
uint64_t storedPageChecksum(const uint8_t* image);

// One open index file: whole-page reads and writes, page-id allocation and
// the free-page chain.
class Pager {
 public:
  // Opens `path`, creating an empty file when it does not exist. Fails with
  // InvalidDbFile when the length is not a whole number of pages (the file
  // is closed), or with the file error.
  [[nodiscard]] static utils::Result<std::unique_ptr<Pager>> open(Io& io, std::string path);

  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Pages in the file, counting ids handed out but not yet written.
  uint64_t numPages() const { return num_pages_; }
  const std::string& filePath() const { return path_; }
  // Free page ids; allocPage takes the last one.
  const std::vector<uint64_t>& freePages() const { return free_pages_; }

  // A page id to use: the most recently freed one, else a new id at the end
  // of the file. Nothing is written.
  uint64_t allocPage();
  // Records a page id as free. Ids 0 and 1 (header and first root) are never
  // recorded.
  void freePage(uint64_t page_id);

  // Reads the page into `image` (kPageSize bytes). Returns the number of
  // bytes the file held; the rest of the image is zero-filled, so a page
  // lying beyond the end of the file can never pass for the frame's previous
  // contents.
  [[nodiscard]] utils::Result<size_t> readPage(uint64_t page_id, uint8_t* image);
  // Stores the page checksum into `image` and writes it at the page's
  // offset. This is the only place a page image is sealed.
  [[nodiscard]] utils::Result<void> writePage(uint64_t page_id, uint8_t* image);

  // Replaces the free list with the chain starting at `head` (read straight
  // from the file, newest first). Fails with InvalidDbFile when the chain
  // names an impossible page or is longer than the file (a loop).
  [[nodiscard]] utils::Result<void> loadFreeList(uint64_t head);
  // Writes the free list as a chain of free pages, first id first, each
  // naming the one before; returns the head (the last id, 0 when empty).
  // Pages already on disk with the right contents are not rewritten.
  [[nodiscard]] utils::Result<uint64_t> persistFreeList();

  // Makes everything written so far durable (and, for a file this Pager
  // created, its directory entry). Does nothing when nothing was written.
  [[nodiscard]] utils::Result<void> sync();

 private:
  Pager(Io& io, std::unique_ptr<IoFile> file, std::string path, uint64_t num_pages,
        bool created);

  Io& io_;
  std::unique_ptr<IoFile> file_;
  std::string path_;
  uint64_t num_pages_;
  std::vector<uint64_t> free_pages_;
  // Leading entries of free_pages_ whose chain pages are on disk as
  // persistFreeList would write them.
  size_t persisted_prefix_ = 0;
  bool unsynced_writes_ = false;
  bool dir_unsynced_;
  std::unique_ptr<uint8_t[]> chain_image_;
};

// Buffer-pool bookkeeping of one frame. page_id changes only under the
// pool's exclusive latch; the flags and the pin count are atomics, changed
// by fetches under the shared latch and by unpins without it.
struct Frame {
  std::optional<uint64_t> page_id;  // absent: the frame holds no page
  std::atomic<uint32_t> pin_count{0};
  std::atomic<bool> is_dirty{false};
  std::atomic<bool> is_referenced{false};  // CLOCK reference bit

  Frame() = default;
  Frame(std::optional<uint64_t> id, uint32_t pins, bool dirty, bool referenced)
      : page_id(id), pin_count(pins), is_dirty(dirty), is_referenced(referenced) {}
  // A copy is a snapshot of the bookkeeping.
  Frame(const Frame& o) : Frame(o.page_id, o.pin_count.load(), o.is_dirty.load(),
                                o.is_referenced.load()) {}
  Frame& operator=(const Frame& o) {
    page_id = o.page_id;
    pin_count.store(o.pin_count.load());
    is_dirty.store(o.is_dirty.load());
    is_referenced.store(o.is_referenced.load());
    return *this;
  }
};

class PagePool {
 public:
  static constexpr uint32_t kMinPoolSize = 64;

  // Opens the file (see Pager::open) with `pool_size` frames. Fails with
  // ZeroSizedPool or PoolTooSmall before the file is touched, with the
  // Pager's errors, or with OutOfMemory.
  [[nodiscard]] static utils::Result<std::unique_ptr<PagePool>> open(Io& io, std::string path,
                                                                     uint32_t pool_size);
  // Writes back what it can and closes the file; see close().
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // The frame holding `page_id`, pinned once more. A page read from the
  // file is verified (except page 0); a mismatch increments checksumFailed(),
  // logs the page and fails with InvalidChecksum, leaving the page unmapped.
  // Fails with NoFreeFrames when no frame can be freed, or with the write
  // error of a dirty victim (which then stays in the pool).
  [[nodiscard]] utils::Result<Frame*> fetchPage(uint64_t page_id);
  // A new page, formatted empty with `type`, pinned once and dirty. The file
  // is not written until it is flushed or evicted.
  [[nodiscard]] utils::Result<Frame*> newPage(PageType type);
  // Releases one pin; `is_dirty` true marks the frame dirty (false never
  // clears it). Unmapped ids and unpinned frames are ignored.
  void unpinPage(uint64_t page_id, bool is_dirty);
  // As unpinPage, for a frame the caller holds. REQUIRES: frame from this pool.
  void unpin(Frame* frame, bool is_dirty);
  // Writes the page back if it is in the pool and dirty; a failed write
  // leaves it dirty.
  [[nodiscard]] utils::Result<void> flushPage(uint64_t page_id);
  // Writes back every dirty frame, in frame order; stops at the first error.
  [[nodiscard]] utils::Result<void> flushAllPages();
  // Drops a page the tree no longer uses and frees its id; its image is not
  // written. Unmapped ids are ignored; a pinned page fails with
  // PageStillPinned.
  [[nodiscard]] utils::Result<void> discardPage(uint64_t page_id);
  // Makes every page written so far durable.
  [[nodiscard]] utils::Result<void> sync() { return pager_->sync(); }
  // Writes back every dirty frame and syncs the file. On failure nothing is
  // released and the pool stays usable.
  [[nodiscard]] utils::Result<void> close();

  // The page view over a frame's image. REQUIRES: frame is pinned.
  SlottedPage pageOf(const Frame* frame) const { return SlottedPage(imageOf(frameIndex(frame))); }
  uint64_t pageIdOf(const Frame* frame) const { return *frame->page_id; }

  Pager& pager() { return *pager_; }
  const Pager& pager() const { return *pager_; }
  uint32_t checksumFailed() const { return checksum_failed_.load(); }
  std::span<const Frame> frames() const { return frames_; }
  // Frames holding at least one pin.
  uint32_t pinnedFrames() const;

 private:
  class PageTable;

  PagePool(std::unique_ptr<Pager> pager, uint32_t pool_size);
  uint8_t* imageOf(uint32_t index) const { return slab_.get() + size_t{index} * kFrameStride; }
  uint32_t frameIndex(const Frame* frame) const {
    return static_cast<uint32_t>(frame - frames_.data());
  }
  // The frame holding `page_id`, pinned, or null. REQUIRES: the latch held
  // (shared at least).
  Frame* pinMapped(uint64_t page_id) REQUIRES_SHARED(latch_);
  // A frame that holds no page: a free one, else a CLOCK victim written back
  // when dirty. REQUIRES: the latch held exclusively (as for everything
  // below).
  utils::Result<uint32_t> takeFrame() REQUIRES(latch_);
  std::optional<uint32_t> findVictimFrame() REQUIRES(latch_);
  utils::Result<void> writeBack(uint32_t index) REQUIRES(latch_);
  void map(uint32_t index, uint64_t page_id, bool dirty) REQUIRES(latch_);
  void logChecksumFailure(uint64_t page_id, uint64_t stored, uint64_t expected) const;

  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };

  std::unique_ptr<Pager> pager_;
  std::vector<Frame> frames_;
  std::unique_ptr<uint8_t, FreeDeleter> slab_;
  std::unique_ptr<PageTable> page_table_ PT_GUARDED_BY(latch_);
  std::vector<uint32_t> free_list_ GUARDED_BY(latch_);
  uint32_t pool_size_;
  uint32_t clock_hand_ GUARDED_BY(latch_) = 0;
  std::atomic<uint32_t> checksum_failed_{0};
  // Guards the page table, the free list, the clock hand and frame
  // mapping (see the file comment).
  mutable utils::sync::RwLock latch_;
};

}  // namespace storage::bptree
