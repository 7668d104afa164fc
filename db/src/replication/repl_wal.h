#pragma once
// The replication log: files in which a command node keeps the ShipWal
// packets of its changes until its query node has received them.
//
// Folder: `paths.wal` + "/repl". A file is named by its sequence number in
// decimal, zero-padded to at least six digits, followed by ".rwal" (1 ->
// "000001.rwal", 1234567 -> "1234567.rwal"). A file is a plain run of
// records, with no header or padding. This version writes checked records:
//
//   offset  size  field
//        0     4  L | 0x80000000, little-endian u32: L is the length of
//                 the packet, the top bit marks a checked record
//        4     4  CRC-32 (zlib's) of the packet, little-endian u32
//        8     L  one ShipWal packet, byte for byte as it goes on the wire
//
// Earlier versions wrote unchecked records (top bit clear): u32 L, then the
// packet. They are still read, in the same file as checked ones, and taken
// as whole only when they hold a ShipWal packet (at least kMinPacketSize
// bytes, its own length field equal to L). Readers stop at the first record
// that is torn (its length runs past the end: a crash cut the write short)
// or damaged (a wrong checksum, an unchecked record that is not a packet,
// such as the zeros a power cut leaves where pages never reached the disk).
//
// The highest-numbered file is the one being written; every lower number is
// closed and waits for delivery. Records the query node refuses for good
// are set aside in "replication_rejected.log", one text line each (see
// ReplicationManager), for a person to look at. Beside the files, "CHECKPOINT" (the same
// record and format as the write-ahead log's checkpoint) holds in
// `file_seq` the last file delivered completely and in `last_flushed_lsn`
// the writer's last_lsn() when it was saved.
//
// Records go through an in-memory buffer; the file is written and synced
// when the buffer fills and at every flush(), so a crash loses at most what
// was buffered. A crash can leave a torn or damaged tail (half a record,
// or zeros): readers stop before it, and reopening a file for appending
// cuts it off, with a warning, so that new records never follow it. What
// the tail held is not lost: the command node's engine appends again every
// change its write-ahead log holds above what the log still has (resume()).
//
// Thread-safety: the writer side (append, flush, rotate, openNewFile) is
// used by one thread at a time (the caller serialises it). currentSeq() and
// lastLsn() may be read from any thread. readFile, deleteFile, checkpoint
// and loadCheckpoint touch only closed files and the checkpoint and may run
// on another thread than the writer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/src/common/file_io.h"
#include "db/src/durability/checkpoint.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"

