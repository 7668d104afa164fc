#include "db/src/storage/db.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace storage::db {

using ::common::common::OpKind;
using ::common::metrics::DbOperation;
using ::common::metrics::Timer;
using key_util::storeIdOf;
using key_util::toDecimal;
using key_util::vlogIdOf;
using utils::Error;
using utils::Result;
using utils::fail;
namespace k = ::common::constants;

Db::Db(const ::common::config::Config& config,
       std::unique_ptr<durability::write_ahead_log::WriteAheadLog> wal,
       ::common::metrics::EngineMetrics& metrics)
    : config_(config), metrics_(metrics), wal_(std::move(wal)) {}

Db::~Db() {
  // Reverse order of opening; the write-ahead log goes last because the
  // catalog and the store write through it.
  flush_task_.reset();
  if (wal_) wal_->setVlogEndsSource({});
  vlogs_.clear();
  secondary_indexes_.clear();
  primary_index_.reset();
  memtable_.reset();
  catalog_.reset();
  system_vlog_.reset();
  system_index_.reset();
  wal_.reset();
}

Result<std::unique_ptr<Db>> Db::open(const ::common::config::Config& config,
                                     std::unique_ptr<durability::write_ahead_log::WriteAheadLog> wal,
                                     ::common::metrics::EngineMetrics& metrics,
                                     DbOptions options) {
  std::unique_ptr<Db> db(new Db(config, std::move(wal), metrics));
  ORV_TRY(::common::file_io::makePath(config.paths.vlog));
  ORV_TRY(::common::file_io::makePath(config.paths.index));
  // Before any file it may replace is opened.
  auto collected = gc::finishInterruptedCollection(config.paths.vlog, config.paths.index,
                                                   switchedEndRecorder(config.paths.wal));
  if (!collected) return fail(collected.error());
  auto cp = durability::checkpoint::CheckpointRecord::load(config.paths.wal);
  if (!cp) return fail(cp.error());
  db->durable_ends_ = std::move(cp->vlog_ends);
  db->record_ends_ = !db->durable_ends_;
  ORV_TRY(db->checkRecordedVlogsExist());
  db->before_checkpoint_ = options.before_checkpoint;
  db->on_recovered_ = options.on_recovered;
  db->engine_locks_ = options.engine_locks;
  db->wal_->setLsnLock(options.engine_locks.wal);
  ORV_TRY(db->openSystemStore(options));
  db->memtable_ = std::make_unique<memtable::memtable::MemTable>(config.buffers.memtable);
  ORV_TRY(db->openPrimaryIndex());
  ORV_TRY(db->loadVlogs());
  // Every checkpoint from here on records where each value log's synced
  // part ends.
  db->wal_->setVlogEndsSource([raw = db.get()] { return raw->currentVlogEnds(); });
  // The indexes open as the catalog stands after the log's changes to it:
  // a crash can leave the mark that an index build finished, or a drop,
  // in the log alone.
  Result<void> opened;
  auto recovered = db->recover([&] {
    if (options.open_secondary_indexes) opened = options.open_secondary_indexes(*db);
    return opened;
  });
  if (!opened) return fail(opened.error());
  if (!recovered) {
    utils::log::error(kScope, "Error during WAL replay: %s",
                      utils::log::errorText(recovered.error()));
    return fail(Error::WalReplayFailed);
  }
  // A recovery that applied records took a checkpoint with the ends
  // already; otherwise the logs just cut or checked (or never recorded)
  // are recorded now, so the next start does not scan them again.
  if (db->record_ends_) ORV_TRY(db->saveVlogEnds());
  db->raiseStoreIdFloor();
  db->publishFrozenCount();
  db->replicated_lsn_.store(db->documentLsn(), std::memory_order_release);
  return db;
}

bptree::IndexConfig Db::indexConfig(std::string_view name, uint32_t pool_size) const {
  bptree::IndexConfig c;
  c.dir_path = config_.paths.index;
  c.file_name = std::string(name);
  c.pool_size = pool_size;
  return c;
}

std::string Db::vlogPath(uint16_t id) const {
  return utils::path::join(config_.paths.vlog,
                                     std::to_string(id) + std::string(k::kVlogExtension));
}

