/*
 * Buffers writes in an active skip list and, once its accounted size reaches the threshold, queues
 * it for the flush and starts a fresh one. Lookups go from the active list back through the queue
 * and stop at the first hit, so a newer entry, a delete included, masks older ones. Posting and
 * switching turn a failed allocation into an error result.
 */
#include "db/src/memtable/memtable.h"

#include <new>

#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace memtable::memtable {

using ::common::common::OpKind;
using utils::Error;
using utils::Result;
using utils::fail;

namespace {
// The seed affects only node levels, not key order or contents.
std::unique_ptr<SkipList> newList() {
  return std::make_unique<SkipList>(static_cast<uint64_t>(utils::time::nowMillis()));
}
}  // namespace

MemTable::MemTable(uint64_t size_threshold)
    : active_(newList()), size_threshold_(size_threshold) {}

void MemTable::freeze() {
  // The replacement is built before the full list is queued, so a failed
  // allocation leaves the full list active and queued nowhere.
  std::unique_ptr<SkipList> fresh = newList();
  lists_.push(std::move(active_));
  active_ = std::move(fresh);
}

Result<bool> MemTable::post(const Entry& entry) {
  bool switched = false;
  // The size is tested before the entry goes in, so a list can end above the threshold: at 90 of
  // 100 an entry accounted as 60 is still taken, and the next post freezes the list at 150.
  if (active_->size() >= size_threshold_) {
    try {
      freeze();
    } catch (const std::bad_alloc&) {
      utils::log::error("memtable", "Failed to push SkipList: OutOfMemory");
      return fail(Error::OutOfMemory);
    }
    switched = true;
  }
  try {
    active_->post(entry);
  } catch (const std::bad_alloc&) {
    utils::log::error("memtable", "Failed to post key in MemTable: OutOfMemory");
    return fail(Error::OutOfMemory);
  }
  return switched;
}

Result<bool> MemTable::put(Key key, uint64_t lsn, std::string_view value, int64_t timestamp) {
  return post(Entry{key, lsn, value, timestamp, OpKind::Update});
}

const Entry* MemTable::newest(Key key) const {
  if (const Entry* e = active_->get(key)) return e;
  // Runs from the newest list to the oldest: with three queued, the indexes read are 2, 1, 0.
  for (uint64_t i = lists_.len(); i > 0; --i) {
    if (const Entry* e = lists_.get(i - 1)->get(key)) return e;
  }
  return nullptr;
}

Result<std::string_view> MemTable::get(Key key) const {
  const Entry* e = newest(key);
  if (e == nullptr || e->kind == OpKind::Delete) return fail(Error::NotFound);
  return e->value;
}

bool MemTable::pendingDelete(Key key) const {
  const Entry* e = newest(key);
  return e != nullptr && e->kind == OpKind::Delete;
}

Result<void> MemTable::switchActive() {
  // Repeated calls with no write in between queue no empty lists.
  if (active_->count() == 0) return {};
  try {
    freeze();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

}  // namespace memtable::memtable
