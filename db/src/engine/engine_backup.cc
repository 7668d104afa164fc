#include "db/src/engine/engine_backup.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "db/src/common/file_io.h"
#include "db/src/replication/repl_wal.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace engine::engine {

namespace fio = ::common::file_io;
namespace repl_wal = ::replication::repl_wal;
using storage::backup::BackupManager;
using storage::backup::BackupMetadata;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Backup and restore log under the default scope, not the engine's.
constexpr std::string_view kBackupScope = "default";
// The restore's scratch directory must fit the server's path limit.
constexpr size_t kMaxPathLen = 512;
// Test-only (setBackupCopyHookForTesting).
std::function<void()> copy_hook;

// The last component of a path: the backup's name in the catalog.
std::string_view lastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes the log's newest LSN into the system value log's header. Start-up
// takes its next LSN from the data files, which do not tell every change
// the backup holds: the value logs' headers carry their newest document,
// a catalog record's number is read only when the catalog's index is
// rebuilt, a catalog removal only marks its record retired (its number
// lives in the write-ahead log, which a restore clears), and a sequence
// step is in the log alone. Start-up raises its next LSN past this header,
// so a node restored from the backup ends where the backup does, and never
// numbers its next change like one it holds.
// REQUIRES: the catalog, log and database locks (no writer of the header).
Result<void> stampNewestLsn(Engine& engine) {
  auto& system = engine.db().systemVlog();
  const uint64_t newest = engine.db().wal().currentLSN();
  if (system.header().lsn >= newest) return {};
  system.header().lsn = newest;
  if (auto synced = system.syncHeader(); !synced) {
    utils::log::error(kBackupScope, "backup: the newest LSN cannot be kept with the data: %s",
                      utils::log::errorText(synced.error()));
    return synced;
  }
  return {};
}

// Flushes and copies the data files while nothing may change them: the
// catalog lock keeps catalog records (system value log and index) still,
// the database lock writes, flushes and drops (and a drain of the flush
// task is waited for). The log lock is held from the flush to the end of
// the copy, so that no write is logged in between: the files then hold
// every change numbered up to the log's newest LSN and none after it, and
// a restore of them knows exactly where its data ends (a query node passes
// over the changes up to there). Reads go on during the copy.
Result<BackupMetadata> flushAndCopyFiles(Engine& engine, BackupManager& manager,
                                         std::optional<repl_wal::HistoryId> history) {
  const auto& config = engine.config();
  utils::sync::MutexLock wal(engine.walMutex());
  {
    // Writes still in the memtable are in no data file; without this flush
    // a backup would miss everything acknowledged since the last one.
    utils::sync::WriterLock db(engine.dbMutex());
    if (auto flushed = engine.db().flushOnDemand(); !flushed) {
      utils::log::error(kBackupScope, "backup: flush before the copy failed: %s",
                        utils::log::errorText(flushed.error()));
      return fail(flushed.error());
    }
    ORV_TRY(stampNewestLsn(engine));
  }
  utils::sync::ReaderLock db(engine.dbMutex());
  utils::sync::ReaderLock catalog(engine.catalogMutex());
  // The flush task's drain writes to the files without the database lock.
  engine.db().waitForBackgroundDrain();
  if (copy_hook) copy_hook();
  const std::vector<std::string> secondary = engine.db().secondaryIndexPaths();
  return manager.createFullBackup(config.paths.vlog, config.paths.index, secondary, history);
}

// The history the node's data is in now (repl_wal::currentHistory), which
// the backup carries; none when it cannot be had, and the backup then
// counts, restored, as older than every rollback.
std::optional<repl_wal::HistoryId> historyForBackup(const Engine& engine) {
  const std::string repl = utils::path::join(engine.config().paths.wal, repl_wal::kReplDirName);
  auto history = [&]() -> Result<repl_wal::HistoryId> {
    ORV_TRY(fio::makePath(repl));
    return repl_wal::currentHistory(repl);
  }();
  if (!history) {
    utils::log::warn(kBackupScope, "backup: the history of the data cannot be had (%s): a "
                     "restore of this backup counts it as older than every rollback",
                     utils::log::errorText(history.error()));
    return std::nullopt;
  }
  return *history;
}

}  // namespace

