// The engine's start-up and tear-down, write path, flush, sequences,
// catalog operations and drops. The read path is in read_path.cc.

#include "db/src/engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cinttypes>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/exim/own_folders.h"
#include "db/src/query/query_executor.h"
#include "db/src/storage/key_util.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/time.h"

namespace engine::engine {

namespace op = proto::operation;
namespace fio = ::common::file_io;
using ::common::keygen::KeyGen;
using utils::Error;
using utils::Result;
using utils::fail;

namespace {

// Smallest stored value: a BSON document's length and terminator.
constexpr size_t kMinValueSize = 5;

using utils::sync::MutexLock;
using utils::sync::ReaderLock;
using utils::sync::WriterLock;

}  // namespace

namespace {

// Why the server may not clear `backup_dir` of leftovers: it lies outside
// the exchange folder the server is held to. Nothing when it may, or when
// neither exists yet (nothing to clear; the check makes no folder).
std::optional<std::string> outsideExchange(const ::common::config::Config& config) {
  if (config.exchange_dir.empty()) return std::nullopt;
  struct stat st {};
  const std::string named = "backup_dir '" + config.backup_dir + "'";
  if (::stat(config.exchange_dir.c_str(), &st) != 0) {
    if (::stat(config.backup_dir.c_str(), &st) != 0) return std::nullopt;
    return named + " lies outside the server's exchange folder (exchange_dir '" +
           config.exchange_dir + "')";
  }
  auto why = exim::ExchangeFolder(config.exchange_dir).refusalOfFolder(config.backup_dir, named);
  if (!why) return named + ": " + std::string(utils::errorName(why.error()));
  return *why;
}

}  // namespace

uint64_t valueLimit(const ::common::config::Config& config) {
  // The write-ahead log's buffer less its record framing, and what the
  // value log can store.
  const uint64_t wal = config.buffers.wal;
  const uint64_t overhead = ::common::constants::kWalRecordOverhead;
  return std::min<uint64_t>(wal > overhead ? wal - overhead : 0,
                            storage::vlog::maxValueSize(config.buffers.vlog));
}

Engine::Engine(const ::common::config::Config& config)
    : config_(config), metrics_(std::make_unique<::common::metrics::EngineMetrics>()) {}

Engine::~Engine() {
  // The flush task runs engine code: it stops while the engine is whole.
  if (db_) db_->stopFlushTask();
  log_flusher_.reset();
  // Reverse order of construction: the cache, then the store (which closes
  // the value logs, indexes, catalog and log), then the metrics the store
  // counted into.
  read_cache_.reset();
  db_.reset();
  metrics_.reset();
}

int64_t Engine::nowMs() const { return utils::time::nowMillis(); }

// ---- start-up ---------------------------------------------------------------

Result<std::unique_ptr<Engine>> Engine::init(const ::common::config::Config& config,
                                             ShipFn replication, ReplicationLog repl_log) {
  std::unique_ptr<Engine> engine(new Engine(config));
  Engine* self = engine.get();
  if (auto applied = applyPendingRestore(config); !applied) {
    utils::log::error(kScope, "Failed to apply the staged restore: %s",
                      utils::log::errorText(applied.error()));
    return fail(applied.error());
  }
  ORV_TRY(engine->setupDirs());
  // The file is read before anything else opens: a recovery that replays
  // sequence records checkpoints the log, and the file it writes first
  // must hold the values it already had. A file that cannot be read stops
  // start-up before anything could write over it.
  bool sequences_read;
  {
    MutexLock seq(self->seq_mutex_);
    auto loaded = self->loadSequences();
    if (!loaded) return fail(loaded.error());
    sequences_read = *loaded;
  }
  {
    MutexLock wal(self->wal_mutex_);
    ORV_TRY(self->loadIdFloors());
  }

  durability::write_ahead_log::WalConfig wal_config;
  wal_config.dir_path = config.paths.wal;
  wal_config.max_file_size = config.file_sizes.wal;
  wal_config.max_buffer_size = config.buffers.wal;
  wal_config.flush_interval_in_ms = config.durability.flush_interval_in_ms;
  wal_config.log_archive_enabled = config.durability.log_archive.enabled;
  wal_config.log_archive_dest_path = config.durability.log_archive.dest_path;
  wal_config.retain_logs_days = config.durability.log_archive.retain_logs_days;
  auto wal = durability::write_ahead_log::WriteAheadLog::init(wal_config, engine->metrics_.get());
  if (!wal) return fail(wal.error());
  // Where the replication log stands against this log: the changes above
  // it that recovery finds were lost from it in a crash.
  std::optional<uint64_t> reship_above;
  if (replication && repl_log.resume) {
    auto resumed = repl_log.resume((*wal)->currentLSN());
    if (!resumed) {
      utils::log::error(kScope, "Failed to resume the replication log: %s",
                        utils::log::errorText(resumed.error()));
      return fail(resumed.error());
    }
    reship_above = *resumed;
  }

  storage::db::DbOptions options;
  options.open_secondary_indexes = [self](storage::db::Db& db) {
    return self->loadSecondaryIndexesFromCatalog(db);
  };
  options.before_checkpoint = [self, sync = repl_log.sync](storage::db::Db& db) -> Result<void> {
    // Every checkpoint runs under the WAL lock: a flush's, or start-up's.
    self->wal_mutex_.assertHeld();
    ORV_TRY(self->writeSequences(db));
    // The keys handed out before the checkpoint leave the log with it.
    ORV_TRY(self->writeIdFloors(db.catalog().nextStoreId(), db.highestDeletedTimeKey()));
    // The replay after a crash starts at the checkpoint: changes before it
    // must be in the replication log by then.
    if (sync) ORV_TRY(sync());
    return {};
  };
  if (reship_above) {
    options.on_recovered = [self, above = *reship_above, ship = replication](
                               storage::db::Db& db,
                               std::span<const ::common::common::LogRecord* const> records) {
      self->reshipRecovered(db, records, above, ship);
      return Result<void>{};
    };
  }
  options.engine_locks = {.wal = &self->wal_mutex_,
                          .walk = &self->primary_index_mutex_,
                          .db = &self->db_mutex_};
  {
    // No other thread runs yet; the locks are held so that the recovery's
    // checkpoints meet the same rules as a flush's.
    MutexLock wal_lock(self->wal_mutex_);
    WriterLock db_lock(self->db_mutex_);
    auto db =
        storage::db::Db::open(config, std::move(*wal), *engine->metrics_, std::move(options));
    if (!db) return fail(db.error());
    engine->db_ = std::move(*db);
    // A dropped store's id stays taken across restarts, and every later
    // id is made durable before its store's record is logged.
    WriterLock catalog(self->catalog_mutex_);
    auto& stores = engine->db_->catalog();
    stores.raiseNextStoreId(self->id_floors_.next_store_id);
    stores.setStoreIdFloorKeeper([self](uint32_t next) {
      self->wal_mutex_.assertHeld();
      return self->writeIdFloors(next, self->db_->highestDeletedTimeKey());
    });
  }
  // Keys of new documents sort after the keys the stores hold, whatever
  // the wall clock reads now.
  ORV_TRY(engine->raiseKeyClockAboveStored());
  if (replication && repl_log.opened) {
    if (auto opened = repl_log.opened(engine->db_->wal().currentLSN()); !opened) {
      utils::log::error(kScope, "Failed to resume the replication log: %s",
                        utils::log::errorText(opened.error()));
      return fail(opened.error());
    }
  }
  engine->max_value_size_ = valueLimit(config);
  engine->db_->startFlushTask([self] { return self->backgroundFlush(); });
  // With an interval, appends leave the sync to a later append; the
  // flusher makes what they buffered durable when none follows.
  if (!engine->db_->wal().syncsEveryAppend()) {
    engine->log_flusher_ =
        std::make_unique<durability::log_flusher::LogFlusher>(engine->db_->wal(), self->wal_mutex_);
  }

  if (replication) {
    engine->ship_ = std::move(replication);
    engine->db_->setFlushMarkerHook([self] {
      ShipRecord marker;
      marker.op_kind = ShipKind::flush_marker;
      self->ship(marker);
    });
  }

  // The read cache is not up yet: nothing of a dropped store is cached.
  engine->finishInterruptedDrops();
  engine->dropInterruptedBuilds();

  if (config.cache.enabled && config.cache.capacity != 0) {
    engine->read_cache_ = std::make_unique<storage::lru_cache::LruCache>(config.cache.capacity);
    utils::log::info(kScope, "Read cache initialized with capacity %" PRIu64,
                     config.cache.capacity);
  }

  if (sequences_read) {
    MutexLock seq(self->seq_mutex_);
    utils::log::info(kScope, "Loaded %zu sequences from _sequences.dat", self->sequences_.size());
  }
  engine->mergeRecoveredSequences(*engine->db_);

  utils::log::info(kScope, "Engine initialized");
  if (!config.backup_dir.empty()) {
    utils::log::info(kScope, "backup_dir='%s'", config.backup_dir.c_str());
    // A server held to an exchange folder writes no backup elsewhere, so
    // it has no leftovers elsewhere either: files of that name in another
    // folder are someone else's.
    if (auto outside = outsideExchange(config)) {
      utils::log::warn(kScope, "%s: interrupted backups there are left as they are",
                       outside->c_str());
    } else {
      removeInterruptedBackups(*engine, config.backup_dir);
    }
  } else {
    utils::log::warn(kScope,
                     "backup_dir is not set in config.yaml - backups will fail unless the caller "
                     "passes an explicit path. Set `backup_dir` (preferably on a different disk "
                     "from base_dir) for configured backups.");
  }
  return engine;
}

Result<void> Engine::setupDirs() {
  struct Dir {
    const std::string& path;
    const char* what;
  };
  const Dir dirs[] = {{config_.base_dir, "base"},
                      {config_.paths.index, "index"},
                      {config_.paths.vlog, "vlog"},
                      {config_.paths.wal, "WAL"}};
  for (const Dir& d : dirs) {
    if (auto made = fio::makePath(d.path); !made) {
      utils::log::error(kScope, "Failed to create %s directory '%s': %s", d.what, d.path.c_str(),
                        utils::log::errorText(made.error()));
      return fail(made.error());
    }
  }
  utils::log::info(kScope, "Database directories initialized");
  return {};
}

Result<void> Engine::loadSecondaryIndexesFromCatalog(storage::db::Db& db) {
  utils::log::info(kScope, "Loading indexes...");
  size_t loaded = 0;
  for (const op::Index* record : db.catalog().listIndexes()) {
    auto opened = db.openSecondaryIndex(*record);
    if (!opened) return fail(opened.error());
    if (*opened) ++loaded;
  }
  if (loaded > 0) {
    utils::log::info(kScope, "Loaded %zu secondary indexes from catalog", loaded);
  }
  return {};
}

namespace {

// Says why the start-up file `name` in `base_dir`, which holds `what`,
// could not be read: start-up stops and leaves it as it is.
void logUnreadable(const std::string& base_dir, const char* what, std::string_view name,
                   const std::string& why, Error error) {
  utils::log::error(kScope,
                    "Cannot read the %s file '%s': %s (%s). Start-up stopped; the file is left "
                    "as it is",
                    what, utils::path::join(base_dir, name).c_str(), why.c_str(),
                    utils::log::errorText(error));
}

}  // namespace

Result<bool> Engine::loadSequences() {
  std::string why;
  auto loaded = sequences::loadFile(config_.base_dir, sequences_, why);
  if (!loaded) {
    logUnreadable(config_.base_dir, "sequences", sequences::kFileName, why, loaded.error());
    return fail(loaded.error());
  }
  sequence_room_ = sequences::roomOf(sequences_);
  return *loaded;
}

void Engine::mergeRecoveredSequences(const storage::db::Db& db) {
  // The locks every change of the map holds (the flush task may run now).
  MutexLock seq(seq_mutex_);
  MutexLock wal(wal_mutex_);
  size_t merged = 0;
  for (const auto& [name, value] : db.recoveredSequences()) {
    const bool known = sequences_.contains(name);
    if (!sequences::raise(sequences_, name, value)) continue;
    if (!known) sequence_room_ += sequences::roomOf(name);
    ++merged;
  }
  recovered_merged_ = true;
  if (merged > 0) {
    utils::log::info(kScope, "Merged %zu recovered sequences from WAL", merged);
  }
}

Result<void> Engine::writeSequences(const storage::db::Db& db) {
  if (recovered_merged_ || db.recoveredSequences().empty()) {
    return sequences::writeFile(config_.base_dir, sequencesUnderWal());
  }
  // A checkpoint during recovery: each sequence resumes at the greater of
  // the file's value and the log's.
  sequences::SequenceMap merged = sequencesUnderWal();
  for (const auto& [name, value] : db.recoveredSequences()) sequences::raise(merged, name, value);
  return sequences::writeFile(config_.base_dir, merged);
}

Result<void> Engine::loadIdFloors() {
  std::string why;
  auto loaded = id_floors::load(config_.base_dir, why);
  if (!loaded) {
    logUnreadable(config_.base_dir, "identity floors", id_floors::kFileName, why, loaded.error());
    return fail(loaded.error());
  }
  id_floors_ = *loaded;
  ::common::keygen::raiseTimeKeyFloor(loaded->key_time);
  return {};
}

Result<void> Engine::writeIdFloors(uint32_t next_store_id, Key deleted_key_time) {
  id_floors::Floors now = id_floors_;
  now.raise({.next_store_id = next_store_id,
             .key_time = std::max(::common::keygen::lastTimeKey(), deleted_key_time)});
  if (now == id_floors_) return {};
  ORV_TRY(id_floors::save(config_.base_dir, now));
  id_floors_ = now;
  return {};
}

Result<void> Engine::saveIdFloors() {
  MutexLock wal(wal_mutex_);
  return writeIdFloors(db_->catalog().nextStoreId(), db_->highestDeletedTimeKey());
}

Result<void> Engine::raiseKeyClockAboveStored() {
  using LastKey = Result<std::optional<Key>>;
  // Deleted keys are in no store, but a flush that drained their deletes
  // remembers the highest.
  Key highest = db_->highestDeletedTimeKey();
  {
    ReaderLock lock(db_mutex_);
    ReaderLock latch(db_->leafLatch());
    ORV_ASSIGN_OR_RETURN(const Key stored,
                         KeyGen::highestTimeKey([this](std::optional<Key> bound) {
                           return db_->primaryIndex().lastKeyBefore(bound);
                         }));
    highest = std::max(highest, stored);
    auto highestIn = [&highest](const memtable::skiplist::SkipList& list) -> Result<void> {
      ORV_ASSIGN_OR_RETURN(const Key in_list,
                           KeyGen::highestTimeKey([&list](std::optional<Key> bound) -> LastKey {
                             const auto* entry = list.lastBefore(bound);
                             return entry != nullptr ? std::optional(entry->key) : std::nullopt;
                           }));
      highest = std::max(highest, in_list);
      return {};
    };
    const auto& memtable = db_->memtable();
    ORV_TRY(highestIn(memtable.active()));
    auto frozen = memtable.lists().iterator();
    while (const auto* list = frozen.next()) ORV_TRY(highestIn(*list));
  }
  ::common::keygen::raiseTimeKeyFloor(highest);
  return {};
}

void Engine::setStoresFromReplicationOnly(bool on) {
  // Raised before the first key of its own can be made.
  if (!on && storesFromReplicationOnly()) {
    if (auto raised = raiseKeyClockAboveStored(); !raised) {
      utils::log::error(kScope, "Cannot find the highest key the stores hold: %s",
                        utils::log::errorText(raised.error()));
    }
  }
  stores_from_replication_only_.store(on, std::memory_order_release);
}

Result<void> Engine::saveSequences() {
  MutexLock wal(wal_mutex_);
  ReaderLock lock(db_mutex_);
  return writeSequences(*db_);
}

Result<void> Engine::shutdown() {
  // The final flush syncs everything; the flusher needs the WAL lock.
  if (log_flusher_) log_flusher_->stop();
  MutexLock wal(wal_mutex_);
  WriterLock lock(db_mutex_);
  return db_->shutdown();
}

// ---- write path ---------------------------------------------------------------

uint64_t Engine::maxDocumentSize(std::string_view ns) const {
  // Past the message limit a document would be acknowledged and then be
  // unreadable alone, or set aside by replication as too large for the
  // query node.
  const uint64_t extra =
      std::max<uint64_t>(kReadReplyExtra, ::common::common::kShipPacketFixedSize + ns.size());
  const uint64_t message = config_.limits.max_message_size;
  return std::min<uint64_t>(max_value_size_, message > extra ? message - extra : 0);
}

Result<void> Engine::checkValue(std::string_view ns, std::string_view value) const {
  if (value.size() > maxDocumentSize(ns)) return fail(Error::DocumentSizeExceedsAllowedLength);
  // Every reader takes a stored value as a BSON document; one shorter than
  // a document's header would be read with a negative length.
  if (value.size() < kMinValueSize) return fail(Error::InvalidRequest);
  // Every reader and every export walks a stored document whole.
  return bson::document::checkWellFormed(value);
}

Result<const op::Store*> Engine::resolveStore(std::string_view ns) {
  const op::Store* store = db_->catalog().findStoreByNamespace(ns);
  if (store == nullptr) return fail(Error::StoreNotFound);
  if (store->status == op::StoreStatus::deleting) return fail(Error::StoreDeleteInProgress);
  return store;
}

Result<uint16_t> Engine::storeIdOf(std::string_view ns) {
  ReaderLock lock(catalog_mutex_);
  auto store = resolveStore(ns);
  if (!store) return fail(store.error());
  return (*store)->store_id;
}

Result<void> Engine::storeStillOpen(uint16_t store_id) {
  ReaderLock lock(catalog_mutex_);
  const proto::operation::Store* store = catalog().getStoreById(store_id);
  if (store == nullptr) return fail(Error::StoreNotFound);
  if (store->status == proto::operation::StoreStatus::deleting) {
    return fail(Error::StoreDeleteInProgress);
  }
  return {};
}

namespace {

// The last store id `room` may take.
uint32_t lastStoreIdOf(Engine::Room room) {
  return room == Engine::Room::admin ? storage::catalog::kLastStoreId
                                     : storage::catalog::kLastUserStoreId;
}

}  // namespace

Result<uint16_t> Engine::resolveOrCreate(std::string_view ns, bool create, bool replicate,
                                         Room room) {
  {
    // Nearly every write finds its store: a shared lock lets writers of
    // different tasks look it up at once.
    ReaderLock lookup(catalog_mutex_);
    auto store = resolveStore(ns);
    if (store) return (*store)->store_id;
    if (store.error() != Error::StoreNotFound || !create || storesFromReplicationOnly()) {
      return fail(store.error());
    }
  }
  // The catalog logs the new record itself; wal_mutex keeps its log
  // sequence number and append in order with the write path's.
  MutexLock wal(wal_mutex_);
  WriterLock lock(catalog_mutex_);
  // Another task may have created it in between.
  auto store = resolveStore(ns);
  if (store) return (*store)->store_id;
  if (store.error() != Error::StoreNotFound) return fail(store.error());
  // A failure to log or store the new record is that failure, not a
  // missing store.
  auto created = db_->catalog().createStore(ns, std::nullopt, lastStoreIdOf(room));
  if (!created) return fail(created.error());
  // Shipped before the write that created it, so the query node has the
  // store (with the same id) before its first document.
  if (replicate) shipStoreCreated(**created);
  return (*created)->store_id;
}

void Engine::shipStoreCreated(const op::Store& store) {
  ShipRecord record;
  record.doc_id = store.store_id;
  record.store_ns = store.ns;
  record.timestamp = nowMs();
  record.data = store.description ? std::string_view(*store.description) : std::string_view();
  record.op_kind = ShipKind::create_store;
  ship(record);
}

Key Engine::newKey(uint16_t store_id) {
  // The current value log is read without db_mutex: a write racing with a
  // value-log switch takes either id, and both logs are open.
  const KeyGen::KeyMetaData meta{
      .store_id = store_id,
      .vlog_id = static_cast<uint8_t>(db_->currentVlogId()),
      .doc_type = static_cast<uint8_t>(op::DocType::Document),
  };
  return KeyGen::Gen(meta);
}

void Engine::ship(const ShipRecord& record) {
  if (!ship_) return;
  if (record.lsn != 0 || ::common::common::isDocumentKind(record.op_kind)) {
    ship_(record);
    return;
  }
  // Other changes carry the log's newest LSN, their own catalog record's:
  // the replication log's LSNs then tell how far it got (resume()).
  ShipRecord stamped = record;
  stamped.lsn = db_->wal().currentLSN();
  ship_(stamped);
}

bool Engine::trySyncLogForReplication() {
  auto& log = db_->wal();
  if (log.syncsEveryAppend()) return true;
  if (!wal_mutex_.try_lock()) return false;
  auto sealed = log.sealForSync();
  wal_mutex_.unlock();
  return sealed && log.syncWritten(*sealed).has_value();
}

struct Engine::PendingWrite {
  Key key = 0;
  std::string_view value;
  int64_t ts = 0;
  OpKind kind = OpKind::Insert;
  std::string_view ns;
  bool ship = false;
  bool drop_cached = false;
  uint64_t lsn = 0;
  // The first write of the batch this one belongs to (null alone): a
  // batch is refused whole when one of its values is.
  PendingWrite* batch = nullptr;
  // Set on a batch's first write when one of its values is refused.
  bool batch_refused = false;
  Result<void> result{};
  bool logged = false;
  // What the writer waits for: its change done, or leadership of the next
  // group. Set once, under mu, so a writer that blocks is always woken.
  enum State : uint8_t { kWaiting, kDone, kLeader };
  std::atomic<uint8_t> state{kWaiting};
  // The writer waits on its own lock and condition, so that finishing a
  // group wakes its writers one by one without a lock they all share.
  utils::sync::Mutex mu{};
  utils::sync::CondVar cv{};

