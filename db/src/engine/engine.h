#pragma once
// The engine: the database server's one object over its stored data. It
// builds the storage at start-up (write-ahead log, document store with its
// catalog, value logs, memtable and indexes, read cache, named sequences),
// generates document keys, and runs every write, read, scan, flush, drop
// and sequence step under its locks, so that log order, memtable order and
// replication order are one order.
//
// Locks, taken in this order and never the other way round:
//   seq_mutex            the sequence map and the order of sequence records
//   wal_mutex            log sequence numbers, the log, and the order in
//                        which changes reach the store and replication;
//                        also held by every flush and every catalog change,
//                        because both write to the log (so holding it keeps
//                        the catalog still too)
//   primary_index_mutex  (reader-writer) walks of the primary index; the
//                        flush task holds it exclusively while it drains
//                        frozen memtable lists into the store
//   db_mutex             (reader-writer) the memtable, value logs and
//                        indexes: shared for reads and scans, exclusive for
//                        writes, flushes and drops
//   catalog_mutex        (reader-writer) the catalog's maps: shared to
//                        resolve a store and for List, exclusive to change
//                        them (after wal_mutex, and after db_mutex where the
//                        change needs it too)
//   the read cache's own mutex, innermost.
// Only reads hold a lock for long (db_mutex and primary_index_mutex shared,
// a bounded step at a time), so the only long waits are for those two, and
// nobody waits for them holding catalog_mutex: a store's lookup, List and
// the stepped reads' checks between steps answer while an index build, a
// drop or a write waits for a read's step. What waits for db_mutex holds
// at most wal_mutex, which every write needs anyway: a write, a sequence
// step or a store's creation queued behind it goes in right after it. (A
// backup holds wal_mutex and db_mutex shared for its whole copy, so writes
// wait for that copy.)
// primary_index_mutex and db_mutex are phase-fair: once a writer waits, no
// new reader gets in, so a writer waits only for the holds already taken,
// and the readers it kept out go in when it lets go, before another
// writer. A thread holding either shared must not ask for it shared again.
// Full scans, counts, aggregations, exports and key-range scans hold them
// for a bounded step at a time and go on from the last key they met.
// Key generation has its own process-wide mutex, taken alone.
//
// Value limits: a document must be at least a BSON header (5 bytes) and at
// most maxDocumentSize() bytes: no more than maxValueSize(), what the
// write-ahead log's buffer can hold in one record (`buffers.wal` less the
// record's 49 bytes of framing) and what the value log's buffer can hold in
// one entry, nor than a reply or a replication packet can carry under
// `limits.max_message_size`. It must be well-formed BSON, each name held
// once per document (bson::document::findFault).
//
// Named sequences: every increment is logged; the sequences file
// "_sequences.dat" in `base_dir` is rewritten before every checkpoint of the
// log (each flush, automatic or on demand, and the end of a recovery), so a
// checkpoint never passes a sequence record that no file holds. New names
// are refused once the file could outgrow what start-up reads back
// (sequences.h), and a file start-up cannot read stops it.
//
// Thread-safety: every public operation may be called from any thread at
// any time between init() and destruction, except where REQUIRES says the
// caller holds locks. Those rules are annotations that clang's
// thread-safety analysis checks; callers take the locks through the
// accessors below (catalogMutex(), ...) with the scoped holders of
// lib/utils/sync.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/durability/log_flusher.h"
#include "db/src/engine/catalog_bounds.h"
#include "db/src/engine/id_floors.h"
#include "db/src/engine/sequences.h"
#include "db/src/storage/db.h"
#include "db/src/storage/lru_cache.h"
#include "lib/proto/operation.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"
#include "lib/utils/time.h"