void setBackupCopyHookForTesting(std::function<void()> at_copy) { copy_hook = std::move(at_copy); }

Result<std::string> backupSummary(const BackupMetadata& meta) {
  bson::document::BsonDocument doc;
  ORV_TRY(doc.putString("backup_path", meta.backup_path));
  ORV_TRY(doc.putInt64("timestamp", meta.timestamp));
  ORV_TRY(doc.putInt64("size_bytes", static_cast<int64_t>(meta.size_bytes)));
  ORV_TRY(doc.putInt32("vlog_count", static_cast<int32_t>(meta.vlog_count)));
  ORV_TRY(doc.putInt64("entry_count", static_cast<int64_t>(meta.entry_count)));
  return doc.release();
}

void removeInterruptedBackups(const Engine& engine, const std::string& dir) {
  if (auto r = storage::backup::removeInterruptedBackups(dir, engine.startedMs()); !r) {
    utils::log::warn(kBackupScope, "backup: cannot clear leftovers in '%s': %s", dir.c_str(),
                     utils::log::errorText(r.error()));
  }
}

Result<std::string> createBackup(Engine& engine, std::string_view dir,
                                 std::string_view configured_dir) {
  const std::string backup_dir(dir.empty() ? configured_dir : dir);
  if (backup_dir.empty()) {
    utils::log::error(kBackupScope,
                      "backup: no path supplied and config.backup_dir is unset - set `backup_dir` "
                      "in config.yaml or pass a path explicitly");
    return fail(Error::BackupDirNotConfigured);
  }
  const auto& config = engine.config();
  utils::log::info(kBackupScope, "backup: backup_dir='%s' vlog_dir='%s' index_dir='%s'",
                   backup_dir.c_str(), config.paths.vlog.c_str(), config.paths.index.c_str());

  // The folder is checked before anything in it is removed or written.
  auto manager = BackupManager::init(backup_dir);
  if (!manager) {
    utils::log::error(kBackupScope, "backup: BackupManager.init failed for '%s': %s",
                      backup_dir.c_str(), utils::log::errorText(manager.error()));
    return fail(manager.error());
  }
  removeInterruptedBackups(engine, backup_dir);

  auto meta = flushAndCopyFiles(engine, *manager, historyForBackup(engine));
  if (!meta) {
    utils::log::error(kBackupScope, "backup: createFullBackup failed: %s",
                      utils::log::errorText(meta.error()));
    return fail(meta.error());
  }
  auto summary = backupSummary(*meta);
  if (!summary) return fail(summary.error());

  {
    // A catalog change appends to the write-ahead log, so it is ordered
    // with the other appends by the WAL lock.
    utils::sync::MutexLock wal(engine.walMutex());
    utils::sync::WriterLock catalog(engine.catalogMutex());
    auto recorded = engine.catalog().createBackup(lastComponent(meta->backup_path),
                                                  meta->backup_path, meta->size_bytes);
    if (!recorded) {
      utils::log::error(kBackupScope, "backup: catalog.createBackup failed: %s",
                        utils::log::errorText(recorded.error()));
      return fail(recorded.error());
    }
  }
  return summary;
}

bool isOwnDataDir(std::string_view dir, std::string_view base_dir) {
  std::error_code ec1, ec2;
  const auto a = std::filesystem::weakly_canonical(std::filesystem::path(dir), ec1);
  const auto b = std::filesystem::weakly_canonical(std::filesystem::path(base_dir), ec2);
  return !ec1 && !ec2 && a == b;
}

