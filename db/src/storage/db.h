#pragma once
// The document store: documents under 128-bit keys, kept in value logs and
// found through the primary index, with fresh writes buffered in the
// memtable, and the catalog of stores, indexes, users and backups.
//
// Writes (post, put, del) only reach the memtable. When a write fills the
// active list, the memtable freezes it and the frozen lists are flushed:
// each list in the order it was frozen (so in log order), its upserts
// appended to the value log its keys name and entered in the primary and
// secondary indexes, its deletes retiring the stored entry. Then the value
// logs and indexes are made durable, the write-ahead log's flushed LSN is
// raised to the newest drained entry, and a checkpoint is taken. A flush
// that fails leaves the frozen lists queued (reads keep finding them) and
// the checkpoint where it was; the next flush drains them again.
//
// With the flush task started (startFlushTask), the write that freezes a
// list only asks the task for a flush and returns. The task's flush runs in
// three steps, so that neither readers nor writers wait for the work:
//   1. beginBackgroundFlush (the engine's database lock shared): picks the
//      frozen lists not yet drained;
//   2. drainPicked (no database lock; the engine's primary-index lock
//      exclusive, so no walk of the primary index runs): drains them into
//      the value logs and indexes, taking the store's own latches around
//      each change, and makes them durable. Readers keep finding every
//      drained key in its frozen list, which stays until step 3;
//   3. under the WAL lock: retireDrained (the database lock exclusive)
//      retires the drained lists and raises the flushed LSN, then
//      checkpointAfterDrain (no database lock, so reads go on during its
//      syncs) checkpoints the log, and rotateFullVlog (the database lock
//      exclusive) opens a fresh value log once the current one is full.
// Writers wait only when kMaxFrozenLists lists are frozen (waitForFlushRoom).
// Everything else that changes value logs or indexes (a flush run by a
// caller, index creation and removal, drops, collection, opening a value
// log) first waits for a running drain to end; a caller that reads their
// files (backup) calls waitForBackgroundDrain().
// Without the task, the write that freezes a list flushes before it returns.
//
// Reads look at the memtable first, then the primary index and the value
// log whose id the key carries (bits 96..103).
//
// Files (directories from the configuration's `paths`):
//   vlog/<id>.vlog, vlog/system.vlog          value logs
//   index/primary.idx, index/system.catalog.idx
//   index/<store>.<index>.idx                 secondary indexes
//   index/<name>.idx.dirty                    an index change in progress
//                                             (see index_rebuild.h)
//   vlog/gc_*, index/gc_*, */collected/       garbage collection (gc.h)
//   wal/...                                   the write-ahead log
//
// Start-up (open): an interrupted garbage collection finished or undone,
// system value log and index (rebuilt from the value log
// after an interrupted change), catalog, memtable, primary index, data value
// logs (the primary index rebuilt from them after an interrupted change),
// the caller's secondary indexes, then recovery from the write-ahead log,
// then the flush task.
//
// Durable ends. Every checkpoint records, for each value log, the length
// of the file its last sync covered (the log's syncedEnd()); a collection's
// switch-over records the rewritten file's. Past that end a value log holds
// only what was written since, which the write-ahead log holds from the
// checkpoint on. At start-up a value log that reaches past its durable end
// (or that an index is rebuilt from, and the system log, which the catalog
// reads whole anyway) is scanned: damage past the end is
// what a power cut leaves of writes never synced, and is cut off with a
// warning before the log replay restores it; damage before the end, or a
// file shorter than its end (or missing), refuses the start, naming the
// file and offset (index_rebuild::scanValueLogFile). A log created after the
// checkpoint has the header as its durable end. When the checkpoint records
// no ends (none saved yet, an older format, a restored backup), the older
// rule holds (only a zero or cut-short tail is cut) and the start records
// them.
//
// Thread-safety: the store has no lock over its data; the engine's locks
// serialise it:
//   - post, put, del, flush, flushOnDemand, shutdown, removeStoreEntries:
//     the engine's WAL lock (they may checkpoint the log) and its database
//     lock exclusively;
//   - get, getByOffset: the database lock at least shared. Readers hold
//     leafLatch(), a reader-writer latch, shared around their
//     primary-index lookups and value-log reads, so lookups run in
//     parallel; the flush task's drain holds it exclusively around each
//     change. Anyone else who touches the primary index or a value log
//     without holding the database lock exclusively (a scan walking it
//     under the engine's primary-index lock, for instance) must hold it
//     (shared for reads) around each call.
//   - currentVlogId() may be read from any thread.
// The engine hands its locks over (DbOptions::engine_locks), and each
// operation checks on entry, in builds without NDEBUG, that the locks it
// requires are held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/durability/checkpoint.h"
#include "db/src/durability/write_ahead_log.h"
#include "db/src/memtable/memtable.h"
#include "db/src/storage/catalog.h"
#include "db/src/storage/flush_task.h"
#include "db/src/storage/gc.h"
#include "db/src/storage/index.h"
#include "db/src/storage/index_rebuild.h"
#include "db/src/storage/secondary_index.h"
#include "db/src/storage/vlog.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace storage::db {