namespace engine::engine {

// Scope of the engine's log lines (start-up, reads, index and store changes).
inline constexpr std::string_view kScope = "engine";

// Bytes of the reply that reads one document back alone, beyond the
// document: wire header, status, data presence and length, and the "key"
// element the reply adds to the document. A document is accepted only when
// that reply and its replication packet (kShipPacketFixedSize bytes, the
// namespace and the document) fit `limits.max_message_size`, so that what
// a write acknowledged can always be read back and replicated.
// Its two parts: the frame around any reply's data, which leaves the data
// the rest of `limits.max_message_size`, and the key element that comes
// with every document a read, scan or query answers.
inline constexpr size_t kReplyFrameBytes = 25 + 1 + 1 + 4;
inline constexpr size_t kKeyElementBytes = 42;
inline constexpr size_t kReadReplyExtra = kReplyFrameBytes + kKeyElementBytes;
// No bound on the bytes a read path gathers.
inline constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

using Key = ::common::common::Key;
using ::common::common::OpKind;

// A document returned by a read, a scan or a query: the key, the document
// bytes (owned), the time it was read (Unix milliseconds) and kind Read.
struct DocEntry {
  Key key = 0;
  uint64_t lsn = 0;
  std::string value;
  int64_t timestamp = 0;
  OpKind kind = OpKind::Read;
};

// The largest document a server running with `config` takes: what its
// write-ahead log's buffer holds in one record and its value log's in one
// entry (a query node applies a larger one only up to its value log's).
uint64_t valueLimit(const ::common::config::Config& config);

// One change handed to the replication manager (a flush marker has every
// other field 0 or empty).
using ::common::common::ShipKind;
using ::common::common::ShipRecord;

// The replication hand-off: called under the engine's WAL and database
// locks, in log order. It must not call back into the engine and reports
// nothing back. Empty on a server without replication.
using ShipFn = std::function<void(const ShipRecord&)>;

// The replication log behind the hand-off, which must never lose a change
// the write-ahead log keeps (replication::ReplicationManager::resume). A
// server without replication leaves both empty.
struct ReplicationLog {
  // Called once at start-up, before anything is handed over, with the
  // highest LSN of the write-ahead log; returns the LSN above which the
  // changes recovery finds in the write-ahead log are handed over again.
  std::function<utils::Result<uint64_t>(uint64_t)> resume;
  // Makes every change handed over so far durable in the replication log.
  // Runs before every checkpoint of the write-ahead log, which ends the
  // replay of the changes before it; its failure fails the checkpoint.
  std::function<utils::Result<void>()> sync;
  // Called once the store is open, before anything is handed over, with
  // the newest LSN the node holds: above the write-ahead log's when the
  // data files hold more (a restore leaves an empty log).
  std::function<utils::Result<void>(uint64_t)> opened;
};

// The bound of one step of a long read under the engine's read locks: it
// ends after readStepKeys keys met or once 10 ms have passed, whichever
// comes first, and a writer waiting meanwhile goes before the next step.
class ReadStep {
 public:
  ReadStep();

  uint64_t keys() const { return keys_; }
  // Counts one key met; true once the step is spent.
  bool spent() { return ++met_ >= keys_ || std::chrono::steady_clock::now() >= end_; }
  // True once the step's time has passed, whatever it met.
  bool late() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  const uint64_t keys_;
  const std::chrono::steady_clock::time_point end_;
  uint64_t met_ = 0;
};

// Test-only: the most keys one step of a long read meets (0: the default,
// 4,096), and a call made after each step but the last, with no lock held.
// Set while no read runs.
void setReadStepForTesting(uint64_t keys, std::function<void()> between);
// Test-only: how long one step may last (nothing: the default, 10 ms; 0
// spends every step at its first key). Set while no read runs.
void setReadStepTimeForTesting(std::optional<std::chrono::milliseconds> time);
// Runs the call setReadStepForTesting set, if any. REQUIRES: no engine
// lock held.
void afterReadStep();

class Engine {
 public:
  // Whose share of a bounded room a request takes: users with the admin
  // role have the last part of every room (sequences, store ids, indexes)
  // to themselves.
  enum class Room : uint8_t { user, admin };

  // Builds the engine from `config`, which must outlive it: data
  // directories, write-ahead log, document store (catalog, value logs,
  // secondary indexes, recovery), replication hand-off, read cache, named
  // sequences. Fails with the first error met; what was built is released
  // again.
  // With `replication`, the document changes recovered from the
  // write-ahead log above what `log` holds are handed over again, in log
  // order, before anything new.
  [[nodiscard]] static utils::Result<std::unique_ptr<Engine>> init(
      const ::common::config::Config& config, ShipFn replication = {}, ReplicationLog log = {});

  // Releases everything without flushing. REQUIRES: no other thread uses
  // the engine; shutdown() ran first for a clean stop.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The final flush at server stop (the log flusher stops first). Returns
  // the store's error.
  [[nodiscard]] utils::Result<void> shutdown();

  // ---- write path -----------------------------------------------------------

  // Stores `value` as a new document of store `ns` and returns its key.
  // With `auto_create` a missing store is created. Fails with
  // DocumentSizeExceedsAllowedLength (larger than maxDocumentSize(ns),
  // checked first), InvalidRequest (shorter than a BSON header), the error
  // of a document that is not well-formed BSON (bson::document::findFault
  // says what is wrong: UnexpectedEof, MalformedDocument, InvalidType for
  // an element kind no reader decodes, NestingTooDeep for documents and
  // arrays nested deeper than bson::document::kMaxNestingDepth; every
  // reader and export takes a stored document whole; DuplicateField for a
  // document, at any depth, that holds a name twice), StoreNotFound,
  // StoreDeleteInProgress, TypeMismatch (nothing stored) when an index of
  // the store cannot hold the value of its field (see indexRefusal), or the
  // log's or store's error. put() and postBatch() refuse such values alike.
  // A store created on the way takes its id from `room`'s share
  // (createStore).
  [[nodiscard]] utils::Result<Key> post(std::string_view ns, std::string_view value,
                                        bool auto_create, Room room = Room::user);
  // post() for the server's own records: a missing store is always created
  // and nothing is replicated.
  [[nodiscard]] utils::Result<Key> postLocal(std::string_view ns, std::string_view value);
  // Stores `value` under `key` whether or not the key held a document. `ns`
  // is used only for replication. Errors as post() (no store lookup).
  [[nodiscard]] utils::Result<void> put(std::string_view ns, Key key, std::string_view value);
  // Deletes the document under `key`; a key without one is no error.
  [[nodiscard]] utils::Result<void> del(std::string_view ns, Key key);
  // The importer's store callback: post() with auto_create, `ctx` being the
  // engine.
  [[nodiscard]] static utils::Result<Key> importPostCallback(void* ctx, std::string_view ns,
                                                             std::string_view doc);
  // Stores every value as a new document of store `ns` (created when
  // missing) and returns their keys in order. Every value is checked before
  // anything happens: a refused batch stores nothing and creates no store.
  // The values are logged and applied as one group: when an index refuses one
  // of them, none is stored. A failure of the log or the store in the
  // middle leaves the values before it stored.
  [[nodiscard]] utils::Result<std::vector<Key>> postBatch(std::string_view ns,
                                                          std::span<const std::string_view> values,
                                                          Room room = Room::user);

