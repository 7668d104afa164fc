#pragma once
// Replication from a command node to its query node.
//
// Every change the query node must repeat (document writes, creation and
// removal of stores, indexes and users, and a marker for every storage
// flush) is handed to ReplicationManager::ship() as a ShipRecord. ship()
// encodes it at once as a ShipWal packet and queues it; a flush thread
// appends the packets to the replication log (replication::repl_wal) and
// closes a file when it is large, old, idle for `replica.sync_interval_ms`,
// or ends in a schema change or flush marker; a sync thread delivers every
// closed file over plain TCP to `replica.address`:`replica.port`, saves
// the replication checkpoint and deletes each file once it is delivered.
// With a `replica.sync_interval_ms` of 0 a file is closed as soon as the
// delivery before it is answered (or when it is full), so the changes
// that arrive during a delivery travel together in the next file.
//
// ShipWal packet (little-endian; n = namespace length, m = data length;
// 66 + n + m bytes; the first 25 bytes are the wire protocol's header):
//
//   offset  size  field
//        0     8  checksum, 0
//        8     4  packet length, 66 + n + m
//       12     4  packet id, 0
//       16     8  header time stamp, 0
//       24     1  operation tag, 200
//       25     1  op_kind
//       26     4  n
//       30     n  store_ns
//   30 + n     8  lsn
//   38 + n    16  doc_id, low 64 bits first
//   54 + n     8  timestamp
//   62 + n     4  m
//   66 + n     m  data
//
// Delivery: one connection, kept open from file to file. The sender logs in
// once per connection with Authenticate (`replica.user_id`, `replica.key`);
// a kept connection that fails is replaced (new connection, new login) once
// before the run fails.
//
// The login's key follows key changes of `replica.user_id` on this node
// (keyChanged()). Every key the query node may still need is kept in the
// file "LOGIN_KEYS" beside the log files (0600, written whole through a new
// temporary file and a rename, synced; no key is ever logged): the key of
// the last key change delivered to the query node (at first the configured
// one), and after it each later change, with the "hash:salt" text of its
// user_key record, oldest first. A change is kept there before its record
// is shipped and before it is acknowledged, and forgotten once the file
// after it is delivered; while kMaxPendingKeys changes wait, a further one
// is refused (keyChangeRefusal()) rather than a key dropped. The sender
// logs in with the delivered key only. The query node takes a new key when
// it applies the change's user_key record, and ends the login that
// delivered it then; so the sender logs in again before it sends anything
// after it. A query node that took the next change answers the delivered
// key with "key replaced" (not counted as a failed login): only then does
// the sender log in with the next key. One that took it and restarted since
// no longer tells; the next key is tried once after a plain refusal only
// when its record has been sent (a mark kept in the file before it goes).
// A user_key record of the login user that stands for no waiting change (a
// change shipped again after a restart, already taken) is not sent: it
// would take the query node back to a key this node no longer keeps.
// The file records `replica.key` as config.yaml had it; a different one at
// start-up was set by the operator, and becomes the delivered key. For each file it sends each packet as
// a frame (u32 length, packet) and reads one framed Reply per packet; a
// file that does not end with a flush marker is followed by a log sync (a
// ShipWal packet of kind log_sync, never kept in a file), so that what the
// query node acknowledged is durable in its write-ahead log before the file
// counts as delivered; a query node that refuses the log sync (one that
// predates it) gets a Flush instead, for the rest of the connection. Only
// ok Replies count; anything else ends the run,
// and the file is sent again, whole, by a later run (at the next closed
// file, or after `replica.sync_interval_ms` while files wait). The query
// node therefore applies a file's records at least once, in order. A
// change the query node does not apply is logged at error level when it is
// first refused, with its store, key and LSN and the reason the Reply
// carries; while runs keep failing, the Stats report's "replication" group
// counts them ("failed_runs") and tells why the last one failed
// ("last_failure"), until a file is delivered again.
//
// Restores: a restore of this node's data to an earlier point (applied at
// start-up, before the log opens) keeps this folder's login keys and leaves
// the marker "RESTORED" (repl_wal.h). The first start on the restored data
// drops the log files and checkpoint (changes of the history the restore
// undid, never to be shipped), and records in the marker where the
// restored data ends; beside it (repl_wal.h) goes the newest change of the
// restored data it had handed to replication, delivered or waiting in the
// dropped log (its history kept there before the files go, so that a start
// cut short anywhere knows it). The log starts after the restored end
// (opened()): the query node passes the check only holding nothing beyond
// it, so a restart before any new file went pairs against that end. The key changes still waiting stay for the login
// (the query node may have taken the one sent) until the query node
// passes the check; then they are dropped (their records went with the
// history), their keys kept among the earlier keys. A login the query node
// refuses with every key this node may use fails with that said. Until the marker is
// gone, every login is followed by a position check (a ShipWal packet of
// kind position_check carrying that LSN, never kept in a file): a query
// node holding changes above it (the ones the restore undid) refuses it,
// and so does one holding documents but changes only below the newest
// change of the restored data handed to replication (the restored end when
// that is not known), the check's data: the restored data holds changes
// it never got, which the dropped log can no longer send. Nothing is
// shipped then; the refusal, with both positions and what to do,
// is logged once and is the Stats report's "last_failure". A query node
// restored to the same backup passes, the marker goes, and replication
// resumes. Such a node holds the key of the backup's time: when it refuses
// the delivered key, the login tries once the kept key (earlier or
// waiting) whose hash this node's restored data holds, else the configured
// one, and takes it as the delivered key. The check runs at start-up, not
// only at the first write.
//
// A restore applied while an earlier one's check is still pending keeps
// what that one knew (repl_wal::markRestored): the query node may hold the
// changes it undid, under numbers the changes made since reuse, and none
// of those was shipped while the check waited. Ending past the earlier
// end, no position tells the two apart: the check's data is then
// RestoredShipped::kNoPosition, which no query node holds, so only one
// restored to the same backup (answering by its own marker) or emptied
// passes. Ending at or before it, the earlier history gives the data.
//
// Positions compared with the query node's count only changes it numbers
// (documents, stores, indexes, users; repl_wal::numberedLsn), never the
// LSN a flush marker carries, which may be a sequence step never shipped.
//
// Pairing: each login made to deliver a file (where no restore check is
// due) is followed by a pairing check (kind pairing_check, never kept in a
// file) carrying the highest LSN this node may have sent the query node:
// what it delivered, and the file being delivered once its delivery has
// begun (the marker "SENDING", written durably after the check passed and
// before the file's first change goes out), as an answer may have been
// lost. Files go one at a time, so nothing later can have reached it. A
// query node holding a document change numbered above that (one written on
// it as a standalone or by its own clients, never sent) refuses, and
// nothing is shipped: its replay after a crash and its store would not
// keep this node's changes, numbered below its own, in their place. The
// bound stays put while it refuses (nothing is delivered, and the file's
// delivery does not begin), so the refusal does not lapse as this node
// writes on; it is logged once, with both positions and what to do, and is
// the "last_failure". A query node of an earlier build answers that it
// knows no such check, and is not checked. The check also carries, as its
// data, the LSN delivered and the newest LSN this node's write-ahead log
// holds (8 bytes each, little-endian): a query node whose data was restored
// from a backup of this node (its own restore marker) pairs when the
// backup ends at or after what was delivered (the changes up to it left
// the log once delivered) and not beyond this node's newest change. This
// node goes on from what it delivered; the query node passes over the
// changes its backup holds (numbered up to its end) until this node has
// delivered up to there, then its marker goes. Otherwise it refuses,
// naming its position, and this node says what to do as above. Likewise a restored query node passes the
// check after this node's restore only when restored to the same position.
//
// History check: before the pairing or position check of a login, this
// node asks the query node (kind history_check, never kept in a file) what
// it knows of the backup its data was restored from, if it was: its end
// and the history it carries (repl_wal::RestoredReport, the one codec of
// both sides). Positions alone cannot tell a backup of a history this node
// left at a rollback, whose numbers past that point stand here for other
// changes: it is judged as this node's own restores are
// (repl_wal::crossingOf), and one ending past such a point is refused,
// named in "last_failure" with the remedy, before anything is shipped.
// While this node's own restore waits for its check, a query node restored
// from a backup of another history than this node's is refused likewise.
// A query node of an earlier build, which refuses the kind, is judged by
// positions alone.
//
// Refused records: a record the query node would refuse on every attempt
// must not hold up the ones behind it. After its login the sender asks the
// query node's configuration (GetConfig) for `limits.max_message_size`; a
// packet above it, which the query node would answer by closing the
// connection, is not sent. Once the rest of its file is delivered, each
// such record is logged (WARN, with store and key), counted in
// metrics().rejected_records and appended to "replication_rejected.log"
// beside the log files, one line per record:
//
//   <unix ms> seq=<file> kind=<op_kind> store=<store_ns> key=<doc_id>
//   lsn=<lsn> bytes=<packet size> reason=<error name>
//
// (one line). It names the record, not its contents: the document is the
// one the command node holds under that key, and a line stays small however
// large the document, so a writer of such documents cannot grow the
// folder by their size. The file is bounded and rotated (repl_wal.h). A
// file delivered twice sets its refused records aside twice. Transport failures, a query node
// that is down and Replies that are not ok still end the run as above.
//
// Thread-safety: ship() and shipFlush() may be called from any thread; they
// are serialised internally and queue packets in call order. The other
// members are for the owner (start-up and shutdown) and for tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/replication/repl_wal.h"
#include "lib/proto/operation.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"
#include "lib/utils/line_budget.h"
#include "lib/utils/sync.h"

