// Dropping indexes and stores (engine.h tells the steps of a store's drop).

#include <chrono>
#include <cinttypes>

#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/src/storage/index_rebuild.h"
#include "lib/utils/log.h"

namespace engine::engine {

namespace op = proto::operation;
namespace fio = ::common::file_io;
using ::common::keygen::KeyGen;
using utils::Error;
using utils::Result;
using utils::fail;
using utils::sync::MutexLock;
using utils::sync::ReaderLock;
using utils::sync::WriterLock;

Result<void> Engine::dropIndex(std::string_view name) {
  auto& catalog = db_->catalog();
  const op::Index* record = catalog.getIndex(name);
  if (record == nullptr) return fail(Error::IndexNotFound);
  const std::string ns = record->ns;
  if (record->status == op::IndexStatus::building) return dropUnbuiltIndex(ns);
  ORV_TRY(catalog.dropIndex(ns));

  // Only the file the index had open, which passed the name and file
  // checks, is deleted: an index set aside at start-up may be named after
  // a file that is not its own (never the path its record carries either).
  if (const std::optional<std::string> opened = db_->removeSecondaryIndex(ns)) {
    const std::string& path = *opened;
    (void)fio::removeFile(path + std::string(storage::index_rebuild::kDirtySuffix));
    if (auto removed = fio::removeFile(path); !removed) {
      utils::log::warn(kScope, "dropIndex: failed to delete index file '%s': %s", path.c_str(),
                       utils::log::errorText(removed.error()));
    } else {
      utils::log::info(kScope, "dropIndex: deleted index file '%s'", path.c_str());
    }
  } else {
    utils::log::info(kScope, "dropIndex: index %s was not open; no file deleted",
                     utils::log::quoted(ns).c_str());
  }
  utils::log::info(kScope, "dropIndex: removed index %s", utils::log::quoted(ns).c_str());
  return {};
}

Result<void> Engine::dropUnbuiltIndex(const std::string& ns) {
  // Its file goes first, for good, then its record: a crash in between
  // leaves the record marked building, which the next start drops again;
  // the other way round could leave a file that nothing names.
  if (const std::optional<std::string> opened = db_->removeSecondaryIndex(ns)) {
    const std::string& path = *opened;
    (void)fio::removeFile(path);
    (void)fio::removeFile(path + std::string(storage::index_rebuild::kDirtySuffix));
    ORV_TRY(fio::syncDir(config_.paths.index));
  }
  ORV_TRY(db_->catalog().dropIndex(ns));
  utils::log::info(kScope, "dropIndex: removed index %s, not built",
                   utils::log::quoted(ns).c_str());
  return {};
}

void Engine::dropStoreIndexes(uint16_t store_id) {
  // Dropping an index changes the catalog's list, so walk a copy.
  std::vector<std::string> index_names;
  if (const auto* indexes = db_->catalog().getIndexesByStoreId(store_id)) {
    for (const op::Index* index : *indexes) index_names.push_back(index->ns);
  }
  for (const std::string& index : index_names) {
    if (auto dropped = dropIndex(index); !dropped) {
      utils::log::warn(kScope, "dropStore: failed to delete index %s: %s",
                       utils::log::quoted(index).c_str(),
                       utils::log::errorText(dropped.error()));
    }
  }
}

Result<uint16_t> Engine::beginStoreDrop(std::string_view name, bool mark) {
  auto& catalog = db_->catalog();
  const op::Store* store = catalog.getStore(name);
  if (store == nullptr) return fail(Error::StoreNotFound);
  const std::string ns = store->ns;
  const uint16_t store_id = store->store_id;
  // Documents still in the memtable would reach the primary index after
  // the steps passed them, or come back from the log at the next start:
  // stored now, while the store takes no write, the steps find them all.
  // Failing here changes nothing.
  if (auto flushed = db_->flushOnDemand(); !flushed) {
    utils::log::error(kScope, "dropStore: failed to remove store entries for store_id=%u: %s",
                      static_cast<unsigned>(store_id), utils::log::errorText(flushed.error()));
    return fail(flushed.error());
  }
  if (mark) ORV_TRY(catalog.markStoreDeleting(ns));
  dropStoreIndexes(store_id);
  forgetCachedStore(store_id);
  return store_id;
}

Result<void> Engine::finishStoreDrop(std::string_view name, uint16_t store_id, bool ship_it,
                                     bool marked) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  uint64_t removed = 0, steps = 0;
  std::optional<Key> from = KeyGen::storeKeyRange(store_id).min;
  while (from) {
    Clock::duration held{};
    {
      MutexLock wal(wal_mutex_);
      WriterLock db(db_mutex_);
      const auto began = Clock::now();
      auto step = db_->removeStoreEntries(store_id, *from, drop_step_keys_, began + drop_step_time_);
      held = Clock::now() - began;
      if (!step) {
        utils::log::error(kScope, "dropStore: failed to remove store entries for store_id=%u: %s",
                          static_cast<unsigned>(store_id), utils::log::errorText(step.error()));
        return fail(step.error());
      }
      removed += step->removed;
      from = step->next;
      ++steps;
    }
    if (from) pauseAfterStep(held);
  }

