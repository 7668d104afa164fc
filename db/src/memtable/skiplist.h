#pragma once
// Skip list of memtable entries ordered by their unsigned 128-bit key. Each
// key appears once; posting an existing key replaces its entry in place.
// Nodes, link arrays and value copies live in an arena owned by the list and
// are released together with it.
//
// Thread-safety: not synchronised. The engine's database lock is held
// exclusively around post() and shared around lookups and iteration, so a
// list never changes while it is read. Entries (and the value bytes they
// point to) stay valid until the list is destroyed.

#include <cstdint>
#include <memory>
#include <optional>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/memtable/arena.h"
#include "lib/utils/random.h"

namespace memtable::skiplist {

using ::common::common::Entry;
using ::common::common::Key;

// One key of the list. `forward` slots follow the node in the same arena
// allocation: level + 1 of them.
struct Node {
  Entry entry;
  int level = 0;

  Node* next(int i) const { return slots()[i]; }
  void setNext(int i, Node* n) { slots()[i] = n; }

 private:
  Node** slots() const {
    return reinterpret_cast<Node**>(reinterpret_cast<char*>(const_cast<Node*>(this)) +
                                    sizeof(Node));
  }
};

class SkipList {
 public:
  static constexpr int kMaxLevel = ::common::constants::kSkipListMaxLevel;

  // An empty list whose level generator is xoshiro256++ seeded with `seed`
  // (through SplitMix64).
  explicit SkipList(uint64_t seed);
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Inserts the entry, or replaces the entry already stored under its key
  // (the node keeps its place and level). The value bytes are copied.
  // Accounting: a new key adds its value length + 153 to size(); a
  // replacement adds the new value's length, because the earlier copy stays
  // in the arena until the list is released.
  void post(const Entry& entry);

  // The entry stored under `key`, or nullptr. Allocation-free.
  const Entry* get(Key key) const;

  // Walks entries in ascending key order, pending deletes included.
  class Iterator {
   public:
    // The current entry and a step forward; nullptr at the end.
    const Entry* next() {
      if (current_ == nullptr) return nullptr;
      const Entry* e = &current_->entry;
      current_ = current_->next(0);
      return e;
    }

   private:
    friend class SkipList;
    explicit Iterator(const Node* start) : current_(start) {}
    const Node* current_;
  };

  // From the smallest key.
  Iterator iterator() const { return Iterator(header_->next(0)); }
  // From the smallest key at or above `key`.
  Iterator seekIterator(Key key) const;
  // The entry of the largest key below `bound` (the largest key of all
  // when absent), pending deletes included; nullptr when there is none.
  const Entry* lastBefore(std::optional<Key> bound) const;

  // Number of distinct keys.
  uint64_t count() const { return count_; }
  // Accounted bytes (see post()).
  uint64_t size() const { return size_; }
  // Highest level any node has reached; -1 while empty.
  int currentLevel() const { return current_level_; }

  // Level for a new key: up by one for each generator output whose lowest
  // bit is 1, capped at kMaxLevel.
  int randomLevel();

 private:
  Node* newNode(int level);
  // The last node at level 0 whose key is below `key` (the header when
  // none); fills `update` with the same per level when it is given.
  Node* findLess(Key key, Node** update) const;

  arena::Arena arena_;
  utils::random::Xoshiro256pp rng_;
  Node* header_;
  int current_level_ = -1;
  uint64_t count_ = 0;
  uint64_t size_ = 0;
};

}  // namespace memtable::skiplist
