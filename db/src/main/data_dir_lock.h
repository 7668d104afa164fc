#pragma once
// Keeps a data folder to one server process. Two servers on one `base_dir`
// would both write its write-ahead log, value logs and indexes, and corrupt
// them; the second must stop before it opens or writes anything there.
//
// The lock is flock(LOCK_EX | LOCK_NB) on the file "orvane.lock" in the
// folder, held through a descriptor that stays open while the DataDirLock
// lives. The kernel drops the lock when the process ends in any way, so a
// server that crashed never blocks the next start; the file itself stays
// behind and means nothing without a holder.
//
// Thread-safety: none needed; the process entry takes the lock once and
// releases it at exit.

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace main_entry::data_dir_lock {

inline constexpr std::string_view kLockFileName = "orvane.lock";

class DataDirLock {
 public:
  // Creates `dir` and its missing parents, then locks "orvane.lock" in it
  // (created when missing, never truncated). Fails with AlreadyRunning when
  // another process holds the lock, PermissionDenied when the folder or the
  // file may not be created or opened, IoError otherwise; nothing stays
  // open then.
  [[nodiscard]] static utils::Result<DataDirLock> acquire(const std::string& dir);

  // Releases the lock (closes the descriptor).
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace main_entry::data_dir_lock