namespace replication::replication {

using u128 = unsigned __int128;

// Kinds of change, and one change as ship() takes it (it copies what it
// needs before it returns).
using ::common::common::ShipKind;
using ::common::common::ShipRecord;

// Schema changes and the flush marker close the current file at once, so
// they reach the query node without waiting for the interval.
bool closesFile(ShipKind op_kind);

// Offsets inside a ShipWal packet.
inline constexpr size_t kShipKindOffset = 25;
inline constexpr size_t kShipNsLenOffset = 26;
inline constexpr size_t kShipNsOffset = 30;
// Packet size without namespace and data.
inline constexpr size_t kShipFixedSize = ::common::common::kShipPacketFixedSize;
// The file of the login keys, beside the log files.
inline constexpr std::string_view kLoginKeysFileName = "LOGIN_KEYS";
static_assert(kShipFixedSize == ::replication::repl_wal::kMinPacketSize,
              "the replication log checks unchecked records against this size");

// Resets `buf` and encodes `record` as one ShipWal packet in it; returns
// the packet's bytes (a view into `buf`). Fails with OutOfMemory when the
// packet does not fit the buffer.
[[nodiscard]] utils::Result<std::span<const uint8_t>> encodeShipWal(const ShipRecord& record,
                                                                    utils::buffer::Buffer& buf);

// Settings that config.yaml does not carry: limits of the two queues and of
// the delivery connection. The defaults are the server's.
struct ReplicationOptions {
  // Packets waiting for the flush thread; ship() waits while all are taken.
  size_t queue_capacity = 32768;
  // Closed files announced to the sync thread; the flush thread waits
  // while all are taken.
  size_t notify_capacity = 256;
  // A log file is closed once it reaches this size.
  uint64_t max_file_size = ::replication::repl_wal::kDefaultMaxFileSize;
  // A query node that does not accept within this time counts as down.
  std::chrono::milliseconds connect_timeout{5000};
  // Longest wait for one write or one reply; a query node applying a flush
  // marker may take a while, a hung one must not hold delivery forever.
  std::chrono::milliseconds io_timeout{60000};
  // Test-only: the send and receive buffer sizes of the delivery
  // connection's socket (0: the kernel's, which grow as it sees fit).
  int socket_buffer_for_testing = 0;
};

// The record (or the Flush, at index packets.size()) of a file whose
// Reply was not ok, and the text the Reply gave for it.
struct Refusal {
  // The index of a refusal at login, before any record of the file.
  static constexpr size_t kAtLogin = static_cast<size_t>(-1);
  size_t index = 0;
  std::string reason;
};

// A record of a file that the query node refuses for good.
struct RefusedRecord {
  size_t index = 0;  // position in the file
  // RecordTooLarge: above the query node's `limits.max_message_size`;
  // DocumentSizeExceedsAllowedLength: a document its value log cannot
  // store (above what its `buffers.vlog` holds).
  utils::Error reason = utils::Error::RecordTooLarge;
};

class ReplicationManager {
 public:
  // Creates the replication log in `paths.wal` + "/repl" and takes the
  // query node's address, port and login from the `replica` section (an
  // empty `replica.key` means the `security.admin_default_key` setting).
  // `config` must outlive the manager; its `service_type` is read on every
  // ship(). Fails with the folder's creation error.
  [[nodiscard]] static utils::Result<std::unique_ptr<ReplicationManager>> init(
      const ::common::config::Config& config, ReplicationOptions options = {});

