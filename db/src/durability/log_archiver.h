#pragma once
// Copies every write-ahead-log file that the log closes at a rotation into
// an archive directory (byte for byte, same name), and once an hour deletes
// old log files from the log directory.
//
// The hourly cleanup deletes a log file only when all of these hold: it was
// handed to this archiver (enqueue) during this run, its number is below the
// last number handed over, it is numbered below the `file_seq` of the
// checkpoint currently in the log directory (so recovery never needs it),
// and it was last modified `retain_logs_days` days ago or earlier. Archived
// copies are never deleted.
//
// Two threads do the work: a ship thread that drains the hand-over queue and
// a cleanup thread. Destroying the archiver ships what is still queued and
// then stops both.
//
// Thread-safety: enqueue() may be called from any thread (it waits while 64
// names are queued); performCleanup() and shipFile() are safe to call from
// any thread as well.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "lib/utils/error.h"
#include "lib/utils/trusted_path.h"

namespace durability::log_archiver {

struct LogArchiverConfig {
  // Directory of the live log files (`paths.wal`).
  std::string wal_path;
  // Archive directory (`durability.log_archive.dest_path`).
  std::string dest_path;
  // Age in days after which the cleanup may delete a handed-over file.
  uint32_t retain_logs_days = 0;
};

class LogArchiver {
 public:
  explicit LogArchiver(LogArchiverConfig config);
  // Ships the names still queued, then stops and joins both threads.
  ~LogArchiver();
  LogArchiver(const LogArchiver&) = delete;
  LogArchiver& operator=(const LogArchiver&) = delete;

  // Starts the ship thread and then the cleanup thread (once).
  void startTasks();

  // Hands over a closed log file: `name` is the bare file name (e.g.
  // "000005.wal"), `seq` its number. Waits while 64 names are queued.
  void enqueue(std::string_view name, uint64_t seq);

  // Copies `wal_path`/name to `dest_path`/name (creating `dest_path` when
  // missing) and fsyncs the copy. The copy is the server's own (0600),
  // written under a fresh name beside `name` and renamed over it. A
  // destination another user controls (utils::trusted_path) is refused
  // with UnsafePath, the reason logged. The source stays.
  [[nodiscard]] utils::Result<void> shipFile(std::string_view name);

  // One cleanup pass under the rule above; failures are logged per file.
  void performCleanup();

  // Number of the last file handed over; 0 before the first.
  uint64_t lastEnqueuedSeq() const;

 private:
  void runShipTask();
  void runCleanupTask();
  // The archive folder, checked, created when missing, and opened.
  [[nodiscard]] utils::Result<utils::trusted_path::Folder> openDest() const;

  const LogArchiverConfig config_;

  mutable std::mutex mu_;
  std::condition_variable queue_changed_;  // names added, taken, or stopping
  std::condition_variable stop_requested_;
  std::deque<std::string> queue_;          // guarded by mu_
  std::set<uint64_t> handed_over_;         // guarded by mu_; files not yet deleted
  uint64_t last_enqueued_seq_ = 0;         // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  bool started_ = false;                   // guarded by mu_

  std::thread ship_thread_;
  std::thread cleanup_thread_;
};

}  // namespace durability::log_archiver