Result<void> Db::openSystemStore(const DbOptions& options) {
  const auto index_config = indexConfig(catalog::kSystemIndexName, config_.index.primary.pool_size);
  const std::string index_path = index_config.dir_path + "/" + index_config.file_name + ".idx";
  const std::string vlog_path = utils::path::join(config_.paths.vlog, k::kSystemVlogName);
  index_rebuild::DirtyMarker marker(index_path);
  bool rebuild = marker.exists();

  index_rebuild::LatestEntries latest;
  if (rebuild) {
    utils::log::warn(kScope, "system index change was interrupted; rebuilding it from %s",
                     vlog_path.c_str());
  }
  // A system log whose creation was cut short is made again below.
  if (auto unborn = removeUnbornVlog(vlog_path); !unborn) return fail(unborn.error());
  // The catalog reads the system log whole at every start anyway: it is
  // checked first, so that damage is refused with its place named.
  auto scan = vlogNeedsScan(vlog_path, true);
  if (!scan) return fail(scan.error());
  if (*scan) {
    auto scanned = index_rebuild::scanValueLogFile(
        vlog_path, durableEnd(k::kSystemVlogName),
        [&](const index_rebuild::ScannedEntry& e) { latest.add(e); });
    if (!scanned && scanned.error() != Error::FileNotFound) return fail(scanned.error());
    if (scanned && scanned->truncated > 0 && !rebuild) {
      // As for the data logs (loadVlogs): no index naming a cut entry may
      // be trusted.
      utils::log::warn(kScope, "system value log's tail was cut; rebuilding the system index");
      rebuild = true;
      ORV_TRY(marker.set());
    }
  }

  auto sys = vlog::ValueLog::init(
      vlog::VLogConfig{vlog_path, config_.buffers.vlog, config_.file_sizes.vlog, 0}, metrics_);
  if (!sys) return fail(sys.error());
  system_vlog_ = std::move(*sys);
  wal_->raiseLSN(system_vlog_->header().lsn);

  if (rebuild) {
    auto index = index_rebuild::rebuildIndex(index_config, metrics_, latest.liveSorted());
    if (!index) return fail(index.error());
    system_index_ = std::make_unique<PrimaryIndex>(std::move(*index));
    wal_->raiseLSN(latest.maxLsn());
    ORV_TRY(marker.clear());
  } else {
    auto index = index_rebuild::openIndex(index_config, metrics_, marker);
    if (!index) return fail(index.error());
    system_index_ = std::make_unique<PrimaryIndex>(std::move(*index));
  }

  catalog_ = std::make_unique<catalog::Catalog>(*wal_, *system_vlog_, *system_index_, marker,
                                                options.now_ms);
  ORV_TRY(catalog_->loadFromVlog());
  return catalog_->ensureSystemStores();
}

Result<void> Db::openPrimaryIndex() {
  const auto index_config = indexConfig(kPrimaryIndexName, config_.index.primary.pool_size);
  primary_marker_ =
      index_rebuild::DirtyMarker(index_config.dir_path + "/" + index_config.file_name + ".idx");
  // After an interrupted change the file is not opened at all: loadVlogs()
  // replaces it with one rebuilt from the value logs.
  primary_rebuilt_ = primary_marker_.exists();
  if (primary_rebuilt_) return {};
  auto index = index_rebuild::openIndex(index_config, metrics_, primary_marker_);
  if (!index) return fail(index.error());
  primary_index_ = std::make_unique<PrimaryIndex>(std::move(*index));
  return {};
}

void Db::raiseStoreIdFloor() {
  // Documents of a dropped store may outlive its record (a retirement that
  // failed); a new store must not inherit them. The highest store id in the
  // primary index is found by bisection over store-id ranges.
  uint32_t lo = 0, hi = 0x10000;  // invariant: some key has store id >= lo; none >= hi
  auto anyAtOrAbove = [&](uint32_t store_id) -> bool {
    const auto start = ::common::keygen::KeyGen::storeKeyRange(static_cast<uint16_t>(store_id)).min;
    auto it = primary_index_->rangeScan(start, std::nullopt);
    if (!it) return false;
    auto cell = it->next();
    return cell && *cell;
  };
  if (!anyAtOrAbove(0)) return;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (anyAtOrAbove(mid)) lo = mid;
    else hi = mid;
  }
  catalog_->raiseNextStoreId(lo + 1);
}

vlog::ValueLog* Db::vlog(uint16_t id) {
  auto it = vlogs_.find(id);
  return it == vlogs_.end() ? nullptr : it->second.get();
}

uint64_t Db::maxValueSize() const { return vlog::maxValueSize(config_.buffers.vlog); }

// ---- reads -------------------------------------------------------------------

Result<std::string> Db::readStored(Key key, uint64_t offset) {
  vlog::ValueLog* log = vlog(vlogIdOf(key));
  if (log == nullptr) return fail(Error::NotFound);
  auto entry = log->get(offset);
  if (!entry) return fail(entry.error());
  if (entry->tombstone) return fail(Error::NotFound);
  return std::string(entry->value);
}

