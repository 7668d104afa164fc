/*
 * Keeps entries sorted by key in linked levels; a search starts at the highest level in use and
 * drops one level wherever the next key would not be smaller. Insertion, lookup and seeking share
 * that search, which ends just before the wanted key, and read their answer from the node after
 * it.
 */
#include "db/src/memtable/skiplist.h"

#include <cassert>
#include <cstring>
#include <new>

namespace memtable::skiplist {

namespace k = ::common::constants;

// The header node comes from the arena, so the arena must be declared before it. It has every
// level, so a node of any height can be linked behind it.
SkipList::SkipList(uint64_t seed) : rng_(seed), header_(newNode(kMaxLevel)) {}

Node* SkipList::newNode(int level) {
  const size_t bytes = sizeof(Node) + sizeof(Node*) * static_cast<size_t>(level + 1);
  void* mem = arena_.allocate(bytes, alignof(Node));
  Node* n = new (mem) Node();
  n->level = level;
  for (int i = 0; i <= level; ++i) n->setNext(i, nullptr);
  return n;
}

int SkipList::randomLevel() {
  int level = 0;
  while (level < kMaxLevel && (rng_.next() & 1) != 0) ++level;
  return level;
}

Node* SkipList::findLess(Key key, Node** update) const {
  Node* x = header_;
  for (int i = current_level_; i >= 0; --i) {
    // With keys 10, 20 and 30, a search for 20 stops on 10 and one for 25 stops on 20.
    for (Node* n = x->next(i); n != nullptr && n->entry.key < key; n = n->next(i)) x = n;
    if (update != nullptr) update[i] = x;
  }
  return x;
}

void SkipList::post(const Entry& entry) {
  std::string_view value;
  if (!entry.value.empty()) {
    char* copy = static_cast<char*>(arena_.allocate(entry.value.size(), 1));
    std::memcpy(copy, entry.value.data(), entry.value.size());
    value = std::string_view(copy, entry.value.size());
  }

  // Scratch for the search path; levels above current_level_ are filled
  // below only when the new node reaches them.
  Node* update[kMaxLevel + 1];
  Node* before = findLess(entry.key, update);
  Node* found = before->next(0);
  if (found != nullptr && found->entry.key == entry.key) {
    // This also copies the caller's view of the value, so the next line must point it at the arena
    // copy.
    found->entry = entry;
    found->entry.value = value;
    size_ += value.size();
    return;
  }

  const int level = randomLevel();
  if (level > current_level_) {
    for (int i = current_level_ + 1; i <= level; ++i) update[i] = header_;
    current_level_ = level;
  }
  Node* n = newNode(level);
  n->entry = entry;
  n->entry.value = value;
  for (int i = 0; i <= level; ++i) {
    // The new node takes over the successor first; in the other order the rest of the level would
    // be lost.
    n->setNext(i, update[i]->next(i));
    update[i]->setNext(i, n);
  }
  ++count_;
  size_ += value.size() + k::kSkipListNodeOverhead;
}

const Entry* SkipList::get(Key key) const {
  if (current_level_ < 0) return nullptr;
  Node* n = findLess(key, nullptr)->next(0);
  return n != nullptr && n->entry.key == key ? &n->entry : nullptr;
}

SkipList::Iterator SkipList::seekIterator(Key key) const {
  if (current_level_ < 0) return Iterator(nullptr);
  return Iterator(findLess(key, nullptr)->next(0));
}

const Entry* SkipList::lastBefore(std::optional<Key> bound) const {
  Node* x = findLess(bound.value_or(~Key{0}), nullptr);
  // Without a bound the largest key possible counts too.
  if (!bound && x->next(0) != nullptr) x = x->next(0);
  // Ending on the header means no key qualifies, as in an empty list.
  return x == header_ ? nullptr : &x->entry;
}

}  // namespace memtable::skiplist