namespace replication::repl_wal {

inline constexpr std::string_view kReplDirName = "repl";
inline constexpr std::string_view kReplExtension = ".rwal";
inline constexpr int kReplSeqDigits = 6;
// A file is closed once it holds this many bytes.
inline constexpr uint64_t kDefaultMaxFileSize = 16 * 1024 * 1024;
inline constexpr size_t kDefaultBufferSize = 256 * 1024;
// Bytes before the packet in a checked record, and in an unchecked one.
inline constexpr size_t kRecordHeaderSize = 8;
inline constexpr size_t kUncheckedHeaderSize = 4;
// The top bit of the length field marks a checked record.
inline constexpr uint32_t kCheckedFlag = 0x8000'0000;
// The largest packet a record holds.
inline constexpr uint32_t kMaxPacketSize = kCheckedFlag - 1;
// The smallest ShipWal packet, and where it repeats its own length.
inline constexpr size_t kMinPacketSize = 66;
inline constexpr size_t kPacketLengthOffset = 8;
// Beside the files: the records the query node refused for good. Once
// the file would pass kMaxRejectedFileSize it becomes the ".1" file
// (replacing the one before) and a new one starts, so both together hold
// at most twice that.
inline constexpr std::string_view kRejectedFileName = "replication_rejected.log";
inline constexpr std::string_view kRejectedOldFileName = "replication_rejected.log.1";
inline constexpr uint64_t kMaxRejectedFileSize = 1024 * 1024;

// Beside the files once the node's data was restored to an earlier point
// (see ReplicationManager): empty until the restored data's last LSN is
// known, then "lsn <decimal>\n". A query node whose command node goes on
// from an earlier point (replica_apply.h) adds the line "taken up\n".
inline constexpr std::string_view kRestoredFileName = "RESTORED";
// How a query node whose restore waits for its next start begins its
// refusal of every change, which its command node recognises.
inline constexpr std::string_view kStagedRestoreRefusal = "the query node has a restore staged";
// Replaces file `name` of `dir` by one holding `text`: written whole to a
// new temporary file (0600, never through a link), synced, renamed over
// it, the folder synced. Fails with the file system's error; the old file
// then stays.
[[nodiscard]] utils::Result<void> replaceFile(const std::string& dir, std::string_view name,
                                              std::string_view text);
// Marks the folder `dir` restored: an empty marker (replacing one that
// is there), synced. What a command node kept beside an earlier marker
// (kRestoredShippedFileName) goes, unless that restore's check is still
// pending (its marker names its end): the query node may then hold changes
// that restore undid, which outlives this restore, so it is carried over
// (RestoredShipped::earlier) for the first start on this one's data to
// resolve. A query node's record of what it applied (kAppliedFileName)
// goes too. Fails with the file system's error.
[[nodiscard]] utils::Result<void> markRestored(const std::string& dir);
// The restore marker of `dir`: nothing when there is none; a marker
// without its LSN yet gives 0 in `lsn` and false in `known`.
struct RestoreMark {
  bool known = false;
  uint64_t lsn = 0;
  bool taken_up = false;
};
[[nodiscard]] utils::Result<std::optional<RestoreMark>> loadRestoreMark(const std::string& dir);
// Records where the restored data ends in the marker of `dir`, and whether
// a command node took it up from an earlier point.
[[nodiscard]] utils::Result<void> saveRestoreMark(const std::string& dir, uint64_t lsn,
                                                  bool taken_up = false);
// Removes the marker of `dir` and the file beside it that a command node
// keeps with it (kRestoredShippedFileName), durably.
[[nodiscard]] utils::Result<void> clearRestoreMark(const std::string& dir);
// Records `lsn` in the marker of `dir` when there is one that names no
// LSN yet (the first start on the restored data); nothing otherwise.
[[nodiscard]] utils::Result<void> recordRestoredPosition(const std::string& dir, uint64_t lsn);
// Beside the files of a query node: "lsn <decimal>\n", the newest number
// of a change other than a document (a store, index or user change) that
// it applied from its command node; documents count by what its data
// holds. Its own users and sequence steps, which raise its log's LSN, are
// no change of the command node's. Absent (never written, or removed by a
// restore of the node, markRestored) every change the node logged counts,
// so the first one written takes in the log's LSN.
inline constexpr std::string_view kAppliedFileName = "APPLIED";
// The number the file of `dir` holds; nothing when there is none. Fails
// with the file system's error, or InvalidFormat.
[[nodiscard]] utils::Result<std::optional<uint64_t>> loadAppliedMark(const std::string& dir);
// Writes `lsn` to the file of `dir` (created with its folder), durably.
[[nodiscard]] utils::Result<void> saveAppliedMark(const std::string& dir, uint64_t lsn);
// Beside the files: "seq <decimal>\n", the file whose delivery was begun
// last. Its changes may have reached the query node before an answer was
// lost; no later file's can have (files go one at a time).
inline constexpr std::string_view kSendingFileName = "SENDING";
// The file named by the marker of `dir`; nothing when there is none.
[[nodiscard]] utils::Result<std::optional<uint64_t>> loadSendingMark(const std::string& dir);
// Records, durably, that the delivery of file `seq` begins.
[[nodiscard]] utils::Result<void> saveSendingMark(const std::string& dir, uint64_t seq);
// Removes the log files, the checkpoint and the sending marker of `dir`:
// changes of a history the restore undid, which must never reach the
// query node.
[[nodiscard]] utils::Result<void> dropLogFiles(const std::string& dir);

// What a command node had handed to replication when a restore dropped its
// log: the LSN delivered (the checkpoint's), and the LSNs of the changes
// still waiting in the files (documents, stores, indexes and users; not
// flush markers, which no query node numbers). Only the first start on
// the restored data reads it, before the files go.
class ShippedHistory {
 public:
  // Runs kept at most; past that neighbouring runs are joined, which only
  // counts more numbers as handed over than were (a stricter check).
  static constexpr size_t kMaxRuns = 4096;

