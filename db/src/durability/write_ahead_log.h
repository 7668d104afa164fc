#pragma once
// The write-ahead log: every change is appended here, under a log sequence
// number (LSN), before it reaches the memtable, the value logs or the
// catalog. Records (layout in db/src/common/common.h) are serialized into
// one preallocated buffer and written to the current log file, then
// fsynced:
//   - when the buffer cannot take the next record (a record larger than
//     the whole buffer is then written straight to the file),
//   - at the first append after `flush_interval_in_ms` has passed since the
//     last sync (that append's own record included, so with an interval of
//     0 every append is durable when it returns),
//   - by the log flusher (log_flusher.h) once the interval has passed since
//     the oldest record no sync has taken yet, so a quiet log is synced too,
//   - before the current file rotates (it rotates once it holds
//     `max_file_size` bytes), and
//   - at every checkpoint and explicit flush().
//
// Files live in `dir_path`, named by wal_files::fileName. Each starts with a
// 16-byte header: startLSN u64 | lastLSN u64 (little-endian), written when
// the file is created (both fields the log's lastLSN then) and again when a
// rotation closes it. The LSN counter never stays below a record appended
// (a query node appends its command node's LSNs), so a file's startLSN is
// at or above every LSN in the files before it: the checkpoint relies on
// that to never name a file past a record that is not yet flushed.
//
// Without archiving, a checkpoint, once saved, removes every file numbered
// below the one it names: recovery starts at that file, and everything
// before it is in the value logs and indexes (and, on a command node, in
// the replication log, which is synced before every checkpoint). With
// archiving the archiver alone decides when a file goes.
//
// Opening continues the newest file. Its records are checked first: a torn
// or damaged tail (what a crash in the middle of a write leaves) is cut off
// at the last valid record, so records appended later are not hidden
// behind it at the next replay. The LSN counter then continues above every
// LSN already recorded (the checkpoint, the newest files' headers and
// records), so numbers keep growing across restarts.
//
// A failed fsync leaves the file's state unknown, so it is sticky: the
// call that met it returns the file system's error, and every later append,
// flush, sync, rotation and checkpoint fails with LogRefusesWrites, which
// names the refusal (and its remedy, a restart) rather than repeating a
// cause that happened once.
//
// Group commit writes and syncs outside the WAL lock: a group's full buffer
// (or its buffer when a sync is due) is sealed under the lock, numbered and
// swapped for a second, empty one, so appends go on while syncWritten()
// writes the sealed bytes to the file and fsyncs them without the lock.
// Buffers reach the file in the order they were numbered (a sealed buffer
// is written before anything after it, by whoever gets there first); one
// fsync covers every write finished before it began, and a rotation writes
// and syncs everything for the file it closes.
//
// Thread-safety: the engine's WAL lock serialises incrementLSN, append,
// writeIfDue, flush, sync, rotate and checkpoint. syncWritten() needs no
// lock: an internal sync lock orders fsyncs with the closing of the current
// file. flushedLSN(), currentLSN() and the header fields are atomics and
// may be read without it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/common/metrics.h"
#include "db/src/durability/checkpoint.h"
#include "db/src/durability/log_archiver.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace durability::write_ahead_log {

using ::common::common::LogRecord;

