#pragma once
// First-in-first-out queue of frozen skip lists waiting to be flushed,
// oldest first. The queue owns the lists it holds.
//
// Thread-safety: not synchronised; used under the engine's database lock.

#include <cstdint>
#include <deque>
#include <memory>

#include "db/src/memtable/skiplist.h"

namespace memtable::skiplists {

using skiplist::SkipList;

class SkipLists {
 public:
  SkipLists() = default;
  SkipLists(const SkipLists&) = delete;
  SkipLists& operator=(const SkipLists&) = delete;

  // Appends a list as the newest. When the queue cannot grow (bad_alloc)
  // the list is left with the caller. REQUIRES: list != nullptr.
  void push(std::unique_ptr<SkipList>&& list);
  // Takes the oldest list off the queue; nullptr when empty.
  std::unique_ptr<SkipList> pop();
  // The list at `index` counted from the oldest (0); nullptr past the end.
  const SkipList* get(uint64_t index) const;
  uint64_t len() const { return lists_.size(); }
  // Releases every list, oldest first.
  void clear();

  // Oldest to newest.
  class Iterator {
   public:
    // The next list, or nullptr at the end.
    const SkipList* next() {
      return index_ < owner_->len() ? owner_->get(index_++) : nullptr;
    }

   private:
    friend class SkipLists;
    explicit Iterator(const SkipLists* owner) : owner_(owner) {}
    const SkipLists* owner_;
    uint64_t index_ = 0;
  };
  Iterator iterator() const { return Iterator(this); }

 private:
  std::deque<std::unique_ptr<SkipList>> lists_;
};

}  // namespace memtable::skiplists