Result<std::string> Db::get(Key key) {
  assertReadLock();
  Timer timer;
  auto counted = [&](Result<std::string> r) {
    metrics_.db.stop(DbOperation::Read, timer);
    return r;
  };
  if (const Entry* e = memtable_->newest(key)) {
    if (e->kind == OpKind::Delete || e->value.empty()) return counted(fail(Error::NotFound));
    return counted(std::string(e->value));
  }

  // The leaf latch covers the value-log read too: the flush task's drain
  // appends to the same logs.
  utils::sync::ReaderLock lock(leaf_latch_);
  auto found = primary_index_->search(key);
  if (!found) return fail(found.error());
  const std::optional<uint64_t> offset = *found;
  if (!offset) return counted(fail(Error::NotFound));
  auto doc = readStored(key, *offset);
  if (!doc && doc.error() != Error::NotFound) return doc;
  return counted(std::move(doc));
}

Result<std::string> Db::getByOffset(Key key, uint64_t offset) {
  assertReadLock();
  if (const Entry* e = memtable_->newest(key)) {
    if (e->kind == OpKind::Delete || e->value.empty()) return fail(Error::NotFound);
    return std::string(e->value);
  }
  utils::sync::ReaderLock lock(leaf_latch_);
  return readStored(key, offset);
}

// ---- writes ------------------------------------------------------------------

void Db::flushAfterWrite() {
  publishFrozenCount();
  if (flush_task_) {
    // A full request queue already holds a flush that will drain this list.
    (void)flush_task_->request();
    return;
  }
  if (auto r = flush(); !r) {
    const auto name = utils::errorName(r.error());
    utils::log::error("default", "memtable flush failed in post: %.*s",
                      static_cast<int>(name.size()), name.data());
  }
}

void Db::noteDocumentLsn(uint64_t lsn) {
  uint64_t held = document_lsn_.load(std::memory_order_relaxed);
  while (held < lsn &&
         !document_lsn_.compare_exchange_weak(held, lsn, std::memory_order_acq_rel)) {
  }
}

Result<void> Db::postEntry(const Entry& entry, DbOperation op) {
  Timer timer;
  auto posted = memtable_->post(entry);
  if (posted) noteDocumentLsn(entry.lsn);
  if (posted && *posted) flushAfterWrite();
  metrics_.db.stop(op, timer);
  if (!posted) return fail(posted.error());
  return {};
}

Result<void> Db::post(const Entry& entry) {
  assertWriteLocks();
  return postEntry(entry, DbOperation::Write);
}

Result<void> Db::put(uint64_t lsn, Key key, std::string_view value, int64_t timestamp) {
  assertWriteLocks();
  return postEntry(Entry{key, lsn, value, timestamp, OpKind::Update}, DbOperation::Update);
}

Result<void> Db::del(uint64_t lsn, Key key, int64_t timestamp) {
  assertWriteLocks();
  Timer timer;
  auto counted = [&](Result<void> r) {
    metrics_.db.stop(DbOperation::Write, timer);
    return r;
  };
  const Entry* latest = memtable_->newest(key);
  if (latest != nullptr && latest->kind == OpKind::Delete) {
    utils::log::warn(kScope, "del: key %s already has pending tombstone, skipping",
                     toDecimal(key).c_str());
    return counted({});
  }
  // The pending delete carries the document it removes, so that the flush
  // can take its secondary-index entries out.
  std::string stored;
  std::string_view old;
  if (latest != nullptr) {
    old = latest->value;
  } else {
    // The flush task's drain may be changing the index and the logs.
    utils::sync::ReaderLock leaf(leaf_latch_);
    auto found = primary_index_->search(key);
    if (!found) return counted(fail(found.error()));
    bool exists = found->has_value();
    if (exists) {
      if (vlog::ValueLog* log = vlog(vlogIdOf(key))) {
        auto entry = log->get(**found);
        if (!entry) return counted(fail(entry.error()));
        exists = !entry->tombstone;
        stored = std::string(entry->value);
        old = stored;
      }
    }
    if (!exists) {
      utils::log::debug(kScope, "del: key %s not in primary index (idempotent)",
                        toDecimal(key).c_str());
      return counted({});
    }
  }
  auto posted = memtable_->post(Entry{key, lsn, old, timestamp, OpKind::Delete});
  if (!posted) return counted(fail(posted.error()));
  noteDocumentLsn(lsn);
  if (*posted) flushAfterWrite();
  return counted({});
}

Result<void> Db::flushOnDemand() {
  assertWriteLocks();
  ORV_TRY(memtable_->switchActive());
  return flush();
}

Result<void> Db::shutdown() { return flushOnDemand(); }

// ---- dropping a store --------------------------------------------------------