  // Stops both threads (packets still queued are appended first; a
  // delivery in progress is cut off) and closes the log; the current file
  // stays on disk for the next start.
  ~ReplicationManager();
  ReplicationManager(const ReplicationManager&) = delete;
  ReplicationManager& operator=(const ReplicationManager&) = delete;

  // Starts the flush thread and then the sync thread (once).
  void startTasks();

  // The lock under which the server changes `service_type` at run time
  // (Promote, Demote); from now on ship() reads the role under it. Call
  // before the server serves its first request.
  void setConfigMutex(std::shared_mutex* mutex) { config_mutex_ = mutex; }

  // Queues one change, unless the node's `service_type` is now "query".
  // Encodes into the `buffers.wal`-sized ship buffer, or into one of its
  // own for a larger packet. Waits while the queue is full. Failures are
  // logged and the change is dropped; nothing is reported, so the caller's
  // operation never fails because of replication.
  void ship(const ShipRecord& record);
  // Ships the flush marker.
  void shipFlush();

  // Crash safety against the command node's write-ahead log. The log is
  // the truth: every change it keeps must reach the query node once, and
  // nothing it lost may. So at start-up, before anything is shipped, the
  // engine calls resume() with the highest LSN its write-ahead log holds
  // and appends again every change it recovers above the returned LSN
  // (ReplWal::resume); and before every checkpoint of the write-ahead log
  // (which ends the replay of the changes before it) it calls sync(), so
  // that none of those changes is lost from both logs at once.
  [[nodiscard]] utils::Result<uint64_t> resume(uint64_t wal_lsn);
  // Once the engine's store is open, with the newest LSN it holds: a log
  // that has delivered nothing and holds nothing starts after it
  // (ReplWal::raiseStart), so that the pairing check never bounds the
  // query node below what the restored or copied data already held.
  [[nodiscard]] utils::Result<void> opened(uint64_t lsn);
  // Waits until every change shipped before the call is appended and on
  // disk in the replication log. Does nothing before startTasks(). Fails
  // with the log's write or sync error, or Canceled at shutdown.
  [[nodiscard]] utils::Result<void> sync();
  // Makes the command node's write-ahead log durable for every change
  // shipped so far, when it can do so without waiting for the engine's
  // locks; false when it cannot now. Set once the engine runs, cleared
  // before it goes. A file closed for its age or size is delivered only
  // after this succeeded: with a sync interval above 0 the write-ahead log
  // may otherwise still hold its changes in memory only, and a crash would
  // leave the query node with changes the command node lost.
  void setLogSync(std::function<bool()> log_sync);