using ::common::common::Entry;
using ::common::common::Key;
using PrimaryIndex = bptree::Index<utils::coding::u128, uint64_t>;
using secondary_index::FieldValue;

// Scope of the store's log lines, shared by the files that implement Db.
inline constexpr std::string_view kScope = "db";

// Name of the primary index file (without ".idx").
inline constexpr std::string_view kPrimaryIndexName = "primary";

// The engine's locks that serialise the store (see the file comment). A
// null member is not checked (a store opened without an engine, in tests).
struct EngineLocks {
  const utils::sync::Mutex* wal = nullptr;
  // The engine's lock over walks of the primary index.
  const utils::sync::RwLock* walk = nullptr;
  const utils::sync::RwLock* db = nullptr;
};

struct DbOptions {
  // Opens the secondary indexes recorded in the catalog. Runs once the
  // value logs are open and the catalog's records in the write-ahead log
  // are replayed (an index marked ready, or dropped, by a change the crash
  // left only in the log opens as that change left it), and before the
  // documents are replayed, so that the replay maintains them. Its failure
  // fails open() with its error.
  std::function<utils::Result<void>(class Db&)> open_secondary_indexes;
  // Runs before every checkpoint of the write-ahead log (at the end of each
  // flush and of a recovery that applied records), under the locks the
  // flush holds: state kept outside the store whose log records the
  // checkpoint would pass over (the named sequences) is made durable here.
  // Its failure fails the flush, and the checkpoint stays where it was.
  std::function<utils::Result<void>(class Db&)> before_checkpoint;
  // Sees the records recovery found in the write-ahead log above its
  // checkpoint, in log order, once they are replayed and before the
  // recovery's own checkpoint; its failure fails open().
  std::function<utils::Result<void>(class Db&, std::span<const ::common::common::LogRecord* const>)>
      on_recovered;
  // Wall clock in Unix milliseconds for catalog records; the system clock
  // when empty.
  std::function<int64_t()> now_ms;
  // Checked on entry of the operations that require them.
  EngineLocks engine_locks;
};

// Why an index is refused: `unfit` stored documents it cannot hold, the
// first of them named by `first`.
std::string unfitRefusal(uint64_t unfit, std::string_view first);

class Db {
 public:
  // Opens the store over `wal`, which it owns from now on. `config` and
  // `metrics` must outlive the store. Creates the value-log and index
  // directories when missing. Fails with the errors of the steps (see the
  // file comment); whatever was opened is closed again.
  [[nodiscard]] static utils::Result<std::unique_ptr<Db>> open(
      const ::common::config::Config& config,
      std::unique_ptr<durability::write_ahead_log::WriteAheadLog> wal,
      ::common::metrics::EngineMetrics& metrics, DbOptions options = {});

  // Stops the flush task and closes everything without flushing the
  // memtable: unflushed writes are recovered from the write-ahead log at the
  // next start. Call shutdown() first for a clean stop.
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // ---- reads ----------------------------------------------------------------

  // A copy of the document. NotFound when no version exists, the newest is
  // a pending delete or an empty value, the key's value log is not open, or
  // the stored entry is retired. Other errors of the index and the value log
  // (ChecksumMismatch, ...) are returned unchanged.
  [[nodiscard]] utils::Result<std::string> get(Key key);
  // As get(), for a caller that already holds the key's value-log offset
  // from a primary-index walk; not counted in the read metrics.
  [[nodiscard]] utils::Result<std::string> getByOffset(Key key, uint64_t offset);

  // ---- writes ---------------------------------------------------------------