  // Why an index of store `ns` refuses the first of `values` it cannot hold
  // (the field, the value's kind, the index and its type; see
  // storage::secondary_index::SecondaryIndex::holds), or nothing when every
  // value fits (or there is no such store). For the reply to a write that
  // failed with TypeMismatch.
  std::optional<std::string> indexRefusal(std::string_view ns,
                                          std::span<const std::string_view> values)
      EXCLUDES(catalog_mutex_, wal_mutex_);

  // ---- read path ------------------------------------------------------------

  // A copy of the newest version of the document under `key`, through the
  // read cache. NotFound when there is none; errors of the store.
  [[nodiscard]] utils::Result<std::string> get(Key key);
  // `max_bytes` below bounds the reply the documents make (each document
  // and its key element, kKeyElementBytes): once the documents read pass
  // it, the walk stops and fails with ReplyTooLarge.
  //
  // The documents whose keys lie in [start, end], at most 100, ascending,
  // from the memtable and the primary index alike.
  [[nodiscard]] utils::Result<std::vector<DocEntry>> rangeQuery(Key start, Key end,
                                                                uint64_t max_bytes = kUnbounded);
  // The documents whose keys lie in [start, end], ascending: the first
  // `skip` are passed over, then at most `limit` are returned. Deleted
  // documents take no place. Errors of the primary index walk.
  [[nodiscard]] utils::Result<std::vector<DocEntry>> scanDocs(Key start, Key end, uint32_t limit,
                                                              uint32_t skip,
                                                              uint64_t max_bytes = kUnbounded);

  // ---- queries (answered by the query executor) ----------------------------

  [[nodiscard]] utils::Result<std::vector<DocEntry>> queryDocs(std::string_view ns,
                                                               std::string_view query_json,
                                                               uint64_t max_bytes = kUnbounded);
  // `max_bytes` bounds the memory of the parsed query.
  [[nodiscard]] utils::Result<uint64_t> countDocs(std::string_view ns,
                                                  std::string_view query_json,
                                                  uint64_t max_bytes = kUnbounded);
  [[nodiscard]] utils::Result<std::string> aggregateDocs(std::string_view ns,
                                                         std::string_view aggregate_json,
                                                         uint64_t max_bytes = kUnbounded);

  // ---- flush and sequences --------------------------------------------------

  // Writes the memtable out (and with it the sequences file) and
  // checkpoints the log, then logs "Flush on-demand completed". Returns the
  // store's error.
  [[nodiscard]] utils::Result<void> flush();
  // Who makes a new sequence: the last sequences::kAdminRoom bytes of the
  // sequences' room are kept for users with the admin role.
  using SequenceRoom = Room;
  // Adds 1 to the named sequence (a new name starts at 1), logs the new
  // value and returns it. Fails with InvalidRequest for a name longer than
  // 256 bytes or holding TAB or LF, SequenceLimitReached for a new name
  // past the room of `room` (sequences.h), SequenceFailed when the map
  // cannot grow, or the log's error (the value is then unchanged).
  [[nodiscard]] utils::Result<int64_t> nextSequence(std::string_view name,
                                                    SequenceRoom room = SequenceRoom::user);
  // The value of a sequence, or nothing. Takes seq_mutex.
  std::optional<int64_t> sequenceValue(std::string_view name);
  // Writes the sequences file as the sequences stand now. A backup holds no
  // sequences, so a restore into this server's folder keeps the file; it is
  // written when the restore is staged, as the log that holds the latest
  // steps is dropped when the restore takes effect.
  [[nodiscard]] utils::Result<void> saveSequences();
  // Writes the identity floors (id_floors.h) as they stand now: likewise
  // when a restore is staged, since the keys handed out since the last
  // checkpoint are only in the log it drops.
  [[nodiscard]] utils::Result<void> saveIdFloors() EXCLUDES(wal_mutex_);
  // Whether a restore into this server's own folder is being staged or
  // waits for the next start, which drops whatever the server took since:
  // a query node takes no replicated change meanwhile, since its command
  // node would count it as delivered. Set by restoreFromBackup.
  bool restoreStaged() const { return restore_staged_.load(std::memory_order_acquire); }
  void setRestoreStaged(bool staged) { restore_staged_.store(staged, std::memory_order_release); }

