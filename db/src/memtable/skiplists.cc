/*
 * Owns skip lists in a deque, moved in at the back and out at the front, so index 0 is the one the
 * next pop() returns.
 */
#include "db/src/memtable/skiplists.h"

#include <cassert>

namespace memtable::skiplists {

void SkipLists::push(std::unique_ptr<SkipList>&& list) {
  assert(list != nullptr);
  lists_.push_back(std::move(list));
}

std::unique_ptr<SkipList> SkipLists::pop() {
  if (lists_.empty()) return nullptr;
  std::unique_ptr<SkipList> out = std::move(lists_.front());
  lists_.pop_front();
  return out;
}

const SkipList* SkipLists::get(uint64_t index) const {
  return index < lists_.size() ? lists_[index].get() : nullptr;
}

void SkipLists::clear() {
  while (!lists_.empty()) lists_.pop_front();
}

}  // namespace memtable::skiplists
