/*
 * Checks the page pool and the pager beneath it: which frame is given up on a miss, what pins and
 * dirty marks protect, which page images are refused, and how freed page ids are chained and
 * reused. Tests usually write pages that carry their own number as a marker, then fetch them
 * again, often through a new pool with nothing resident. Every successful fetch or new page holds
 * a pin that must be released before its frame can be reused. Most tests work on real files, and
 * the last one uses an in-memory store whose writes can be made to fail.
 */
#include "db/src/storage/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/tests/bptree/bptree_util.h"

namespace {

using bptree_test::LogCapture;
using bptree_test::MemIo;
using bptree_test::TempDir;
using storage::bptree::defaultIo;
using storage::bptree::Frame;
using storage::bptree::kPageSize;
using storage::bptree::PagePool;
using storage::bptree::PageType;
using storage::bptree::Pager;
using utils::Error;

// The default of 64 frames is the smallest size that open accepts, which keeps the number of pages
// needed to force eviction low. Failure is recorded and gives a null pointer.
std::unique_ptr<PagePool> openPool(const std::string& path, uint32_t size = 64) {
  auto pool = PagePool::open(defaultIo(), path, size);
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : utils::errorName(pool.error()));
  return pool ? std::move(*pool) : nullptr;
}

// Creates `count` pages, each with a marker byte, and writes them out.
void writePages(PagePool& pool, int count) {
  // In a new file ids start at 0, so page i carries marker i, which the tests rely on when they
  // read byte 100 back. The marker is one byte, so counts must stay within 256.
  for (int i = 0; i < count; ++i) {
    auto f = pool.newPage(PageType::leaf);
    ASSERT_TRUE(f.has_value());
    pool.pageOf(*f).data()[100] = static_cast<uint8_t>(i);
    // Releasing each page before the next is created lets 200 pages pass through 64 frames. The
    // dirty flag makes the marker reach the file.
    pool.unpin(*f, true);
  }
  ASSERT_TRUE(pool.flushAllPages().has_value());
}

// Fetches a page and releases it at once, leaving it resident and referenced.
void touch(PagePool& pool, uint64_t id) {
  auto f = pool.fetchPage(id);
  ASSERT_TRUE(f.has_value()) << id;
  pool.unpin(*f, false);
}

// A pool freshly opened on a file of `count` written pages.
std::unique_ptr<PagePool> reopenWithPages(const std::string& path, int count) {
  {
    // The inner scope destroys the writing pool before the file is opened again, so the returned
    // pool starts with no page resident.
    auto pool = openPool(path);
    writePages(*pool, count);
  }
  return openPool(path);
}

TEST(PagePoolTest, PoolSizeLimits) {
  TempDir dir;
  const std::string path = dir.file("p.idx");
  EXPECT_EQ(PagePool::open(defaultIo(), path, 0).error(), Error::ZeroSizedPool);
  EXPECT_EQ(PagePool::open(defaultIo(), path, 63).error(), Error::PoolTooSmall);
  EXPECT_FALSE(std::filesystem::exists(path));  // refused before the file is touched
  // Opening creates the file but allocates no page in it.
  auto pool = openPool(path, 64);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->pager().numPages(), 0u);
  EXPECT_EQ(bptree_test::fileSize(path), 0u);
}

// A page is 65,535 bytes, so 131,070 is exactly two pages. 65,536 is one byte too many and 65,534
// one too few, and an empty file counts as a valid one with no pages.
TEST(PagePoolTest, FileLengthMustBeWholePages) {
  TempDir dir;
  const struct {
    size_t length;
    bool ok;
    uint64_t pages;
  } cases[] = {{0, true, 0}, {65536, false, 0}, {131070, true, 2}, {65534, false, 0}};
  for (const auto& c : cases) {
    const std::string path = dir.file("f" + std::to_string(c.length));
    bptree_test::writeFile(path, std::string(c.length, '\0'));
    auto pager = Pager::open(defaultIo(), path);
    ASSERT_EQ(pager.has_value(), c.ok) << c.length;
    if (c.ok) {
      EXPECT_EQ((*pager)->numPages(), c.pages);
    } else {
      EXPECT_EQ(pager.error(), Error::InvalidDbFile);
    }
  }
}