  // A group usually finishes within a few microseconds, far sooner than a
  // sleeping thread is woken: poll briefly, yielding the core, then block.
  uint8_t await() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0; state.load(std::memory_order_acquire) == kWaiting; ++i) {
      if ((i & 15) == 15 && std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::yield();
    }
    // Taking mu also waits out a set() that has not let it go yet: this
    // record lives on the writer's stack and ends when the writer returns.
    MutexLock own(mu);
    while (state.load(std::memory_order_relaxed) == kWaiting) cv.wait(mu);
    return state.load(std::memory_order_relaxed);
  }
  void set(State s) {
    MutexLock own(mu);
    state.store(s, std::memory_order_release);
    cv.notifyOne();
  }
};

Result<void> Engine::logAndApply(Key key, std::string_view value, int64_t ts, OpKind kind,
                                 std::string_view ns, bool ship_it, bool drop_cached) {
  PendingWrite write{.key = key,
                     .value = value,
                     .ts = ts,
                     .kind = kind,
                     .ns = ns,
                     .ship = ship_it,
                     .drop_cached = drop_cached};
  bool lead = false;
  {
    MutexLock queue(commit_mutex_);
    commit_queue_.push_back(&write);
    lead = !commit_leader_active_;
    commit_leader_active_ = true;
  }
  if (!lead && write.await() == PendingWrite::kDone) return write.result;
  commitGroup();
  return write.result;
}