  // One delivery run: sends every closed file not yet delivered, in
  // number order, advancing the checkpoint after each and then deleting
  // the file (files the checkpoint already counts are deleted unsent).
  // Stops at the first file it cannot deliver. Returns
  // true when no closed file is left undelivered. Runs on the sync thread;
  // tests call it directly before startTasks().
  bool syncPendingFiles();

  // Sends the packets of one file, in order, on the kept connection (or a
  // new one, logged in), except those the query node refuses for good;
  // returns those, in file order (nothing is logged or kept for them
  // here). Fails with the connection's error (InvalidHost for an address
  // that is not dotted IPv4, Timeout, ConnectionRefused, ReadTimeout, ...),
  // AuthFailed when the login is refused, ReplicaRejected when a packet's
  // Reply is not ok, or InvalidResponse for a reply without a status.
  [[nodiscard]] utils::Result<std::vector<RefusedRecord>> sendWalFile(
      std::span<const std::string> packets);

  // Why a key change of user `user_id` may not be made now (a text for
  // the client), or empty: kMaxPendingKeys changes of the login user's key
  // wait for the query node, and each must be kept until it took it.
  std::string keyChangeRefusal(std::string_view user_id) const EXCLUDES(key_mutex_);
  // The key of user `user_id` on this node is now `key`; `hash_text` is
  // the "hash:salt" text of the user_key record to be shipped for it.
  // Nothing for another user than `replica.user_id`. Keeps the key in the
  // login-keys file before it returns: call it before that record is
  // shipped, under the locks that order the change, and before the change
  // is acknowledged. Fails with the file's error (logged); the key is then
  // not kept, and the change must not go ahead.
  [[nodiscard]] utils::Result<void> keyChanged(std::string_view user_id, std::string_view key,
                                               std::string_view hash_text) EXCLUDES(key_mutex_);
  // Changes of the login user's key that may wait for the query node.
  static constexpr size_t kMaxPendingKeys = 32;
  // Keys of the login user the query node took before the delivered one,
  // newest last: a restore may take both nodes back to one of them.
  static constexpr size_t kMaxEarlierKeys = 8;

