/*
 * Checks the layout of a single page held in a plain byte buffer: space accounting, key order,
 * child lookup, deletion with compaction, updates in place and detection of damage. The slot array
 * starts at byte 40 and cell bytes are taken from the end of the page, with the free space between
 * them. SlottedPage works directly on the buffer, so the tests can compare whole images to show
 * that a refused call changed nothing, or overwrite bytes to imitate damage.
 */
#include "db/src/storage/slotted_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/tests/bptree/bptree_util.h"

namespace {

using storage::bptree::Cell;
using storage::bptree::kPageSize;
using storage::bptree::PageType;
using storage::bptree::SlottedPage;
using utils::Error;

class SlottedPageTest : public ::testing::Test {
 protected:
  // The buffer starts out filled with 0xAB, so a byte that reset fails to clear shows up in the
  // test of the empty page.
  SlottedPageTest() : image_(kPageSize, 0xAB), page_(image_.data()) { page_.reset(PageType::leaf); }

  // Inserting at the index found for the key keeps the slots sorted whatever order a test adds
  // keys in. The searches depend on that order.
  void put(const std::string& key, const std::string& value = "") {
    ASSERT_TRUE(page_.insertCell(page_.findInsertIndex(key), key, value).has_value()) << key;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    // The iterator passes over deleted cells, so this lists live keys only, and the loop ends at
    // the first empty optional.
    for (auto it = page_.cells(); auto c = it.next();) out.emplace_back(c->key);
    return out;
  }

  // The buffer must be declared before page_, because members are initialised in this order and
  // page_ takes the buffer's address.
  std::vector<uint8_t> image_;
  SlottedPage page_;
};

TEST_F(SlottedPageTest, EmptyPageAndCellAccounting) {
  EXPECT_EQ(page_.freeSpaceStart(), 40);
  EXPECT_EQ(page_.freeSpaceEnd(), 65535);
  EXPECT_EQ(page_.freeSpace(), 65495);
  EXPECT_TRUE(page_.headerIsSane());
  for (size_t i = 0; i < kPageSize; ++i) {
    // The header fields are little-endian: free_space_start is 40, which fills byte 12 and leaves
    // 13 zero, and free_space_end is 65535, which fills 14 and 15. The leaf type is stored as 0,
    // so byte 8 needs no exception.
    if (i != 12 && i != 14 && i != 15) {
      ASSERT_EQ(image_[i], 0) << "byte " << i;
    }
  }
  put(std::string(16, 'k'), std::string(8, 'v'));
  // A cell costs 6 bytes beyond its key and value: 16 + 8 + 6 = 30.
  EXPECT_EQ(page_.freeSpace(), 65495 - 30);
  auto cell = page_.getCell(0);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->key, std::string(16, 'k'));
  EXPECT_EQ(cell->value, std::string(8, 'v'));
  EXPECT_FALSE(page_.getCell(1));
}

TEST_F(SlottedPageTest, FillingToTheLastByte) {
  put("a");
  // The first cell takes 1 + 6 bytes and leaves 65,488, so 65,482 remain for the second key and
  // value together. With a one-byte key, a value of 65,481 fits exactly and one of 65,482 does
  // not.
  const size_t room = page_.freeSpace() - 6;  // cell bytes that still fit
  const std::string key = "b";
  std::vector<uint8_t> before;
  // One byte more than fits is refused without touching the page.
  const std::string too_big(room - key.size() + 1, 'x');
  before.assign(image_.begin(), image_.end());
  EXPECT_EQ(page_.insertCell(1, key, too_big).error(), Error::PageFull);
  EXPECT_EQ(std::vector<uint8_t>(image_.begin(), image_.end()), before);
  ASSERT_TRUE(page_.insertCell(1, key, std::string(room - key.size(), 'x')).has_value());
  EXPECT_EQ(page_.freeSpace(), 0);
}

TEST_F(SlottedPageTest, InsertRefusals) {
  struct Case {
    std::string key;
    size_t value_len;
    Error error;
  } cases[] = {
      {"", 1, Error::ZeroLengthKey},
      {std::string(65536, 'k'), 0, Error::KeyTooLarge},
      {"k", 65536, Error::ValueTooLarge},
  };
  for (const auto& c : cases) {
    const std::string value(c.value_len, 'v');
    auto r = page_.insertCell(0, c.key, value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(page_.numCells(), 0);
  }
}

TEST_F(SlottedPageTest, KeyOrderAndSearches) {
  // Bytes compare unsigned, and a proper prefix sorts first.
  for (std::string k : {"ab", "abc", "\x80", "a", "b"}) put(k, "v");
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "ab", "abc", "b", "\x80"}));
  EXPECT_EQ(page_.findInsertIndex("abb"), 2);  // before "abc"
  EXPECT_EQ(page_.findInsertIndex("a"), 0);
  // A key above all others gets the index one past the last cell, here 5.
  EXPECT_EQ(page_.findInsertIndex("\xff"), 5);
  EXPECT_EQ(page_.findCellByKey("abc"), 2);
  EXPECT_FALSE(page_.findCellByKey("abcd"));
  EXPECT_FALSE(page_.findCellByKey("\x80\x01"));
  EXPECT_FALSE(page_.findCellByKey(""));
}

