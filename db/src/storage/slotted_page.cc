/*
 * Edits and searches one index page in place, working directly on the caller's bytes. Slots are
 * the index of the page: searches probe them through getCell, which turns a slot into views of the
 * key and value bytes or yields nothing. Inserting takes space from the gap between slots and
 * cells, deleting only marks a slot, and the gap grows again when the page is packed. All state
 * lives in the page image, so the cell count and both free-space bounds must change together with
 * the slots they describe.
 */
#include "db/src/storage/slotted_page.h"

#include <cassert>

#include "lib/utils/log.h"

namespace storage::bptree {

using utils::Error;
using utils::Result;
using utils::fail;

// The index advances before the slot is judged, so a skipped slot is not visited again, and a
// finished iterator keeps returning nothing unless the page gains slots.
std::optional<Cell> CellsIterator::next() {
  while (index_ < page_.numCells()) {
    auto cell = page_.getCell(index_++);
    if (cell) return cell;
  }
  return std::nullopt;
}

bool SlottedPage::headerIsSane() const {
  const uint8_t type = rawPageType();
  if (type != static_cast<uint8_t>(PageType::leaf) &&
      type != static_cast<uint8_t>(PageType::internal)) {
    return false;
  }
  const uint32_t n = numCells();
  if (n > kMaxSlots) return false;
  const uint32_t start = freeSpaceStart();
  const uint32_t end = freeSpaceEnd();
  // The sum is done in 32 bits and must match exactly: three slots require a start of 40 + 6 * 3 =
  // 58. Slot contents are not examined here; getCell checks those one by one.
  return start == kPageHeaderSize + kSlotSize * n && start <= end && end <= kPageSize;
}

// Leaves the checksum bytes and everything after the header alone; reset and clear zero the whole
// page first.
void SlottedPage::writeHeader(uint8_t type, uint64_t parent, uint64_t next, uint64_t leftmost) {
  data_[kPageTypeAt] = type;
  data_[kPageTypeAt + 1] = 0;  // padding
  put16(kNumCellsAt, 0);
  put16(kFreeStartAt, static_cast<uint16_t>(kPageHeaderSize));
  put16(kFreeEndAt, static_cast<uint16_t>(kPageSize));
  put64(kParentAt, parent);
  put64(kNextAt, next);
  put64(kLeftmostAt, leftmost);
}

void SlottedPage::reset(PageType type) {
  std::memset(data_, 0, kPageSize);
  writeHeader(static_cast<uint8_t>(type), 0, 0, 0);
}

void SlottedPage::clear() {
  // The links must be read before the memset, which wipes the header too. The type is carried as a
  // raw byte, so it survives unchanged whatever its value.
  const uint8_t type = rawPageType();
  const uint64_t parent = parentPageId();
  const uint64_t next = nextPageId();
  const uint64_t leftmost = leftmostChildId();
  std::memset(data_, 0, kPageSize);
  writeHeader(type, parent, next, leftmost);
}

// The returned views point into the page, so any later call that moves or clears cells invalidates
// them.
std::optional<Cell> SlottedPage::getCell(uint16_t index) const {
  if (index >= numCells()) return std::nullopt;
  const uint8_t* slot = data_ + slotOffset(index);
  const uint32_t off = utils::coding::decodeFixed<uint16_t>(slot);
  const uint32_t klen = utils::coding::decodeFixed<uint16_t>(slot + kSlotKeyLenAt);
  const uint32_t vlen = utils::coding::decodeFixed<uint16_t>(slot + kSlotValueLenAt);
  // The three fields are widened to 32 bits so that their sum, at most 196,605, cannot wrap around
  // and slip under the page size.
  if (klen == 0 || off + klen + vlen > kPageSize) return std::nullopt;
  const char* base = reinterpret_cast<const char*>(data_ + off);
  return Cell{std::string_view(base, klen), std::string_view(base + klen, vlen)};
}

std::optional<std::string_view> SlottedPage::keyAt(uint16_t i) const {
  auto cell = getCell(i);
  if (!cell) return std::nullopt;
  return cell->key;
}

Result<void> SlottedPage::insertCell(uint16_t index, std::string_view key,
                                     std::string_view value) {
  if (key.empty()) return fail(Error::ZeroLengthKey);
  if (key.size() > kMaxCellField) return fail(Error::KeyTooLarge);
  if (value.size() > kMaxCellField) return fail(Error::ValueTooLarge);
  if (!hasSpace(key.size(), value.size())) return fail(Error::PageFull);
  const uint16_t n = numCells();
  assert(index <= n);
  // Where assert is compiled out, an index past the end becomes an append rather than leaving a
  // hole in the slot directory.
  if (index > n) index = n;
  if (index < n) {
    uint8_t* at = data_ + slotOffset(index);
    std::memmove(at + kSlotSize, at, static_cast<size_t>(n - index) * kSlotSize);
  }
  // On an empty page a 16-byte key with an 8-byte value gives 65535 - 24 = 65511, while the free
  // start goes from 40 to 46.
  const uint16_t end = static_cast<uint16_t>(freeSpaceEnd() - key.size() - value.size());
  std::memcpy(data_ + end, key.data(), key.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!value.empty()) std::memcpy(data_ + end + key.size(), value.data(), value.size());
  uint8_t* slot = data_ + slotOffset(index);
  utils::coding::encodeFixed<uint16_t>(slot, end);
  utils::coding::encodeFixed<uint16_t>(slot + kSlotKeyLenAt, static_cast<uint16_t>(key.size()));
  utils::coding::encodeFixed<uint16_t>(slot + kSlotValueLenAt, static_cast<uint16_t>(value.size()));
  put16(kNumCellsAt, static_cast<uint16_t>(n + 1));
  put16(kFreeStartAt, static_cast<uint16_t>(freeSpaceStart() + kSlotSize));
  put16(kFreeEndAt, end);
  return {};
}

// The slot count stays the same, so the indexes of other slots remain valid, and freeSpace does
// not grow yet.
void SlottedPage::deleteCell(uint16_t index) {
  if (index >= numCells()) return;
  put16(slotOffset(index) + kSlotKeyLenAt, 0);  // key length 0: deleted
}

Result<void> SlottedPage::removeCell(uint16_t index, std::vector<uint8_t>& scratch) {
  const uint32_t n = numCells();
  const uint32_t end = freeSpaceEnd();
  // The one-pass move is only sound when every slot is a live cell inside
  // the cell area; anything else goes the long way, which copes with any
  // slot.
  bool simple = index < n;
  uint8_t* const slots = data_ + kPageHeaderSize;
  for (uint32_t i = 0; simple && i < n; ++i) {
    const uint8_t* slot = slots + kSlotSize * i;
    const uint32_t o = utils::coding::decodeFixed<uint16_t>(slot);
    const uint32_t klen = utils::coding::decodeFixed<uint16_t>(slot + kSlotKeyLenAt);
    const uint32_t vlen = utils::coding::decodeFixed<uint16_t>(slot + kSlotValueLenAt);
    simple = klen != 0 && o >= end && o + klen + vlen <= kPageSize;
  }
  // An index past the end deletes nothing here, yet the page is still compacted. Other dead slots
  // go as well, so later indexes can drop by more than one.
  if (!simple) {
    deleteCell(index);
    return compact(scratch);
  }
  uint8_t* removed = slots + kSlotSize * index;
  const uint32_t off = utils::coding::decodeFixed<uint16_t>(removed);
  const uint32_t len = static_cast<uint32_t>(utils::coding::decodeFixed<uint16_t>(removed + kSlotKeyLenAt)) +
                       utils::coding::decodeFixed<uint16_t>(removed + kSlotValueLenAt);
  // With 10-byte cells at 65525, 65515 and 65505, removing the middle one moves the 10 bytes at
  // 65505 up to 65515, and the free end becomes 65515. The ranges can overlap, hence memmove.
  // Removing the lowest cell moves nothing.
  std::memmove(data_ + end + len, data_ + end, off - end);
  std::memset(data_ + end, 0, len);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* slot = slots + kSlotSize * i;
    const uint32_t o = utils::coding::decodeFixed<uint16_t>(slot);
    // Only cells that lay below the removed one have moved; the removed slot's own offset equals
    // off and is left as it is.
    if (o < off) utils::coding::encodeFixed<uint16_t>(slot, static_cast<uint16_t>(o + len));
  }
  std::memmove(removed, removed + kSlotSize, static_cast<size_t>(n - index - 1) * kSlotSize);
  std::memset(slots + kSlotSize * (n - 1), 0, kSlotSize);
  put16(kNumCellsAt, static_cast<uint16_t>(n - 1));
  put16(kFreeStartAt, static_cast<uint16_t>(freeSpaceStart() - kSlotSize));
  put16(kFreeEndAt, static_cast<uint16_t>(end + len));
  return {};
}