  // How to read the stored "hash:salt" text of a user of this node (empty
  // for none). After a restore, the login tries the key of the restored
  // data only when it is one this node kept.
  void setLocalKeyHash(std::function<std::string(std::string_view)> key_hash)
      EXCLUDES(engine_mutex_);
  // How to read the newest LSN this node's write-ahead log holds. A query
  // node restored from a backup taken after what was delivered to it goes
  // on from there only when the backup is within this node's history.
  void setNewestLsn(std::function<uint64_t()> newest_lsn) EXCLUDES(engine_mutex_);
  // How to list the creation of every store and index this node holds
  // (Engine::visitSchema). After each login that passed its checks they go
  // to the query node, ahead of any file: one that lost its data (emptied
  // by its operator) then has the stores later changes write to, which no
  // file may hold any more. One that has them passes them over. Once it
  // returns, the previous source is not called any more (clear it before
  // the engine goes).
  using SchemaSource = std::function<void(const std::function<void(const ShipRecord&)>&)>;
  void setSchemaSource(SchemaSource source) EXCLUDES(engine_mutex_);
  // The engine goes: none of the functions set by setLocalKeyHash,
  // setNewestLsn and setSchemaSource is called once this returns (a call
  // under way is waited for).
  void detachEngine() EXCLUDES(engine_mutex_);
  // The node opened data restored to an earlier point, which ends at LSN
  // `lsn` (once the engine and server run, before the first request). Does
  // nothing unless a restore was applied and its position is not recorded
  // yet: the position checked at every login until the query node passes.
  // Fails when the position cannot be kept in the marker.
  [[nodiscard]] utils::Result<void> noteRestoredPosition(uint64_t lsn) EXCLUDES(restore_mutex_);

  // Counters for the Stats report; they live as long as the manager.
  const ::common::metrics::ReplicationMetrics& metrics() const { return metrics_; }

  // The replication log. REQUIRES: the flush thread is not running (tests).
  ::replication::repl_wal::ReplWal& replWalForTest() { return *repl_wal_; }

 private:
  template <typename T>
  class BoundedQueue;
  struct LoginKey {
    std::string key;
    std::string hash_text;
  };

  ReplicationManager(const ::common::config::Config& config, ReplicationOptions options);

  void runFlushTask();
  void runSyncTask();
  // Appends one packet and rotates when due. REQUIRES: wal_mutex_ held.
  void handlePacket(const std::vector<uint8_t>& packet) REQUIRES(wal_mutex_);
  // Flushes and closes the current file and announces it. REQUIRES:
  // wal_mutex_ held.
  void closeCurrentFile() REQUIRES(wal_mutex_);
  // closeCurrentFile() for a file due for its age or size, once the
  // write-ahead log is durable for its changes; false when it is not yet
  // (the file stays open and is tried again shortly).
  bool closeDueFile() REQUIRES(wal_mutex_);
  // Whether the current file is to be closed now for its size or age.
  bool dueForClosing() const REQUIRES(wal_mutex_);
  // Called by the sync thread once every file up to `seq` is delivered:
  // with no interval, the file gathering changes meanwhile may now close.
  void deliveryAnswered(uint64_t seq) EXCLUDES(wal_mutex_);
  // Writes and syncs what is buffered and counts the next barrier done.
  void finishBarrier() REQUIRES(wal_mutex_);
  // The time after which an idle current file is closed; max when there
  // is none.
  std::chrono::steady_clock::time_point idleDeadline() const REQUIRES(wal_mutex_);