TEST_F(SlottedPageTest, ChildRouting) {
  page_.reset(PageType::internal);
  page_.setLeftmostChildId(7);
  // A child id is stored as the raw 8 bytes of the integer.
  auto child = [](uint64_t id) { return std::string(reinterpret_cast<char*>(&id), 8); };
  put("g", child(10));
  put("p", child(20));
  const struct {
    std::string key;
    // A separator belongs to the child on its right: "g" itself goes to 10, and only smaller keys,
    // the empty one included, go to the leftmost child 7.
    uint64_t child;
  } routes[] = {{"", 7}, {"a", 7}, {"g", 10}, {"h", 10}, {"p", 20}, {"z", 20}};
  for (const auto& r : routes) EXPECT_EQ(page_.findChildPageId(r.key), r.child) << r.key;
  // Index 0 stands for the leftmost child, which has no cell, so the child in cell i has index i +
  // 1.
  EXPECT_EQ(page_.findChildIndex(7), 0);
  EXPECT_EQ(page_.findChildIndex(10), 1);
  EXPECT_EQ(page_.findChildIndex(20), 2);
  EXPECT_FALSE(page_.findChildIndex(99));
}

TEST_F(SlottedPageTest, DeleteThenCompact) {
  page_.setParentPageId(3);
  page_.setNextPageId(4);
  for (std::string k : {"a", "b", "c"}) put(k, "value");
  const uint16_t free_before = page_.freeSpace();
  page_.deleteCell(1);
  // Deleting only marks the slot, so the count stays at 3 and "c" keeps index 2 until compact
  // closes the gap.
  EXPECT_EQ(page_.numCells(), 3);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(page_.findCellByKey("b"));
  EXPECT_EQ(page_.findCellByKey("c"), 2);
  std::vector<uint8_t> scratch;
  ASSERT_TRUE(page_.compact(scratch).has_value());
  EXPECT_EQ(page_.numCells(), 2);
  // What comes back is the key "b", the 5 bytes of "value" and the 6 bytes of overhead, 12 in all.
  EXPECT_EQ(page_.freeSpace(), free_before + 1 + 5 + 6);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(page_.getCell(1)->value, "value");
  EXPECT_EQ(page_.parentPageId(), 3u);
  EXPECT_EQ(page_.nextPageId(), 4u);
}

TEST_F(SlottedPageTest, RemoveCellEqualsDeleteThenCompact) {
  // Inserted out of key order, so cell bytes and slots are interleaved.
  for (std::string k : {"m", "c", "x", "a", "q", "f"}) put(k, std::string(k[0] - 'a' + 1, k[0]));
  auto contents = [](SlottedPage& p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = p.cells(); auto c = it.next();) out.emplace_back(c->key, c->value);
    return out;
  };
  std::vector<uint8_t> scratch;
  // Each slot removed alone, and once with another slot already deleted
  // (which takes the general path).
  for (int already_deleted : {-1, 2}) {
    for (uint16_t i = 0; i < page_.numCells(); ++i) {
      if (i == already_deleted) continue;
      // Each pass works on fresh copies of the image, so the fixture's page keeps all six cells
      // throughout.
      std::vector<uint8_t> a_image(image_), b_image(image_);
      SlottedPage a(a_image.data()), b(b_image.data());
      if (already_deleted >= 0) {
        a.deleteCell(static_cast<uint16_t>(already_deleted));
        b.deleteCell(static_cast<uint16_t>(already_deleted));
      }
      ASSERT_TRUE(a.removeCell(i, scratch).has_value());
      b.deleteCell(i);
      ASSERT_TRUE(b.compact(scratch).has_value());
      // Live entries are compared instead of raw images, as leftover bytes in the free area do not
      // matter.
      EXPECT_EQ(contents(a), contents(b)) << i;
      EXPECT_EQ(a.numCells(), b.numCells());
      EXPECT_EQ(a.freeSpace(), b.freeSpace());
      EXPECT_TRUE(a.headerIsSane());
    }
  }
}

TEST_F(SlottedPageTest, UpdateInPlace) {
  put("a", "12345678");
  put("b", "abcdefgh");
  std::vector<uint8_t> before(image_.begin(), image_.end());
  // An update overwrites the value where it lies, so only a value of the same length is accepted.
  EXPECT_EQ(page_.updateCell(0, "1234").error(), Error::ValueSizeMismatch);
  EXPECT_EQ(page_.updateCell(2, "12345678").error(), Error::InvalidCellIndex);
  EXPECT_EQ(std::vector<uint8_t>(image_.begin(), image_.end()), before);
  ASSERT_TRUE(page_.updateCell(0, "ABCDEFGH").has_value());
  EXPECT_EQ(page_.getCell(0)->value, "ABCDEFGH");
  EXPECT_EQ(page_.getCell(1)->value, "abcdefgh");
  page_.deleteCell(1);
  // A deleted slot still exists, so its error differs from that of index 2 above, which has no
  // slot.
  EXPECT_EQ(page_.updateCell(1, "12345678").error(), Error::CellDeleted);
}

TEST_F(SlottedPageTest, DamagedHeadersAreRecognised) {
  put("a", "v");
  EXPECT_TRUE(page_.headerIsSane());
  struct Damage {
    size_t offset;
    uint16_t value;
  } damages[] = {
      {8, 2},        // unknown page type (one byte, padding 0)
      {10, 0xFF00},  // num_cells beyond any page
      {12, 0x0030},  // free_space_start not matching num_cells
      {14, 0x0010},  // free_space_end below free_space_start
  };
  // Each damage is applied alone and undone afterwards, so every check has to be the one that
  // catches its own case.
  for (const auto& d : damages) {
    uint8_t saved[2];
    std::memcpy(saved, &image_[d.offset], 2);
    std::memcpy(&image_[d.offset], &d.value, 2);
    EXPECT_FALSE(page_.headerIsSane()) << "offset " << d.offset;
    std::memcpy(&image_[d.offset], saved, 2);
  }
  // A slot pointing past the end of the page is not a cell.
  image_[40] = 0xFF;
  image_[41] = 0xFF;
  EXPECT_FALSE(page_.getCell(0));
  EXPECT_EQ(page_.updateCell(0, "x").error(), Error::InvalidCellIndex);
}

}  // namespace
