#pragma once
// What one read may hold in memory besides its answer, and the set of keys
// an index-served walk keeps so that it meets no document twice.
//
// A read served by an index keeps the keys it has met, and a query sorted
// by a String index holds the documents of a run of equal entries until it
// can put them in the order of their values. Both count against one budget
// per read (kReadHoldBytes): past it the read ends with ReadBudgetExceeded
// instead of taking more memory.
//
// Thread-safety: neither class is shared; each belongs to one read.

#include <cstddef>
#include <cstdint>

#include "db/src/common/common.h"

namespace query::read_budget {

using Key = ::common::common::Key;

// What a read may hold besides its answer: the keys it met and the
// documents it keeps aside to order them.
inline constexpr uint64_t kReadHoldBytes = uint64_t{64} << 20;

// The bytes one read may still take. Every read makes its own.
class ReadBudget {
 public:
  // kReadHoldBytes, or what setReadBudgetForTesting set.
  ReadBudget();

  // Takes `bytes` more; false, taking nothing, when that would pass the
  // limit.
  [[nodiscard]] bool take(uint64_t bytes);
  // Gives back bytes taken before.
  void give(uint64_t bytes);

  uint64_t held() const { return held_; }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  uint64_t held_ = 0;
};

// Test-only: the limit of every ReadBudget made from now on (0: the
// default, kReadHoldBytes). Set while no read runs.
void setReadBudgetForTesting(uint64_t bytes);

// A set of 16-byte keys in an open-addressing table of 16 bytes a slot, at
// most three quarters full (so 21 to 43 bytes a key), whose table counts
// against a ReadBudget. It never stops to move every key at once: once the
// table is three quarters full a table twice as large takes the new keys,
// and every insert moves a few of the old table's, so each insert costs
// the same small bound whatever the set holds. A growth the budget refuses
// leaves the set over(): it still answers for the keys it holds and takes
// new ones while room is left, but the read must end (the caller checks
// over() after each insert).
class MetKeys {
 public:
  explicit MetKeys(ReadBudget& budget);
  ~MetKeys();
  MetKeys(const MetKeys&) = delete;
  MetKeys& operator=(const MetKeys&) = delete;

  // True when `key` was not in the set and now is. False when it was, or
  // when the set is over() and full.
  bool insert(Key key);
  bool contains(Key key) const;
  // True once a growth the set needed passed the budget.
  bool over() const { return over_; }
  size_t size() const { return size_; }
  // Empties the set and gives its memory back to the budget.
  void clear();

 private:
  // A zeroed table of 2^n slots; zero marks an empty slot (the key 0 is
  // kept aside). Large tables are mapped, so making one costs no pass over
  // its memory.
  class Table {
   public:
    Table() = default;
    explicit Table(size_t slots);
    ~Table();
    Table(Table&& other) noexcept;
    Table& operator=(Table&& other) noexcept;

    bool ok() const { return slots_ != nullptr; }
    size_t slots() const { return count_; }
    uint64_t bytes() const { return uint64_t{count_} * sizeof(Key); }
    // The slot holding `key`, or the empty slot where it goes.
    Key& find(Key key) const;
    Key at(size_t i) const { return slots_[i]; }

   private:
    void release();

    Key* slots_ = nullptr;
    size_t count_ = 0;
    bool mapped_ = false;
  };

  // Moves up to `n` slots of the old table into the current one.
  void migrate(size_t n);
  // Makes room for one more key; false when the budget refused it.
  bool grow();

  ReadBudget& budget_;
  Table table_;
  // The table keys are moving out of, while it is not empty.
  Table old_;
  size_t moved_ = 0;
  // Keys held in table_ (old_'s keys not moved yet are not counted).
  size_t in_table_ = 0;
  size_t size_ = 0;
  bool has_zero_ = false;
  bool over_ = false;
};

}  // namespace query::read_budget
