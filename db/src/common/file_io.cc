#include "db/src/common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace common::file_io {

using utils::Error;
using utils::Result;
using utils::fail;

Error errorFromErrno(int err) {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case ENOSPC:
    case EDQUOT: return Error::NoSpaceLeft;
    case EACCES:
    case EPERM:
    case EROFS: return Error::PermissionDenied;
    case EEXIST: return Error::PathAlreadyExists;
    default: return Error::IoError;
  }
}

namespace {
std::unexpected<Error> failErrno() { return fail(errorFromErrno(errno)); }
}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::open(const std::string& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno();
  return File(fd);
}

Result<void> File::writeAll(std::span<const uint8_t> bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) return fail(Error::IoError);
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> File::read(std::span<uint8_t> out, uint64_t offset) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> File::readExact(std::span<uint8_t> out, uint64_t offset) const {
  auto n = read(out, offset);
  if (!n) return fail(n.error());
  if (*n != out.size()) return fail(Error::UnexpectedEof);
  return {};
}

Result<void> File::sync() {
  // fdatasync also flushes the size when it changed, which is all a reader
  // needs to find appended bytes again.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return failErrno();
  }
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return failErrno();
  return static_cast<uint64_t>(st.st_size);
}

Result<void> File::truncate(uint64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return failErrno();
  }
  return {};
}

Result<int64_t> File::mtimeSeconds() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return failErrno();
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

Result<void> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return failErrno();
  return {};
}

Result<void> makePath(const std::string& dir) {
  if (dir.empty()) return {};
  std::string partial;
  partial.reserve(dir.size());
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    partial.assign(dir, 0, slash);
    i = slash + 1;
    if (partial.empty() || partial.back() == '/') continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return failErrno();
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return failErrno();
  if (!S_ISDIR(st.st_mode)) return fail(Error::IoError);
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return failErrno();
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_REG};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = joinPath(dir, name);
      entry.regular_file = ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errorFromErrno(err));
  return out;
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failErrno();
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failErrno();
  return {};
}

Result<void> syncDir(const std::string& dir) {
  auto f = File::open(dir, OpenMode::ReadOnly);
  if (!f) return fail(f.error());
  while (::fsync(f->fd()) != 0) {
    if (errno != EINTR) return failErrno();
  }
  return f->close();
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

bool parseFileNumber(std::string_view digits, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '_') {
      bool between = i > 0 && i + 1 < digits.size() && digits[i - 1] != '_' &&
                     digits[i + 1] != '_';
      if (!between) return false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace common::file_io