  MutexLock wal(wal_mutex_);
  WriterLock db(db_mutex_);
  WriterLock catalog(catalog_mutex_);
  const op::Store* store = db_->catalog().getStore(name);
  // Another drop of the same store finished it first.
  if (store == nullptr || store->store_id != store_id ||
      (marked && store->status != op::StoreStatus::deleting)) {
    return {};
  }
  const std::string ns = store->ns;
  // An index made while the steps ran (by the replica, or before the mark
  // was seen) goes with its store.
  dropStoreIndexes(store_id);
  ORV_TRY(db_->catalog().dropStore(ns));
  if (removed > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    utils::log::info(kScope,
                     "removeStoreEntries: removed %" PRIu64 " entries for store_id=%u in %" PRIu64
                     " steps, %lld ms",
                     removed, static_cast<unsigned>(store_id), steps, static_cast<long long>(ms));
  }
  utils::log::info(kScope, "dropStore: removed store %s", utils::log::quoted(ns).c_str());
  if (ship_it) shipDrop(ShipKind::drop_store, ns);
  return {};
}

void Engine::finishInterruptedDrops() {
  std::vector<std::pair<std::string, uint16_t>> marked;
  {
    ReaderLock catalog(catalog_mutex_);
    for (const op::Store* store : db_->catalog().listStores()) {
      if (store->status == op::StoreStatus::deleting) marked.emplace_back(store->ns, store->store_id);
    }
  }
  for (const auto& [ns, store_id] : marked) {
    utils::log::info(kScope, "dropStore: finishing the drop of store %s (store_id=%u) begun earlier",
                     utils::log::quoted(ns).c_str(), static_cast<unsigned>(store_id));
    if (auto finished = finishStoreDrop(ns, store_id, true); !finished) {
      utils::log::error(kScope, "dropStore: the drop of store %s stays unfinished: %s",
                        utils::log::quoted(ns).c_str(), utils::log::errorText(finished.error()));
    }
  }
}

void Engine::shipDrop(ShipKind kind, std::string_view name) {
  ShipRecord record;
  record.store_ns = name;
  record.timestamp = nowMs();
  record.op_kind = kind;
  ship(record);
}

Result<void> Engine::dropIndexWithLocks(std::string_view name) {
  MutexLock wal(wal_mutex_);
  WriterLock db(db_mutex_);
  WriterLock catalog(catalog_mutex_);
  // An index still being built was never shipped; its build ends at its
  // next step.
  const op::Index* record = db_->catalog().getIndex(name);
  const bool shipped = record != nullptr && record->status == op::IndexStatus::ready;
  ORV_TRY(dropIndex(name));
  if (shipped) shipDrop(ShipKind::drop_index, name);
  return {};
}

Result<void> Engine::dropStoreWithLocks(std::string_view name) {
  const std::string ns(name);
  uint16_t store_id = 0;
  {
    MutexLock wal(wal_mutex_);
    WriterLock db(db_mutex_);
    WriterLock catalog(catalog_mutex_);
    auto begun = beginStoreDrop(ns);
    if (!begun) return fail(begun.error());
    store_id = *begun;
  }
  return finishStoreDrop(ns, store_id, true);
}

}  // namespace engine::engine