  // Connects and logs in; the connection is kept in conn_fd_.
  [[nodiscard]] utils::Result<void> openConnection();
  // After a restore: the query node must hold nothing above the restored
  // data's last LSN. Fails with ReplicaRejected (refusal_ says both
  // positions and what to do), EngineInit while that LSN is not known, or
  // the connection's error. Once passed, the restore marker goes.
  [[nodiscard]] utils::Result<void> checkRestoredPosition(int fd) EXCLUDES(restore_mutex_);
  // Before the position or pairing check: asks the query node what it
  // knows of the backup its data was restored from, if it was. Fails with
  // ReplicaRejected (refusal_ says why and what to do) when that backup is
  // of a history this node left at a branch point, ending past it (judged
  // as this node's own restores are, repl_wal::crossingOf), or, while this
  // node's own restore waits for its check, of another history than the
  // backup this node was restored from; or with the connection's error.
  // A query node that predates the check is not judged.
  [[nodiscard]] utils::Result<void> checkRestoredHistory(int fd);
  // Sends the stores and indexes of this node (setSchemaSource) on `fd`.
  // Fails with the connection's error, or ReplicaRejected (refusal_ says
  // which) when the query node refuses one.
  [[nodiscard]] utils::Result<void> sendSchema(int fd) EXCLUDES(engine_mutex_);
  // Sends a check of `kind` carrying `lsn`; the query node's refusal text,
  // or nothing when it answered ok.
  [[nodiscard]] utils::Result<std::optional<std::string>> sendCheck(int fd, ShipKind kind,
                                                                    uint64_t lsn,
                                                                    std::string_view data = {});
  // Before the first change of a file goes out: records its delivery as
  // begun (the sending marker), so that the pairing check counts it from
  // now on, after a restart too.
  [[nodiscard]] utils::Result<void> beginSending();
  // At each login while a file is being delivered: the query node must
  // hold no document change numbered above `sent_lsn`, the highest this
  // node may have sent it. Fails with ReplicaRejected (refusal_ says both
  // positions and what to do) or the connection's error.
  [[nodiscard]] utils::Result<void> checkPairing(int fd, uint64_t sent_lsn)
      EXCLUDES(engine_mutex_);
  // No restore check is due, or the restored data's position and key
  // hashes are known, so that one can run.
  bool restoreCheckReady() const EXCLUDES(restore_mutex_, engine_mutex_);
  // A restore was applied and the query node has not passed the check yet.
  bool awaitingPositionCheck() const EXCLUDES(restore_mutex_);
  // After a restore, when the query node refused the delivered key: the key
  // whose hash the restored data holds, when this node kept it (or else the
  // configured one), is tried once and becomes the delivered key.
  [[nodiscard]] utils::Result<void> logInAfterRestore(int fd)
      EXCLUDES(key_mutex_, restore_mutex_, engine_mutex_);
  // Drops the key changes that wait for the query node (their records went
  // with the history a restore undid); their keys stay as earlier ones.
  // `in_use` (the key of the last login), when among them, becomes the
  // delivered key.
  void forgetPendingKeys(const std::string& in_use) EXCLUDES(key_mutex_);
  // After a restore, when the query node refused every key the login may
  // use: fails with ReplicaRejected, refusal_ saying what to do.
  [[nodiscard]] utils::Result<void> refuseRestoredLogin() EXCLUDES(restore_mutex_);
  // Keeps `key`, no longer the delivered one, among the earlier keys.
  void retireKey(LoginKey key) REQUIRES(key_mutex_);
  // Logs in on `fd` with the delivered key; with the next one only when
  // the query node answers that it took it (or, when its record was sent,
  // refuses the delivered key). Fails with the connection's error, or
  // AuthFailed.
  [[nodiscard]] utils::Result<void> logIn(int fd) EXCLUDES(key_mutex_);
  // authenticate(), but a key the query node refused as wrong is not sent
  // again (each try would count towards the lock-out of the login there):
  // it is refused at once, and logged (error) when first refused.
  [[nodiscard]] utils::Result<std::optional<std::string>> authenticateOnce(
      int fd, const std::string& key);
  // One Authenticate on `fd`: nothing when it is ok, else the refusal's text.
  [[nodiscard]] utils::Result<std::optional<std::string>> authenticate(int fd,
                                                                      const std::string& key);
  // Whether `packet` changes the key of the login user.
  bool changesLoginKey(const std::string& packet) const;
  // The user_key record `packet` of the login user is about to be sent:
  // false when it stands for no waiting change (not to be sent), else
  // marks (durably) that the query node may take it. Fails with the
  // file's error.
  [[nodiscard]] utils::Result<bool> keyRecordDue(const std::string& packet) EXCLUDES(key_mutex_);
  // A file holding `packets` was delivered (the query node synced it; its
  // checkpoint follows): the key of the change among them is the delivered
  // key from now on, the one before it is forgotten.
  void keysDelivered(std::span<const std::string> packets) EXCLUDES(key_mutex_);
  // Reads the login-keys file at start-up (or takes the keys from the
  // configuration when there is none or config.yaml's key was changed).
  void loadKeys(const ::common::config::Config& config) EXCLUDES(key_mutex_);
  // Writes keys_ and next_sent_ to the login-keys file and syncs it.
  [[nodiscard]] utils::Result<void> saveKeys() REQUIRES(key_mutex_);
  // Closes the kept connection, if any.
  void closeConnection();
  // One data-protocol request on `fd`: nothing when its Reply is ok, else
  // the text the Reply gave.
  [[nodiscard]] utils::Result<std::optional<std::string>> call(
      int fd, const proto::operation::Operation& op);
  // Makes what the query node applied on `fd` durable there (log sync, or
  // Flush for a query node that predates it). Fails with the connection's
  // error, or ReplicaRejected with refusal_ at `index` saying what the
  // query node answered.
  [[nodiscard]] utils::Result<void> makeDurable(int fd, size_t index);
  // One file on the kept connection, opened first when there is none.
  [[nodiscard]] utils::Result<std::vector<RefusedRecord>> sendOnConnection(
      std::span<const std::string> packets);
  // Counts a failed delivery of file `seq` (`packets`) and keeps its reason
  // for the Stats report; a refused change is logged with its reason when
  // it first fails.
  void noteFailure(uint64_t seq, std::span<const std::string> packets, utils::Error error);
  // Ends the count of failed runs once a file is delivered.
  void noteDelivered();
  // Logs, counts and keeps the refused records of delivered file `seq`;
  // returns the text the Stats report's last_failure shows for them.
  // Nothing (logged) when they could not be kept: the file must then stay.
  std::optional<std::string> setAside(uint64_t seq, std::span<const std::string> packets,
                                      std::span<const RefusedRecord> refused);
  // Whether the query node refuses `packet` on every attempt, as its
  // limits read at login say: why, or nothing when it is sent.
  std::optional<utils::Error> refusedForGood(const std::string& packet) const;
  // Takes the query node's `buffers.vlog` read at login (0: unknown), and
  // says once per value when it stores smaller documents than this node
  // takes.
  void noteQueryVlogBuffer(uint64_t vlog_buffer);