Result<void> Engine::logAndApplyBatch(std::span<const Key> keys,
                                      std::span<const std::string_view> values, int64_t ts,
                                      std::string_view ns) {
  assert(keys.size() == values.size());
  if (keys.empty()) return {};
  // Queued together under one hold of the queue's lock, the writes are
  // taken by one leader into one group, which checks them all before it
  // logs any.
  std::unique_ptr<PendingWrite[]> writes(new PendingWrite[keys.size()]);
  for (size_t i = 0; i < keys.size(); ++i) {
    PendingWrite& w = writes[i];
    w.key = keys[i];
    w.value = values[i];
    w.ts = ts;
    w.kind = OpKind::Insert;
    w.ns = ns;
    w.ship = true;
    w.batch = &writes[0];
  }
  bool lead = false;
  {
    MutexLock queue(commit_mutex_);
    for (size_t i = 0; i < keys.size(); ++i) commit_queue_.push_back(&writes[i]);
    lead = !commit_leader_active_;
    commit_leader_active_ = true;
  }
  if (lead || writes[0].await() == PendingWrite::kLeader) commitGroup();
  // The leader of the group answers every write but its own first; each
  // record lives until its write is answered.
  for (size_t i = 1; i < keys.size(); ++i) (void)writes[i].await();
  for (size_t i = 0; i < keys.size(); ++i) ORV_TRY(writes[i].result);
  return {};
}