  // An insert (entry.kind Insert). Fails with the memtable's errors only: a
  // flush that the write triggers and that fails is logged, and its lists
  // stay queued for the next flush.
  [[nodiscard]] utils::Result<void> post(const Entry& entry);
  // An update (stores the document whether or not the key existed).
  [[nodiscard]] utils::Result<void> put(uint64_t lsn, Key key, std::string_view value,
                                        int64_t timestamp);
  // A delete. A key that does not exist, or already has a pending delete,
  // succeeds without change. Fails with the memtable's, the primary index's
  // or the value log's errors.
  [[nodiscard]] utils::Result<void> del(uint64_t lsn, Key key, int64_t timestamp);

  // Moves the frozen lists into the value logs and indexes and checkpoints
  // the write-ahead log (see the file comment). Returns the first error.
  [[nodiscard]] utils::Result<void> flush();
  // Freezes the active list (when it holds anything), then flush().
  [[nodiscard]] utils::Result<void> flushOnDemand();
  // At server stop: as flushOnDemand().
  [[nodiscard]] utils::Result<void> shutdown();

  // ---- background flush -----------------------------------------------------

  // Frozen lists at which writers wait for the flush task.
  static constexpr uint64_t kMaxFrozenLists = 2;
  // Starts the flush task; `runner` runs one background flush taking the
  // engine's locks around the three steps (see the file comment).
  void startFlushTask(flush_task::FlushTask::Runner runner);
  // Stops the task, after the flush it runs. REQUIRES: no engine lock held.
  void stopFlushTask();
  // Step 1: picks the frozen lists not yet drained; false when there are
  // none (or a drain runs). REQUIRES: the engine's database lock (shared at
  // least) and its primary-index lock exclusive.
  bool beginBackgroundFlush();
  // Step 2, after a true beginBackgroundFlush. REQUIRES: the engine's
  // primary-index lock exclusive and no database lock.
  [[nodiscard]] utils::Result<void> drainPicked();
  // Instead of step 2, when the log could not be made durable first: the
  // picked lists stay frozen for a later flush, and nobody waits for their
  // drain any more. The runner then returns the failure, which the flush
  // task counts as a failed flush.
  void dropPicked();
  // Step 3: retires the drained lists at the head of the queue and raises
  // the flushed LSN; false when none was drained. REQUIRES: the WAL lock and
  // the database lock exclusive.
  bool retireDrained();
  // Then, after a true retireDrained: checkpoints the log. REQUIRES: the WAL
  // lock, held since retireDrained (so no write or flush comes between).
  [[nodiscard]] utils::Result<void> checkpointAfterDrain();
  // Last: opens a fresh value log when the current one is full. REQUIRES:
  // the WAL lock and the database lock exclusive.
  [[nodiscard]] utils::Result<void> rotateFullVlog();
  // Holds a writer back while kMaxFrozenLists lists wait for the flush task
  // (unless its last flush failed). REQUIRES: no engine lock held.
  void waitForFlushRoom();
  // Returns once no drain runs. REQUIRES: the database lock (shared at
  // least), so none can start.
  void waitForBackgroundDrain();
  // Test-only: runs one flush the task holds (flush_task.h): true when one
  // ran, false when none waited. REQUIRES: no engine lock held.
  [[nodiscard]] utils::Result<bool> runOneHeldFlushForTesting();

  // One step of dropping a store: retires the stored documents of store
  // `store_id` from key `from` on, in key order (a tombstone on each value
  // in its value log, its key out of the primary index), until
  // `max_entries` are retired or `deadline` has passed (one at least), and
  // makes them durable with one flush of the primary index and one sync of
  // each value log touched, under the primary index's dirty marker. The
  // memtable is not looked at: the caller flushed it once the store took
  // no more writes. Per-key failures are logged and the key is passed
  // over; fails with the scan's, the primary-index flush's or a sync's
  // error (the marker then stays, so the next start rebuilds the index
  // from what the logs hold).
  struct StoreRemoval {
    uint64_t removed = 0;
    // Where the next step starts; nothing once no key of the store lies
    // past this step.
    std::optional<Key> next;
  };
  [[nodiscard]] utils::Result<StoreRemoval> removeStoreEntries(
      uint16_t store_id, Key from, uint64_t max_entries,
      std::chrono::steady_clock::time_point deadline);
  // Keys one step retires at most.
  static constexpr uint64_t kStoreRemovalStep = 4096;
  // Retires every stored document of one store at once: flushes the
  // memtable first (so documents not yet flushed are retired too and a
  // replay of the log cannot bring them back), then runs the steps above
  // to the end. Errors as a step's, or the flush's.
  [[nodiscard]] utils::Result<void> removeStoreEntries(uint16_t store_id);