  // True unless the node's role is now "query".
  bool shipsNow() const;

  const ::common::config::Config& config_;
  std::shared_mutex* config_mutex_ = nullptr;  // set before concurrent use
  const ReplicationOptions options_;
  const std::string address_;
  const uint16_t port_;
  const std::string user_id_;
  const uint64_t sync_interval_ms_;

  std::unique_ptr<::replication::repl_wal::ReplWal> repl_wal_;
  std::unique_ptr<BoundedQueue<std::vector<uint8_t>>> queue_;
  std::unique_ptr<BoundedQueue<uint64_t>> notify_queue_;

  // Serialises ship(): the one encoding buffer, and queue order = call order.
  utils::sync::Mutex ship_mutex_;
  utils::buffer::Buffer ship_bw_ GUARDED_BY(ship_mutex_);

  // Held by the flush thread while it handles one packet.
  mutable utils::sync::Mutex wal_mutex_;
  std::function<bool()> log_sync_ GUARDED_BY(wal_mutex_);
  // A file due for closing waits for the write-ahead log (closeDueFile).
  bool close_deferred_ GUARDED_BY(wal_mutex_) = false;
  // Until resume() ran (or new changes arrive), a file taken up again at
  // start-up is not closed for its age: it may hold changes to cut.
  bool resumed_ GUARDED_BY(wal_mutex_) = false;
  // The last file closed, and the last one known delivered: while the
  // first is ahead, a delivery is owed, and with no interval new changes
  // wait in the current file meanwhile (dueForClosing).
  uint64_t last_closed_ GUARDED_BY(wal_mutex_) = 0;
  uint64_t answered_through_ GUARDED_BY(wal_mutex_) = 0;

  // sync() barriers: an empty packet in the queue asks the flush thread to
  // write out; barriers are numbered in queue order.
  uint64_t barriers_asked_ GUARDED_BY(ship_mutex_) = 0;
  utils::sync::Mutex barrier_mutex_;
  utils::sync::CondVar barrier_cv_;
  uint64_t barriers_done_ GUARDED_BY(barrier_mutex_) = 0;
  // The newest barrier whose write-out failed, and the error.
  uint64_t barrier_failed_ GUARDED_BY(barrier_mutex_) = 0;
  utils::Error barrier_error_ GUARDED_BY(barrier_mutex_) = utils::Error::IoError;