const storage::secondary_index::SecondaryIndex* Engine::refusingIndex(Key key,
                                                                      std::string_view value) {
  // The set of open indexes changes only under wal_mutex (and db_mutex
  // exclusive), so it stands still here; holds() reads only the
  // definitions, never an index's entries.
  return db_->secondaryIndexes().refusing(storage::key_util::storeIdOf(key), value);
}

std::optional<std::string> Engine::indexRefusal(std::string_view ns,
                                                std::span<const std::string_view> values) {
  auto store_id = storeIdOf(ns);
  if (!store_id) return std::nullopt;
  const Key key = KeyGen::storeKeyRange(*store_id).min;
  MutexLock wal(wal_mutex_);
  for (std::string_view v : values) {
    if (const auto* index = refusingIndex(key, v)) return index->refusalText(v);
  }
  return std::nullopt;
}

void Engine::commitGroup() {
  // Writers held back by a full queue of frozen memtable lists wait here,
  // before any lock: the flush that drains them needs wal_mutex.
  db_->waitForFlushRoom();
  std::vector<PendingWrite*> group;
  std::optional<uint64_t> sync_write;
  {
    MutexLock wal(wal_mutex_);
    {
      // Everything queued up to now, the leader's own change first.
      MutexLock queue(commit_mutex_);
      group.swap(commit_queue_);
    }
    sync_write = logAndApplyGroup(group);
  }
  PendingWrite* next = nullptr;
  {
    // The next group logs and applies while this one's sync runs. The
    // first writer queued stays queued (and alive) until it leads.
    MutexLock queue(commit_mutex_);
    if (commit_queue_.empty()) commit_leader_active_ = false;
    else next = commit_queue_.front();
  }
  if (next != nullptr) next->set(PendingWrite::kLeader);
  if (sync_write) {
    // The group's changes are applied already (the interval allows it), but
    // no writer is answered before the sync that its append made due.
    // The records are written already: only the sync can fail here, which
    // leaves it unknown what reached the disk; the changes are applied and
    // stand until the server restarts, and the log takes nothing more.
    if (auto synced = db_->wal().syncWritten(*sync_write); !synced) {
      utils::log::error(kScope, "a sync of the log failed: %s; whether the last %zu changes "
                        "are kept is unknown, and the log takes no more writes until the "
                        "server restarts", utils::log::errorText(synced.error()), group.size());
      for (PendingWrite* w : group) {
        if (w->result) w->result = fail(Error::OutcomeUnknown);
      }
    }
  }
  // The leader's own change is the first of its group.
  for (PendingWrite* w : std::span(group).subspan(1)) w->set(PendingWrite::kDone);
}