  // ---- secondary indexes ----------------------------------------------------

  // Adds the document's entries to its store's open secondary indexes;
  // removes the entries of a version being replaced or deleted (a missing
  // entry is not an error). A document whose field does not fit an index
  // (stored by an earlier build; the write path refuses them now) is left
  // out of it with a warning. Called by the flush and by recovery.
  [[nodiscard]] utils::Result<void> updateSecondaryIndexes(Key key, std::string_view doc,
                                                           uint64_t lsn);
  [[nodiscard]] utils::Result<void> removeFromSecondaryIndexes(Key key, std::string_view doc);

  // Opens the index of a catalog record (at start-up, before the log's
  // documents are replayed) and registers it. An index whose last change was interrupted,
  // or any index after the primary index was rebuilt, is rebuilt from the
  // stored documents. Returns false, changing nothing, for a record of
  // store id 0 or an index already open, and for a record (written by an
  // earlier build) whose name cannot name its file
  // (secondary_index::indexNameFault) or whose file is already the
  // engine's or an open index's (indexFileOwner): such an index is set
  // aside with a warning, its file neither opened nor removed, and serves
  // nothing until it is dropped. A record marked building (a build cut
  // short) opens its index empty, still building, for the engine to drop.
  // Fails with the index file's errors.
  [[nodiscard]] utils::Result<bool> openSecondaryIndex(const proto::operation::Index& record);
  // Told why an index was refused: how many stored documents it cannot
  // hold, and the first of them (field, value kind, index, type and key).
  using IndexRefusalFn = std::function<void(std::string_view why)>;
  // Creates the index `ns` on `field` of store `store_id`: flushes the
  // memtable, fills a new index file from the store's documents, then
  // records it in the catalog (or takes the record already there, with its
  // field and type). An index already open is left as it is. Fails with
  // InvalidNamespace before anything is done (after telling `on_refused`
  // why, naming it) when the name is refused
  // (secondary_index::newIndexNameFault) or its file would be the
  // engine's or another index's (indexFileOwner), with TypeMismatch (after
  // telling `on_refused`, and leaving no file, record or open index) when a
  // stored document's field holds a value the index cannot hold (see
  // SecondaryIndex::holds), or with the flush's, the index file's and the
  // catalog's errors (a failure after the record was made leaves the record
  // and the index in place).
  // REQUIRES: the engine's WAL lock and database lock (exclusive).
  [[nodiscard]] utils::Result<void> createSecondaryIndex(uint16_t store_id, std::string_view ns,
                                                         std::string_view field,
                                                         proto::operation::FieldType field_type,
                                                         const IndexRefusalFn& on_refused = {});
  // Building a new index in steps (engine::engine::Engine::createIndex), so
  // that other work waits for one step at most whatever the store's size:
  //   1. beginSecondaryIndex checks the name as createSecondaryIndex does,
  //      flushes the memtable (every document of the store is then in the
  //      primary index), records the index in the catalog marked building,
  //      durably, and opens its file empty among the open indexes: every
  //      change stored from then on reaches it, and the write path refuses
  //      values it cannot hold. Returns the build's number.
  //   2. fillSecondaryIndex, a step at a time, enters the stored documents
  //      from `fill.next` on (SecondaryIndex::fillFrom), counting in `fill`
  //      those it cannot hold; the index is refused when there are any
  //      (unfitRefusal says why); the last step writes the index out.
  //   3. finishSecondaryIndex writes the index file out (synced) and marks
  //      the record ready: from then on queries use it.
  // A build cut short leaves the record marked building; the next start
  // opens such an index empty, for the engine to drop.
  // Steps 2 and 3 fail with IndexNotFound when the index of build `build`
  // is no longer open (dropped by name or with its store).
  // REQUIRES: steps 1 and 3 the engine's WAL lock and database lock
  // (exclusive); step 2 its primary-index lock and database lock, shared
  // at least.
  [[nodiscard]] utils::Result<uint64_t> beginSecondaryIndex(uint16_t store_id,
                                                            std::string_view ns,
                                                            std::string_view field,
                                                            proto::operation::FieldType field_type,
                                                            const IndexRefusalFn& on_refused = {});
  // What the steps of a build have found so far.
  struct IndexFill {
    // Where the next step starts; nothing once the store's keys ended.
    std::optional<Key> next = Key{0};
    // Stored documents the index cannot hold, and the first of them named.
    uint64_t unfit = 0;
    std::string first_unfit;
  };
  [[nodiscard]] utils::Result<void> fillSecondaryIndex(
      std::string_view ns, uint64_t build, uint64_t max_keys,
      std::chrono::steady_clock::time_point deadline, IndexFill& fill);
  [[nodiscard]] utils::Result<void> finishSecondaryIndex(std::string_view ns, uint64_t build);
  // The open index `ns` when build `build` is filling it, else null.
  // REQUIRES: the engine's database lock, shared at least.
  secondary_index::SecondaryIndex* buildingIndex(std::string_view ns, uint64_t build);
  // Keys one step of a build looks at, at most.
  static constexpr uint64_t kIndexFillStep = 4096;
  // Closes and forgets the index `ns`; the path of the file it had open,
  // which the caller deletes, or nothing when it was not open (an index set
  // aside at start-up has no file of its own to delete).
  std::optional<std::string> removeSecondaryIndex(std::string_view ns);
  // Lookups on the open index `ns` (IndexNotFound when it is not open); see
  // secondary_index::SecondaryIndex for the order of the results.
  [[nodiscard]] utils::Result<std::vector<Key>> findBySecondaryIndex(std::string_view ns,
                                                                     const FieldValue& value);
  [[nodiscard]] utils::Result<std::vector<Key>> findBySecondaryIndexMulti(
      std::string_view ns, std::span<const FieldValue> values);
  [[nodiscard]] utils::Result<std::vector<Key>> findBySecondaryIndexRange(
      std::string_view ns, const std::optional<FieldValue>& lower,
      const std::optional<FieldValue>& upper, bool lower_inclusive, bool upper_inclusive);
  // The open secondary indexes; flushed with the primary index, released
  // with the store.
  secondary_index::SecondaryIndexSet& secondaryIndexes() { return secondary_indexes_; }
  // The files of the open secondary indexes (what a backup copies).
  std::vector<std::string> secondaryIndexPaths() const { return secondary_indexes_.filePaths(); }