  // The kept delivery connection, so that shutdown can cut it off. Only
  // the delivering thread opens or closes it, and reads it without the lock.
  utils::sync::Mutex conn_mutex_;
  int conn_fd_ = -1;       // written under conn_mutex_
  utils::buffer::Buffer request_;  // encodes login and Flush requests
  bool stopping_ GUARDED_BY(conn_mutex_) = false;
  // The query node's `limits.max_message_size` as its GetConfig reported it
  // at the kept connection's login; 0 when unknown. Delivering thread only.
  uint64_t query_max_message_size_ = 0;
  // Its `buffers.vlog` likewise, the largest document its value log
  // stores, and the last `buffers.vlog` said to be too small (a log line
  // each). Delivering thread only.
  uint64_t query_vlog_buffer_ = 0;
  uint64_t query_max_document_ = 0;
  uint64_t warned_vlog_buffer_ = 0;
  // The kept connection's query node accepts the log sync (until it
  // refuses one). Delivering thread only.
  bool peer_syncs_log_ = true;
  // Every file up to this number was delivered when the last run that
  // returned true began. Delivering thread only.
  uint64_t delivered_through_ = 0;
  // The key of the last login that the query node accepted (a secret,
  // never logged). Delivering thread only.
  std::string login_key_;
  // Keys the query node refused as wrong (secrets, never logged), not
  // tried again by this process. Delivering thread only.
  std::vector<std::string> wrong_keys_;
  // The lines of failed runs repeated while the query node is down or
  // refuses (a run every `replica.sync_interval_ms`, at least every 100 ms):
  // the first of each kind per minute, then how many were left out.
  utils::line_budget::LineBudget retry_lines_{
      {.per_key = 1, .total = 2, .window_ms = 60'000, .max_keys = 2}};
  // The refusal that ended the last file sent. Delivering thread only.
  std::optional<Refusal> refusal_;
  // The bound of the pairing check for the file being delivered (see
  // checkPairing). Delivering thread only.
  std::optional<uint64_t> pairing_bound_;
  // The LSN delivered when that bound was set. Delivering thread only.
  uint64_t pairing_delivered_ = 0;
  // A query node that predates the pairing check was said to be unchecked.
  // Delivering thread only.
  bool pairing_unchecked_ = false;
  // Likewise for the history check. Delivering thread only.
  bool history_unchecked_ = false;
  // The file being delivered and its highest LSN. Delivering thread only.
  struct Sending {
    uint64_t seq = 0;
    uint64_t max_lsn = 0;
  };
  std::optional<Sending> sending_;
  // The file whose delivery began last (the sending marker), and whether
  // the marker could not be read. Delivering thread only.
  std::optional<uint64_t> sending_seq_;
  bool sending_unknown_ = false;

  // The login keys: keys_[0] is the key of the last key change delivered
  // to the query node (at first the configured one); keys_[1..] are later
  // changes, oldest first, with their "hash:salt" texts (empty for one
  // kept by an older version, which stands for the next user_key record of
  // the login user). Never empty.
  mutable utils::sync::Mutex key_mutex_;
  std::vector<LoginKey> keys_ GUARDED_BY(key_mutex_);
  // Keys taken before keys_[0], oldest first, at most kMaxEarlierKeys.
  std::vector<LoginKey> earlier_ GUARDED_BY(key_mutex_);
  // config.yaml's `replica.key`, or the default admin key when it is empty.
  std::string start_key_ GUARDED_BY(key_mutex_);
  // The record of keys_[1] went out (its file not delivered yet): the
  // query node may hold that key.
  bool next_sent_ GUARDED_BY(key_mutex_) = false;
  // config.yaml's `replica.key` as the file records it.
  std::string configured_key_ GUARDED_BY(key_mutex_);
  // The login-keys file.
  std::string keys_path_;

  // A restore was applied and the query node has not passed the position
  // check since; the restored data's last LSN once known.
  mutable utils::sync::Mutex restore_mutex_;
  bool restored_ GUARDED_BY(restore_mutex_) = false;
  std::optional<uint64_t> restored_lsn_ GUARDED_BY(restore_mutex_);
  // What the log had handed to replication when the restore dropped it (or
  // what an earlier restore whose check was pending carried over, until
  // the restored end is known): it tells the newest change of the restored
  // data a query node must hold.
  ::replication::repl_wal::RestoredShipped restored_shipped_ GUARDED_BY(restore_mutex_);
  std::function<std::string(std::string_view)> local_key_hash_ GUARDED_BY(engine_mutex_);
  std::function<uint64_t()> newest_lsn_ GUARDED_BY(engine_mutex_);
  // The functions that call into the engine, held while one is called, so
  // that detachEngine() waits for a call under way.
  mutable utils::sync::Mutex engine_mutex_;
  SchemaSource schema_ GUARDED_BY(engine_mutex_);

  ::common::metrics::ReplicationMetrics metrics_;

  std::thread flush_thread_;
  std::thread sync_thread_;
  bool started_ = false;
};

}  // namespace replication::replication
