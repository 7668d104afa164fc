#pragma once
// The document store's in-memory write buffer: one active skip list that
// takes writes and a queue of frozen lists waiting for the flush. A key may
// stand in several lists; the newest list that holds it decides. An entry of
// kind Delete is a pending delete that hides older versions until the flush
// drains it.
//
// When the active list's accounted size has reached the threshold, the next
// post freezes it, starts a new active list with its own entry and reports
// the switch, which tells the caller to flush the queued lists now.
//
// Thread-safety: not synchronised. Callers hold the engine's database lock:
// exclusively for post/put/switchActive and the flush's draining, shared for
// get/pendingDelete/newest and iteration. Values returned by get() and
// newest() stay valid until the list holding them is released by a flush.

#include <cstdint>
#include <memory>
#include <string_view>

#include "db/src/common/common.h"
#include "db/src/memtable/skiplist.h"
#include "db/src/memtable/skiplists.h"
#include "lib/utils/error.h"

namespace memtable::memtable {

using ::common::common::Entry;
using ::common::common::Key;
using skiplist::SkipList;
using skiplists::SkipLists;

class MemTable {
 public:
  // `size_threshold`: accounted bytes at which the active list is full
  // (`buffers.memtable`). Lists are seeded from the wall clock.
  explicit MemTable(uint64_t size_threshold);
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // Stores the entry in the active list, first freezing that list when it is
  // full (a threshold of 0 freezes on every post). Returns true when this
  // call froze a list; the entry is then the first of the new active list.
  // Fails with OutOfMemory (logged), leaving the lists as they were.
  [[nodiscard]] utils::Result<bool> post(const Entry& entry);
  // post() of an entry of kind Update.
  [[nodiscard]] utils::Result<bool> put(Key key, uint64_t lsn, std::string_view value,
                                        int64_t timestamp);

  // The value of the newest entry for the key, borrowed from its list.
  // NotFound when no list holds the key or the newest entry is a pending
  // delete.
  [[nodiscard]] utils::Result<std::string_view> get(Key key) const;
  // True exactly when the newest entry for the key is a pending delete.
  bool pendingDelete(Key key) const;
  // The newest entry for the key over all lists, or nullptr; both answers
  // above in one search, for callers that need them together.
  const Entry* newest(Key key) const;

  // Freezes the active list unless it is empty. Fails with OutOfMemory.
  [[nodiscard]] utils::Result<void> switchActive();

  const SkipList& active() const { return *active_; }
  // The frozen lists, oldest first. The flush reads them and then pops and
  // releases each.
  SkipLists& lists() { return lists_; }
  const SkipLists& lists() const { return lists_; }

 private:
  // Queues the active list and starts a new one.
  void freeze();

  std::unique_ptr<SkipList> active_;
  SkipLists lists_;
  uint64_t size_threshold_;
};

}  // namespace memtable::memtable