  // ---- garbage collection ---------------------------------------------------

  // Rewrites the value logs `ids`, in order, keeping only their live
  // entries (see gc.h); the first failure ends the call. REQUIRES: the
  // engine's WAL lock and database lock (exclusive), the server offline.
  [[nodiscard]] utils::Result<void> garbageCollect(std::span<const uint16_t> ids);
  // Flushes the memtable, then collects log `id`. VlogNotFound when it is
  // not open. A failure in the middle of the switch-over leaves the files
  // to be completed at the next start; until then every flush fails with
  // that error, so later writes stay in the write-ahead log.
  [[nodiscard]] utils::Result<gc::CollectResult> garbageCollectSingle(uint16_t id);

  // ---- replication ----------------------------------------------------------

  // Called at the end of every successful flush, with the locks held, so
  // that a command node's replication queue can follow the flush marker
  // behind every change shipped before it. Empty: nothing is handed off.
  void setFlushMarkerHook(std::function<void()> hook) { flush_marker_hook_ = std::move(hook); }
  // Makes sure the value log `id` is open: opens vlog/<id>.vlog, creating
  // it when missing, as a rotation does. A query node calls it before it
  // logs a document keyed by its command node, whose key may name a value
  // log this node never rotated to; without it the flush could not store
  // the document and a restart could not replay it. Moves the tail (and
  // the current log) up to `id` as the next start would. Fails with the
  // value log's errors.
  // REQUIRES: the engine's database lock (exclusive).
  [[nodiscard]] utils::Result<void> ensureVlog(uint16_t id);

  // ---- parts ----------------------------------------------------------------