  void setDelivered(uint64_t lsn) { delivered_ = lsn; }
  void add(uint64_t lsn);
  // The newest LSN up to `end` that was handed to replication, delivered
  // or waiting; 0 when none was.
  uint64_t newestUpTo(uint64_t end) const;

  // As kept in a file: "history <delivered>\n", then "<first> <last>\n"
  // for each run, ascending.
  std::string text() const;
  // The history text() wrote; InvalidFormat for anything else (runs out
  // of order, touching, or more than kMaxRuns of them included).
  [[nodiscard]] static utils::Result<ShippedHistory> parse(std::string_view text);

 private:
  uint64_t delivered_ = 0;
  // Ascending, disjoint and not touching: {first, last} of each run.
  std::vector<std::pair<uint64_t, uint64_t>> runs_;
};
// Reads the history of the log in `dir` (files, checkpoint); a file's torn
// last record counts for nothing. Fails with the file system's or the
// checkpoint's error, or the damage of a damaged record (ChecksumMismatch,
// InvalidRecordLength): what followed it cannot be told.
[[nodiscard]] utils::Result<ShippedHistory> loadShippedHistory(const std::string& dir);

// A node's history: what its data holds from its first start, or from its
// latest start on restored data (a rollback), on. Each has an identity
// drawn at random, kept in kHistoryFileName beside the branch points
// (storage::backup::historyText), and carried by every backup taken in it:
// whether a backup was taken before or after a rollback is told by the
// history it carries, never by a clock, which a time sync or a restored
// machine can set back. Once the node has rolled back, the file's line is
// followed by kRolledBackLine: a branch-point file found missing then was
// lost, not never written.
using HistoryId = uint64_t;
inline constexpr std::string_view kHistoryFileName = "HISTORY";
inline constexpr std::string_view kRolledBackLine = "rolled back\n";
// The history the data of the node whose replication folder is `dir` is
// in now; drawn and kept durably when none is kept yet (a node's first
// backup, or the first one after an update from a build that kept none:
// then the rollback the last branch point records, when it names no
// history, began this one). Fails with the file system's error, or when
// no random number can be drawn.
[[nodiscard]] utils::Result<HistoryId> currentHistory(const std::string& dir);

// Beside the restore marker: what is known of the backup the restored data
// came from. Written (or, when nothing is known, removed) each time a
// restore is applied, after the marker. "time <unix ms>\n" (when it was
// taken; shown, never compared), then the history it was taken in
// (storage::backup::historyText), which a backup of an earlier build has
// not.
inline constexpr std::string_view kRestoredBackupFileName = "RESTORED_BACKUP";
struct RestoredBackup {
  std::optional<int64_t> unix_ms;
  std::optional<HistoryId> history;
};
[[nodiscard]] utils::Result<void> saveRestoredBackup(const std::string& dir,
                                                     const RestoredBackup& backup);
// What saveRestoredBackup() kept in `dir`; a part that is missing or
// cannot be read is none.
[[nodiscard]] utils::Result<RestoredBackup> loadRestoredBackup(const std::string& dir);

// Where a command node's history branched: after a rollback to LSN E the
// node numbers its next changes from E + 1 again, numbers its history
// before the rollback had given other changes. One line per rollback,
// oldest first, "<E> <unix ms> history <16 hex digits>\n": the time its
// data was first opened (shown only) and the identity of the history the
// rollback began (a line of an earlier build has none), kept through later
// restores. Past kMaxBranches lines the two oldest are joined into the
// earlier point and the later line's history, which only counts more
// backups as of an abandoned history (a stricter check).
// A file whose earlier lines were lost (found missing after a rollback, or
// unreadable) begins with the line kLostBranchesLine, followed by " " and
// the history current when the loss was found (historyText) when it was
// known: a backup of a history neither that nor a later line names, other
// than the current one, counts as past a lost point.
// An unreadable file is never written over: it is renamed aside, to
// "BRANCHES.damaged-<n>" (the first free n from 1), for a person to look at.
inline constexpr std::string_view kBranchesFileName = "BRANCHES";
inline constexpr std::string_view kLostBranchesLine = "earlier points lost";
inline constexpr std::string_view kDamagedBranchesPrefix = "BRANCHES.damaged-";
inline constexpr size_t kMaxBranches = 1024;
// Whether data restored to `end` (from the backup kRestoredBackupFileName
// describes) holds changes of a history a later rollback abandoned: it
// ends past the point of a rollback made after the history its backup was
// taken in began. A backup of a history no line names (the node's first,
// one of an earlier build, another node's, or one whose line was joined
// away) counts as older than every rollback, the stricter reading. Its
// numbers above that point may stand for other changes on a query node
// that followed the rollback, so no position tells whether it holds the
// restored data's. A backup of the current history (taken since the
// latest rollback) never crosses. Branch points lost (kLostBranchesLine:
// the file missing after a rollback, or unreadable) count as crossed by a
// backup of any other history no kept line names, the stricter reading.
// Fails with the file system's error (also when an unreadable file cannot
// be set aside).
[[nodiscard]] utils::Result<bool> crossesBranch(const std::string& dir, uint64_t end);
// Where data restored to `end` from a backup of `history` (none: not known)
// leaves the history of the node whose replication folder is `dir`, as
// crossesBranch() tells it; the judgement of a restore on either node.
struct BranchCrossing {
  bool crosses = false;
  // The lowest branch point crossed; none when the crossing is told by a
  // lost record of branch points alone.
  std::optional<uint64_t> point;
};
[[nodiscard]] utils::Result<BranchCrossing> crossingOf(const std::string& dir,
                                                       std::optional<HistoryId> history,
                                                       uint64_t end);
// Records a rollback to `end` at `unix_ms` in kBranchesFileName, durably,
// as the start of a new history, which it draws and makes the current one
// (kHistoryFileName). Fails as crossesBranch, or with the file system's
// error on writing, or when no random number can be drawn.
[[nodiscard]] utils::Result<HistoryId> recordBranch(const std::string& dir, uint64_t end,
                                                    int64_t unix_ms);
// At start-up: reads the branch points of `dir`, so that an unreadable file
// is set aside (and said) at once, and a file of an earlier build that
// names rollbacks gets the history file's kRolledBackLine (drawing the
// current history when none is kept), before anything can lose it. Fails
// with the file system's error.
[[nodiscard]] utils::Result<void> checkBranchRecord(const std::string& dir);

// What a query node tells its command node of data restored there from a
// backup (the answer to a history_check, replication.h): where it ends,
// whether the command node took it up from an earlier point, and the
// history the backup carries. The one codec of writer and reader:
//   offset  size  field
//        0     8  lsn, little-endian
//        8     1  flags: 1 taken up, 2 history known
//        9     8  history, little-endian (0 when not known)
// A reader takes longer data by its first 17 bytes (later versions may add).
struct RestoredReport {
  static constexpr size_t kSize = 17;
  uint64_t lsn = 0;
  bool taken_up = false;
  std::optional<HistoryId> history;