TEST(PagePoolTest, PinsKeepPagesResident) {
  TempDir dir;
  auto pool = openPool(dir.file("p.idx"));
  writePages(*pool, 200);
  auto first = pool->fetchPage(5);
  auto second = pool->fetchPage(5);
  ASSERT_TRUE(first && second);
  // A second fetch of a resident page returns the same frame and only adds a pin.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->pin_count, 2u);
  // A hundred other pages go through 64 frames, so every frame that may be evicted comes under
  // pressure.
  auto cycle = [&] {
    for (uint64_t id = 100; id < 200; ++id) touch(*pool, id);
  };
  pool->unpinPage(5, false);
  cycle();  // page 5 still pinned once: never evicted
  EXPECT_EQ((*first)->page_id, 5u);
  EXPECT_EQ(pool->pageOf(*first).data()[100], 5);
  pool->unpinPage(5, false);
  cycle();
  // The second round is there because a frame with its reference bit set is spared by the first
  // sweep that meets it. The check below looks at the frame, since fetching page 5 would bring it
  // back.
  cycle();
  EXPECT_NE((*first)->page_id, std::optional<uint64_t>(5));
  EXPECT_EQ(pool->pinnedFrames(), 0u);
}

TEST(PagePoolTest, AllFramesPinnedChangesNothing) {
  TempDir dir;
  auto pool = openPool(dir.file("p.idx"));
  writePages(*pool, 70);
  // The pins are kept on purpose: 64 different pages now hold all 64 frames, and page 65 is not
  // among them.
  for (uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(pool->fetchPage(id).has_value());
  // The frames are copied because frames() shows live state, which would change along with the
  // pool.
  const std::vector<Frame> before(pool->frames().begin(), pool->frames().end());
  EXPECT_EQ(pool->fetchPage(65).error(), Error::NoFreeFrames);
  EXPECT_EQ(pool->newPage(PageType::leaf).error(), Error::NoFreeFrames);
  const std::vector<Frame> after(pool->frames().begin(), pool->frames().end());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].page_id, before[i].page_id);
    EXPECT_EQ(after[i].pin_count, before[i].pin_count);
    EXPECT_EQ(after[i].is_dirty, before[i].is_dirty);
  }
  // The refused newPage must fail for lack of a frame before it takes an id from the pager.
  EXPECT_EQ(pool->pager().numPages(), 70u);  // no page id was used up
}

TEST(PagePoolTest, ReferencedFrameSurvivesOneSweep) {
  TempDir dir;
  auto pool = reopenWithPages(dir.file("p.idx"), 70);
  auto touch = [&](uint64_t id) { ::touch(*pool, id); };
  // Free frames go highest first: page i lands in frame 63 - i.
  for (uint64_t id = 0; id < 64; ++id) touch(id);
  // This stays a live view, so the checks below see each change without asking again.
  const auto frames = pool->frames();
  ASSERT_EQ(frames[0].page_id, 63u);
  // Every bit is set, so the first sweep clears them all and comes back to
  // frame 0.
  touch(64);
  EXPECT_EQ(frames[0].page_id, 64u);
  // Frame 0 is left out because it was just filled with page 64.
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_FALSE(frames[i].is_referenced) << i;
  // Frame 1 is used again: the next sweep spares it and takes frame 2.
  touch(62);
  // The hand stands at frame 1, where page 62 has just set its bit again. The sweep clears that
  // bit and moves on to frame 2, whose bit is already clear, so page 61 is the one replaced.
  touch(65);
  EXPECT_EQ(frames[1].page_id, 62u);
  EXPECT_FALSE(frames[1].is_referenced);
  EXPECT_EQ(frames[2].page_id, 65u);
}

