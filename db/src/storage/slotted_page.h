#pragma once
// The slotted-page view over one index-file page image: a 40-byte header, a
// slot directory growing from the front and cells growing from the back.
//
// Page layout (all integers little-endian):
//
//   offset  width  field
//        0      8  checksum (written by the page file, see page_pool.h)
//        8      1  page_type: 0 leaf, 1 internal
//        9      1  padding, 0
//       10      2  num_cells: number of slots, deleted ones included
//       12      2  free_space_start = 40 + 6 * num_cells
//       14      2  free_space_end: first byte of the lowest cell (65,535 empty)
//       16      8  parent_page_id (0 for the root)
//       24      8  next_page_id (leaves: next leaf in key order; 0 last)
//       32      8  leftmost_child_id (internal pages: keys below separator 0)
//       40   6*n   slots: cell offset u16 | key length u16 | value length u16
//
// A cell is its key bytes followed at once by its value bytes. A slot whose
// key length is 0 is deleted. A leaf cell is (index key, index value); an
// internal cell is (separator key, 8-byte little-endian child page id), and
// the child's subtree holds the keys from that separator up to the next one.
//
// Keys order byte-wise, unsigned; a proper prefix sorts before the longer
// key. The tree keeps the valid cells of a page in strictly ascending key
// order by slot index.
//
// Thread-safety: a view is used by one thread at a time, and only while its
// buffer-pool frame is pinned.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace storage::bptree {

class CellsIterator;

// Size of every page of an index file (deliberately not 65,536).
inline constexpr uint32_t kPageSize = 65535;
static_assert(kPageSize <= std::numeric_limits<uint16_t>::max(),
              "free_space_end and cell offsets are 16-bit page offsets");
// Header fields (see the layout above). The page file's checksum comes first.
inline constexpr uint32_t kPageChecksumSize = sizeof(uint64_t);
inline constexpr uint32_t kPageTypeAt = kPageChecksumSize;
inline constexpr uint32_t kNumCellsAt = 10;
inline constexpr uint32_t kFreeStartAt = 12;
inline constexpr uint32_t kFreeEndAt = 14;
inline constexpr uint32_t kParentAt = 16;
inline constexpr uint32_t kNextAt = 24;
inline constexpr uint32_t kLeftmostAt = 32;
inline constexpr uint32_t kPageHeaderSize = kLeftmostAt + sizeof(uint64_t);
static_assert(kPageHeaderSize == 40);
// A slot: cell offset, key length, value length, 16 bits each.
inline constexpr uint32_t kSlotKeyLenAt = sizeof(uint16_t);
inline constexpr uint32_t kSlotValueLenAt = 2 * sizeof(uint16_t);
inline constexpr uint32_t kSlotSize = 3 * sizeof(uint16_t);
// Free bytes of an empty page.
inline constexpr uint32_t kPageCapacity = kPageSize - kPageHeaderSize;
// The most slots a page could ever hold; a header claiming more is damaged.
inline constexpr uint32_t kMaxSlots = kPageCapacity / kSlotSize;
// Longest key or value a cell can record (the slot fields are 16 bits).
inline constexpr uint32_t kMaxCellField = std::numeric_limits<uint16_t>::max();
static_assert(kPageCapacity == 65495);
// An internal cell's value: the child page id, 8 bytes little-endian.
inline constexpr uint32_t kChildIdSize = sizeof(uint64_t);

// Persisted in byte 8 of every tree page: values are frozen.
enum class PageType : uint8_t {
  leaf = 0,
  internal = 1,
};

// A key/value pair as views into a page image (or a scratch copy).
struct Cell {
  std::string_view key;
  std::string_view value;
  // Bytes the cell takes in the page, its slot not counted.
  size_t len() const { return key.size() + value.size(); }
};