Result<Db::StoreRemoval> Db::removeStoreEntries(uint16_t store_id, Key from,
                                                uint64_t max_entries,
                                                std::chrono::steady_clock::time_point deadline) {
  assertWriteLocks();
  // The flush task's drain changes the same index and logs.
  waitForBackgroundDrain();
  if (gc_failure_) return fail(*gc_failure_);

  const auto range = ::common::keygen::KeyGen::storeKeyRange(store_id);
  StoreRemoval out;
  // One key beyond the step tells where the next one starts.
  std::vector<std::pair<Key, uint64_t>> found;
  {
    auto it = primary_index_->rangeScan(std::max(from, range.min), range.max);
    if (!it) return fail(it.error());
    while (found.size() <= max_entries) {
      auto cell = it->next();
      if (!cell) return fail(cell.error());
      if (!*cell) break;
      if (auto kv = PrimaryIndex::decodeCell(**cell)) found.push_back(*kv);
    }
  }
  if (found.size() > max_entries) {
    out.next = found[max_entries].first;
    found.resize(max_entries);
  }
  if (found.empty()) return out;

  ORV_TRY(primary_marker_.set());
  std::vector<vlog::ValueLog*> touched;
  size_t done = 0;
  for (; done < found.size(); ++done) {
    if (done > 0 && std::chrono::steady_clock::now() >= deadline) break;
    const auto& [key, offset] = found[done];
    if (vlog::ValueLog* log = vlog(vlogIdOf(key))) {
      // Not synced one by one: the sync below covers the whole step.
      auto freed = log->retire(offset);
      if (!freed) {
        utils::log::warn(kScope,
                         "removeStoreEntries: failed to tombstone key=%s offset=%" PRIu64 ": %s",
                         toDecimal(key).c_str(), offset, utils::log::errorText(freed.error()));
        continue;
      }
      updateVlogStats(*log, Change::Retired, 0, *freed);
      if (std::find(touched.begin(), touched.end(), log) == touched.end()) touched.push_back(log);
    }
    if (auto d = primary_index_->del(key); !d) {
      utils::log::warn(kScope, "removeStoreEntries: failed to delete key=%s from primary index: %s",
                       toDecimal(key).c_str(), utils::log::errorText(d.error()));
      continue;
    }
    ++out.removed;
  }
  if (done < found.size()) out.next = found[done].first;

  if (auto f = primary_index_->flush(); !f) {
    utils::log::error(kScope, "removeStoreEntries: failed to flush primary index: %s",
                      utils::log::errorText(f.error()));
    return fail(f.error());
  }
  // The tombstones must be durable before the marker goes: an index rebuilt
  // from logs that lost them would bring the documents back. A failure
  // keeps the marker, so the next start rebuilds the index from what the
  // logs hold, and the store, still marked, is removed again.
  for (vlog::ValueLog* log : touched) {
    if (auto s = log->syncHeader(); !s) {
      utils::log::error(kScope, "removeStoreEntries: failed to sync value log %s: %s",
                        log->path().c_str(), utils::log::errorText(s.error()));
      return fail(s.error());
    }
  }
  // A marker that stays only costs a needless rebuild at the next start.
  (void)primary_marker_.clear();
  return out;
}

Result<void> Db::removeStoreEntries(uint16_t store_id) {
  assertWriteLocks();
  // Documents still in the memtable would reach the primary index with the
  // next flush, or come back from the log at the next start, after the store
  // is gone: store them now so that they are retired below.
  ORV_TRY(flushOnDemand());
  uint64_t removed = 0;
  std::optional<Key> from = ::common::keygen::KeyGen::storeKeyRange(store_id).min;
  while (from) {
    auto step = removeStoreEntries(store_id, *from, kStoreRemovalStep,
                                   std::chrono::steady_clock::time_point::max());
    if (!step) return fail(step.error());
    removed += step->removed;
    from = step->next;
  }
  if (removed > 0) {
    utils::log::info(kScope, "removeStoreEntries: removed %" PRIu64 " entries for store_id=%u",
                     removed, static_cast<unsigned>(store_id));
  }
  return {};
}

void Db::updateVlogStats(vlog::ValueLog& log, Change change, uint64_t written, uint64_t retired) {
  auto& h = log.header();
  switch (change) {
    case Change::Appended:
      h.count += 1;
      h.total_bytes += written;
      h.live_bytes += written;
      break;
    case Change::Replaced:
      h.count += 1;
      h.total_bytes += written;
      h.live_bytes += written;
      h.dead_bytes += retired;
      break;
    case Change::Retired:
      if (h.count > 0) h.count -= 1;
      h.deleted += 1;
      if (h.live_bytes >= retired) h.live_bytes -= retired;
      h.dead_bytes += retired;
      break;
  }
}

}  // namespace storage::db