TEST(PagePoolTest, ChangedBytesOnDiskAreRefused) {
  TempDir dir;
  const std::string path = dir.file("p.idx");
  {
    auto pool = openPool(path);
    writePages(*pool, 3);
  }
  std::string bytes = bptree_test::readFile(path);
  // One flipped bit per page is enough to break its checksum. Page 2 is left alone to show that
  // damage to one page does not affect another.
  bytes[1 * kPageSize + 500] ^= 0x01;  // page 1
  bytes[0 * kPageSize + 500] ^= 0x01;  // page 0 is never verified
  bptree_test::writeFile(path, bytes);

  // The capture has to exist before the failing fetches, as the messages are logged during them.
  LogCapture log;
  auto pool = openPool(path);
  auto header = pool->fetchPage(0);
  ASSERT_TRUE(header.has_value());
  pool->unpin(*header, false);
  EXPECT_EQ(pool->fetchPage(1).error(), Error::InvalidChecksum);
  EXPECT_EQ(pool->checksumFailed(), 1u);
  // A page past the end gives the same error and raises the same counter as a damaged one; only
  // beyond_eof in the log tells them apart.
  EXPECT_EQ(pool->fetchPage(9).error(), Error::InvalidChecksum);  // beyond the end
  EXPECT_EQ(pool->checksumFailed(), 2u);
  const std::string text = log.text();
  EXPECT_NE(text.find("[ERROR][default] InvalidChecksum: file=" + path +
                      " page_id=1 num_pages=3 stored="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" beyond_eof=false\n"), std::string::npos);
  EXPECT_NE(text.find("page_id=9 num_pages=3 stored=0 expected="), std::string::npos);
  EXPECT_NE(text.find(" beyond_eof=true\n"), std::string::npos);
  // The refused pages are not mapped: the pool is as usable as before.
  EXPECT_EQ(pool->pinnedFrames(), 0u);
  auto ok = pool->fetchPage(2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(pool->pageOf(*ok).data()[100], 2);
  pool->unpin(*ok, false);
}

TEST(PagePoolTest, PageBeyondTheEndNeverPassesForAnother) {
  TempDir dir;
  auto pool = reopenWithPages(dir.file("p.idx"), 64);
  // Every frame now holds a verified page image with a valid checksum; the
  // next miss reuses one of them for a page the file does not have.
  for (uint64_t id = 0; id < 64; ++id) touch(*pool, id);
  // Page 64 is the first id past the end. For the largest id, the byte offset does not fit in 64
  // bits, so a wrapped product must not lead to some real page.
  EXPECT_EQ(pool->fetchPage(64).error(), Error::InvalidChecksum);
  EXPECT_EQ(pool->fetchPage(1'000'000).error(), Error::InvalidChecksum);
  EXPECT_EQ(pool->fetchPage(~uint64_t{0}).error(), Error::InvalidChecksum);
}

TEST(PagePoolTest, FreeChainRoundTripsReversed) {
  TempDir dir;
  const std::string path = dir.file("p.idx");
  auto pool = openPool(path);
  writePages(*pool, 8);
  Pager& pager = pool->pager();
  // Pages 0 and 1 can never be freed: the calls leave the list empty. That lets 0 serve as the end
  // mark of the chain on disk.
  for (uint64_t id : {0, 1}) pager.freePage(id);
  EXPECT_TRUE(pager.freePages().empty());
  EXPECT_EQ(pager.allocPage(), 8u);  // nothing free: the file grows
  for (uint64_t id : {3, 6, 4}) pager.freePage(id);
  auto head = pager.persistFreeList();
  ASSERT_TRUE(head.has_value());
  // The page freed last becomes the head, so the chain on disk is 4 -> 6 -> 3 -> 0. Loading lists
  // it in that order, and allocPage takes from the back, so 3 is handed out first although 4 was
  // freed last.
  EXPECT_EQ(*head, 4u);
  ASSERT_TRUE(pager.loadFreeList(*head).has_value());
  EXPECT_EQ(pager.freePages(), (std::vector<uint64_t>{4, 6, 3}));
  EXPECT_EQ(pager.allocPage(), 3u);
}

TEST(PagePoolTest, LoopingFreeChainIsRefused) {
  TempDir dir;
  const std::string path = dir.file("p.idx");
  auto pool = openPool(path);
  writePages(*pool, 6);
  Pager& pager = pool->pager();
  for (uint64_t id : {3, 4}) pager.freePage(id);
  ASSERT_TRUE(pager.persistFreeList().has_value());  // 4 -> 3 -> 0
  pool.reset();
  std::string bytes = bptree_test::readFile(path);
  const uint64_t back_to_four = 4;
  // Each free page keeps the id of the next one in the 8 bytes at offset 8.
  std::memcpy(&bytes[3 * kPageSize + 8], &back_to_four, 8);  // 4 -> 3 -> 4 ...
  bptree_test::writeFile(path, bytes);
  pool = openPool(path);
  // Opening the pool succeeded because the chain is followed only here. A walk without a limit
  // would never end on this loop, and 17 fails because the file has only 6 pages.
  EXPECT_EQ(pool->pager().loadFreeList(4).error(), Error::InvalidDbFile);
  EXPECT_EQ(pool->pager().loadFreeList(17).error(), Error::InvalidDbFile);
}

TEST(PagePoolTest, DirtinessAndDiscard) {
  TempDir dir;
  auto pool = openPool(dir.file("p.idx"));
  writePages(*pool, 4);
  auto f = pool->fetchPage(2);
  ASSERT_TRUE(f.has_value());
  pool->unpinPage(2, true);
  // The pin count is unsigned, so going below zero would wrap to a huge value and pin the frame
  // for good.
  pool->unpinPage(2, false);  // unpinning an unpinned page changes nothing
  pool->unpinPage(77, true);  // nor does an unmapped id
  EXPECT_TRUE((*f)->is_dirty);
  EXPECT_EQ((*f)->pin_count, 0u);
  f = pool->fetchPage(2);
  EXPECT_EQ(pool->discardPage(2).error(), Error::PageStillPinned);
  pool->unpinPage(2, false);
  EXPECT_TRUE((*f)->is_dirty);  // false never clears it
  // Discarding accepts a dirty page, whose changes are dropped, and hands its id to the pager. The
  // next new page then gets id 2 instead of extending the file to id 4.
  ASSERT_TRUE(pool->discardPage(2).has_value());
  EXPECT_EQ(pool->pager().freePages(), std::vector<uint64_t>{2});
  auto reused = pool->newPage(PageType::internal);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(pool->pageIdOf(*reused), 2u);
  pool->unpin(*reused, true);
}

TEST(PagePoolTest, FailedWriteBackKeepsThePage) {
  MemIo io;
  auto opened = PagePool::open(io, "/mem/p.idx", 64);
  ASSERT_TRUE(opened.has_value());
  auto& pool = *opened;
  for (int i = 0; i < 64; ++i) {
    auto f = pool->newPage(PageType::leaf);
    ASSERT_TRUE(f.has_value());
    pool->pageOf(*f).data()[100] = static_cast<uint8_t>(i);
    pool->unpin(*f, true);
  }
  io.fail_writes = true;
  // Every frame is dirty: the victim cannot be written, so no frame is reused.
  EXPECT_EQ(pool->newPage(PageType::leaf).error(), Error::IoError);
  EXPECT_EQ(pool->flushPage(5).error(), Error::IoError);
  EXPECT_EQ(pool->flushAllPages().error(), Error::IoError);
  // A failed close must leave the pool usable, because the pages are fetched again below and close
  // is then retried.
  EXPECT_EQ(pool->close().error(), Error::IoError);
  io.fail_writes = false;
  for (uint64_t id = 0; id < 64; ++id) {
    auto f = pool->fetchPage(id);
    ASSERT_TRUE(f.has_value());
    // The pages are still dirty, which shows that they stayed in memory with their changes and
    // were not lost to the failed writes.
    EXPECT_TRUE((*f)->is_dirty);
    EXPECT_EQ(pool->pageOf(*f).data()[100], id);
    pool->unpin(*f, false);
  }
  ASSERT_TRUE(pool->close().has_value());
  // Exactly 64 pages arrive, so the newPage that failed did not add one.
  EXPECT_EQ(io.files["/mem/p.idx"]->durable.size(), 64u * kPageSize);
}

}  // namespace
