// The engine's read path: reads by key through the read cache, and ordered
// walks over a key range that merge the memtable's lists with the primary
// index.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/src/storage/key_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace engine::engine {

using utils::Error;
using utils::Result;
using utils::fail;
using utils::sync::ReaderLock;

namespace {

// A range answers at most this many documents.
constexpr uint64_t kRangeLimit = 100;

using MemEntry = ::common::common::Entry;
using ListIterator = memtable::skiplist::SkipList::Iterator;

// One memtable list's position: the entry at or after the walk's point.
struct ListCursor {
  ListIterator it;
  const MemEntry* current;

  explicit ListCursor(ListIterator i) : it(i), current(it.next()) {}
  void advance() { current = it.next(); }
};

constexpr uint64_t kReadStepKeys = 4096;
constexpr std::chrono::milliseconds kReadStepTime{10};
// Changed only by tests while no read runs, so relaxed loads see the value
// set before the read started.
std::atomic<uint64_t> read_step_keys{kReadStepKeys};
std::atomic<int64_t> read_step_ms{kReadStepTime.count()};
// Test-only: run between two steps, with no lock held; set as above.
std::function<void()> between_steps;

}  // namespace

ReadStep::ReadStep()
    : keys_(read_step_keys.load(std::memory_order_relaxed)),
      end_(std::chrono::steady_clock::now() +
           std::chrono::milliseconds(read_step_ms.load(std::memory_order_relaxed))) {}

void setReadStepForTesting(uint64_t keys, std::function<void()> between) {
  read_step_keys.store(keys == 0 ? kReadStepKeys : keys, std::memory_order_relaxed);
  between_steps = std::move(between);
}

void setReadStepTimeForTesting(std::optional<std::chrono::milliseconds> time) {
  read_step_ms.store(time.value_or(kReadStepTime).count(), std::memory_order_relaxed);
}

void afterReadStep() {
  if (between_steps) between_steps();
}

Result<std::string> Engine::get(Key key) {
  if (read_cache_) {
    if (auto hit = read_cache_->get(key)) return std::move(*hit);
  }
  ReaderLock lock(db_mutex_);
  auto doc = db_->get(key);
  if (!doc) return fail(doc.error());
  // Cached while db_mutex is still held, so no update or delete of the key
  // can come between the read and the cache entry.
  if (read_cache_) read_cache_->put(key, *doc);
  return doc;
}

Result<std::vector<DocEntry>> Engine::rangeQuery(Key start, Key end, uint64_t max_bytes) {
  return mergeScan(start, end, 0, kRangeLimit, max_bytes);
}

Result<std::vector<DocEntry>> Engine::scanDocs(Key start, Key end, uint32_t limit, uint32_t skip,
                                               uint64_t max_bytes) {
  return mergeScan(start, end, skip, limit, max_bytes);
}

// Walks [start, end] in key order over every memtable list and the primary
// index at once. For a key held by several lists the newest list decides; a
// pending delete hides the key, and a key only in the index is read from
// its value log. Deleted and unreadable keys take no place in the paging.
//
// The walk goes in bounded steps (ReadStep), each holding
// primary_index_mutex and db_mutex shared, so no flush can retire a list or
// change the index under it, and each going on from the first key the step
// before did not meet, both sources read afresh: writes, flushes and drops
// wait for one step, not for the walk (a large skip walks far). A key
// written or deleted between two steps is met (or not) as a read at that
// moment would; a store dropped meanwhile fails the walk. Each call into
// the index takes the store's index leaf latch shared, which keeps the
// flush task's changes out. The walk ends as soon as the documents taken
// pass `max_bytes` of reply, before any more are read.
Result<std::vector<DocEntry>> Engine::mergeScan(Key start, Key end, uint64_t skip,
                                                uint64_t limit, uint64_t max_bytes) {
  std::vector<DocEntry> out;
  if (limit == 0 || start > end) return out;
  MergeScanState state{.wanted = skip + limit};  // both 32-bit, so no overflow
  // Callers walk one store's keys; a walk across stores is of no store.
  const uint16_t store_id = storage::key_util::storeIdOf(start);
  const bool one_store = store_id == storage::key_util::storeIdOf(end);
  for (std::optional<Key> at = start; at;) {
    {
      ReaderLock walk_lock(primary_index_mutex_);
      ReaderLock lock(db_mutex_);
      ORV_ASSIGN_OR_RETURN(at, mergeScanStep(*at, end, skip, max_bytes, state, out));
    }
    // Even after the last step: the drop may have come before it.
    if (one_store) ORV_TRY(storeStillOpen(store_id));
    if (at) afterReadStep();
  }
  return out;
}