bool Engine::logGroup(std::span<PendingWrite* const> group, std::optional<uint64_t>& sync_write) {
  // A value an index of its store cannot hold is refused before anything
  // is logged: stored, it would match conditions that the index, once
  // flushed, could no longer find it by.
  bool any_refused = false;
  for (PendingWrite* w : group) {
    if (w->kind == OpKind::Delete) continue;
    const auto* index = refusingIndex(w->key, w->value);
    if (index == nullptr) continue;
    const std::string why = index->refusalText(w->value);
    utils::log::warn(kScope, "write refused: %s", why.c_str());
    w->result = fail(Error::TypeMismatch);
    if (w->batch != nullptr) w->batch->batch_refused = true;
    any_refused = true;
  }
  if (any_refused) {
    for (PendingWrite* w : group) {
      if (w->batch != nullptr && w->batch->batch_refused) w->result = fail(Error::TypeMismatch);
    }
  }
  auto& log = db_->wal();
  const auto mark = log.mark();
  bool any_logged = false;
  for (PendingWrite* w : group) {
    if (!w->result) continue;
    w->lsn = log.incrementLSN();
    w->result = log.appendDeferred(::common::common::LogRecord{
        .key = w->key, .lsn = w->lsn, .value = w->value, .timestamp = w->ts, .kind = w->kind});
    w->logged = w->result.has_value();
    any_logged = any_logged || w->logged;
  }
  if (!any_logged) return false;
  // One write and at most one sync for the whole group. With an interval of
  // 0 every change is durable before it is applied and answered; otherwise
  // the sync, when one is due, runs after wal_mutex is let go. Either way
  // the group's records are written before they are applied, so a write
  // that fails (a full disk) takes them back: nothing of the group is
  // applied, shipped, or written by a later write.
  auto written = log.writeIfDue();
  bool unknown = false;
  if (written && *written) {
    if (auto out = log.writeThrough(**written); !out) {
      written = fail(out.error());
    } else if (log.syncsEveryAppend()) {
      // A failed sync leaves it unknown what reached the disk (the log
      // takes nothing more).
      if (auto synced = log.syncWritten(**written); !synced) {
        written = fail(synced.error());
        unknown = true;
      } else {
        written->reset();
      }
    }
  }
  if (!written) {
    if (!unknown && !log.takeBack(mark)) {
      // Part of the group reached the file already: the log stops here, so
      // the rest never follows it.
      log.failFor();
      unknown = true;
    }
    utils::log::error(kScope, "a write of %zu changes failed: %s%s", group.size(),
                      utils::log::errorText(written.error()),
                      unknown ? "; whether they are kept is unknown, and the log takes no more "
                                "writes until the server restarts"
                              : "; nothing of them was kept");
    for (PendingWrite* w : group) {
      if (w->logged) {
        w->result = fail(unknown ? Error::OutcomeUnknown : written.error());
        w->logged = false;
      }
    }
    return false;
  }
  // Buffers reach the file in their numbers' order, so a sync of the newer
  // one covers the older.
  if (*written) sync_write = std::max(sync_write.value_or(0), **written);
  return true;
}

