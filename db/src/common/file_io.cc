#include "db/src/common/file_io.h"
#include "lib/utils/file_read.h"
#include "lib/utils/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace common::file_io {

using utils::Error;
using utils::Result;
using utils::fail;

namespace {
std::unexpected<Error> failErrno(std::string_view path) {
  return fail(utils::errorFromErrno(errno, path));
}

// ---- the POSIX file system ---------------------------------------------------

class PosixFile final : public FileHandle {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failErrno(path_);
      }
      if (n == 0) return fail(Error::IoError);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<size_t> read(std::span<uint8_t> out, uint64_t offset) const override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failErrno(path_);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<void> sync() override {
    // fdatasync also flushes the size when it changed, which is all a
    // reader needs to find appended bytes again.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return failErrno(path_);
    }
    return {};
  }

  Result<uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return failErrno(path_);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return failErrno(path_);
    }
    return {};
  }

  Result<int64_t> mtimeSeconds() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return failErrno(path_);
    return static_cast<int64_t>(st.st_mtim.tv_sec);
  }

  Result<void> close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; retrying
    // could close a descriptor that another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) return failErrno(path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;  // for the diagnostic of a failure
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileHandle>> open(const std::string& path, OpenMode mode) override {
    int flags = 0;
    switch (mode) {
      case OpenMode::ReadOnly: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      // A mode that may create a file never follows a link at the name.
      case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
      case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
      case OpenMode::CreateNew:
      case OpenMode::CreateNewPrivate: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    // Every file holds data: the owner's alone, and no umask widens it. A
    // path a request names (a backup to restore, a restore's target) may
    // hold a FIFO or a device: only a regular file is opened, never waited on.
    auto fd = utils::file_read::openRegular(
        AT_FDCWD, path, {.flags = flags, .create_mode = kDataFileMode});
    if (!fd) return fail(fd.error());
    return std::make_unique<PosixFile>(*fd, path);
  }

  Result<bool> makeDir(const std::string& dir, mode_t mode) override {
    if (::mkdir(dir.c_str(), mode) == 0) {
      // The mode is the program's: a umask neither widens it nor narrows
      // it to one the owner cannot write into.
      if (::chmod(dir.c_str(), mode) != 0) return failErrno(dir);
      return true;
    }
    if (errno != EEXIST) return failErrno(dir);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return failErrno(dir);
    if (!S_ISDIR(st.st_mode)) return fail(Error::IoError);
    return false;
  }

  Result<std::vector<DirEntry>> listDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return failErrno(dir);
    std::vector<DirEntry> out;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), e->d_type == DT_REG, e->d_type == DT_DIR};
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        std::string full = utils::path::join(dir, name);
        const bool known = ::lstat(full.c_str(), &st) == 0;
        entry.regular_file = known && S_ISREG(st.st_mode);
        entry.directory = known && S_ISDIR(st.st_mode);
      }
      out.push_back(std::move(entry));
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return fail(utils::errorFromErrno(err, dir));
    return out;
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return failErrno(from);
    return {};
  }

  Result<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return failErrno(path);
    return {};
  }

  Result<void> removeDir(const std::string& dir) override {
    if (::rmdir(dir.c_str()) != 0) return failErrno(dir);
    return {};
  }

  Result<void> link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return failErrno(from);
    return {};
  }

  Result<void> syncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failErrno(dir);
    PosixFile f(fd, dir);
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return failErrno(dir);
    }
    return f.close();
  }
};

std::atomic<FileSystem*> installed{nullptr};

}  // namespace

FileSystem& posixFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

FileSystem& fileSystem() {
  FileSystem* fs = installed.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posixFileSystem();
}

void setFileSystem(FileSystem* fs) { installed.store(fs, std::memory_order_release); }

// ---- File -------------------------------------------------------------------

Result<File> File::open(const std::string& path, OpenMode mode) {
  ORV_TRY(utils::path::checkNoNul(path));
  auto handle = fileSystem().open(path, mode);
  if (!handle) return fail(handle.error());
  return File(std::move(*handle));
}

Result<void> File::writeAll(std::span<const uint8_t> bytes, uint64_t offset) {
  if (!handle_) return fail(Error::IoError);
  return handle_->writeAll(bytes, offset);
}