  catalog::Catalog& catalog() { return *catalog_; }
  durability::write_ahead_log::WriteAheadLog& wal() { return *wal_; }
  PrimaryIndex& primaryIndex() { return *primary_index_; }
  // The leaf latch over the primary index and the value logs' reads
  // against the flush task's drain (see the file comment).
  utils::sync::RwLock& leafLatch() RETURN_CAPABILITY(leaf_latch_) { return leaf_latch_; }
  memtable::memtable::MemTable& memtable() { return *memtable_; }
  // The value log of `id`, or null when it is not open.
  vlog::ValueLog* vlog(uint16_t id);
  vlog::ValueLog& systemVlog() { return *system_vlog_; }
  PrimaryIndex& systemIndex() { return *system_index_; }
  const std::unordered_map<uint16_t, std::unique_ptr<vlog::ValueLog>>& vlogs() const {
    return vlogs_;
  }
  // The value log that new keys are assigned to (its low 8 bits go into
  // bits 96..103 of a new key).
  uint16_t currentVlogId() const { return current_vlog_id_.load(std::memory_order_acquire); }
  uint16_t tailVlogId() const { return tail_vlog_id_; }
  // Memtable entries drained by flushes since start-up.
  uint64_t count() const { return count_; }
  // The highest LSN of a document change this node holds (in the memtable
  // or stored), whoever numbered it: a query node compares it with what its
  // command node has sent, to find documents written on the node itself.
  uint64_t documentLsn() const { return document_lsn_.load(std::memory_order_acquire); }
  // The highest LSN of a document change applied from the command node (0:
  // none yet). Its changes come in LSN order, so one numbered at or below
  // it was applied already: a file delivered again. At start-up it is what
  // this node holds, documentLsn(): a power cut keeps the log and the
  // stores up to some change and loses all after it, so every change
  // numbered below a document held survived too, and what a file delivered
  // after a restart repeats up to there is passed over as well.
  uint64_t replicatedLsn() const { return replicated_lsn_.load(std::memory_order_acquire); }
  // Raises replicatedLsn() to `lsn`. REQUIRES: the engine's WAL lock, which
  // orders it with the check of the next change.
  void noteReplicatedLsn(uint64_t lsn) {
    if (replicated_lsn_.load(std::memory_order_acquire) < lsn) {
      replicated_lsn_.store(lsn, std::memory_order_release);
    }
  }
  // The highest time part (keygen.h) of the keys whose deletes a flush has
  // drained since the store opened: those keys are in no store any more,
  // and a key clock must still go on above them (a query node's come from
  // its command node's clock). 0 when none.
  Key highestDeletedTimeKey() const {
    utils::sync::MutexLock bg(bg_mutex_);
    return highest_deleted_time_key_;
  }
  // Named sequences found while replaying the log (largest value per name).
  const std::unordered_map<std::string, int64_t>& recoveredSequences() const {
    return recovered_sequences_;
  }
  // True when start-up rebuilt the primary index after an interrupted
  // change; secondary indexes opened after that may be stale too.
  bool primaryIndexRebuilt() const { return primary_rebuilt_; }
  // Largest document value a flush can store: the value-log write buffer
  // must hold the whole entry.
  uint64_t maxValueSize() const;
  const ::common::config::Config& config() const { return config_; }

  // ---- lock checks ----------------------------------------------------------

  // Check (without NDEBUG) that the calling thread holds the engine's locks
  // an operation requires: the WAL lock and the database lock exclusively;
  // the database lock at least shared; the walk lock exclusively; or none
  // of the engine's locks exclusively. Also for callers that read the
  // store's parts directly under those rules.
  void assertWriteLocks() const {
    if (engine_locks_.wal != nullptr) engine_locks_.wal->assertHeld();
    if (engine_locks_.db != nullptr) engine_locks_.db->assertHeld();
  }
  void assertReadLock() const {
    if (engine_locks_.db != nullptr) engine_locks_.db->assertReaderHeld();
  }
  void assertWalkLock() const {
    if (engine_locks_.walk != nullptr) engine_locks_.walk->assertHeld();
  }
  void assertNoEngineLock() const {
    if (engine_locks_.wal != nullptr) engine_locks_.wal->assertNotHeld();
    if (engine_locks_.walk != nullptr) engine_locks_.walk->assertNotHeld();
    if (engine_locks_.db != nullptr) engine_locks_.db->assertNotHeld();
  }

 private:
  Db(const ::common::config::Config& config,
     std::unique_ptr<durability::write_ahead_log::WriteAheadLog> wal,
     ::common::metrics::EngineMetrics& metrics);