struct WalConfig {
  // Directory of the log files (`paths.wal`); created when missing.
  std::string dir_path;
  // Size in bytes at which the current file rotates (`file_sizes.wal`).
  uint64_t max_file_size = 0;
  // Size in bytes of the record buffer (`buffers.wal`). A record larger
  // than the buffer is written straight to the file. Larger buffers mean
  // fewer writes under load but more records at risk between syncs when
  // the interval is above 0.
  uint64_t max_buffer_size = 0;
  // Milliseconds after the last sync after which the next append syncs
  // (`durability.flush_interval_in_ms`). 0 makes every append durable
  // before it returns, at the cost of one fsync per append.
  int64_t flush_interval_in_ms = 0;
  // Archive directory (`durability.log_archive.dest_path`).
  std::string log_archive_dest_path;
  // Retention of the archiver's cleanup, days.
  uint32_t retain_logs_days = 0;
  // Create the archiver and start its threads, and leave removing log
  // files to it; otherwise a checkpoint removes the files it covers.
  bool log_archive_enabled = false;
  // Unbuffered mode: a 4,096-byte buffer and a flush after every append;
  // also suppresses the archiver.
  bool skip_buffers = false;
  // The clock the interval is measured on, milliseconds: the monotonic
  // clock when empty, so a wall clock set back never puts a sync off.
  // Tests replace it.
  std::function<int64_t()> now_ms;
};

// In-memory copy of the current file's header.
struct WalHeader {
  std::atomic<uint64_t> startLSN{0};
  std::atomic<uint64_t> lastLSN{0};
};

// The records of one log file. The records' values point into `bytes`,
// which holds the whole file; they stay valid as long as this object (moving
// it keeps them valid).
struct ReplayedFile {
  uint64_t startLSN = 0;
  uint64_t lastLSN = 0;
  std::vector<LogRecord> records;
  std::vector<uint8_t> bytes;
  // Why the records end before the file does (InvalidRecordLength,
  // ChecksumMismatch or RecordTooLarge), and where the first bad record
  // starts; unset when every record was whole.
  std::optional<utils::Error> damage;
  uint64_t damage_offset = 0;
};

class WriteAheadLog {
 public:
  // Opens the log (see the file comment). `metrics`, when given, must
  // outlive the log. Fails with the file system's errors (creating the
  // directory, listing it, reading the newest file's header, repairing its
  // tail) or the checkpoint's load errors.
  [[nodiscard]] static utils::Result<std::unique_ptr<WriteAheadLog>> init(
      const WalConfig& config, ::common::metrics::EngineMetrics* metrics);

  // Flushes and closes, ignoring errors (deinit() reports them); stops the
  // archiver after it has shipped what was handed to it.
  ~WriteAheadLog();
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

  // Flushes and closes the current file. On a failed flush nothing is
  // closed and the error is returned.
  [[nodiscard]] utils::Result<void> deinit();

  // Path of log file `seq`: dir_path + "/" + wal_files::fileName(seq).
  std::string getFilePath(uint64_t seq) const;

  // Takes the next LSN. REQUIRES: the engine's WAL lock, held through the
  // append that uses the number (checked when setLsnLock named it).
  uint64_t incrementLSN();
  // The lock incrementLSN's callers hold, checked in builds without NDEBUG;
  // null (the default) checks nothing. It must outlive the log.
  void setLsnLock(const utils::sync::Mutex* lock) { lsn_lock_ = lock; }
  // The last LSN handed out.
  uint64_t currentLSN() const { return lsn_.load(); }
  // Makes later LSNs exceed `lsn`; recovery calls it with every LSN it finds
  // stored elsewhere (value logs, replayed records), and every append with
  // its record's LSN (a query node logs its command node's numbers).
  void raiseLSN(uint64_t lsn);

  // Appends one record (see the file comment for when it syncs). Fails with
  // RecordTooLarge for a record that cannot be logged at all, the sticky
  // sync error, or the errors of the write, flush, sync or rotation it
  // triggers. On failure the record is not in the log.
  [[nodiscard]] utils::Result<void> append(const LogRecord& record);