  // ---- catalog --------------------------------------------------------------

  // On a query node every store is its command node's, made by replication
  // under the command node's id: one made here would take the id the
  // command node gives its next store. While set, no store is made here
  // (replica apply goes through the catalog itself): createStore() and a
  // write to a missing store fail with StoreNotFound. Set at start-up and
  // at every change of the service type. A query node that becomes a
  // command node raises its key clock above the keys it holds (those its
  // command node made) before it makes keys of its own.
  void setStoresFromReplicationOnly(bool on);
  bool storesFromReplicationOnly() const {
    return stores_from_replication_only_.load(std::memory_order_acquire);
  }

  // The catalog's store record for `ns`: StoreNotFound when there is none,
  // StoreDeleteInProgress while it is being dropped. REQUIRES: catalog_mutex
  // held.
  [[nodiscard]] utils::Result<const proto::operation::Store*> resolveStore(std::string_view ns)
      REQUIRES_SHARED(catalog_mutex_);
  // resolveStore() under catalog_mutex, giving the store id.
  [[nodiscard]] utils::Result<uint16_t> storeIdOf(std::string_view ns);
  // StoreNotFound or StoreDeleteInProgress once the store of id `store_id`
  // is gone or being dropped. A drop marks the store before it removes any
  // document, so a store still open after a step of a read was whole
  // during it.
  [[nodiscard]] utils::Result<void> storeStillOpen(uint16_t store_id)
      EXCLUDES(catalog_mutex_, primary_index_mutex_, db_mutex_);
  // The List reply for `type` (Store, Index, User, Backup; InvalidDocType
  // otherwise), filtered by `ns` for stores and indexes.
  [[nodiscard]] utils::Result<std::string> listCatalog(proto::operation::DocType type,
                                                       std::optional<std::string_view> ns);
  // Creates store `ns`, or finds the existing one unchanged; its store id.
  // A new store takes an id of `room`'s share; the refusals of
  // storage::catalog::Catalog::createStore (InvalidNamespace, ValueTooLarge,
  // StoreLimitReached) change nothing.
  // StoreDeleteInProgress while a store of that name is being dropped.
  [[nodiscard]] utils::Result<uint16_t> createStore(std::string_view ns,
                                                    std::optional<std::string_view> description,
                                                    Room room = Room::user);
  // Creates the secondary index `ns` ("store.index", or "store" for an
  // index named like its store) on `field`. StoreNotFound when the store
  // part names no store; TypeMismatch, after telling `on_refused` why, when
  // stored documents hold values the index cannot hold (nothing is
  // created); InvalidNamespace, after telling `on_refused` why, for a name
  // that is not one namespace or whose file would not be its own
  // (storage::db::Db::createSecondaryIndex); IndexLimitReached, after
  // telling `on_refused` the limit, when the catalog holds as many indexes
  // as `room`'s share of indexRoom() (catalog_bounds.h); the store's errors.
  //
  // A new index is built in steps (storage::db::Db::beginSecondaryIndex),
  // so that no other work waits for more than one of them whatever the
  // store's size: recorded at once, marked building, it answers no query
  // and is listed with that status, while every write of the store reaches
  // it (one it cannot hold is refused); the store's documents are entered
  // a bounded step at a time under primary_index_mutex and db_mutex shared,
  // with a pause after each; then, under the three locks, it is written
  // out, marked ready and shipped. A build whose index is dropped meanwhile
  // (by name: IndexNotFound, after telling `on_refused`; with its store:
  // StoreDeleteInProgress or StoreNotFound) ends there. One that fails, is
  // refused, or is no longer waited for (Canceled: its client went or the
  // server stops) drops the index it began. A build cut short by a crash
  // is dropped at the next start (dropInterruptedBuilds). InvalidRequest,
  // after telling `on_refused` why, while an index of that name is being
  // built. An index of that name that exists already answers success when
  // it is on the same field and type, and IndexAlreadyExists, after telling
  // `on_refused` its field and type, when not (nothing changes).
  [[nodiscard]] utils::Result<void> createIndex(
      std::string_view ns, std::string_view field, proto::operation::FieldType field_type,
      const storage::db::Db::IndexRefusalFn& on_refused = {}, Room room = Room::user)
      EXCLUDES(catalog_mutex_, wal_mutex_, primary_index_mutex_, db_mutex_);
  // The room for secondary indexes now (catalog_bounds.h). REQUIRES:
  // db_mutex held (the open value logs are counted).
  catalog_bounds::IndexRoom indexRoom() const REQUIRES_SHARED(db_mutex_);

  // Removes a secondary index: catalog record, open index, file.
  // IndexNotFound when the catalog has none of that name. REQUIRES:
  // catalog_mutex exclusive, wal_mutex and db_mutex exclusive held.
  [[nodiscard]] utils::Result<void> dropIndex(std::string_view name)
      REQUIRES(catalog_mutex_, wal_mutex_, db_mutex_);

