#include "lib/utils/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace utils::file_read {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "of another kind";
}

}  // namespace

Result<int> openRegular(int dirfd, std::string_view path, const OpenOptions& options) {
  ORV_TRY(path::checkNoNul(path));
  const std::string name(path);
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting
  // for a writer; O_NOCTTY keeps a terminal from becoming ours.
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), options.flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  options.create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errorFromErrno(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error e = errorFromErrno(errno, path);
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string_view shown = options.shown_as.empty() ? path : options.shown_as;
    log::warn("fs", "%.*s is %s, not a regular file: refused", static_cast<int>(shown.size()),
              shown.data(), kindOf(st.st_mode));
    return fail(S_ISDIR(st.st_mode) ? Error::IsDir : Error::NotRegularFile);
  }
  // A regular file never waits either way; the flag goes so that the
  // descriptor is what a plain open gives.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const Error e = errorFromErrno(errno, path);
    ::close(fd);
    return fail(e);
  }
  return fd;
}

}  // namespace utils::file_read
