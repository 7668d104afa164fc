#include "db/src/exim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "db/src/common/file_io.h"
#include "lib/utils/path.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {


// Opens `name` below `dir`, part by part, refusing links on the way.
Result<Fd> openInside(std::string_view dir, std::string_view name, int flags, mode_t mode) {
  ORV_TRY(checkFileName(name));
  ORV_TRY(utils::path::checkNoNul(dir));
  int at = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return fail(utils::errorFromErrno(errno, dir));
  Fd current(at);
  while (true) {
    const size_t slash = name.find('/');
    const std::string part(name.substr(0, slash));
    if (slash == std::string_view::npos) {
      int fd = ::openat(current.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return fail(utils::errorFromErrno(errno, name));
      return Fd(fd);
    }
    int next = ::openat(current.get(), part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      // With O_DIRECTORY a link to a folder reads as "not a folder".
      struct stat st {};
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return fail(Error::UnsafePath);
      }
      return fail(utils::errorFromErrno(err, part));
    }
    current = Fd(next);
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return fail(utils::errorFromErrno(errno, "exchange file"));
  return {};
}

Result<void> checkFileName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return fail(Error::UnsafePath);
  }
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return fail(Error::UnsafePath);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<Fd> createOutputFile(std::string_view dir, std::string_view name) {
  return openInside(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

Result<Fd> openInputFile(std::string_view dir, std::string_view name) {
  return openInside(dir, name, O_RDONLY, 0);
}

// ---- FileWriter ----------------------------------------------------------------

Result<void> FileWriter::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::pwrite(fd_.get(), buf_.data() + done, buf_.size() - done,
                               static_cast<off_t>(offset_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(utils::errorFromErrno(errno, "export file"));
    }
    done += static_cast<size_t>(n);
  }
  offset_ += buf_.size();
  buf_.clear();
  return {};
}

FileWriter::~FileWriter() {
  if (!buf_.empty()) (void)flush();  // the export has failed already
}

Result<void> FileWriter::close() {
  auto flushed = flush();
  auto closed = fd_.close();
  buf_.clear();
  buf_.shrink_to_fit();
  if (!flushed) return flushed;
  return closed;
}

// ---- FileReader ----------------------------------------------------------------

Result<bool> FileReader::fill() {
  // Keep the pending bytes at the front so a chunk never grows without end.
  buf_.erase(0, pos_);
  pos_ = 0;
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  while (true) {
    const ssize_t n = ::pread(fd_.get(), buf_.data() + old, kChunk, static_cast<off_t>(file_pos_));
    if (n < 0) {
      if (errno == EINTR) continue;
      buf_.resize(old);
      return fail(utils::errorFromErrno(errno, "import file"));
    }
    buf_.resize(old + static_cast<size_t>(n));
    file_pos_ += static_cast<uint64_t>(n);
    return n > 0;
  }
}

Result<size_t> FileReader::readSomeAt(uint64_t offset, char* out, size_t n) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(utils::errorFromErrno(errno, "import file"));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<void> FileReader::readAt(uint64_t offset, size_t n, std::string& out) const {
  out.resize(n);
  auto got = readSomeAt(offset, out.data(), n);
  if (!got) return fail(got.error());
  if (*got != n) return fail(Error::UnexpectedEof);
  return {};
}

}  // namespace exim