  // Group commit: appends that leave the interval's sync to the caller,
  // who ends the group with one syncIfDue(), so a group of records costs one
  // write and at most one sync. Records are buffered as append() does and
  // may still reach the file when the buffer fills or the file rotates.
  [[nodiscard]] utils::Result<void> appendDeferred(const LogRecord& record);
  // Flushes and syncs when the interval has passed since the last sync (at
  // once with an interval of 0 or unbuffered). The errors of flush().
  // writeIfDue() followed by syncWritten().
  [[nodiscard]] utils::Result<void> syncIfDue();
  // Ends a group under the WAL lock without writing or syncing: when a sync
  // is due (as for syncIfDue) the buffer is sealed. Returns the number of
  // the newest buffer not yet handed to a sync (the one sealed now, or one
  // that filled during the group), which the caller passes to syncWritten()
  // before it reports the records durable; nothing when no sync is due.
  // Fails with the sticky sync error, or the write's error when an earlier
  // sealed buffer had to be written first.
  [[nodiscard]] utils::Result<std::optional<uint64_t>> writeIfDue();
  // Writes the sealed buffers numbered up to `write_no` that are not in the
  // file yet, then makes them durable with one fsync shared by concurrent
  // callers (none when a sync or rotation already covered them). Needs no
  // WAL lock. Fails with WriteFailed when the write fails (the sealed bytes
  // stay queued for the next write; NoSpaceLeft when the disk is full), the
  // sticky sync error, or the fsync's, which becomes sticky.
  [[nodiscard]] utils::Result<void> syncWritten(uint64_t write_no);
  // The write half of syncWritten(): the sealed buffers numbered up to
  // `write_no` reach the file, not synced. A failed write leaves nothing of
  // the buffer in the file. Fails as syncWritten()'s write.
  [[nodiscard]] utils::Result<void> writeThrough(uint64_t write_no);
  // Seals whatever is buffered and returns the number that syncWritten()
  // needs to make every record appended so far durable. REQUIRES: the WAL
  // lock. Fails as writeIfDue().
  [[nodiscard]] utils::Result<uint64_t> sealForSync();
  // True when every append must be durable before it returns (an interval
  // of 0, or unbuffered).
  bool syncsEveryAppend() const { return skip_buffers_ || flush_interval_in_ms_ <= 0; }
  int64_t flushIntervalMs() const { return flush_interval_in_ms_; }
  // The log's clock (WalConfig::now_ms), monotonic milliseconds.
  int64_t clockMs() const { return nowMs(); }
  // When the oldest record that no sync has taken yet was appended, by
  // clockMs(); 0 when every record appended is synced or handed to a sync
  // (writeIfDue, sealForSync, flush). May be read without the WAL lock.
  int64_t pendingSinceMs() const { return pending_since_ms_.load(std::memory_order_acquire); }
  // True when every record appended so far is durable: nothing buffered,
  // and every write of the log synced. REQUIRES: the WAL lock.
  bool allDurable() const;
  // Called under the WAL lock when pendingSinceMs() turns from 0 to a time,
  // so a flusher asleep on a quiet log learns of the new record. It must
  // not call back into the log. Set and cleared under the WAL lock.
  void setPendingHook(std::function<void()> hook) { pending_hook_ = std::move(hook); }
  // Where the log stood before a group: a group whose write fails takes
  // back what has not reached the file, since its writers treat it as not
  // made.
  struct Mark {
    size_t buffered = 0;
    uint64_t file_size = 0;
    uint32_t pending_writes = 0;
    uint64_t last_lsn = 0;
    uint64_t flush_epoch = 0;
    uint64_t issued = 0;
  };
  Mark mark() const;
  // Drops the records appended since `m`, still buffered or sealed by one
  // seal since and not written, unless some of them already reached the
  // file. True when they were dropped. REQUIRES: the WAL lock, held since
  // the mark.
  bool takeBack(const Mark& m);
  // Makes the log refuse further work as after a failed fsync: for a group
  // whose records could be neither written nor taken back, so that no later
  // write carries them into the file.
  void failFor();