  std::string encode() const;
  // Nothing for data shorter than kSize.
  static std::optional<RestoredReport> decode(std::string_view data);
};

// Beside the restore marker of a command node: "lsn <decimal>\n", the newest
// change of its restored data that it had handed to replication (a query
// node that did not get up to there lacks changes the dropped log no
// longer holds), written before the marker records the restored end.
// Before the first start on the restored data drops the log, it holds what
// the log had handed over (ShippedHistory::text()), so that a start cut
// short anywhere after that still knows it; the number replaces it once the
// restored end is known (a history resolved from an earlier restore's
// stays: it tells the same). Empty when the history could not be read (or
// a start of an earlier version was cut short): the restored end counts
// then. "apart\n"
// when no position can tell (a restore made while an earlier one's check
// was pending, past that one's end: the restored data holds changes never
// shipped, the query node may hold ones that restore undid): only a query
// node restored to the same backup, or emptied, passes; "apart branched\n"
// when the restored data is of a history a later rollback abandoned
// (crossesBranch). A restore made
// while an earlier one's check was pending puts "earlier <decimal>\n" (that
// restore's end) before what that one kept, until the first start on its
// data knows its end (resolveCarried). Gone with the marker, and with a
// new restore made while no check is pending (markRestored).
inline constexpr std::string_view kRestoredShippedFileName = "RESTORED_SHIPPED";
[[nodiscard]] utils::Result<void> saveRestoredShipped(const std::string& dir,
                                                      std::optional<uint64_t> lsn);
[[nodiscard]] utils::Result<void> saveRestoredHistory(const std::string& dir,
                                                      const ShippedHistory& history);
struct RestoredShipped {
  // No number a query node can hold: only one restored to the same backup
  // (or emptied) passes.
  static constexpr uint64_t kNoPosition = ~uint64_t{0};

