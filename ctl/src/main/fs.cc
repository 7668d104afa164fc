/*
 * Wraps descriptors so that names are resolved against a directory already held open. A Dir comes
 * from open or openSub, and its methods pass the held descriptor to the *at system calls. The
 * reading methods and readWholeFile all end in readFd, while writing and folder creation go to
 * file_write with this tool's modes. A failed open, read or unlink becomes an error value made
 * from errno and the name concerned.
 */
#include "ctl/src/main/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "lib/utils/file_write.h"

namespace orvctl {

namespace {

// O_DIRECTORY makes the open fail on anything but a directory, and O_CLOEXEC keeps the descriptor
// out of programs this process executes.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Reads from `fd` until end of file or until `limit` bytes are in.
utils::Result<std::string> readFd(int fd, size_t limit, std::string_view name) {
  std::string out;
  struct stat st;
  // The size is only a hint for reserving memory. The loop below reads to the end of the file
  // regardless, so a file that grows meanwhile or reports size 0 is still read in full, up to the
  // limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 70000, after a full first read of 65536
    // the next asks for 4464.
    size_t want = std::min(sizeof(buf), limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::fail(utils::errorFromErrno(errno, name));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Closes the descriptor on every return path. It may hold the -1 of a failed open, which the
// destructor ignores, so callers can wrap first and check afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

utils::Result<Dir> Dir::open(const std::string& path) {
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return utils::fail(utils::errorFromErrno(errno, path));
  return Dir(fd);
}

// The source is left with -1, so exactly one of the two objects closes the descriptor.
Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number as if it
  // were open.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Result<Dir> Dir::openSub(std::string_view name) const {
  std::string n(name);
  // O_NOFOLLOW covers only the last component of a path, so pass a single entry name, not one with
  // "/" in it.
  int fd = ::openat(fd_, n.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) return utils::fail(utils::errorFromErrno(errno, n));
  return Dir(fd);
}

// Opening "." again, unlike dup(2), gives the stream its own read position, so each call starts at
// the first entry and leaves the position of fd_ alone.
utils::Result<std::vector<DirEntry>> Dir::list() const {
  // A duplicate descriptor lets the listing own its stream without
  // closing this handle.
  int dup = ::openat(fd_, ".", kDirFlags);
  if (dup < 0) return utils::fail(utils::errorFromErrno(errno, "."));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(dup);
    return utils::fail(utils::errorFromErrno(err, "."));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return utils::fail(utils::errorFromErrno(err, "."));
      }
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::other;
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type, so the kind is looked up separately. If that fails,
    // for example because the entry has just vanished, it is listed as other.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    if (type == DT_REG) kind = EntryKind::file;
    else if (type == DT_DIR) kind = EntryKind::directory;
    else if (type == DT_LNK) kind = EntryKind::symlink;
    out.push_back(DirEntry{std::string(name), kind});
  }
  ::closedir(d);
  return out;
}

// An empty suffix accepts every regular file, and a file whose whole name is the suffix matches
// too. Names are moved out of the listing, which is discarded afterwards.
utils::Result<WalkLists> Dir::listForWalk(std::string_view suffix) const {
  auto entries = list();
  if (!entries) return utils::fail(entries.error());
  WalkLists lists;
  for (DirEntry& e : *entries) {
    if (e.kind == EntryKind::directory) {
      lists.subdirs.push_back(std::move(e.name));
    } else if (e.kind == EntryKind::file && e.name.ends_with(suffix)) {
      lists.files.push_back(std::move(e.name));
    }
  }
  return lists;
}

utils::Result<FileId> Dir::id() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return utils::fail(utils::errorFromErrno(errno, "."));
  return FileId{st.st_dev, st.st_ino};
}

utils::Result<std::string> Dir::readFile(std::string_view name) const {
  // SIZE_MAX as the limit means reading to the end of the file.
  return readPrefix(name, SIZE_MAX);
}

utils::Result<std::string> Dir::readPrefix(std::string_view name, size_t limit) const {
  std::string n(name);
  Fd fd(::openat(fd_, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return utils::fail(utils::errorFromErrno(errno, n));
  return readFd(fd.get(), limit, n);
}

utils::Result<void> Dir::writeFile(std::string_view name, std::string_view bytes) const {
  return utils::file_write::writeReplacing(fd_, name, bytes, kFileMode);
}

utils::Result<void> Dir::deleteFile(std::string_view name) const {
  std::string n(name);
  // With flags 0 unlinkat does not remove directories; such a call returns an error.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return utils::fail(utils::errorFromErrno(errno, n));
  return {};
}

utils::Result<void> Dir::makePath(std::string_view rel) const {
  // An empty path stands for this directory itself, so there is nothing to create.
  if (rel.empty()) return {};
  return utils::file_write::makeDirs(fd_, rel, kDirMode);
}

utils::Result<void> makePath(std::string_view path) {
  if (path.empty()) return {};
  // AT_FDCWD makes a relative path start at the working directory.
  return utils::file_write::makeDirs(AT_FDCWD, path, kDirMode);
}

utils::Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return utils::fail(utils::errorFromErrno(errno, path));
  return readFd(fd.get(), SIZE_MAX, path);
}

}  // namespace orvctl