  // Writes the buffered records to the current file (creating the first
  // file when there is none) and syncs. Fails with WriteFailed when the
  // write fails (the records stay buffered for a retry) or the sync's error.
  [[nodiscard]] utils::Result<void> flush();
  // Fsyncs the current file when something was written since the last sync.
  [[nodiscard]] utils::Result<void> sync();
  // Syncs, closes the current file (rewriting its header and handing it to
  // the archiver) and starts the next one. Fails with FailedToWriteHeader
  // when a header cannot be written (the log is then left without a current
  // file, and the next flush starts a new one).
  [[nodiscard]] utils::Result<void> rotate();
  // Flushes, saves the checkpoint {file number, flushedLSN(), the value
  // logs' durable ends from the source set below} in dir_path, and rotates. The file number is the oldest file that may hold a record
  // above flushedLSN() (0 without a current file): with the memtable
  // flushed in the background, records written after the flushed lists
  // were frozen can sit in files that rotated before the checkpoint.
  // Without archiving, the files numbered below it are removed once the
  // checkpoint is saved (a failed removal is logged and retried at the
  // next checkpoint).
  [[nodiscard]] utils::Result<void> checkpoint();
  // Where checkpoint() takes the value logs' durable ends from; called
  // after the log is flushed, under the WAL lock. Empty (the default): the
  // checkpoint records none.
  void setVlogEndsSource(std::function<checkpoint::VlogEnds()> source) {
    vlog_ends_source_ = std::move(source);
  }

  // LSN last recorded as stored in value logs and indexes.
  uint64_t flushedLSN() const { return flushed_lsn_.load(); }
  void setFlushedLSN(uint64_t lsn) { flushed_lsn_.store(lsn); }
  // Raises flushedLSN() to `lsn` when that is higher.
  void raiseFlushedLSN(uint64_t lsn);

  // Reads every record of log file `seq`, stopping at the first damaged one:
  // a record cut short, with inconsistent lengths or an unknown kind
  // (InvalidRecordLength), a wrong checksum (ChecksumMismatch) or an absurd
  // length field (RecordTooLarge) prints the line "Replay Failed: " + the
  // error's name to standard error and ends the list there (`damage`
  // tells which and where). Fails with the file system's errors, or
  // UnexpectedEof for a file shorter than its header.
  [[nodiscard]] utils::Result<ReplayedFile> replayFile(uint64_t seq) const;

  // Number of the current file; 0 when no file was ever opened.
  uint64_t currentSeq() const { return current_seq_; }
  bool hasCurrentFile() const { return current_file_.isOpen(); }
  // Bytes of the current file including records still buffered.
  uint64_t fileSize() const { return file_size_; }
  uint64_t bufferedBytes() const;
  uint32_t pendingWrites() const { return pending_writes_; }
  const WalHeader& header() const { return header_; }
  const std::string& dirPath() const { return dir_path_; }
  // The archiver, when archiving is enabled.
  log_archiver::LogArchiver* logArchiver() const { return log_archiver_.get(); }

 private:
  WriteAheadLog(const WalConfig& config, ::common::metrics::EngineMetrics* metrics);

  int64_t nowMs() const;
  [[nodiscard]] utils::Result<void> openNewest();
  [[nodiscard]] utils::Result<void> flushBuffer();
  [[nodiscard]] utils::Result<void> writeHeader();
  // Records that a record of LSN `lsn` is logged: raises the LSN counter to
  // it and makes it the current file's last LSN.
  void noteLogged(uint64_t lsn);
  // Removes the log files numbered below `seq` (none for 0); failures are
  // logged, since the next checkpoint tries again.
  void removeFilesBelow(uint64_t seq) const;
  [[nodiscard]] utils::Result<void> appendRecord(const LogRecord& record, bool sync_due);
  // appendRecord() for a record larger than the buffer: the buffered
  // records, then this one, are written to the file at once.
  [[nodiscard]] utils::Result<void> appendDirect(const LogRecord& record, bool sync_due);
  // LogRefusesWrites once an fsync has failed (or failFor() was called).
  std::optional<utils::Error> syncFailure() const;
  // A record was appended and no sync takes it yet: starts pendingSinceMs()
  // when it is not running.
  void notePending();
  // Every record issued so far is handed to a sync: restarts the interval,
  // and ends pendingSinceMs() unless records are still buffered.
  void noteSyncHandedOn();
  bool syncDue() const;
  // Closes the current file, ignoring errors, under the write and sync
  // locks.
  void closeCurrent();
  // Hands the buffered records over for writing outside the WAL lock
  // (written at once when no file is open yet). A buffer sealed earlier and
  // still unwritten is written first.
  [[nodiscard]] utils::Result<void> seal();
  // Writes the sealed buffer, if any. REQUIRES: write_mutex_ held.
  [[nodiscard]] utils::Result<void> writeSealedLocked() REQUIRES(write_mutex_);
  // The failure of a write of bytes meant for `offset` onwards: the file is
  // cut back there; NoSpaceLeft for a full disk, WriteFailed otherwise.
  [[nodiscard]] utils::Result<void> writeFailed(utils::Error error, uint64_t offset);
  // Adds bytes that reached the log file to the Stats report.
  void countBytesWritten(uint64_t n);