  bool present = false;
  std::optional<uint64_t> lsn;  // the number an earlier version wrote
  std::optional<ShippedHistory> history;
  bool apart = false;
  // Apart because the restored data is of a history a later rollback
  // abandoned (crossesBranch): "apart branched\n" in the file.
  bool branched = false;
  // Carried over from a restore ending at this LSN whose check was pending:
  // the fields above are that restore's.
  std::optional<uint64_t> earlier;

  // The newest change of data restored to `end` that a query node must
  // hold: the restored end when that is not known, kNoPosition when no
  // position tells (apart, or still carried over).
  uint64_t neededAt(uint64_t end) const;
  // As kept in the file.
  std::string text() const;
};
[[nodiscard]] utils::Result<RestoredShipped> loadRestoredShipped(const std::string& dir);
// Writes `shipped` (text()) to the file of `dir`, durably.
[[nodiscard]] utils::Result<void> saveRestoredState(const std::string& dir,
                                                    const RestoredShipped& shipped);
// What `carried` (carried over from an earlier restore) says once this
// restore's data is known to end at `end`. Ending past the earlier end,
// the restored data holds changes made after that restore, never shipped
// while its check was pending, and the query node may hold others under
// the same numbers: apart. Ending at or before it, the earlier restore's
// history tells what the query node must hold up to `end`, and the check
// against `end` finds the undone changes above it.
RestoredShipped resolveCarried(const RestoredShipped& carried, uint64_t end);

// The LSN field of a ShipWal packet (layout in replication.h), or nothing
// for bytes too short to hold one.
std::optional<uint64_t> packetLsn(std::string_view packet);
// The LSN of a change the query node logs under that number (a document,
// store, index or user change), or nothing for any other packet: a flush
// marker carries the log's newest LSN, which may be a change never
// shipped (a sequence step), so positions compared with the query node's
// never count it.
std::optional<uint64_t> numberedLsn(std::string_view packet);

// The records of a file's bytes (see the file comment), up to the first
// torn or damaged one. `packets` point into the bytes scanned.
struct RecordScan {
  std::vector<std::string_view> packets;
  // The offset just past each packet's record.
  std::vector<uint64_t> ends;
  // Where the whole records end: the file's size unless a torn or damaged
  // record follows.
  uint64_t end = 0;
  // Why the records end early: ChecksumMismatch or InvalidRecordLength for
  // a damaged record; unset for a clean end or a torn last record.
  std::optional<utils::Error> damage;
};
RecordScan scanRecords(std::string_view bytes);

// The clock a file's age is measured on, milliseconds; tests pass a fake
// one.
using Clock = std::function<int64_t()>;

struct ReplWalConfig {
  // Folder of the files and the checkpoint; created when missing.
  std::string dir_path;
  // A file at or above this size is due for rotation. Smaller files mean
  // earlier delivery but more connections.
  uint64_t max_file_size = kDefaultMaxFileSize;
  // A file that holds records and was opened this long ago is due for
  // rotation, so a quiet node still delivers within about this delay.
  uint64_t sync_interval_ms = 5000;
  // Records are gathered here before they are written; a record larger
  // than the buffer is written to the file directly.
  size_t buffer_size = kDefaultBufferSize;
  // Empty: the monotonic clock, so a wall clock set back never holds a
  // file back from delivery.
  Clock now;
};

// The name of replication-log file `seq`, e.g. "000001.rwal".
std::string fileName(uint64_t seq);
// The number of a replication-log file name, or nothing when the name is
// not one: a non-empty decimal number that fits 64 bits (an underscore
// between two digits is skipped) followed by ".rwal".
std::optional<uint64_t> fileNumber(std::string_view name);
// The numbers of the regular replication-log files in `dir`, ascending.
// Fails with the listing's error (FileNotFound for a missing folder).
[[nodiscard]] utils::Result<std::vector<uint64_t>> listFileNumbers(const std::string& dir);

class ReplWal {
 public:
  // Creates the folder (and missing parents) and takes up where an earlier
  // run stopped: the highest-numbered file, when it is above the
  // checkpoint's `file_seq`, becomes the current file again and new records
  // are appended after its last complete record; otherwise writing starts
  // at `file_seq` + 1 (1 without files or checkpoint), so new records never
  // land in a file that counts as delivered. Fails with the folder's
  // creation error.
  [[nodiscard]] static utils::Result<std::unique_ptr<ReplWal>> open(ReplWalConfig config);

