#include "wb/src/tasks/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/utils/path.h"

namespace tasks::file_util {

using utils::Error;

utils::Result<std::string> readFile(const std::string& path) {
  ORV_TRY(utils::path::checkNoNul(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::fail(utils::errorFromErrno(errno, path));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error e = utils::errorFromErrno(errno, path);
      ::close(fd);
      return utils::fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

utils::Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  ORV_TRY(utils::path::checkNoNul(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return utils::fail(utils::errorFromErrno(errno, path));
  // A private mode holds for a file that already existed with a wider one.
  if ((mode & 077) == 0 && ::fchmod(fd, mode) != 0) {
    const Error e = utils::errorFromErrno(errno, path);
    ::close(fd);
    return utils::fail(e);
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error e = utils::errorFromErrno(errno, path);
      ::close(fd);
      return utils::fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return utils::fail(utils::errorFromErrno(errno, path));
  return {};
}

utils::Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                                    mode_t mode) {
  const std::string tmp = path + ".tmp";
  ORV_TRY(writeFile(tmp, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error e = utils::errorFromErrno(errno, path);
    ::unlink(tmp.c_str());
    return utils::fail(e);
  }
  return {};
}

namespace {

// One folder of makeDirs; an existing one is left as it is.
utils::Result<void> makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return utils::fail(utils::errorFromErrno(errno, path));
  }
  // A private folder is exactly that: a umask cannot leave it one its owner
  // cannot write into.
  if ((mode & 077) == 0 && ::chmod(path.c_str(), mode) != 0) {
    return utils::fail(utils::errorFromErrno(errno, path));
  }
  return {};
}

}  // namespace

utils::Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return utils::fail(Error::FileNotFound);
  ORV_TRY(utils::path::checkNoNul(path));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? utils::Result<void>{} : utils::fail(Error::NotDir);
  }
  // Each prefix ending before a "/" is a parent to create first.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ORV_TRY(makeDir(path.substr(0, at), mode));
  }
  ORV_TRY(makeDir(path, mode));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return utils::fail(Error::NotDir);
  return {};
}

bool exists(const std::string& path) {
  if (!utils::path::checkNoNul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tasks::file_util