std::optional<uint64_t> Engine::logAndApplyGroup(std::vector<PendingWrite*>& group) {
  std::optional<uint64_t> sync_write;
  if (!logGroup(group, sync_write)) return std::nullopt;
  const bool waited = db_mutex_.lockNotingWait();
  WriterLock lock(db_mutex_, std::adopt_lock);
  // Readers held the lock while this group waited for it: the writers
  // that queued meanwhile go in with it, so none of them waits for the
  // readers let in after this hold as well (phase-fair, those go next).
  // Not when every append is synced: their fsync would then run under the
  // database lock, and every reader would wait for the disk.
  if (waited && !db_->wal().syncsEveryAppend()) {
    std::vector<PendingWrite*> late;
    {
      MutexLock queue(commit_mutex_);
      late.swap(commit_queue_);
    }
    if (!late.empty()) {
      (void)logGroup(late, sync_write);
      group.insert(group.end(), late.begin(), late.end());
    }
  }
  for (PendingWrite* w : group) {
    if (!w->logged) continue;
    switch (w->kind) {
      case OpKind::Insert:
        w->result = db_->post(::common::common::Entry{
            .key = w->key, .lsn = w->lsn, .value = w->value, .timestamp = w->ts, .kind = w->kind});
        break;
      case OpKind::Update:
        w->result = db_->put(w->lsn, w->key, w->value, w->ts);
        break;
      default:
        w->result = db_->del(w->lsn, w->key, w->ts);
        break;
    }
    if (!w->result) continue;
    if (w->ship) {
      ship(ShipRecord{.doc_id = w->key,
                      .store_ns = w->ns,
                      .lsn = w->lsn,
                      .timestamp = w->ts,
                      .data = w->value,
                      .op_kind = ::common::common::shipKindOf(w->kind)});
    }
    if (w->drop_cached && read_cache_) read_cache_->remove(w->key);
  }
  return sync_write;
}