  // Writes out the buffer (a failure is logged) and closes the current
  // file, which stays on disk and is taken up again by the next open().
  ~ReplWal();
  ReplWal(const ReplWal&) = delete;
  ReplWal& operator=(const ReplWal&) = delete;

  // Adds one record holding `packet` to the current file, opening the file
  // first when there is none. A record that does not fit the buffer is
  // written straight to the file after the buffer has been written out.
  // Fails with the file system's error (nothing is added then) or
  // OutOfMemory for a packet above kMaxPacketSize.
  [[nodiscard]] utils::Result<void> append(std::span<const uint8_t> packet);

  // Writes the buffered records to the current file and syncs it. Without
  // a current file or anything unwritten it does nothing. On failure
  // (logged) the buffer keeps its records, so a later flush writes them
  // again at the same place, and the error is returned.
  [[nodiscard]] utils::Result<void> flush();

  // True when a file is open and it has reached the size limit, or it holds
  // records and was opened `sync_interval_ms` or more ago (a clock that went
  // back counts as no time passed).
  bool shouldRotate() const;

  // Closes the current file and moves on to the next number; the next
  // append creates that file. Returns the number of the file closed.
  // REQUIRES: nothing buffered (flush() succeeded, or nothing appended).
  uint64_t rotate();

  // Opens (creating when missing) the file of currentSeq() for appending
  // after its last complete record. Fails with the file system's error.
  [[nodiscard]] utils::Result<void> openNewFile();

  // The path of file `seq`: the folder, "/", fileName(seq).
  std::string getFilePath(uint64_t seq) const;

  // The packets of file `seq` in order, read whole, up to the first torn or
  // damaged record (damage is logged); an empty file yields none. Fails
  // (logged) with the file system's error.
  [[nodiscard]] utils::Result<std::vector<std::string>> readFile(uint64_t seq) const;

  // Deletes file `seq`; a failure is logged and otherwise ignored.
  void deleteFile(uint64_t seq) const;

  // Saves the checkpoint {file_seq = confirmed_seq, last_flushed_lsn =
  // delivered_lsn}: the highest LSN of a change the query node holds for
  // good. Fails with the checkpoint's error; the old one then stays.
  [[nodiscard]] utils::Result<void> checkpoint(uint64_t confirmed_seq,
                                               uint64_t delivered_lsn) const;

