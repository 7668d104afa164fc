#pragma once
// Full backups of the engine's data files and their restore.
//
// createBackup first flushes the memtable, so the backup holds every write
// acknowledged before it started, then copies the value logs, the primary
// index, the catalog's index and every open secondary index into one new
// file "backup_<Unix ms>.orvane" (storage/backup.h gives the format) while
// holding the catalog and database locks shared: writers, flushes, drops
// and catalog changes wait until the copy is done, so every copied file is
// as the last flush left it. The backup is then recorded in the catalog.
// The backup holds no write-ahead log, checkpoint, sequences file or
// configuration; the system value log's header carries the log's newest
// LSN at the copy, so a node restored from it numbers its changes after
// every change the backup holds.
//
// restoreFromBackup unpacks a backup file into a directory; it takes no
// engine lock and touches nothing of the running engine: the files take
// effect only when a server is started on that directory (as its
// `base_dir`, since sections come back as "<target>/logs/..." and
// "<target>/indexes/...").
//
// Summary document (the reply of both), fields in this order:
//   "backup_path" string, "timestamp" int64 (Unix ms), "size_bytes" int64,
//   "vlog_count" int32, "entry_count" int64 (value-log bytes / 64).
//
// Thread-safety: both may be called from any thread; createBackup takes
// the engine's locks itself. REQUIRES for both: the caller holds none of
// the engine's locks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/src/engine/engine.h"
#include "db/src/storage/backup.h"
#include "lib/utils/error.h"

namespace engine::engine {

// Writes a backup into `dir`, or into `configured_dir` (the `backup_dir`
// setting, read by the caller under the configuration's guard) when `dir`
// is empty; the directory is created with its parents when missing.
// Returns the encoded summary document, owned by the caller. Fails with
// BackupDirNotConfigured when both are empty, or with the error of the
// step that failed (directory, flush, copy, catalog record), each logged at
// error level in scope "default". A backup whose catalog record fails stays
// on disk.
// Removes what backups of earlier runs, cut short by a crash, left in
// `dir`; a failure is logged, not returned (the leftovers only take room).
void removeInterruptedBackups(const Engine& engine, const std::string& dir);

[[nodiscard]] utils::Result<std::string> createBackup(Engine& engine, std::string_view dir,
                                                      std::string_view configured_dir)
    EXCLUDES(engine.catalogMutex(), engine.walMutex(), engine.primaryIndexMutex(),
             engine.dbMutex());

// Test-only: a call made at the start of each backup's copy, on its
// thread, while it holds the locks the copy holds (an empty one: none).
// Set while no backup runs.
void setBackupCopyHookForTesting(std::function<void()> at_copy);

// Unpacks `backup_path` into `target_dir` (created with its parents) and
// returns the encoded summary document, with the time stamp and size that
// the file's header records. Fails with InvalidBackupFile (not a backup,
// damaged structure, or a section name that would leave the target),
// IncompatibleBackupVersion, ChecksumMismatch, NoSpaceLeft when
// `base_dir` + "/backups" is longer than 512 bytes, or the file system's
// errors. Nothing is written into the target unless every section checks.
[[nodiscard]] utils::Result<std::string> restoreFromBackup(Engine& engine,
                                                           std::string_view backup_path,
                                                           std::string_view target_dir)
    EXCLUDES(engine.catalogMutex(), engine.walMutex(), engine.primaryIndexMutex(),
             engine.dbMutex());

// A restore into the server's own `base_dir` cannot replace the files the
// running engine holds open, and the write-ahead log, checkpoint and
// sequences left beside them would replay writes made after the backup.
// Such a restore is therefore staged in `base_dir` + "/restore_pending" and
// applied by applyPendingRestore at the next start, before the engine opens
// anything. Returns true when `dir` names `base_dir`.
[[nodiscard]] bool isOwnDataDir(std::string_view dir, std::string_view base_dir);

// Replaces the value logs and indexes under `base_dir` with the staged ones
// and removes the write-ahead log (checkpoint included) and the sequences
// file, so the server starts exactly on the backup. Does nothing when no
// restore is staged. Safe to run again after a crash part-way: a staged
// folder is moved into place only while it is still staged, and the stage
// is removed last.
[[nodiscard]] utils::Result<void> applyPendingRestore(const ::common::config::Config& config);

// The folder of a restore staged into `base_dir` that waits for the next
// start, or nothing when none waits. Until that start the server stays
// offline: whatever it took meanwhile (a write, a sequence number handed
// out) would be dropped with the log the restore replaces, and a number
// handed out again. Fails with the file system's error.
[[nodiscard]] utils::Result<std::optional<std::string>> stagedRestore(std::string_view base_dir);

// The summary document of `meta`, encoded.
[[nodiscard]] utils::Result<std::string> backupSummary(const storage::backup::BackupMetadata& meta);

}  // namespace engine::engine