namespace {

constexpr std::string_view kStage = "restore_pending";
// The value-log and index folders of a backup, as its sections name them.
constexpr std::string_view kStagedDirs[] = {"logs", "indexes"};
// Beside a live folder, the old one while a restore replaces it.
constexpr std::string_view kReplacedSuffix = ".replaced";

// The entry `path` names, if any, as its folder lists it (links are not
// followed).
Result<std::optional<fio::DirEntry>> entryOf(const std::string& path) {
  const std::string_view name = lastComponent(path);
  auto listing = fio::listDir(fio::parentDir(path));
  if (!listing) {
    if (listing.error() == Error::FileNotFound) return std::optional<fio::DirEntry>();
    return fail(listing.error());
  }
  for (fio::DirEntry& e : *listing) {
    if (e.name == name) return std::optional(std::move(e));
  }
  return std::optional<fio::DirEntry>();
}

// Removes the write-ahead log, all but the replication folder: that one
// holds what the replication login needs (its keys), and the replication
// manager, told by a marker left there, drops the changes it kept of the
// history the restore undid and checks the query node before it ships.
Result<void> clearLogKeepingReplication(const std::string& wal_dir, const std::string& stage) {
  // A link to a folder elsewhere stays; anything else but a folder goes.
  if (auto listed = fio::listDir(wal_dir); !listed && listed.error() == Error::NotDir) {
    ORV_TRY(fio::removeTree(wal_dir));
  }
  ORV_TRY(fio::makePath(wal_dir));
  ORV_ASSIGN_OR_RETURN(const auto entries, fio::listDir(wal_dir));
  for (const fio::DirEntry& e : entries) {
    if (e.name == repl_wal::kReplDirName) continue;
    ORV_TRY(fio::removeTree(utils::path::join(wal_dir, e.name)));
  }
  // The removals must be durable before the stage goes: old log files back
  // after a power cut would be replayed over the restored data. The marker
  // is left on every node: a query node tells its command node where its
  // restored data ends, so that none of the changes after it is missed.
  const std::string repl = utils::path::join(wal_dir, repl_wal::kReplDirName);
  ORV_TRY(fio::makePath(repl));
  ORV_TRY(repl_wal::markRestored(repl));
  // The history the backup was taken in tells a command node whether it
  // is of a history a later rollback abandoned (repl_wal::crossesBranch).
  ORV_ASSIGN_OR_RETURN(const auto taken, repl_wal::loadRestoredBackup(stage));
  ORV_TRY(repl_wal::saveRestoredBackup(repl, taken));
  return fio::syncDir(wal_dir);
}

// Puts the staged folder `staged` in the place of the live one. The old
// folder is first renamed aside (or, when there was none, an empty one made
// there), durably: from then on a folder at the live name can only be the
// staged one, so a start-up cut short here and run again never removes
// restored files, whichever of the move's two folder entries a power cut
// kept.
Result<void> replaceLiveDir(const std::string& staged, const std::string& live) {
  const std::string aside = live + std::string(kReplacedSuffix);
  ORV_ASSIGN_OR_RETURN(const auto set_aside, entryOf(aside));
  if (!set_aside) {
    ORV_ASSIGN_OR_RETURN(const auto old, entryOf(live));
    if (old) {
      ORV_TRY(fio::renameFile(live, aside));
    } else {
      ORV_TRY(fio::makePath(aside));
    }
    ORV_TRY(fio::syncDir(fio::parentDir(live)));
  }
  return fio::renameFile(staged, live);
}

// restoreFromBackup(), into the server's own folder (staged) when `own`.
Result<std::string> unpackBackup(Engine& engine, std::string_view backup_path,
                                 std::string_view target_dir, bool own) {
  const std::string& base_dir = engine.config().base_dir;
  const std::string scratch = utils::path::join(base_dir, "backups");
  if (scratch.size() > kMaxPathLen) return fail(Error::NoSpaceLeft);
  auto manager = BackupManager::init(scratch);
  if (!manager) return fail(manager.error());
  const std::string stage = utils::path::join(base_dir, kStage);
  const std::string unpack_dir = own ? stage + ".tmp" : std::string(target_dir);
  const std::string replaced_stage = stage + ".old";
  if (own) {
    ORV_TRY(fio::removeTree(unpack_dir));
    ORV_TRY(fio::removeTree(replaced_stage));
  }
  auto meta = manager->restoreFromBackup(std::string(backup_path), unpack_dir);
  if (!meta) return fail(meta.error());
  if (own) {
    // Both folders exist in a complete stage, so applying it replaces both
    // even when the backup had nothing for one of them.
    for (std::string_view sub : kStagedDirs) {
      ORV_TRY(fio::makePath(utils::path::join(unpack_dir, sub)));
    }
    ORV_TRY(repl_wal::saveRestoredBackup(
        unpack_dir, {.unix_ms = meta->timestamp, .history = meta->history}));
    // Sequences go on past every number handed out, those the restored
    // documents hold included: the file stays through the restore.
    ORV_TRY(engine.saveSequences());
    // Likewise the identity floors: keys and store ids handed out since
    // the last checkpoint are only in the log the restore drops.
    ORV_TRY(engine.saveIdFloors());
    // A stage already waiting is renamed away, not emptied in place: a
    // power cut leaves one whole stage or none, never part of one.
    ORV_ASSIGN_OR_RETURN(const auto waiting, entryOf(stage));
    if (waiting) ORV_TRY(fio::renameFile(stage, replaced_stage));
    ORV_TRY(fio::renameFile(unpack_dir, stage));
    ORV_TRY(fio::syncDir(base_dir));
    if (waiting) ORV_TRY(fio::removeTree(replaced_stage));
    utils::log::info(kBackupScope,
                     "restore into the server's own data directory staged in '%s': it "
                     "takes effect when the server starts again",
                     stage.c_str());
  }
  return backupSummary(*meta);
}

}  // namespace