Result<void> SlottedPage::updateCell(uint16_t index, std::string_view value) {
  if (index >= numCells()) return fail(Error::InvalidCellIndex);
  const uint8_t* slot = data_ + slotOffset(index);
  const uint32_t off = utils::coding::decodeFixed<uint16_t>(slot);
  const uint32_t klen = utils::coding::decodeFixed<uint16_t>(slot + kSlotKeyLenAt);
  const uint32_t vlen = utils::coding::decodeFixed<uint16_t>(slot + kSlotValueLenAt);
  if (klen == 0) return fail(Error::CellDeleted);
  // The value must keep its length because other cell bytes may follow it directly.
  if (value.size() != vlen) return fail(Error::ValueSizeMismatch);
  // A slot pointing past the page is not a cell; never write through it.
  if (off + klen + vlen > kPageSize) return fail(Error::InvalidCellIndex);
  if (vlen != 0) std::memcpy(data_ + off + klen, value.data(), vlen);
  return {};
}

// Equality does not end the search but narrows it to the left. With keys b, d, f, looking for d
// gives 1, and looking for g gives 3, the append position.
uint16_t SlottedPage::findInsertIndex(std::string_view key) const {
  uint32_t lo = 0;
  uint32_t hi = numCells();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(static_cast<uint16_t>(mid));
    if (!k || compareKeys(*k, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint16_t>(lo);
}

std::optional<uint16_t> SlottedPage::findCellByKey(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  uint32_t lo = 0;
  uint32_t hi = numCells();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(static_cast<uint16_t>(mid));
    if (!k) {
      lo = mid + 1;
      continue;
    }
    const int c = compareKeys(*k, key);
    // Valid keys are strictly ascending, so the first match is the only one.
    if (c == 0) return static_cast<uint16_t>(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

uint64_t SlottedPage::findChildPageId(std::string_view key) const {
  const int32_t n = numCells();
  if (key.empty() || n == 0) return leftmostChildId();
  // The bounds are signed because -1 stands for the leftmost child. With separators d and m, key m
  // ends at lo = 1 and takes that cell's child, while key a leaves lo at -1.
  int32_t lo = -1;
  int32_t hi = n;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(static_cast<uint16_t>(mid));
    if (!k || compareKeys(*k, key) > 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (lo < 0) return leftmostChildId();
  // lo moves only to a slot whose key was just read, so getCell has a value here.
  return childOf(*getCell(static_cast<uint16_t>(lo)));
}

std::optional<uint16_t> SlottedPage::findChildIndex(uint64_t child) const {
  if (leftmostChildId() == child) return 0;
  const uint16_t n = numCells();
  // Cells are ordered by separator, not by child id, so this has to be a linear scan.
  for (uint16_t i = 0; i < n; ++i) {
    auto cell = getCell(i);
    // The length test matters because childOf returns 0 for a short value, which would otherwise
    // match a search for child 0.
    if (cell && cell->value.size() >= kChildIdSize && childOf(*cell) == child) {
      return static_cast<uint16_t>(i + 1);
    }
  }
  return std::nullopt;
}

Result<void> SlottedPage::compact(std::vector<uint8_t>& scratch) {
  // Keep a copy of the slot directory and the cell area (the free gap between
  // them is not needed) at their own offsets, so the copy reads as a page.
  scratch.resize(kPageSize);
  const uint32_t start = freeSpaceStart();
  const uint32_t end = freeSpaceEnd();
  std::memcpy(scratch.data(), data_, start);
  std::memcpy(scratch.data() + end, data_ + end, kPageSize - end);
  const SlottedPage copy(scratch.data());
  const uint16_t n = copy.numCells();
  // Must come after the copy: the cells read below are views into scratch, not into the page being
  // rebuilt.
  clear();
  for (uint16_t i = 0; i < n; ++i) {
    auto cell = copy.getCell(i);
    if (!cell) continue;
    auto r = insertCell(numCells(), cell->key, cell->value);
    if (!r) {
      utils::log::error("default", "compact: insertCell failed unexpectedly: %s",
                        utils::log::errorText(r.error()));
      // By now the page holds only the cells re-added so far; the earlier contents remain in
      // scratch.
      return fail(Error::CompactFailed);
    }
  }
  return {};
}

}  // namespace storage::bptree