  // Start-up against the command node's write-ahead log, whose LSNs reach
  // `wal_lsn`; runs before anything new is appended. Records the log holds
  // beyond `wal_lsn` are changes the command node itself lost in a crash
  // (written here before its write-ahead log had them): they are cut off
  // the current file, which the query node has not received yet. Returns
  // the highest LSN the log holds on disk (the checkpoint's delivered LSN
  // included): the write-ahead log's changes above it never reached the
  // log and must be appended again. A log that never held anything
  // (replication newly enabled) records `wal_lsn` as its starting point in
  // the checkpoint and returns it, so changes made before replication was
  // enabled are not shipped. Fails with the file system's or the
  // checkpoint's error.
  [[nodiscard]] utils::Result<uint64_t> resume(uint64_t wal_lsn);
  // Once the node's store is open, holding changes up to `lsn`: a log that
  // never delivered a file and holds none (new, or dropped by a restore)
  // starts after `lsn` rather than after the write-ahead log's LSN that
  // resume() saw, which a restore leaves at 0 while the restored files
  // hold more. The query node is then taken to hold nothing above `lsn`,
  // as the check after a restore makes sure. Fails with the file system's
  // or the checkpoint's error.
  [[nodiscard]] utils::Result<void> raiseStart(uint64_t lsn);
  // Appends `text` to "replication_rejected.log" in the folder (created
  // when missing) and syncs it, so that what it records outlives a crash
  // once this returns. A file that would pass kMaxRejectedFileSize is first
  // renamed to "replication_rejected.log.1" (replacing it). Fails with the
  // file system's error; part of `text` may have been written then.
  [[nodiscard]] utils::Result<void> keepRejected(std::string_view text) const;

  // The saved checkpoint; {0, 0} when there is none. Fails with the
  // checkpoint's errors for a damaged file.
  [[nodiscard]] utils::Result<durability::checkpoint::CheckpointRecord> loadCheckpoint() const;

  const std::string& dirPath() const { return config_.dir_path; }
  // Number of the file being written (or to be written next).
  uint64_t currentSeq() const { return current_seq_.load(std::memory_order_acquire); }
  // LSN of the last document change appended.
  uint64_t lastLsn() const { return last_lsn_.load(std::memory_order_acquire); }
  void setLastLsn(uint64_t lsn) { last_lsn_.store(lsn, std::memory_order_release); }
  // Bytes of the current file, buffered bytes included.
  uint64_t fileSize() const { return file_size_; }
  uint32_t recordCount() const { return record_count_; }
  bool hasCurrentFile() const { return current_file_.isOpen(); }
  // Unix milliseconds when the current file was opened or the last
  // rotation happened.
  int64_t lastRotateTime() const { return last_rotate_time_; }
  int64_t now() const { return config_.now(); }

 private:
  explicit ReplWal(ReplWalConfig config);
  // Opens file `seq` for appending; sets file_size_ to its last whole
  // record's end, cutting off (with a warning) a torn or damaged tail.
  [[nodiscard]] utils::Result<void> openForAppend(uint64_t seq);
  // The records of file `seq`, read whole, as scanRecords() finds them;
  // `bytes` receives the file's bytes, which the packets point into.
  [[nodiscard]] utils::Result<RecordScan> readRecords(uint64_t seq, std::string& bytes) const;
  // Writes `bytes` at the end of the file (past the buffered bytes are
  // none: REQUIRES an empty buffer); on failure drops any partial tail.
  [[nodiscard]] utils::Result<void> writeDirect(std::span<const uint8_t> header,
                                                std::span<const uint8_t> packet);

  ReplWalConfig config_;
  utils::buffer::Buffer buffer_;
  ::common::file_io::File current_file_;
  // Read by the delivery thread without the writer's serialisation.
  std::atomic<uint64_t> current_seq_{1};
  std::atomic<uint64_t> last_lsn_{0};
  uint64_t file_size_ = 0;
  uint32_t record_count_ = 0;
  int64_t last_rotate_time_ = 0;
  // Bytes written to the file directly since the last sync.
  bool unsynced_ = false;
};

}  // namespace replication::repl_wal
