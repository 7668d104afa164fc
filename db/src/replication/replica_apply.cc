#include "db/src/replication/replica_apply.h"

#include <atomic>
#include <cinttypes>
#include <optional>
#include <set>

#include "db/src/common/keygen.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/storage/key_util.h"
#include "lib/bson/decoder.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/sync.h"

namespace replication::replica_apply {

namespace op = proto::operation;
using ::common::common::Entry;
using ::common::common::LogRecord;
using ::common::common::OpKind;
using ::common::common::ShipKind;
using utils::Error;
using utils::Result;
using utils::fail;

namespace {

constexpr std::string_view kScope = "engine";

using ExclusiveLock = utils::sync::WriterLock;
using utils::sync::MutexLock;
using utils::sync::ReaderLock;

// The write-ahead logs (of this process's engines) that hold an applied
// change the replay after a crash could skip: its LSN is at or below one
// the log already holds. That is mostly a change applied again; a node
// holding documents of its own refuses to pair (checkDocuments), but its
// clients may still write to it. The next log sync flushes the memtable
// instead of syncing the log, so what it acknowledges outlives a crash.
utils::sync::Mutex below_flushed_mutex;
std::set<const void*> below_flushed GUARDED_BY(below_flushed_mutex);

void noteBelowFlushed(const void* log) {
  MutexLock lock(below_flushed_mutex);
  below_flushed.insert(log);
}

// Whether `log` held such a change; forgets it.
bool takeBelowFlushed(const void* log) {
  MutexLock lock(below_flushed_mutex);
  return below_flushed.erase(log) > 0;
}

int len(std::string_view s) { return static_cast<int>(s.size()); }

// A document of a store this node does not hold is passed over with a
// warning, once per run of them in a store (a file repeated after the
// store's drop holds many).
std::atomic<uint32_t> last_unknown_store{UINT32_MAX};

void noteUnknownStore(uint16_t store, uint64_t lsn) {
  if (last_unknown_store.exchange(store) == store) return;
  utils::log::warn(kScope, "applyLogRecord: document of store id=%u (LSN %" PRIu64
                   ") passed over: no store here has that id (it was dropped here since); "
                   "the ones after it of that store are passed over alike",
                   static_cast<unsigned>(store), lsn);
}

// The store id a schema change carries in its key (a document's key holds
// it in its top bits instead).
uint16_t storeIdOf(engine::engine::Key key) { return static_cast<uint16_t>(key); }

// Whether the change numbered `lsn` is one this node applied already: a
// file delivered again (its answer was lost, or this node restarted before
// it answered) repeats changes it holds. Applied again they would take the
// documents back through older versions (a deleted one inserted again,
// then deleted): a flush storing part of the file, or a power cut inside
// the flush that stores it, would leave such an older version behind, and
// the replay after a crash passes over records numbered at or below what
// the checkpoint says is stored. A schema change applied again would undo
// documents that came after it in the file (a store dropped again takes
// those stored under its name since). So they are passed over.
// Only documents raise the position: they are numbered in this node's log
// as in the command node's, which the pairing checks compare, while a
// schema change is logged here under a number of this node's own. One that
// no document followed is applied again, which ends where it ended before
// (a store created again is dropped again, and the other way round). A
// change without a number (0, from a command node of an earlier build)
// counts as new.
// REQUIRES: the engine's WAL lock.
bool appliedAlready(engine::engine::Engine& e, uint64_t lsn) {
  const uint64_t applied = e.db().replicatedLsn();
  return lsn != 0 && applied != 0 && lsn <= applied;
}

// A schema change is logged here under a number of this node's own, the
// next after its newest: raised first to just below the command node's,
// it takes the same number when this node holds nothing of its own beyond
// it, as the command node's log skips numbers of changes never shipped
// (sequence steps). The positions the checks after a restore compare then
// agree. REQUIRES: the engine's WAL lock.
void raiseToCommandLsn(engine::engine::Engine& e, uint64_t lsn) {
  if (lsn > 1) e.db().wal().raiseLSN(lsn - 1);
}

Result<void> applyDocument(engine::engine::Engine& e, std::string_view ns, uint64_t lsn,
                           engine::engine::Key key, int64_t ts, OpKind kind,
                           std::string_view data) {
  // The command node refuses documents that are not well-formed (or nest
  // too deep); one that comes anyway would be stored where no reader or
  // export takes it whole. A name held twice is the command node's to
  // refuse: what it took (before it refused them, or from its own log) is
  // applied here as it is, or the replica would stop at it for good.
  if (kind != OpKind::Delete) {
    ORV_TRY(bson::document::checkWellFormed(data, bson::document::Names::any));
  }
  MutexLock wal(e.walMutex());
  if (appliedAlready(e, lsn)) return {};
  // A document of a store this node does not hold (dropped, or never
  // created here) is one no store name reaches: stored, it would only
  // come back under a later store that takes the same id. The command node
  // sends a store's creation before its first document, so this is a
  // change repeated after the store's drop took effect here.
  const uint16_t store = ::storage::key_util::storeIdOf(key);
  {
    // Every catalog change holds the WAL lock, so what is found here stays
    // so until the change is applied.
    ReaderLock catalog(e.catalogMutex());
    const auto* holder = e.catalog().getStoreById(store);
    if (holder == nullptr) {
      // The command node sends its stores at each login, so a node that
      // lost its data still knows every store it writes to: said, not
      // silent.
      noteUnknownStore(store, lsn);
      return {};
    }
    // The id is held here by a store of another name (one made on this
    // node itself): applied, the change would land in that store.
    if (!ns.empty() && holder->ns != ns) return fail(Error::ReplicaRejected);
  }
  if (kind != OpKind::Delete) {
    // Its write-ahead log takes any size, but the flush could never store
    // a document its value log's buffer cannot hold: logged, it would fail
    // every flush (and stall every later change), and a restart's replay
    // would pass it over. Refused instead, before anything is kept, so the
    // command node shows why.
    if (data.size() > e.db().maxValueSize()) return fail(Error::DocumentSizeExceedsAllowedLength);
    // The command node refuses a value an index cannot hold, so one comes
    // only from a command node of an earlier build, which stored it (its
    // index passing it over). It is stored here alike, so the two nodes
    // keep the same documents, and said loudly: the index of neither node
    // finds it by that field.
    if (const auto* index = e.db().secondaryIndexes().refusing(store, data)) {
      utils::log::error(kScope, "applyLogRecord: replicated document %s stored unindexed: %s",
                        ::storage::key_util::toHex(key).c_str(),
                        index->refusalText(data).c_str());
    }
    // The command node may have moved on to a value log this node never
    // opened. It must exist before the record is logged: neither the flush
    // nor the replay after a restart can store a document without it.
    ExclusiveLock lock(e.dbMutex());
    ORV_TRY(e.db().ensureVlog(::common::keygen::KeyGen::extractMetadata(key).vlog_id));
  }
  // Not synced change by change: the command node counts a file as
  // delivered only after the log sync (or flush marker) that ends it, which
  // makes every change before it durable here; a sync per change would
  // hold the query node far below the command node's group-committed rate.
  // Against the log's newest LSN, not its flushed one: a background flush
  // of an older list holding a higher number (a write made on this node)
  // could raise the flushed LSN past this change before its log sync.
  if (lsn <= e.db().wal().currentLSN()) noteBelowFlushed(&e.db().wal());
  ORV_TRY(e.db().wal().appendDeferred(LogRecord{
      .key = key, .lsn = lsn, .value = data, .timestamp = ts, .kind = kind}));
  {
    ExclusiveLock lock(e.dbMutex());
    switch (kind) {
      case OpKind::Insert:
        ORV_TRY(e.db().post(
            Entry{.key = key, .lsn = lsn, .value = data, .timestamp = ts, .kind = kind}));
        e.db().noteReplicatedLsn(lsn);
        return {};
      case OpKind::Update:
        ORV_TRY(e.db().put(lsn, key, data, ts));
        break;
      default:
        ORV_TRY(e.db().del(lsn, key, ts));
        break;
    }
    e.db().noteReplicatedLsn(lsn);
  }
  // The next read must see the change, not the copy cached before it.
  if (auto* cache = e.readCache()) cache->remove(key);
  return {};
}

Result<void> createStore(engine::engine::Engine& e, std::string_view ns, uint64_t lsn,
                         engine::engine::Key key, std::string_view data) {
  const uint16_t id = storeIdOf(key);
  // The catalog logs its record: its LSN and append stay in log order.
  MutexLock wal(e.walMutex());
  ExclusiveLock catalog(e.catalogMutex());
  if (appliedAlready(e, lsn)) return {};
  // In place already: applied before, or sent with the command node's
  // stores at its login.
  const auto* holder = e.catalog().getStoreById(id);
  if (holder != nullptr && holder->ns == ns) return {};
  // The id stands for another store here, one made on this node itself
  // (the command node never hands an id out twice): two stores must never
  // share one, or each would read and drop the other's documents. Refused,
  // so that delivery stops where the command node shows it, rather than
  // the store's documents landing in the other one.
  if (holder != nullptr) {
    utils::log::error(kScope, "applyLogRecord: store %s not created: id=%u belongs to store %s",
                      utils::log::quoted(ns).c_str(), static_cast<unsigned>(id),
                      utils::log::quoted(holder->ns).c_str());
    return fail(Error::ReplicaRejected);
  }
  if (const auto* named = e.catalog().getStore(ns); named != nullptr) {
    // The name's store here has another id: its drop is still on its way.
    utils::log::warn(kScope, "applyLogRecord: store %s not created with id=%u: it has id=%u here",
                     utils::log::quoted(ns).c_str(), static_cast<unsigned>(id),
                     static_cast<unsigned>(named->store_id));
    return {};
  }
  raiseToCommandLsn(e, lsn);
  const std::optional<std::string_view> description =
      data.empty() ? std::nullopt : std::optional<std::string_view>(data);
  auto created = e.catalog().createStoreWithId(ns, description, id);
  if (created) {
    utils::log::info(kScope, "applyLogRecord: created store %s with id=%u",
                     utils::log::quoted(ns).c_str(), static_cast<unsigned>(id));
  } else {
    utils::log::warn(kScope, "applyLogRecord: createStoreWithId(%s, id=%u) failed: %s",
                     utils::log::quoted(ns).c_str(), static_cast<unsigned>(id),
                     utils::log::errorText(created.error()));
  }
  return {};
}

Result<void> createIndex(engine::engine::Engine& e, std::string_view ns, uint64_t lsn,
                         engine::engine::Key key, std::string_view data) {
  auto index = bson::decoder::Decoder(data).decode<op::Index>();
  if (!index) {
    utils::log::error(kScope, "applyLogRecord: failed to decode index payload for %.*s: %s",
                      len(ns), ns.data(), utils::log::errorText(index.error()));
    return fail(index.error());
  }
  Result<void> created;
  {
    MutexLock wal(e.walMutex());
    if (appliedAlready(e, lsn)) return {};
    ExclusiveLock db(e.dbMutex());
    ExclusiveLock catalog(e.catalogMutex());
    // In place already (see createStore).
    if (const auto* held = e.catalog().getIndex(ns);
        held != nullptr && held->store_id == storeIdOf(key) && held->field == index->field) {
      return {};
    }
    raiseToCommandLsn(e, lsn);
    created = e.db().createSecondaryIndex(storeIdOf(key), ns, index->field, index->field_type);
  }
  if (!created) {
    utils::log::warn(kScope, "applyLogRecord: createSecondaryIndex(%.*s) failed: %s - may already exist",
                     len(ns), ns.data(), utils::log::errorText(created.error()));
  }
  return {};
}

void drop(engine::engine::Engine& e, std::string_view ns, uint64_t lsn, bool store) {
  Result<void> dropped;
  std::optional<uint16_t> marked;  // the store whose documents go next
  {
    MutexLock wal(e.walMutex());
    if (appliedAlready(e, lsn)) return;
    raiseToCommandLsn(e, lsn);
    ExclusiveLock db(e.dbMutex());
    ExclusiveLock catalog(e.catalogMutex());
    if (!store) {
      dropped = e.dropIndex(ns);
    } else if (auto begun = e.beginStoreDrop(ns, /*mark=*/false); begun) {
      marked = *begun;
    } else {
      dropped = fail(begun.error());
    }
  }
  // The store's documents go in steps, as on the command node: this
  // node's readers and writers go on between them.
  if (marked) dropped = e.finishStoreDrop(ns, *marked, /*ship=*/false, /*marked=*/false);
  if (!dropped) {
    utils::log::warn(kScope, "applyLogRecord: %s(%.*s) failed: %s",
                     store ? "dropStore" : "dropIndex", len(ns), ns.data(),
                     utils::log::errorText(dropped.error()));
  }
}

Result<void> flushNow(engine::engine::Engine& e) {
  Result<void> flushed;
  {
    MutexLock wal(e.walMutex());
    ExclusiveLock db(e.dbMutex());
    flushed = e.db().flushOnDemand();
  }
  if (!flushed) {
    utils::log::error(kScope, "applyLogRecord: flush failed: %s",
                      utils::log::errorText(flushed.error()));
  }
  return flushed;
}

void flushMarker(engine::engine::Engine& e) {
  (void)takeBelowFlushed(&e.db().wal());
  (void)flushNow(e);  // logged inside
}

// The log alone makes the changes durable: replay restores them after a
// crash. A memtable flush and checkpoint here would cost a new log file per
// delivered file and leave the query node no headroom under load; it
// flushes when its memtable fills, as any node does.
Result<void> syncLog(engine::engine::Engine& e) {
  auto& log = e.db().wal();
  // Only the memtable's flush keeps changes the replay would skip.
  if (takeBelowFlushed(&log)) {
    if (auto flushed = flushNow(e); !flushed) {
      noteBelowFlushed(&log);
      return flushed;
    }
    return {};
  }
  uint64_t sealed = 0;
  {
    MutexLock wal(e.walMutex());
    ORV_ASSIGN_OR_RETURN(sealed, log.sealForSync());
  }
  // Written and synced without the lock, so reads and other appliers go on.
  return log.syncWritten(sealed);
}

}  // namespace

Result<void> applyLogRecord(engine::engine::Engine& e, std::string_view ns, uint64_t lsn, engine::engine::Key key,
                            int64_t timestamp, ShipKind kind, std::string_view data) {
  switch (kind) {
    case ShipKind::insert: return applyDocument(e, ns, lsn, key, timestamp, OpKind::Insert, data);
    case ShipKind::update: return applyDocument(e, ns, lsn, key, timestamp, OpKind::Update, data);
    case ShipKind::del: return applyDocument(e, ns, lsn, key, timestamp, OpKind::Delete, {});
    case ShipKind::create_store: return createStore(e, ns, lsn, key, data);
    case ShipKind::create_index: return createIndex(e, ns, lsn, key, data);
    case ShipKind::drop_user:
    case ShipKind::user_key:
    case ShipKind::user_role: return {};  // users are applied by the admin handler
    case ShipKind::drop_store: drop(e, ns, lsn, /*store=*/true); return {};
    case ShipKind::drop_index: drop(e, ns, lsn, /*store=*/false); return {};
    case ShipKind::flush_marker: flushMarker(e); return {};
    case ShipKind::log_sync: return syncLog(e);
    case ShipKind::create_user:
    case ShipKind::pairing_check:
    case ShipKind::history_check:
    case ShipKind::position_check: break;  // the admin handler's
  }
  return fail(Error::UnknownOpKind);
}

Result<void> checkPosition(engine::engine::Engine& e, uint64_t sender_lsn, uint64_t* held) {
  // What came from the command node: the documents held (one written here
  // counts too, as the command node's next ones would take its number) and
  // the newest other change applied from it. This node's own users and
  // sequence steps raise its log's LSN but are no change the command node
  // lost. Until that change is recorded (or when its record cannot be
  // read), every change this node logged counts.
  uint64_t mine = e.db().wal().currentLSN();
  const auto applied = ::replication::repl_wal::loadAppliedMark(
      utils::path::join(e.config().paths.wal, ::replication::repl_wal::kReplDirName));
  if (applied && *applied) {
    const uint64_t documents = e.db().documentLsn();
    mine = documents > **applied ? documents : **applied;
  }
  if (held != nullptr) *held = mine;
  if (mine > sender_lsn) return fail(Error::ReplicaRejected);
  return {};
}

Result<void> checkDocuments(engine::engine::Engine& e, uint64_t sent_lsn, uint64_t* held) {
  const uint64_t mine = e.db().documentLsn();
  if (held != nullptr) *held = mine;
  if (mine > sent_lsn) return fail(Error::ReplicaRejected);
  return {};
}

namespace {

std::string markerDir(engine::engine::Engine& e) {
  return utils::path::join(e.config().paths.wal, ::replication::repl_wal::kReplDirName);
}

}  // namespace

Result<std::optional<RestoredData>> restoredData(engine::engine::Engine& e) {
  ORV_ASSIGN_OR_RETURN(const auto mark, ::replication::repl_wal::loadRestoreMark(markerDir(e)));
  if (!mark) return std::optional<RestoredData>();
  // Recorded at start-up before the first request; an unrecorded one
  // counts as the data's own position.
  return std::optional(RestoredData{.lsn = mark->known ? mark->lsn : e.db().wal().currentLSN(),
                                    .taken_up = mark->taken_up});
}

Result<void> markTakenUp(engine::engine::Engine& e, uint64_t lsn) {
  return ::replication::repl_wal::saveRestoreMark(markerDir(e), lsn, /*taken_up=*/true);
}

Result<void> clearRestoredPosition(engine::engine::Engine& e) {
  return ::replication::repl_wal::clearRestoreMark(markerDir(e));
}

Result<bool> heldByRestore(engine::engine::Engine& e, uint64_t lsn) {
  // The log's newest LSN never falls below the restored end, so a change
  // numbered above it (nearly every change) needs no look at the marker.
  if (lsn > e.db().wal().currentLSN()) return false;
  ORV_ASSIGN_OR_RETURN(const auto restored, restoredData(e));
  return restored && restored->taken_up && lsn <= restored->lsn;
}

RestoredPairing pairRestored(const RestoredData& restored, uint64_t delivered, uint64_t newest) {
  if (restored.taken_up) {
    // Its log went on from the earlier point; once past the end, every
    // change it can send again is one this node applied.
    return delivered >= restored.lsn ? RestoredPairing::take_up : RestoredPairing::go_on;
  }
  if (delivered > restored.lsn) return RestoredPairing::behind;
  if (restored.lsn > newest) return RestoredPairing::beyond;
  return delivered == restored.lsn ? RestoredPairing::take_up : RestoredPairing::go_on;
}

std::optional<std::string> misplacedStore(engine::engine::Engine& e, std::string_view ns,
                                          uint16_t store_id) {
  ReaderLock catalog(e.catalogMutex());
  const auto* holder = e.catalog().getStoreById(store_id);
  if (holder == nullptr || holder->ns == ns) return std::nullopt;
  return "the store id " + std::to_string(store_id) + " of store " + utils::log::quoted(ns) +
         " is held here by store " + utils::log::quoted(holder->ns) +
         ", made on this node itself: nothing of the command node's store is placed in it. "
         "Empty this node's data folder (or restore a backup of the command node there)";
}

}  // namespace replication::replica_apply
