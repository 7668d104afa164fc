/*
 * Copies closed log files to an archive folder and deletes old ones from the log directory, each
 * on its own thread. enqueue hands a file over through a bounded queue, the ship thread takes
 * names from it and copies them, and the cleanup thread wakes at intervals to remove files that
 * are past their retention age and that recovery no longer needs. Both threads and the callers
 * share the queue, the sequence numbers and the stop flag under mu_, which is released during file
 * work.
 */
#include "db/src/durability/log_archiver.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <vector>

#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/durability/checkpoint.h"
#include "db/src/durability/wal_files.h"
#include "lib/utils/file_write.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/time.h"
#include "lib/utils/trusted_path.h"

namespace durability::log_archiver {

using ::common::file_io::File;
using ::common::file_io::OpenMode;
using utils::Error;
using utils::Result;
using utils::fail;
namespace k = ::common::constants;

namespace {

constexpr std::string_view kScope = "log_archiver";

// The precision argument of %.*s has to be an int, not a size_t.
int len(std::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

LogArchiver::LogArchiver(LogArchiverConfig config) : config_(std::move(config)) {}

// Sets the stop flag under the lock so that no waiter can miss it, then wakes both threads. The
// joins run after the lock is released, because the threads need mu_ to finish; they may take a
// while, as the ship thread first empties its queue.
LogArchiver::~LogArchiver() {
  bool started;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    started = started_;
  }
  queue_changed_.notify_all();
  stop_requested_.notify_all();
  if (started) {
    ship_thread_.join();
    cleanup_thread_.join();
  }
}

void LogArchiver::startTasks() {
  std::lock_guard lock(mu_);
  // A second call must not assign over a running std::thread, which would terminate the process.
  if (started_) return;
  started_ = true;
  ship_thread_ = std::thread([this] { runShipTask(); });
  cleanup_thread_ = std::thread([this] { runCleanupTask(); });
}

void LogArchiver::enqueue(std::string_view name, uint64_t seq) {
  std::unique_lock lock(mu_);
  last_enqueued_seq_ = seq;
  handed_over_.insert(seq);
  // A full queue blocks the caller until the ship thread takes a name. Before startTasks nothing
  // would drain it, so the wait is skipped and the queue may grow past its capacity; it is skipped
  // at shutdown too.
  queue_changed_.wait(lock, [this] {
    return queue_.size() < k::kArchiverQueueCapacity || stopping_ || !started_;
  });
  queue_.emplace_back(name);
  lock.unlock();
  // Blocked callers and the ship thread wait on the same condition variable, so waking just one
  // could pick a thread that can't proceed.
  queue_changed_.notify_all();
}

uint64_t LogArchiver::lastEnqueuedSeq() const {
  std::lock_guard lock(mu_);
  return last_enqueued_seq_;
}

void LogArchiver::runShipTask() {
  // Opened here only to give an early warning. shipFile opens the folder again for each file, so
  // one that appears later is still used.
  if (auto dir = openDest(); !dir) {
    utils::log::warn(kScope, "ship: dest dir %s not available yet: %s - will retry per-file",
                     config_.dest_path.c_str(), utils::log::errorText(dir.error()));
  }
  for (;;) {
    std::string name;
    {
      std::unique_lock lock(mu_);
      queue_changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      // At shutdown the queue is drained first, so every closed file that
      // was handed over still reaches the archive.
      if (queue_.empty()) return;
      name = std::move(queue_.front());
      queue_.pop_front();
    }
    // A slot is free as soon as the name is taken, so blocked callers needn't wait for the copy.
    queue_changed_.notify_all();
    if (auto shipped = shipFile(name); !shipped) {
      utils::log::warn(kScope, "ship: failed to copy %s to %s: %s - file stays for next restart",
                       name.c_str(), config_.dest_path.c_str(),
                       utils::log::errorText(shipped.error()));
    }
  }
}

Result<utils::trusted_path::Folder> LogArchiver::openDest() const {
  // The archive holds every change ever made: a folder that another user
  // controls, or reaches through a link of theirs, is refused.
  return utils::trusted_path::openFolder(
      config_.dest_path,
      {.scope = kScope, .purpose = "log archive", .create_mode = ::common::file_io::kDataDirMode});
}

Result<void> LogArchiver::shipFile(std::string_view name) {
  const std::string src_path = utils::path::join(config_.wal_path, name);
  auto dir = openDest();
  if (!dir) return fail(dir.error());
  auto src = File::open(src_path, OpenMode::ReadOnly);
  if (!src) return fail(src.error());
  // Written under a fresh name beside its own and renamed over it: a file
  // someone planted under the name is replaced, never written into.
  auto dst = utils::file_write::NewFile::create(dir->fd(), name, ::common::file_io::kDataFileMode);
  if (!dst) return fail(dst.error());
  auto size = src->size();
  if (!size) return fail(size.error());

  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(*size, k::kArchiverCopyChunk));
  // An empty file gets a one-byte buffer and skips the loop, but still ends up in the archive as
  // an empty file.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(chunk == 0 ? 1 : chunk);
  uint64_t offset = 0;
  while (offset < *size) {
    // The last piece is shorter: with a chunk of 4 and a size of 10, the pieces are 4, 4 and 2
    // bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, *size - offset));
    ORV_TRY(src->readExact({buf.get(), want}, offset));
    ORV_TRY(dst->append({reinterpret_cast<const char*>(buf.get()), want}));
    offset += want;
  }
  // The contents are synced before the file takes its final name, and the folder after it, so that
  // a crash can't leave the name on partial data and the new entry itself is durable.
  if (::fsync(dst->fd()) != 0) return fail(utils::errorFromErrno(errno, name));
  ORV_TRY(dst->commit());
  if (::fsync(dir->fd()) != 0) return fail(utils::errorFromErrno(errno, config_.dest_path));
  return src->close();
}

void LogArchiver::runCleanupTask() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Returns true only when stopping, so a timeout leads to a cleanup pass. The first pass
      // therefore comes one full interval after the start.
      if (stop_requested_.wait_for(lock, std::chrono::seconds(k::kArchiverCleanupIntervalSeconds),
                                   [this] { return stopping_; })) {
        return;
      }
    }
    performCleanup();
  }
}

