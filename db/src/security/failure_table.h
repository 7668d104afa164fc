#pragma once
// A table of failed-login records keyed by text, holding at most a fixed
// number of entries: once full, recording a new key drops the entry whose
// last change is the oldest. Guessing at endless distinct names therefore
// costs the server a bounded amount of memory, whatever the names are.
//
// Thread-safety: none; the security manager guards it with its mutex.

#include <cassert>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>

namespace security::failure_table {

template <typename V>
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
  // the most recently changed entry. Making one in a full table drops the
  // least recently changed entry first. The reference stays valid until the
  // next call that changes the table.
  V& touch(std::string_view key) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.order);
      return it->second.value;
    }
    if (map_.size() >= capacity_) {
      map_.erase(map_.find(*order_.back()));
      order_.pop_back();
    }
    it = map_.emplace(std::string(key), Entry{}).first;
    order_.push_front(&it->first);
    it->second.order = order_.begin();
    return it->second.value;
  }

  void erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.order);
    map_.erase(it);
  }

  // Drops every entry whose value satisfies `pred`.
  template <typename Pred>
  void eraseIf(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->second.value)) {
        order_.erase(it->second.order);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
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

  const size_t capacity_;
  std::map<std::string, Entry, std::less<>> map_;
  // Most recently changed first.
  Order order_;
};

}  // namespace security::failure_table