  std::string dir_path_;
  uint64_t current_seq_ = 0;
  ::common::metrics::EngineMetrics* metrics_;
  utils::buffer::Buffer buffer_;
  uint64_t max_buffer_size_;
  uint64_t max_file_size_;
  uint64_t file_size_ = ::common::constants::kWalHeaderSize;
  WalHeader header_;
  std::atomic<uint64_t> flushed_lsn_{0};
  std::atomic<uint64_t> lsn_{0};
  const utils::sync::Mutex* lsn_lock_ = nullptr;
  int64_t last_sync_time_ = 0;
  std::atomic<int64_t> pending_since_ms_{0};
  std::function<void()> pending_hook_;
  std::function<int64_t()> now_ms_;
  std::unique_ptr<log_archiver::LogArchiver> log_archiver_;
  std::function<checkpoint::VlogEnds()> vlog_ends_source_;
  int64_t flush_interval_in_ms_;
  // True when archiving is on: then only the archiver removes log files.
  bool keep_covered_files_;
  ::common::file_io::File current_file_;
  uint32_t pending_writes_ = 0;
  // The files this log has had as current since it was opened, oldest
  // first, with the start LSN of each header: file n holds the records
  // above its start LSN up to the next file's. Pruned at checkpoints.
  std::vector<std::pair<uint64_t, uint64_t>> file_starts_;
  // Counts writes of the buffer to the file and rotations, so takeBack()
  // can tell whether records left the buffer.
  uint64_t flush_epoch_ = 0;
  // Buffers handed to the file, numbered from 1: the newest numbered
  // (issued_, under the WAL lock), the newest in the file with every one
  // before it (written_, under write_mutex_), the newest a finished fsync
  // covers (synced_, under sync_mutex_) and the newest handed to a sync
  // (sync_requested_, under the WAL lock).
  uint64_t issued_ = 0;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> synced_{0};
  uint64_t sync_requested_ = 0;
  // The sealed buffer waiting to be written (number 0: none), its bytes'
  // offset in the current file. Guarded by write_mutex_.
  struct Sealed {
    utils::buffer::Buffer bytes;
    uint64_t offset = 0;
    uint64_t no = 0;
  };
  Sealed sealed_ GUARDED_BY(write_mutex_);
  // Held around every write of a buffer to the file; taken before
  // sync_mutex_, never inside it.
  mutable utils::sync::Mutex write_mutex_ ACQUIRED_BEFORE(sync_mutex_);
  // Held around every fsync; write_mutex_ and sync_mutex_ are both held
  // around closing or replacing the current file, so a write or sync
  // running outside the WAL lock never meets a closed file.
  utils::sync::Mutex sync_mutex_;
  bool skip_buffers_;
  // Set at the first failed fsync; from then on the log refuses further
  // work (its callers logged the cause when they met it).
  std::atomic<bool> failed_{false};
};

}  // namespace durability::write_ahead_log