  // Start-up steps.
  [[nodiscard]] utils::Result<void> openSystemStore(const DbOptions& options);
  [[nodiscard]] utils::Result<void> openPrimaryIndex();
  [[nodiscard]] utils::Result<void> loadVlogs();
  // Replays the write-ahead log above the checkpoint: the catalog's
  // records, then `after_catalog` (its failure ends the replay), then the
  // documents and sequences.
  [[nodiscard]] utils::Result<void> recover(const std::function<utils::Result<void>()>& after_catalog);
  // The durable end the checkpoint records for the value-log file `name`
  // (the header's length for a log it does not list); nothing when it
  // records no ends.
  std::optional<uint64_t> durableEnd(std::string_view name) const;
  // Whether the value-log file at `path` must be scanned before it is
  // opened: `rebuild` (an index is rebuilt from it), or it does not end at
  // its durable end (then the start records the ends anew). A missing
  // file needs none unless `rebuild`.
  [[nodiscard]] utils::Result<bool> vlogNeedsScan(const std::string& path, bool rebuild);
  // Removes the value-log file at `path` when it is shorter than its header
  // and the checkpoint records no entries in it: a creation cut short by a
  // power cut, which nothing can refer to. True when it was removed.
  [[nodiscard]] utils::Result<bool> removeUnbornVlog(const std::string& path);
  // Refuses to start when a value log the checkpoint records with entries
  // is missing.
  [[nodiscard]] utils::Result<void> checkRecordedVlogsExist() const;
  // The durable end of every open value log, by file name. REQUIRES: the
  // engine's WAL lock (or start-up), which every change of the set of
  // value logs holds.
  durability::checkpoint::VlogEnds currentVlogEnds() const;
  // Saves the checkpoint on disk again with the current durable ends.
  [[nodiscard]] utils::Result<void> saveVlogEnds();
  // The collection's switched hook: records the rewritten log's length in
  // the checkpoint in `wal_dir` (when it records ends at all).
  static gc::SwitchedHook switchedEndRecorder(std::string wal_dir);
  void raiseStoreIdFloor();

  // Writes.
  void noteDocumentLsn(uint64_t lsn);
  [[nodiscard]] utils::Result<void> postEntry(const Entry& entry, ::common::metrics::DbOperation op);
  // After a write froze a list: asks the flush task, or flushes at once.
  void flushAfterWrite();
  // Drains one frozen list into the value logs and indexes; the newest LSN
  // it held goes into `newest_lsn`. With `latched`, the leaf lock is taken
  // around each entry (the flush task's drain).
  [[nodiscard]] utils::Result<void> drainList(const memtable::skiplist::SkipList& list,
                                              bool latched, uint64_t& newest_lsn);
  // Retires the lists at the head of the queue that a drain made durable.
  // Returns how many. REQUIRES: bg_mutex_ held, database lock exclusive.
  uint64_t popDrainedLocked(uint64_t& entries) REQUIRES(bg_mutex_);
  bool isDrainedLocked(const memtable::skiplist::SkipList* list) const REQUIRES(bg_mutex_);
  void publishFrozenCount();

  // Flush steps.
  [[nodiscard]] utils::Result<void> doFlush();
  [[nodiscard]] utils::Result<void> maybeRotateVlog();
  // Opens (creating when missing) the value log file of `id` into vlogs_.
  [[nodiscard]] utils::Result<void> openVlog(uint16_t id);
  [[nodiscard]] utils::Result<void> flushUpsert(const Entry& e);
  [[nodiscard]] utils::Result<void> flushInsertNew(vlog::ValueLog& log, const Entry& e,
                                                   bool log_failures);
  [[nodiscard]] utils::Result<void> flushDelete(const Entry& e);
  [[nodiscard]] utils::Result<void> replaceStored(vlog::ValueLog& log, const Entry& e,
                                                  uint64_t old_offset);
  [[nodiscard]] utils::Result<void> flushIndexes(uint64_t flushed_lsn);
  void removeOldSecondaryEntries(Key key, std::string_view old_doc);

  // Recovery steps.
  [[nodiscard]] utils::Result<bool> applyRecoveryRecord(const ::common::common::LogRecord& rec);
  void applyRecoveredSequence(std::string_view value);

  // Header statistics of the value logs.
  enum class Change { Appended, Replaced, Retired };
  static void updateVlogStats(vlog::ValueLog& log, Change change, uint64_t written,
                              uint64_t retired);

