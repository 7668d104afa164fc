/*
 * Creates files and folders so that new content appears under its final name in one step. NewFile
 * holds an open descriptor and a temporary name; append fills the file, commit or commitNew closes
 * and renames it, and an earlier exit leaves the destructor to close and unlink. The write and
 * copy functions are built on that sequence. Folders get their exact mode by a chmod after
 * creation.
 */
#include "lib/utils/file_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "lib/utils/file_read.h"
#include "lib/utils/path.h"

namespace utils::file_write {

namespace {

constexpr int kTempAttempts = 100;

Error errnoError(std::string_view name) { return errorFromErrno(errno, name); }

// A name no other writer of this process uses at the same time; O_EXCL
// settles a clash with anything else.
std::string tempName(std::string_view name) {
  // Relaxed order is enough, since only the uniqueness of each number matters. The first name for
  // "a" in process 12 is "a.tmp-12-0".
  static std::atomic<uint64_t> counter{0};
  return std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// One folder with exactly `mode`; PathAlreadyExists when the name is taken.
Result<void> makeDirExact(int dirfd, const std::string& path, mode_t mode) {
  if (::mkdirat(dirfd, path.c_str(), mode) != 0) return fail(errnoError(path));
  // The umask may have taken bits the program asked for; never add any
  // beyond `mode`.
  if (::fchmodat(dirfd, path.c_str(), mode, 0) != 0) return fail(errnoError(path));
  return {};
}

}  // namespace

Result<NewFile> NewFile::create(int dirfd, std::string_view name, mode_t mode) {
  ORV_TRY(path::checkNoNul(name));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string tmp = tempName(name);
    // O_EXCL: a link or file under this name is never opened.
    const int fd = ::openat(dirfd, tmp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errnoError(name));
    }
    // From here f owns the descriptor and the temporary file, so a failed fchmod cleans up on
    // return. The open used mode & 0700, which keeps group and others out until the full mode is
    // set: 0644 starts as at most 0600.
    NewFile f(dirfd, fd, std::string(name), std::move(tmp));
    if (::fchmod(fd, mode) != 0) return fail(errnoError(name));
    return f;
  }
  return fail(Error::PathAlreadyExists);
}

// The source is left with fd_ -1 and an empty tmp_, so its destructor neither closes nor unlinks
// what the new object now owns.
NewFile::NewFile(NewFile&& other) noexcept
    : dirfd_(other.dirfd_),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      tmp_(std::exchange(other.tmp_, {})) {}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!tmp_.empty()) ::unlinkat(dirfd_, std::exchange(tmp_, {}).c_str(), 0);
}

Result<void> NewFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered; the loop goes on with the rest.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(name_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> NewFile::commit() { return place(0); }

Result<void> NewFile::commitNew() { return place(RENAME_NOREPLACE); }

Result<void> NewFile::place(unsigned int rename_flags) {
  // A late write error (a network file system) shows only at close.
  const int closed = ::close(std::exchange(fd_, -1));
  // A failed close skips the rename, so the old content stays. fd_ is already -1, so discard only
  // unlinks, and errno is read before discard can change it.
  if (closed != 0 ||
      ::renameat2(dirfd_, tmp_.c_str(), dirfd_, name_.c_str(), rename_flags) != 0) {
    const Error e = errnoError(name_);
    discard();
    return fail(e);
  }
  // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking
  // it.
  tmp_.clear();
  return {};
}

Result<void> writeReplacing(int dirfd, std::string_view name, std::string_view data,
                            mode_t mode) {
  ORV_ASSIGN_OR_RETURN(NewFile f, NewFile::create(dirfd, name, mode));
  ORV_TRY(f.append(data));
  return f.commit();
}

Result<void> copyFromDescriptor(int in, std::string_view shown_as, int dirfd,
                                std::string_view name, mode_t mode) {
  ORV_ASSIGN_OR_RETURN(NewFile f, NewFile::create(dirfd, name, mode));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(shown_as));
    }
    if (n == 0) break;
    ORV_TRY(f.append({buf, static_cast<size_t>(n)}));
  }
  return f.commit();
}

Result<void> copyReplacing(const std::string& src, int dirfd, std::string_view name,
                           mode_t mode) {
  ORV_ASSIGN_OR_RETURN(const int in, file_read::openRegular(AT_FDCWD, src, {}));
  // The result is held rather than returned at once, so that `in` is closed on success and failure
  // alike.
  auto copied = copyFromDescriptor(in, src, dirfd, name, mode);
  ::close(in);
  return copied;
}

Result<void> makeNewDir(int dirfd, std::string_view path, mode_t mode) {
  ORV_TRY(path::checkNoNul(path));
  return makeDirExact(dirfd, std::string(path), mode);
}

Result<void> makeDirs(int dirfd, std::string_view path, mode_t mode) {
  if (path.empty()) return fail(Error::FileNotFound);
  ORV_TRY(path::checkNoNul(path));
  // Each prefix ending before a "/" is a parent, made first when missing.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const bool last = at == std::string_view::npos;
    const std::string part(path.substr(0, last ? path.size() : at));
    // The second of two slashes in a row adds no folder: "a//b" tries "a", skips "a/" and ends
    // with "a//b".
    if (last || path[at - 1] != '/') {
      struct stat st;
      // Flag 0 follows links, so a link to a folder counts as a folder.
      if (::fstatat(dirfd, part.c_str(), &st, 0) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(Error::PathAlreadyExists);
      } else if (errno != ENOENT) {
        return fail(errnoError(part));
      } else if (auto made = makeDirExact(dirfd, part, mode); !made) {
        // Another process made it meanwhile: fine when it is a folder.
        if (made.error() != Error::PathAlreadyExists ||
            ::fstatat(dirfd, part.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
          return made;
        }
      }
    }
    if (last) return {};
  }
}

}  // namespace utils::file_write
