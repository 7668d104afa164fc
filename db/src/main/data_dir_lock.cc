#include "db/src/main/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "db/src/common/file_io.h"
#include "lib/utils/path.h"

namespace main_entry::data_dir_lock {

namespace {

utils::Error errorOf(int err) {
  return err == EACCES || err == EPERM || err == EROFS ? utils::Error::PermissionDenied
                                                       : utils::Error::IoError;
}

}  // namespace

utils::Result<DataDirLock> DataDirLock::acquire(const std::string& dir) {
  if (auto made = ::common::file_io::makePath(dir); !made) {
    return utils::fail(made.error() == utils::Error::PermissionDenied ? made.error()
                                                                      : utils::Error::IoError);
  }
  const std::string path = utils::path::join(dir, kLockFileName);
  // Close-on-exec: a child started later must not keep the folder locked
  // after this process has ended. Never opened through a link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        ::common::file_io::kDataFileMode);
  if (fd < 0) return utils::fail(errorOf(errno));
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    return utils::fail(err == EWOULDBLOCK ? utils::Error::AlreadyRunning : errorOf(err));
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace main_entry::data_dir_lock
