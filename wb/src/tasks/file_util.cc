/*
 * Small file helpers that report failures as results or plain values. Reading is done here in a
 * loop, while replacing a file and creating folders are passed on to the shared utilities. Listing
 * the missing folders before creating them lets a caller remove just those again.
 */
#include "wb/src/tasks/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/utils/file_read.h"
#include "lib/utils/file_write.h"
#include "lib/utils/path.h"

namespace tasks::file_util {

using utils::Error;

utils::Result<std::string> readFile(const std::string& path) {
  ORV_ASSIGN_OR_RETURN(const int fd, utils::file_read::openRegular(AT_FDCWD, path, {}));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may overwrite errno.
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
  return utils::file_write::writeReplacing(AT_FDCWD, path, data, mode);
}

utils::Result<void> makeDirs(const std::string& path, mode_t mode) {
  return utils::file_write::makeDirs(AT_FDCWD, path, mode);
}

bool exists(const std::string& path) {
  // A NUL inside the path would cut it short at c_str() and test a different file.
  if (!utils::path::checkNoNul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Outermost first: for "/a/b/c" with only "/a" present, the result is "/a/b", "/a/b/c".
std::vector<std::string> missingFolders(const std::string& path) {
  std::vector<std::string> missing;
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  while (at.size() > 1 && !exists(at)) {
    missing.push_back(at);
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos) break;
    // Keeps the "/" of a top-level folder, so the walk stops at the root.
    at.resize(slash == 0 ? 1 : slash);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

void removeEmptyFolders(const std::vector<std::string>& made) {
  // Innermost first, as rmdir removes only empty folders; one that has gained content stays, and
  // the failure is ignored.
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace tasks::file_util
