#pragma once
// A table of failed-login records keyed by text, holding at most a fixed
// number of entries: once full, recording a new key drops the entry whose
// last change is the oldest. Guessing at endless distinct names therefore
// costs the server a bounded amount of memory, whatever the names are.
//
// An entry can be pinned until a time (`PinnedUntil`, given its value, says
// until when): a running lock-out must not be pushed out by a flood of
// fresh entries, or a locked-out guesser could free itself by guessing
// elsewhere. When every entry is pinned, a new key finds no room and is
// not recorded; the table never grows past its capacity.
//
// Thread-safety: none; the security manager guards it with its mutex.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <string_view>

namespace security::failure_table {

// The pin of a table whose entries may all be dropped.
struct NeverPinned {
  template <typename V>
  int64_t operator()(const V&) const {
    return 0;
  }
};

template <typename V, typename PinnedUntil = NeverPinned>
class FailureTable {
 public:
  // REQUIRES: capacity > 0.
  explicit FailureTable(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  FailureTable(const FailureTable&) = delete;
  FailureTable& operator=(const FailureTable&) = delete;

  // The value of `key`, or null.
  V* find(std::string_view key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  const V* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  // The value of `key`, made (value-initialised) when absent, and marked as
  // the most recently changed entry. Making one in a full table first drops
  // the least recently changed entry not pinned at `now`; when all are
  // pinned, returns null and changes nothing. The pointer stays valid until
  // the next call that changes the table.
  V* touch(std::string_view key, int64_t now) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.order);
      return &it->second.value;
    }
    if (map_.size() >= capacity_ && !dropOneUnpinned(now)) return nullptr;
    it = map_.emplace(std::string(key), Entry{}).first;
    order_.push_front(&it->first);
    it->second.order = order_.begin();
    return &it->second.value;
  }

  void erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.order);
    map_.erase(it);
    no_room_until_ = 0;
  }

  // Drops every entry whose value satisfies `pred`.
  template <typename Pred>
  void eraseIf(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->second.value)) {
        order_.erase(it->second.order);
        it = map_.erase(it);
        no_room_until_ = 0;
      } else {
        ++it;
      }
    }
  }

  // True when some key starts with `prefix`.
  bool containsPrefix(std::string_view prefix) const {
    auto it = map_.lower_bound(prefix);
    return it != map_.end() && std::string_view(it->first).starts_with(prefix);
  }

  // Calls `fn(key, value)` for every entry; the order of changes stays.
  template <typename Fn>
  void forEach(Fn fn) {
    for (auto& [key, entry] : map_) fn(std::string_view(key), entry.value);
  }

  // Calls `fn(key, value)` for every entry, the most recently changed
  // first.
  template <typename Fn>
  void forEachNewestFirst(Fn fn) const {
    for (const std::string* key : order_) fn(std::string_view(*key), map_.find(*key)->second.value);
  }

  size_t size() const { return map_.size(); }
  bool contains(std::string_view key) const { return map_.contains(key); }

 private:
  // Keys of map nodes, which stay where they are until erased.
  using Order = std::list<const std::string*>;
  struct Entry {
    V value{};
    typename Order::iterator order;
  };

  // Drops the least recently changed entry not pinned at `now`; false when
  // every entry is pinned. Pinned entries met on the way move to the front,
  // so that the next search does not walk past them again.
  bool dropOneUnpinned(int64_t now) {
    // A search that found every entry pinned holds until the first pin ends
    // (pins only grow), so a flood against a full table costs no walks.
    if (now < no_room_until_) return false;
    int64_t first_unpin = std::numeric_limits<int64_t>::max();
    for (size_t n = order_.size(); n > 0; --n) {
      auto it = map_.find(*order_.back());
      const int64_t until = PinnedUntil{}(it->second.value);
      if (until <= now) {
        order_.pop_back();
        map_.erase(it);
        return true;
      }
      first_unpin = std::min(first_unpin, until);
      order_.splice(order_.begin(), order_, std::prev(order_.end()));
    }
    no_room_until_ = first_unpin;
    return false;
  }

  const size_t capacity_;
  std::map<std::string, Entry, std::less<>> map_;
  // Most recently changed first.
  Order order_;
  // Until when every entry is known to be pinned; 0 when unknown.
  int64_t no_room_until_ = 0;
};

}  // namespace security::failure_table