  // Removing a store runs in steps, so that no other work waits for more
  // than one of them whatever the store's size:
  //   1. beginStoreDrop, under the caller's locks: drops the store's
  //      indexes, flushes the memtable (every document of the store is then
  //      in the primary index) and marks the store's record deleting,
  //      durably: from then on the store takes no write and no query, its
  //      id is not handed out again, and the drop is certain to end;
  //   2. finishStoreDrop, taking the locks itself: retires the store's
  //      documents a bounded step at a time (storage::db::Db::
  //      removeStoreEntries), wal_mutex and db_mutex held around each step
  //      only and let go for a pause after it, then, under the three locks,
  //      drops any index made meanwhile and the catalog record, and ships
  //      the drop.
  // A start finishes every drop a crash or a failure cut short
  // (finishInterruptedDrops): a marked store never comes back.

  // Step 1. The store's id; StoreNotFound when there is none. A store
  // marked already (a drop cut short) is taken as it stands. Without
  // `mark` (a query node applying its command node's drop) the record is
  // left as it is: a query node's change must take no number beyond the
  // one its command node gave the drop, and a drop cut short there is
  // delivered and applied again. REQUIRES: catalog_mutex exclusive,
  // wal_mutex and db_mutex exclusive held.
  [[nodiscard]] utils::Result<uint16_t> beginStoreDrop(std::string_view name, bool mark = true)
      REQUIRES(catalog_mutex_, wal_mutex_, db_mutex_);
  // Step 2 for the store `name` of id `store_id` marked by step 1; with
  // `ship`, the drop is handed to replication under the last step's locks.
  // Succeeds at once when the record is gone already (another drop of the
  // same store finished it). Fails with the errors of a step or of the
  // catalog; the store then stays marked, and a later drop or the next
  // start goes on from there.
  // `marked` tells whether step 1 marked the store.
  [[nodiscard]] utils::Result<void> finishStoreDrop(std::string_view name, uint16_t store_id,
                                                    bool ship, bool marked = true)
      EXCLUDES(catalog_mutex_, wal_mutex_, db_mutex_);
  // Both steps of a store's drop, and dropIndex, taking the locks
  // themselves; the drop is shipped. StoreNotFound / IndexNotFound when
  // there is none.
  [[nodiscard]] utils::Result<void> dropIndexWithLocks(std::string_view name)
      EXCLUDES(catalog_mutex_, wal_mutex_, db_mutex_);
  [[nodiscard]] utils::Result<void> dropStoreWithLocks(std::string_view name)
      EXCLUDES(catalog_mutex_, wal_mutex_, db_mutex_);
  // At start-up, after the flush task and replication are in place:
  // finishes the drop of every store marked deleting. A failure is logged
  // and leaves the store marked.
  void finishInterruptedDrops() EXCLUDES(catalog_mutex_, wal_mutex_, db_mutex_);
  // At start-up: drops every index whose build a crash cut short (its
  // record marked building); a failure is logged and leaves the record.
  void dropInterruptedBuilds() EXCLUDES(catalog_mutex_, wal_mutex_, db_mutex_);
  // Test-only: the size of an index build's steps (keys at most, and time
  // with the locks held at most), and what runs between two of them, with
  // no lock held.
  void setIndexBuildStepForTesting(uint64_t keys, std::chrono::milliseconds time,
                                   std::function<void()> between = {}) {
    index_step_keys_ = keys;
    index_step_time_ = time;
    index_step_hook_ = std::move(between);
  }
  // Test-only: how many writes wait in the group-commit queue for a leader.
  size_t queuedWritesForTesting() EXCLUDES(commit_mutex_) {
    utils::sync::MutexLock queue(commit_mutex_);
    return commit_queue_.size();
  }
  // Test-only: the size of finishStoreDrop's steps (keys at most, and time
  // with the locks held at most).
  void setStoreDropStepForTesting(uint64_t keys, std::chrono::milliseconds time) {
    drop_step_keys_ = keys;
    drop_step_time_ = time;
  }

  // ---- parts, for the query executor, the session and the admin handler ----