Result<std::optional<Key>> Engine::mergeScanStep(Key start, Key end, uint64_t skip,
                                                 uint64_t max_bytes, MergeScanState& state,
                                                 std::vector<DocEntry>& out) {

  auto& memtable = db_->memtable();
  // Newest first: the active list, then the frozen lists from the last
  // frozen to the first.
  std::vector<ListCursor> lists;
  lists.emplace_back(memtable.active().seekIterator(start));
  const auto& frozen = memtable.lists();
  for (uint64_t i = frozen.len(); i > 0; --i) {
    lists.emplace_back(frozen.get(i - 1)->seekIterator(start));
  }

  utils::sync::RwLock& index_mutex = db_->leafLatch();
  std::optional<storage::bptree::RangeIterator> index_it;
  // The index cursor: valid while index_has, at index_key -> index_offset.
  bool index_has = false;
  Key index_key = 0;
  uint64_t index_offset = 0;
  // Moves the index cursor to its next entry, passing over cells that are
  // not entries of a key index.
  auto advanceIndex = [&]() -> Result<void> {
    ReaderLock leaf(index_mutex);
    while (true) {
      auto cell = index_it->next();
      if (!cell) return fail(cell.error());
      if (!*cell) {
        index_has = false;
        return {};
      }
      if (auto entry = storage::db::PrimaryIndex::decodeCell(**cell)) {
        index_has = true;
        index_key = entry->first;
        index_offset = entry->second;
        return {};
      }
    }
  };
  // The iterator pins index pages until it is released, under the leaf
  // latch like every other use of the index.
  struct IndexCloser {
    utils::sync::RwLock& mutex;
    std::optional<storage::bptree::RangeIterator>& it;
    ~IndexCloser() {
      ReaderLock leaf(mutex);
      it.reset();
    }
  } closer{index_mutex, index_it};
  {
    ReaderLock leaf(index_mutex);
    auto it = db_->primaryIndex().rangeScan(start, end);
    if (!it) return fail(it.error());
    index_it.emplace(std::move(*it));
  }
  ORV_TRY(advanceIndex());

  ReadStep step;
  bool spent = false;
  while (state.position < state.wanted) {
    std::optional<Key> next;
    for (const ListCursor& c : lists) {
      if (c.current != nullptr && c.current->key <= end && (!next || c.current->key < *next)) {
        next = c.current->key;
      }
    }
    if (index_has && (!next || index_key < *next)) next = index_key;
    if (!next) break;
    const Key key = *next;
    // The step ends before the first key it does not take.
    if (spent) return key;
    spent = step.spent();

    const MemEntry* newest = nullptr;
    for (ListCursor& c : lists) {
      if (c.current != nullptr && c.current->key == key) {
        if (newest == nullptr) newest = c.current;
        c.advance();
      }
    }
    const uint64_t offset = index_offset;
    if (index_has && index_key == key) ORV_TRY(advanceIndex());

    std::optional<std::string> value;
    if (newest != nullptr) {
      if (newest->kind != OpKind::Delete) value.emplace(newest->value);
    } else {
      // Only the index holds the key (no list named it), so `offset` is its.
      auto doc = db_->getByOffset(key, offset);
      if (doc) {
        value = std::move(*doc);
      } else if (doc.error() != Error::NotFound) {
        utils::log::warn(kScope, "Failed to read document key=%s: %s",
                         storage::key_util::toHex(key).c_str(), utils::log::errorText(doc.error()));
      }
    }
    if (!value) continue;
    if (state.position++ < skip) continue;
    state.reply_bytes += std::max(value->size(), bson::document::kEmptyDocument.size()) +
                         kKeyElementBytes;
    if (state.reply_bytes > max_bytes) return fail(Error::ReplyTooLarge);
    out.push_back(DocEntry{.key = key, .value = std::move(*value), .timestamp = nowMs()});
  }
  return std::nullopt;
}

void Engine::forgetCachedStore(uint16_t store_id) {
  if (!read_cache_) return;
  const auto range = ::common::keygen::KeyGen::storeKeyRange(store_id);
  auto& memtable = db_->memtable();
  auto forgetList = [&](const memtable::skiplist::SkipList& list) {
    auto it = list.seekIterator(range.min);
    for (const MemEntry* e = it.next(); e != nullptr && e->key <= range.max; e = it.next()) {
      read_cache_->remove(e->key);
    }
  };
  forgetList(memtable.active());
  for (uint64_t i = 0; i < memtable.lists().len(); ++i) forgetList(*memtable.lists().get(i));
  utils::sync::WriterLock leaf(db_->leafLatch());
  auto it = db_->primaryIndex().rangeScan(range.min, range.max);
  if (!it) return;
  while (true) {
    auto cell = it->next();
    if (!cell || !*cell) break;
    if (auto entry = storage::db::PrimaryIndex::decodeCell(**cell)) {
      read_cache_->remove(entry->first);
    }
  }
}

}  // namespace engine::engine