  [[nodiscard]] utils::Result<std::string> readStored(Key key, uint64_t offset);
  // Why the file at `path` cannot become a secondary index's: it is one of
  // the engine's own index files or that of an open secondary index,
  // compared by device and inode, so that names a file system takes for
  // one (case, Unicode forms) or a link are caught as well. Nothing when
  // no file is there or it is nobody's.
  std::optional<std::string> indexFileOwner(std::string_view ns, const std::string& path) const;
  // Why `ns` cannot be a secondary index's name here: the name's own fault
  // (secondary_index::newIndexNameFault for a `new_name`, indexNameFault
  // for a recorded one), else indexFileOwner of its file.
  std::optional<std::string> indexFileFault(std::string_view ns, bool new_name) const;
  // The checks every new index passes (its store is not being dropped, its
  // name and file are its own); the path of its file.
  [[nodiscard]] utils::Result<std::string> newIndexPath(uint16_t store_id, std::string_view ns,
                                                        const IndexRefusalFn& on_refused) const;
  bptree::IndexConfig indexConfig(std::string_view name, uint32_t pool_size) const;
  std::string vlogPath(uint16_t id) const;


  const ::common::config::Config& config_;
  ::common::metrics::EngineMetrics& metrics_;
  std::unique_ptr<durability::write_ahead_log::WriteAheadLog> wal_;

  std::unique_ptr<vlog::ValueLog> system_vlog_;
  std::unique_ptr<PrimaryIndex> system_index_;
  std::unique_ptr<catalog::Catalog> catalog_;
  std::unique_ptr<memtable::memtable::MemTable> memtable_;
  std::unique_ptr<PrimaryIndex> primary_index_;
  index_rebuild::DirtyMarker primary_marker_;
  utils::sync::RwLock leaf_latch_;
  std::unordered_map<uint16_t, std::unique_ptr<vlog::ValueLog>> vlogs_;
  secondary_index::SecondaryIndexSet secondary_indexes_;
  // Set when a collection stopped inside its switch-over.
  std::optional<utils::Error> gc_failure_;
  std::unique_ptr<flush_task::FlushTask> flush_task_;
  // The background flush's state: whether a drain runs, the lists it
  // picked, the frozen lists already durable in the value logs and indexes
  // (oldest first, still queued) and the newest LSN they held, and whether
  // the last background flush failed. Taken inside the engine's locks and
  // the leaf latch, never around them.
  mutable utils::sync::Mutex bg_mutex_;
  utils::sync::CondVar bg_cv_;
  bool bg_draining_ GUARDED_BY(bg_mutex_) = false;
  bool bg_failed_ GUARDED_BY(bg_mutex_) = false;
  std::vector<const memtable::skiplist::SkipList*> bg_picked_ GUARDED_BY(bg_mutex_);
  std::vector<const memtable::skiplist::SkipList*> drained_ GUARDED_BY(bg_mutex_);
  uint64_t drained_lsn_ GUARDED_BY(bg_mutex_) = 0;
  Key highest_deleted_time_key_ GUARDED_BY(bg_mutex_) = 0;
  // Frozen lists not yet retired, for waitForFlushRoom.
  std::atomic<uint64_t> frozen_lists_{0};
  std::function<void()> flush_marker_hook_;
  std::function<utils::Result<void>(Db&)> before_checkpoint_;
  std::function<utils::Result<void>(Db&, std::span<const ::common::common::LogRecord* const>)>
      on_recovered_;
  EngineLocks engine_locks_;

  std::atomic<uint16_t> current_vlog_id_{0};
  std::atomic<uint64_t> document_lsn_{0};
  std::atomic<uint64_t> replicated_lsn_{0};
  uint16_t head_vlog_id_ = 0;
  uint16_t tail_vlog_id_ = 0;
  uint64_t count_ = 0;
  // The number of the latest index build (SecondaryIndex::build()).
  uint64_t last_build_ = 0;
  bool primary_rebuilt_ = false;
  // The durable ends the checkpoint held at start-up (nothing when it held
  // none), and whether the start must record them anew (a value log was
  // cut or checked, or none were recorded).
  std::optional<durability::checkpoint::VlogEnds> durable_ends_;
  bool record_ends_ = false;
  std::unordered_map<std::string, int64_t> recovered_sequences_;
};

}  // namespace storage::db