  const ::common::config::Config& config() const { return config_; }
  // When this engine was built (Unix ms): files of an earlier run are older.
  int64_t startedMs() const { return started_ms_; }
  ::common::metrics::EngineMetrics& metrics() { return *metrics_; }
  storage::db::Db& db() { return *db_; }
  storage::catalog::Catalog& catalog() { return db_->catalog(); }
  // Null when the cache is disabled.
  storage::lru_cache::LruCache* readCache() { return read_cache_.get(); }
  // Null when every append syncs.
  durability::log_flusher::LogFlusher* logFlusher() { return log_flusher_.get(); }
  bool hasReplication() const { return static_cast<bool>(ship_); }
  // Hands one change to replication; nothing without it. The engine ships
  // its own document writes, store and index creations and the drops it
  // takes the locks for; callers that change the catalog themselves (user
  // creation and removal, drops under their own locks) ship here, still
  // holding the locks that order the change.
  void ship(const ShipRecord& record);
  // Ships the removal of user, store or index `name` (`kind` drop_user,
  // drop_store or drop_index).
  // REQUIRES: the locks of the drop still held, so it keeps its order.
  void shipDrop(ShipKind kind, std::string_view name) REQUIRES(catalog_mutex_, wal_mutex_);
  // Makes the write-ahead log durable for every change handed to
  // replication so far (they are all appended to it first), unless that
  // would wait for wal_mutex; false then, or when the sync failed. True at
  // once when every append syncs. For the replication manager's thread.
  bool trySyncLogForReplication() EXCLUDES(wal_mutex_);
  // Hands `fn` the creation of every store of the clients and every index
  // this node holds now, stores first, as they were shipped when made (LSN
  // 0: a state, not a change of the log), under the catalog lock. A query
  // node that lost its data learns from them the stores that later
  // changes write to.
  void visitSchema(const ShipFn& fn) EXCLUDES(catalog_mutex_);
  // What the log buffers can hold of one document (see the file comment).
  uint64_t maxValueSize() const { return max_value_size_; }
  // The largest document store `ns` takes: maxValueSize(), and what can
  // be read back alone and replicated under `limits.max_message_size`
  // (kReadReplyExtra, or the replication packet's kShipPacketFixedSize
  // and the namespace, whichever is more). The one bound of every write
  // path, of the export's read-back judgement and of the import.
  uint64_t maxDocumentSize(std::string_view ns) const;

  // The engine's locks (see the file comment for their order).
  utils::sync::RwLock& catalogMutex() RETURN_CAPABILITY(catalog_mutex_) { return catalog_mutex_; }
  utils::sync::Mutex& walMutex() RETURN_CAPABILITY(wal_mutex_) { return wal_mutex_; }
  utils::sync::RwLock& primaryIndexMutex() RETURN_CAPABILITY(primary_index_mutex_) {
    return primary_index_mutex_;
  }
  utils::sync::RwLock& dbMutex() RETURN_CAPABILITY(db_mutex_) { return db_mutex_; }

 private:
  explicit Engine(const ::common::config::Config& config);

  // Start-up steps.
  [[nodiscard]] utils::Result<void> setupDirs();
  [[nodiscard]] utils::Result<void> loadSecondaryIndexesFromCatalog(storage::db::Db& db);
  // Reads the sequences file into the map; true when there was one. A file
  // that cannot be read is logged (naming it and why) and fails start-up.
  [[nodiscard]] utils::Result<bool> loadSequences() REQUIRES(seq_mutex_);
  void mergeRecoveredSequences(const storage::db::Db& db) EXCLUDES(seq_mutex_, wal_mutex_);
  // Reads the identity floors file and raises the key clock to its floor.
  // A file that cannot be read is logged (naming it and why) and fails
  // start-up; it is left as it is.
  [[nodiscard]] utils::Result<void> loadIdFloors() REQUIRES(wal_mutex_);
  // Raises the remembered floors to what the catalog and the key clock
  // have handed out (and to `deleted_key_time`, the store's
  // highestDeletedTimeKey()), and writes the file when they moved. Runs
  // before every checkpoint of the log and when a store id is taken.
  [[nodiscard]] utils::Result<void> writeIdFloors(uint32_t next_store_id, Key deleted_key_time)
      REQUIRES(wal_mutex_);
  // Raises the key clock above the highest time part of the keys the
  // store holds, stored or in the memtable: one seek per store, document
  // type and value log. Takes db_mutex shared.
  [[nodiscard]] utils::Result<void> raiseKeyClockAboveStored() EXCLUDES(db_mutex_);
  // Writes the sequences file, the recovered sequences merged in. Runs
  // before every checkpoint of the log. REQUIRES: wal_mutex held (start-up
  // holds it while the store opens and recovers).
  [[nodiscard]] utils::Result<void> writeSequences(const storage::db::Db& db)
      REQUIRES(wal_mutex_);
  // The sequence map for a reader holding only wal_mutex: every change
  // holds both seq_mutex and wal_mutex, so either one keeps it still.
  const sequences::SequenceMap& sequencesUnderWal() const REQUIRES(wal_mutex_)
      NO_THREAD_SAFETY_ANALYSIS {
    return sequences_;
  }

  // Hands the document and catalog changes of `records` above `above` to
  // `ship` again, in log order (start-up, see init()).
  void reshipRecovered(storage::db::Db& db,
                       std::span<const ::common::common::LogRecord* const> records,
                       uint64_t above, const ShipFn& ship);