Result<size_t> File::read(std::span<uint8_t> out, uint64_t offset) const {
  if (!handle_) return fail(Error::IoError);
  return handle_->read(out, offset);
}

Result<void> File::readExact(std::span<uint8_t> out, uint64_t offset) const {
  auto n = read(out, offset);
  if (!n) return fail(n.error());
  if (*n != out.size()) return fail(Error::UnexpectedEof);
  return {};
}

Result<void> File::sync() {
  if (!handle_) return fail(Error::IoError);
  return handle_->sync();
}

Result<uint64_t> File::size() const {
  if (!handle_) return fail(Error::IoError);
  return handle_->size();
}

Result<void> File::truncate(uint64_t size) {
  if (!handle_) return fail(Error::IoError);
  return handle_->truncate(size);
}

Result<int64_t> File::mtimeSeconds() const {
  if (!handle_) return fail(Error::IoError);
  return handle_->mtimeSeconds();
}

Result<void> File::close() {
  if (!handle_) return {};
  auto handle = std::move(handle_);
  return handle->close();
}

// ---- paths ------------------------------------------------------------------

Result<void> makePath(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  ORV_TRY(utils::path::checkNoNul(dir));
  FileSystem& fs = fileSystem();
  std::string partial;
  partial.reserve(dir.size());
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    partial.assign(dir, 0, slash);
    i = slash + 1;
    if (partial.empty() || partial.back() == '/') continue;
    auto created = fs.makeDir(partial, mode);
    if (!created) return fail(created.error());
    // A new directory's entry lives in its parent: it survives a power cut
    // only once the parent is synced.
    if (*created) ORV_TRY(fs.syncDir(parentDir(partial)));
  }
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  ORV_TRY(utils::path::checkNoNul(dir));
  return fileSystem().listDir(dir);
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  ORV_TRY(utils::path::checkNoNul(from));
  ORV_TRY(utils::path::checkNoNul(to));
  return fileSystem().rename(from, to);
}

Result<void> removeFile(const std::string& path) {
  ORV_TRY(utils::path::checkNoNul(path));
  return fileSystem().remove(path);
}

Result<void> removeTree(const std::string& path) {
  ORV_TRY(utils::path::checkNoNul(path));
  FileSystem& fs = fileSystem();
  // Unlinked first: a link (even to a directory) goes as it is, and only
  // a name unlink refuses is looked into as a directory.
  auto removed = fs.remove(path);
  if (removed || removed.error() == Error::FileNotFound) return {};
  auto listing = fs.listDir(path);
  if (!listing) return listing.error() == Error::NotDir ? removed : fail(listing.error());
  for (const DirEntry& e : *listing) {
    const std::string child = utils::path::join(path, e.name);
    ORV_TRY(e.directory ? removeTree(child) : fs.remove(child));
  }
  return fs.removeDir(path);
}

Result<void> linkFile(const std::string& from, const std::string& to) {
  ORV_TRY(utils::path::checkNoNul(from));
  ORV_TRY(utils::path::checkNoNul(to));
  return fileSystem().link(from, to);
}

Result<void> syncDir(const std::string& dir) { return fileSystem().syncDir(dir); }

Result<void> replaceFile(const std::string& tmp_path, const std::string& path,
                         std::string_view content, const char*& step) {
  // A new file (never a link or an old file at the name, whose mode might
  // not be the program's), so a temporary file a crash left goes first.
  (void)removeFile(tmp_path);
  auto replaced = [&]() -> Result<void> {
    step = "create";
    ORV_ASSIGN_OR_RETURN(File file, File::open(tmp_path, OpenMode::CreateNew));
    step = "write";
    ORV_TRY(file.writeAll(
        std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), 0));
    ORV_TRY(file.sync());
    // A late write error may show only at close; the file must not replace
    // the old one then.
    step = "close";
    ORV_TRY(file.close());
    step = "rename";
    ORV_TRY(renameFile(tmp_path, path));
    return syncDir(parentDir(path));
  }();
  if (!replaced) (void)removeFile(tmp_path);
  return replaced;
}

std::string parentDir(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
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
