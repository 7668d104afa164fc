#include "db/src/query/read_budget.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "db/src/storage/key_util.h"

namespace query::read_budget {

namespace {

// Changed only by tests while no read runs, so relaxed loads see the value
// set before the read started.
std::atomic<uint64_t> budget_limit{kReadHoldBytes};

// The first table's slots.
constexpr size_t kFirstSlots = 16;
// Tables from this size on are mapped: the system hands them over zeroed
// page by page as they are touched, so none costs a pass over its memory
// when it is made (or a lock held meanwhile a pause).
constexpr uint64_t kMappedBytes = uint64_t{1} << 20;
// Old slots each insert moves into a grown table: a table twice as large
// takes three quarters of its old size in keys before it is full, by when
// four a key have moved every old slot.
constexpr size_t kMovedEach = 4;

}  // namespace

ReadBudget::ReadBudget() : limit_(budget_limit.load(std::memory_order_relaxed)) {}

bool ReadBudget::take(uint64_t bytes) {
  if (bytes > limit_ - held_) return false;
  held_ += bytes;
  return true;
}

void ReadBudget::give(uint64_t bytes) { held_ -= std::min(bytes, held_); }

void setReadBudgetForTesting(uint64_t bytes) {
  budget_limit.store(bytes == 0 ? kReadHoldBytes : bytes, std::memory_order_relaxed);
}

// ---- MetKeys::Table ------------------------------------------------------------

MetKeys::Table::Table(size_t slots) : count_(slots) {
  const uint64_t bytes = uint64_t{slots} * sizeof(Key);
  if (bytes >= kMappedBytes) {
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
      slots_ = static_cast<Key*>(mem);
      mapped_ = true;
    }
  } else {
    slots_ = static_cast<Key*>(std::calloc(slots, sizeof(Key)));
  }
  if (slots_ == nullptr) count_ = 0;
}

MetKeys::Table::~Table() { release(); }

MetKeys::Table::Table(Table&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MetKeys::Table& MetKeys::Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    count_ = std::exchange(other.count_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void MetKeys::Table::release() {
  if (slots_ == nullptr) return;
  if (mapped_) {
    munmap(slots_, bytes());
  } else {
    std::free(slots_);
  }
  slots_ = nullptr;
  count_ = 0;
  mapped_ = false;
}

Key& MetKeys::Table::find(Key key) const {
  const size_t mask = count_ - 1;
  size_t i = storage::key_util::U128Hash{}(key) & mask;
  // Never full: a table keeps one empty slot at least.
  while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask;
  return slots_[i];
}

// ---- MetKeys ---------------------------------------------------------------------

MetKeys::MetKeys(ReadBudget& budget) : budget_(budget) {}

MetKeys::~MetKeys() { clear(); }

void MetKeys::clear() {
  budget_.give(table_.bytes() + old_.bytes());
  table_ = Table();
  old_ = Table();
  moved_ = 0;
  in_table_ = 0;
  size_ = 0;
  has_zero_ = false;
  over_ = false;
}

bool MetKeys::contains(Key key) const {
  if (key == 0) return has_zero_;
  if (table_.ok() && table_.find(key) == key) return true;
  // Moved slots are left as they were, so every probe of the old table
  // still finds what it held.
  return old_.ok() && old_.find(key) == key;
}

bool MetKeys::insert(Key key) {
  if (key == 0) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  if (contains(key)) return false;
  if (!table_.ok() || (size_ + 1) * 4 > table_.slots() * 3) {
    // Refused: the keys go on into what room is left, one slot kept empty.
    if (!grow() && (!table_.ok() || in_table_ + 2 > table_.slots())) return false;
  }
  table_.find(key) = key;
  ++in_table_;
  ++size_;
  migrate(kMovedEach);
  return true;
}

void MetKeys::migrate(size_t n) {
  if (!old_.ok()) return;
  for (; n > 0 && moved_ < old_.slots(); --n) {
    const Key key = old_.at(moved_++);
    if (key == 0) continue;
    Key& slot = table_.find(key);
    if (slot == 0) {
      slot = key;
      ++in_table_;
    }
  }
  if (moved_ == old_.slots()) {
    budget_.give(old_.bytes());
    old_ = Table();
    moved_ = 0;
  }
}

bool MetKeys::grow() {
  // What is left of the growth before (never much, see kMovedEach).
  migrate(old_.slots());
  const size_t slots = table_.ok() ? table_.slots() * 2 : kFirstSlots;
  const uint64_t bytes = uint64_t{slots} * sizeof(Key);
  if (!budget_.take(bytes)) {
    over_ = true;
    return false;
  }
  Table bigger(slots);
  if (!bigger.ok()) {
    budget_.give(bytes);
    over_ = true;
    return false;
  }
  old_ = std::move(table_);
  moved_ = 0;
  table_ = std::move(bigger);
  in_table_ = 0;
  // An empty old table (the first growth) is done with at once.
  migrate(0);
  return true;
}

}  // namespace query::read_budget