  // Write-path steps.
  // Fails with DocumentSizeExceedsAllowedLength for a value above
  // maxDocumentSize(ns), with InvalidRequest for one shorter than a
  // document's header, or with the error of the first fault of a document
  // that is not well-formed (bson::document::findFault: UnexpectedEof,
  // MalformedDocument, InvalidType, NestingTooDeep, DuplicateField).
  [[nodiscard]] utils::Result<void> checkValue(std::string_view ns, std::string_view value) const;
  // Creating a store also ships it, unless `replicate` is false.
  [[nodiscard]] utils::Result<uint16_t> resolveOrCreate(std::string_view ns, bool create,
                                                        bool replicate = true,
                                                        Room room = Room::user)
      EXCLUDES(catalog_mutex_, wal_mutex_);
  // Ships the creation of `store`. REQUIRES: wal_mutex held.
  void shipStoreCreated(const proto::operation::Store& store) REQUIRES(wal_mutex_);
  Key newKey(uint16_t store_id);
  // Logs one change, applies it to the store, hands it to replication and
  // drops its cached copy, under wal_mutex and db_mutex. REQUIRES: neither
  // held.
  //
  // Group commit: concurrent writers queue their changes; the first one
  // becomes the leader, takes wal_mutex, and logs every queued change with
  // one write (and one sync when one is due), then applies them under one
  // exclusive db_mutex hold and ships them, all in log order. When it had
  // to wait for readers to get that hold, it takes the changes queued
  // meanwhile into the same hold (logged, and with an interval of 0
  // synced, under it), so a write waits for one step of each running
  // reader, not for a second round of readers behind the leader. With an
  // interval above 0 a due sync runs after wal_mutex is let go, while the
  // next group logs; with 0 it runs before the changes are applied. The
  // others wait for their change to be done; the leader hands leadership on
  // to the first writer that queued meanwhile as soon as it lets wal_mutex
  // go.
  [[nodiscard]] utils::Result<void> logAndApply(Key key, std::string_view value, int64_t ts,
                                                OpKind kind, std::string_view ns, bool ship,
                                                bool drop_cached)
      EXCLUDES(commit_mutex_, wal_mutex_, db_mutex_);
  // logAndApply for the inserts of one batch, as one group: refused whole
  // when an index refuses one of the values. REQUIRES: as logAndApply.
  [[nodiscard]] utils::Result<void> logAndApplyBatch(std::span<const Key> keys,
                                                     std::span<const std::string_view> values,
                                                     int64_t ts, std::string_view ns)
      EXCLUDES(commit_mutex_, wal_mutex_, db_mutex_);
  // The first open index of the key's store that cannot hold `value`, or
  // null. REQUIRES: wal_mutex held, which keeps the set of indexes still.
  const storage::secondary_index::SecondaryIndex* refusingIndex(Key key, std::string_view value)
      REQUIRES(wal_mutex_);
  struct PendingWrite;
  // Runs one group as its leader. REQUIRES: no engine lock held.
  void commitGroup() EXCLUDES(catalog_mutex_, seq_mutex_, wal_mutex_, primary_index_mutex_,
                              db_mutex_, commit_mutex_);
  // Logs, applies and ships `group`, setting each one's result. When the
  // database lock was held by readers, the writes queued while the group
  // waited for it join the group (appended to it) and go in the same hold.
  // Returns the log write that the leader must sync
  // (WriteAheadLog::syncWritten) after letting wal_mutex go and before the
  // group is answered, if any. REQUIRES: wal_mutex held.
  std::optional<uint64_t> logAndApplyGroup(std::vector<PendingWrite*>& group)
      REQUIRES(wal_mutex_) EXCLUDES(db_mutex_, commit_mutex_);
  // Checks and logs `group` (the first step of logAndApplyGroup): false,
  // with each one's result set, when none of them was logged; otherwise
  // raises `sync_write` to the log write to sync, if one is due.
  bool logGroup(std::span<PendingWrite* const> group, std::optional<uint64_t>& sync_write)
      REQUIRES(wal_mutex_);

  // The flush task's flush of the frozen memtable lists: drained under
  // primary_index_mutex alone, retired under wal_mutex and db_mutex, and
  // checkpointed under wal_mutex alone. REQUIRES: no engine lock held.
  [[nodiscard]] utils::Result<void> backgroundFlush()
      EXCLUDES(catalog_mutex_, seq_mutex_, wal_mutex_, primary_index_mutex_, db_mutex_);