Result<Key> Engine::post(std::string_view ns, std::string_view value, bool auto_create,
                         Room room) {
  ORV_TRY(checkValue(ns, value));
  const int64_t ts = nowMs();
  auto store_id = resolveOrCreate(ns, auto_create, /*replicate=*/true, room);
  if (!store_id) return fail(store_id.error());
  const Key key = newKey(*store_id);
  ORV_TRY(logAndApply(key, value, ts, OpKind::Insert, ns, /*ship=*/true, /*drop_cached=*/false));
  return key;
}

Result<Key> Engine::postLocal(std::string_view ns, std::string_view value) {
  ORV_TRY(checkValue(ns, value));
  const int64_t ts = nowMs();
  auto store_id = resolveOrCreate(ns, /*create=*/true, /*replicate=*/false);
  if (!store_id) return fail(store_id.error());
  const Key key = newKey(*store_id);
  ORV_TRY(logAndApply(key, value, ts, OpKind::Insert, ns, /*ship=*/false, /*drop_cached=*/false));
  return key;
}

Result<void> Engine::put(std::string_view ns, Key key, std::string_view value) {
  ORV_TRY(checkValue(ns, value));
  return logAndApply(key, value, nowMs(), OpKind::Update, ns, /*ship=*/true, /*drop_cached=*/true);
}

Result<void> Engine::del(std::string_view ns, Key key) {
  return logAndApply(key, {}, nowMs(), OpKind::Delete, ns, /*ship=*/true, /*drop_cached=*/true);
}

Result<Key> Engine::importPostCallback(void* ctx, std::string_view ns, std::string_view doc) {
  return static_cast<Engine*>(ctx)->post(ns, doc, /*auto_create=*/true);
}

Result<std::vector<Key>> Engine::postBatch(std::string_view ns,
                                           std::span<const std::string_view> values, Room room) {
  for (std::string_view v : values) ORV_TRY(checkValue(ns, v));
  const int64_t ts = nowMs();
  auto store_id = resolveOrCreate(ns, /*create=*/true, /*replicate=*/true, room);
  if (!store_id) return fail(store_id.error());
  std::vector<Key> keys;
  keys.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) keys.push_back(newKey(*store_id));
  ORV_TRY(logAndApplyBatch(keys, values, ts, ns));
  return keys;
}

// ---- flush and sequences --------------------------------------------------------

Result<void> Engine::flush() {
  {
    MutexLock wal(wal_mutex_);
    WriterLock lock(db_mutex_);
    ORV_TRY(db_->flushOnDemand());
  }
  utils::log::info(kScope, "Flush on-demand completed");
  return {};
}

Result<void> Engine::backgroundFlush() {
  {
    // The log is made durable before the drain changes any value log (the
    // drain syncs tombstones of replaced entries), and the lists are picked
    // before the log lock goes: writers freeze lists only under it.
    // The records are sealed under the log lock and written and synced
    // after it, so writers go on logging meanwhile.
    MutexLock wal(wal_mutex_);
    auto sealed = db_->wal().sealForSync();
    if (!sealed) return fail(sealed.error());
    // Walks of the primary index wait for the drain; reads by key do not,
    // and writers only take their turns at the memtable.
    WriterLock walk(primary_index_mutex_);
    bool picked;
    {
      ReaderLock lock(db_mutex_);
      picked = db_->beginBackgroundFlush();
    }
    wal.unlock();
    if (auto synced = db_->wal().syncWritten(*sealed); !synced) {
      // Otherwise a flush, backup or index creation would wait for a drain
      // that never comes, holding the database lock.
      if (picked) db_->dropPicked();
      return synced;
    }
    if (picked) ORV_TRY(db_->drainPicked());
  }
  MutexLock wal(wal_mutex_);
  {
    WriterLock lock(db_mutex_);
    if (!db_->retireDrained()) return {};
  }
  // The checkpoint's syncs run with the database lock let go, so reads go
  // on; the WAL lock, held throughout, keeps writes and other flushes out.
  ORV_TRY(db_->checkpointAfterDrain());
  WriterLock lock(db_mutex_);
  return db_->rotateFullVlog();
}