// The tree's key order (see the file comment). Short keys, such as the
// 16-byte document keys of the primary index, are compared a word at a time
// in line; searches spend most of their time here.
inline int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 32) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  } else {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

class SlottedPage {
 public:
  // `data` is a kPageSize-byte page image that outlives the view.
  explicit SlottedPage(uint8_t* data) : data_(data) {}

  uint8_t* data() const { return data_; }

  // Header fields.
  uint8_t rawPageType() const { return data_[kPageTypeAt]; }
  PageType pageType() const { return static_cast<PageType>(data_[kPageTypeAt]); }
  bool isInternal() const {
    return data_[kPageTypeAt] == static_cast<uint8_t>(PageType::internal);
  }
  uint16_t numCells() const { return get16(kNumCellsAt); }
  uint16_t freeSpaceStart() const { return get16(kFreeStartAt); }
  uint16_t freeSpaceEnd() const { return get16(kFreeEndAt); }
  uint64_t parentPageId() const { return get64(kParentAt); }
  void setParentPageId(uint64_t id) { put64(kParentAt, id); }
  uint64_t nextPageId() const { return get64(kNextAt); }
  void setNextPageId(uint64_t id) { put64(kNextAt, id); }
  uint64_t leftmostChildId() const { return get64(kLeftmostAt); }
  void setLeftmostChildId(uint64_t id) { put64(kLeftmostAt, id); }

  // True when the header describes a page this view can work on safely:
  // a known type, a slot directory that fits, and cells inside the page.
  // Page images come from disk; a damaged header must never steer a read or
  // write outside the image.
  bool headerIsSane() const;

  // Formats the page as an empty page of `type`, every link 0.
  void reset(PageType type);
  // Removes every cell; keeps the type, parent, next and leftmost links.
  void clear();

  uint16_t freeSpace() const { return static_cast<uint16_t>(freeSpaceEnd() - freeSpaceStart()); }
  // True when a cell of these lengths and its slot fit the free space.
  bool hasSpace(size_t key_len, size_t value_len) const {
    return key_len + value_len + kSlotSize <= freeSpace();
  }

  // The cell of slot `index`, or nothing when the slot is past num_cells,
  // deleted, or would reach past the end of the page.
  std::optional<Cell> getCell(uint16_t index) const;

  // Inserts a cell whose slot becomes slot `index` (later slots move up).
  // Fails, changing nothing, with ZeroLengthKey, KeyTooLarge, ValueTooLarge
  // or PageFull. REQUIRES: index <= numCells(); the caller keeps key order.
  [[nodiscard]] utils::Result<void> insertCell(uint16_t index, std::string_view key,
                                               std::string_view value);

  // Marks a slot deleted; its bytes stay until compact(). An index past
  // num_cells is ignored.
  void deleteCell(uint16_t index);

  // Deletes slot `index` and compacts, as deleteCell followed by compact()
  // would, but in one pass over the page when the other slots are all valid
  // cells: the cells below the removed one move up by its size. Fails only
  // as compact() does.
  [[nodiscard]] utils::Result<void> removeCell(uint16_t index, std::vector<uint8_t>& scratch);

  // Overwrites the value of slot `index` in place with bytes of the same
  // length. Fails, changing nothing, with InvalidCellIndex, CellDeleted or
  // ValueSizeMismatch.
  [[nodiscard]] utils::Result<void> updateCell(uint16_t index, std::string_view value);

  // The first slot whose key is equal to or after `key` (a lower bound).
  uint16_t findInsertIndex(std::string_view key) const;
  // The slot holding exactly `key`; an empty key never matches.
  std::optional<uint16_t> findCellByKey(std::string_view key) const;
  // Internal pages: the child covering `key` (leftmost_child_id for an empty
  // key or a key before every separator).
  uint64_t findChildPageId(std::string_view key) const;
  // Internal pages: 0 when `child` is the leftmost child, i + 1 when it is
  // the child of cell i, nothing when the page does not list it.
  std::optional<uint16_t> findChildIndex(uint64_t child) const;

  // Rewrites the page without deleted slots, keeping slot order and links.
  // `scratch` is reused memory for the live cells. Fails with CompactFailed
  // (after logging) only if a live cell no longer fits, which a page holding
  // valid cells cannot cause.
  [[nodiscard]] utils::Result<void> compact(std::vector<uint8_t>& scratch);

  // The child page id stored in an internal cell's value.
  static uint64_t childOf(const Cell& cell) {
    return cell.value.size() < kChildIdSize
               ? 0
               : utils::coding::decodeFixed<uint64_t>(
                     reinterpret_cast<const uint8_t*>(cell.value.data()));
  }

  CellsIterator cells() const;

 private:
  uint16_t get16(uint32_t off) const { return utils::coding::decodeFixed<uint16_t>(data_ + off); }
  uint64_t get64(uint32_t off) const { return utils::coding::decodeFixed<uint64_t>(data_ + off); }
  void put16(uint32_t off, uint16_t v) { utils::coding::encodeFixed<uint16_t>(data_ + off, v); }
  void put64(uint32_t off, uint64_t v) { utils::coding::encodeFixed<uint64_t>(data_ + off, v); }
  uint32_t slotOffset(uint16_t i) const { return kPageHeaderSize + kSlotSize * i; }
  // The key of slot i when it is a valid cell (no value is decoded).
  std::optional<std::string_view> keyAt(uint16_t i) const;
  void writeHeader(uint8_t type, uint64_t parent, uint64_t next, uint64_t leftmost);

  uint8_t* data_;
};

// Walks the valid cells of a page in slot order. Holds its own copy of the
// view, so it may outlive the expression that produced the view.
class CellsIterator {
 public:
  explicit CellsIterator(SlottedPage page) : page_(page) {}
  std::optional<Cell> next();

 private:
  SlottedPage page_;
  uint16_t index_ = 0;
};

inline CellsIterator SlottedPage::cells() const { return CellsIterator(*this); }

}  // namespace storage::bptree