  // Read-path steps.
  [[nodiscard]] utils::Result<std::vector<DocEntry>> mergeScan(Key start, Key end, uint64_t skip,
                                                               uint64_t limit, uint64_t max_bytes)
      EXCLUDES(catalog_mutex_, primary_index_mutex_, db_mutex_);
  // Where a stepped mergeScan stands: the documents it wants (skip and
  // limit), the documents met so far and the reply bytes taken.
  struct MergeScanState {
    uint64_t wanted = 0;
    uint64_t position = 0;
    uint64_t reply_bytes = 0;
  };
  // One bounded step of mergeScan from `start`: the key the next step
  // starts at, nothing once the walk is over.
  [[nodiscard]] utils::Result<std::optional<Key>> mergeScanStep(Key start, Key end, uint64_t skip,
                                                                uint64_t max_bytes,
                                                                MergeScanState& state,
                                                                std::vector<DocEntry>& out)
      REQUIRES_SHARED(primary_index_mutex_, db_mutex_);
  // Index builds (createIndex). buildIndex runs the steps of build `build`
  // of index `ns` and finishes it. endBuild ends a build that stopped with
  // `error`, dropping its index. buildGone is the failure of a build whose
  // index was dropped by someone else. dropBuild drops an index not built
  // (never shipped).
  [[nodiscard]] utils::Result<void> buildIndex(std::string_view ns, uint64_t build,
                                               const storage::db::Db::IndexRefusalFn& on_refused)
      EXCLUDES(catalog_mutex_, wal_mutex_, primary_index_mutex_, db_mutex_);
  [[nodiscard]] utils::Result<void> endBuild(std::string_view ns, uint64_t build,
                                             utils::Error error,
                                             const storage::db::Db::IndexRefusalFn& on_refused)
      EXCLUDES(catalog_mutex_, wal_mutex_, db_mutex_);
  [[nodiscard]] utils::Result<void> buildGone(std::string_view ns,
                                              const storage::db::Db::IndexRefusalFn& on_refused)
      REQUIRES_SHARED(catalog_mutex_);
  void dropBuild(std::string_view ns) REQUIRES(catalog_mutex_, wal_mutex_, db_mutex_);
  // The pause after a step of work done in steps (a store's drop, an index
  // build) that held the locks for `held`.
  static void pauseAfterStep(std::chrono::steady_clock::duration held);

  // Drops the cached documents of one store. REQUIRES: db_mutex exclusive.
  void forgetCachedStore(uint16_t store_id) REQUIRES(db_mutex_);
  // dropIndex of an index being built. REQUIRES: as dropIndex.
  [[nodiscard]] utils::Result<void> dropUnbuiltIndex(const std::string& ns)
      REQUIRES(catalog_mutex_, wal_mutex_, db_mutex_);
  // Drops every index of the store (failures logged). REQUIRES: as
  // dropIndex.
  void dropStoreIndexes(uint16_t store_id) REQUIRES(catalog_mutex_, wal_mutex_, db_mutex_);

  int64_t nowMs() const;

  const ::common::config::Config& config_;
  const int64_t started_ms_ = utils::time::nowMillis();
  std::unique_ptr<::common::metrics::EngineMetrics> metrics_;
  std::unique_ptr<storage::db::Db> db_;
  std::unique_ptr<storage::lru_cache::LruCache> read_cache_;
  // Syncs a log with an interval that goes quiet (log_flusher.h); null
  // when every append syncs. Stopped before the store closes.
  std::unique_ptr<durability::log_flusher::LogFlusher> log_flusher_;
  ShipFn ship_;
  uint64_t max_value_size_ = 0;
  // The bounds of one step of a store's removal (finishStoreDrop).
  // Set before any drop runs (tests), read only after.
  uint64_t drop_step_keys_ = storage::db::Db::kStoreRemovalStep;
  std::chrono::milliseconds drop_step_time_{50};
  std::atomic<bool> restore_staged_{false};
  std::atomic<bool> stores_from_replication_only_{false};
  // The bounds of one step of an index build, and the test's hook between
  // two. Set before any build runs (tests), read only after.
  uint64_t index_step_keys_ = storage::db::Db::kIndexFillStep;
  std::chrono::milliseconds index_step_time_{50};
  std::function<void()> index_step_hook_;

  utils::sync::Mutex seq_mutex_ ACQUIRED_BEFORE(wal_mutex_);
  utils::sync::Mutex wal_mutex_ ACQUIRED_BEFORE(primary_index_mutex_);
  // Phase-fair: readers walk in bounded steps and take their turn behind a
  // waiting write or flush between two steps, and go in before the next.
  utils::sync::RwLock primary_index_mutex_ ACQUIRED_BEFORE(db_mutex_){
      utils::sync::RwLock::Prefer::phase_fair};
  utils::sync::RwLock db_mutex_ ACQUIRED_BEFORE(catalog_mutex_){
      utils::sync::RwLock::Prefer::phase_fair};
  // Held briefly only: nobody waits for another lock while holding it.
  utils::sync::RwLock catalog_mutex_;

  // The group-commit queue: changes waiting for a leader, and whether a
  // leader runs. Taken alone or inside wal_mutex, never around it.
  utils::sync::Mutex commit_mutex_ ACQUIRED_AFTER(wal_mutex_);
  std::vector<PendingWrite*> commit_queue_ GUARDED_BY(commit_mutex_);
  bool commit_leader_active_ GUARDED_BY(commit_mutex_) = false;

  // Changed only with seq_mutex and wal_mutex both held, so either one
  // suffices to read it (sequencesUnderWal()).
  sequences::SequenceMap sequences_ GUARDED_BY(seq_mutex_);
  // sequences::roomOf(sequences_), kept as names are added.
  size_t sequence_room_ GUARDED_BY(seq_mutex_) = 0;
  // Set once start-up has merged the store's recovered sequences into
  // sequences_; until then the file written at a checkpoint merges them.
  bool recovered_merged_ GUARDED_BY(wal_mutex_) = false;
  // The identity floors the file holds (as loaded, then as last written).
  id_floors::Floors id_floors_ GUARDED_BY(wal_mutex_);
};

}  // namespace engine::engine