Result<int64_t> Engine::nextSequence(std::string_view name, SequenceRoom room) {
  if (!sequences::isValidName(name)) return fail(Error::InvalidRequest);
  MutexLock seq(seq_mutex_);
  auto it = sequences_.find(name);
  if (it == sequences_.end()) {
    // Past the room the file has, the file would grow past what start-up
    // reads back: new names are refused there, existing ones go on.
    const size_t limit = room == SequenceRoom::admin
                             ? sequences::kMaxFileSize
                             : sequences::kMaxFileSize - sequences::kAdminRoom;
    if (sequence_room_ + sequences::roomOf(name) > limit) return fail(Error::SequenceLimitReached);
  }
  const int64_t next = it == sequences_.end() ? 1 : it->second + 1;
  const std::string payload = sequences::encodeRecord(name, next);
  MutexLock wal(wal_mutex_);
  auto& log = db_->wal();
  const uint64_t lsn = log.incrementLSN();
  auto appended = log.append(::common::common::LogRecord{
      .key = 0, .lsn = lsn, .value = payload, .timestamp = nowMs(), .kind = OpKind::Sequence});
  if (!appended) {
    // A value handed out without its record could be handed out again after
    // a restart, so the increment does not stand.
    utils::log::warn(kScope, "Sequence WAL append failed for %s: %s",
                     utils::log::quoted(name).c_str(),
                     utils::log::errorText(appended.error()));
    return fail(appended.error());
  }
  if (it != sequences_.end()) {
    it->second = next;
    return next;
  }
  try {
    sequences_.emplace(std::string(name), next);
  } catch (const std::bad_alloc&) {
    return fail(Error::SequenceFailed);
  }
  sequence_room_ += sequences::roomOf(name);
  return next;
}

std::optional<int64_t> Engine::sequenceValue(std::string_view name) {
  MutexLock seq(seq_mutex_);
  auto it = sequences_.find(name);
  if (it == sequences_.end()) return std::nullopt;
  return it->second;
}

// ---- queries --------------------------------------------------------------------

Result<std::vector<DocEntry>> Engine::queryDocs(std::string_view ns, std::string_view query_json,
                                                uint64_t max_bytes) {
  return query::query_executor::queryDocs(*this, ns, query_json, max_bytes);
}

Result<uint64_t> Engine::countDocs(std::string_view ns, std::string_view query_json,
                                   uint64_t max_bytes) {
  return query::query_executor::countDocs(*this, ns, query_json, max_bytes);
}

Result<std::string> Engine::aggregateDocs(std::string_view ns, std::string_view aggregate_json,
                                          uint64_t max_bytes) {
  return query::query_executor::aggregateDocs(*this, ns, aggregate_json, max_bytes);
}

// ---- catalog --------------------------------------------------------------------

Result<std::string> Engine::listCatalog(op::DocType type, std::optional<std::string_view> ns) {
  // Only read: shared, so a List is answered beside a backup's copy, which
  // holds the catalog shared throughout.
  ReaderLock lock(catalog_mutex_);
  auto& catalog = db_->catalog();
  switch (type) {
    case op::DocType::Store:
      return catalog.listStoresBson(ns);
    case op::DocType::Index:
      return catalog.listIndexesBson(ns);
    case op::DocType::User:
      return catalog.listUsersBson();
    case op::DocType::Backup:
      return catalog.listBackupsBson();
    default:
      return fail(Error::InvalidDocType);
  }
}

Result<uint16_t> Engine::createStore(std::string_view ns,
                                     std::optional<std::string_view> description, Room room) {
  MutexLock wal(wal_mutex_);
  WriterLock lock(catalog_mutex_);
  const op::Store* held = db_->catalog().getStore(ns);
  // Its drop has begun: the store will be gone, not there.
  if (held != nullptr && held->status == op::StoreStatus::deleting) {
    return fail(Error::StoreDeleteInProgress);
  }
  const bool existed = held != nullptr;
  if (!existed && storesFromReplicationOnly()) return fail(Error::StoreNotFound);
  auto store = db_->catalog().createStore(ns, description, lastStoreIdOf(room));
  if (!store) return fail(store.error());
  if (!existed) shipStoreCreated(**store);
  return (*store)->store_id;
}

catalog_bounds::IndexRoom Engine::indexRoom() const {
  const uint64_t limit = catalog_bounds::descriptorLimit();
  const uint64_t reserved = catalog_bounds::kOwnDescriptors + db_->vlogs().size() +
                            catalog_bounds::connectionDescriptors(config_, limit);
  return catalog_bounds::indexRoom(limit, reserved);
}

}  // namespace engine::engine