void LogArchiver::performCleanup() {
  const int64_t now = utils::time::nowMillis() / 1000;
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    last = last_enqueued_seq_;
  }
  // Zero means that no file has been handed over yet, so there is nothing to delete.
  if (last == 0) return;

  auto entries = ::common::file_io::listDir(config_.wal_path);
  if (!entries) {
    utils::log::warn(kScope, "cleanup: cannot open WAL dir %s: %s", config_.wal_path.c_str(),
                     utils::log::errorText(entries.error()));
    return;
  }
  // Recovery replays the checkpoint's file and every later one; those must
  // stay whatever their age.
  auto cp = checkpoint::CheckpointRecord::load(config_.wal_path);
  // Without a readable checkpoint it is unknown which files recovery needs, so the whole pass is
  // given up.
  if (!cp) {
    utils::log::warn(kScope, "cleanup: cannot read checkpoint in %s: %s",
                     config_.wal_path.c_str(), utils::log::errorText(cp.error()));
    return;
  }
  const int64_t cutoff =
      now - static_cast<int64_t>(config_.retain_logs_days) * k::kSecondsPerDay;

  for (const auto& entry : *entries) {
    uint64_t seq;
    if (!entry.regular_file || !wal_files::fileNumber(entry.name, seq)) continue;
    // With last at 9 and the checkpoint's file_seq at 7, files 1 to 6 remain candidates, while 7
    // and above stay.
    if (seq >= last || seq >= cp->file_seq) continue;
    {
      std::lock_guard lock(mu_);
      // Files that this archiver was never given stay, whatever their age. The lock covers just
      // the lookup, so enqueue isn't held up by the file work below.
      if (!handed_over_.contains(seq)) continue;
    }
    const std::string path = utils::path::join(config_.wal_path, entry.name);
    int64_t mtime;
    {
      auto f = File::open(path, OpenMode::ReadOnly);
      // A file whose age can't be read is kept and looked at again in the next pass.
      if (!f) continue;
      auto m = f->mtimeSeconds();
      if (!m) continue;
      mtime = *m;
    }
    if (mtime >= cutoff) continue;
    if (auto removed = ::common::file_io::removeFile(path); !removed) {
      utils::log::warn(kScope, "cleanup: failed to delete %s: %s", entry.name.c_str(),
                       utils::log::errorText(removed.error()));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Forgotten only after the removal succeeded; otherwise the next pass would no longer see
      // the file as handed over and would never retry it.
      handed_over_.erase(seq);
    }
    utils::log::info(kScope, "cleanup: deleted %.*s (seq %" PRIu64 ", age > %" PRIu32 " days)",
                     len(entry.name), entry.name.data(), seq, config_.retain_logs_days);
  }
}

}  // namespace durability::log_archiver