Result<std::string> restoreFromBackup(Engine& engine, std::string_view backup_path,
                                      std::string_view target_dir) {
  const std::string& base_dir = engine.config().base_dir;
  if (!isOwnDataDir(target_dir, base_dir)) {
    return unpackBackup(engine, backup_path, target_dir, /*own=*/false);
  }
  // A replicated change taken from now on may be undone by the stage, yet
  // its sender would count it delivered: none is taken while the restore
  // runs, nor after it while a stage waits. A failed restore leaves an
  // earlier stage, if there is one, waiting.
  engine.setRestoreStaged(true);
  auto summary = unpackBackup(engine, backup_path, target_dir, /*own=*/true);
  if (!summary) {
    auto waiting = stagedRestore(base_dir);
    engine.setRestoreStaged(!waiting || waiting->has_value());
  }
  return summary;
}

Result<std::optional<std::string>> stagedRestore(std::string_view base_dir) {
  std::string stage = utils::path::join(base_dir, kStage);
  ORV_ASSIGN_OR_RETURN(const auto waiting, entryOf(stage));
  if (!waiting) return std::optional<std::string>();
  return std::optional(std::move(stage));
}

// Every step can be cut by a crash: the stage stays until every other
// step is durable, so the next start runs the remaining steps again.
Result<void> applyPendingRestore(const ::common::config::Config& config) {
  const std::string stage = utils::path::join(config.base_dir, kStage);
  auto staged = fio::listDir(stage);
  if (!staged) {
    if (staged.error() == Error::FileNotFound || staged.error() == Error::NotDir) return {};
    return fail(staged.error());
  }
  const std::string* live[] = {&config.paths.vlog, &config.paths.index};
  for (size_t i = 0; i < std::size(kStagedDirs); ++i) {
    const bool waiting = std::any_of(staged->begin(), staged->end(), [&](const fio::DirEntry& e) {
      return e.directory && e.name == kStagedDirs[i];
    });
    if (!waiting) continue;  // moved before a crash
    ORV_TRY(replaceLiveDir(utils::path::join(stage, kStagedDirs[i]), *live[i]));
  }
  // The moves are durable in both folders before anything else changes.
  for (const std::string* dir : live) ORV_TRY(fio::syncDir(fio::parentDir(*dir)));
  ORV_TRY(fio::syncDir(stage));
  // Nothing of the old log may replay over the restored files.
  ORV_TRY(clearLogKeepingReplication(config.paths.wal, stage));
  ORV_TRY(fio::syncDir(config.base_dir));
  // The old folders go before the stage: while it is there, the folders
  // set aside are known to be the old ones.
  for (const std::string* dir : live) {
    ORV_TRY(fio::removeTree(*dir + std::string(kReplacedSuffix)));
    ORV_TRY(fio::syncDir(fio::parentDir(*dir)));
  }
  ORV_TRY(fio::removeTree(stage));
  ORV_TRY(fio::syncDir(config.base_dir));
  utils::log::info(kBackupScope, "applied the restore staged in '%s'", stage.c_str());
  return {};
}

}  // namespace engine::engine
