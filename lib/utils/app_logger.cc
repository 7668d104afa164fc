#include "lib/utils/app_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace utils::app_logger {

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warning:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
  }
  return " INFO";
}

Level parseLevel(std::string_view text) {
  if (text == "err" || text == "error") return Level::error;
  if (text == "warn" || text == "warning") return Level::warning;
  if (text == "debug") return Level::debug;
  return Level::info;
}

void SpinLock::lock() {
  for (;;) {
    bool expected = false;
    if (locked_.compare_exchange_weak(expected, true, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    // Wait on plain loads until the lock looks free, so waiting threads do
    // not keep stealing the cache line from the holder. The holder does a
    // file write, which can take long when it is preempted: after a short
    // spin a waiter gives its processor away instead of burning it.
    for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
}

AppLogger::~AppLogger() { deinit(); }

namespace {

// O_CLOEXEC: the log file must not leak into child processes (the workbench
// spawns servers and apps).
// O_NOFOLLOW: a link planted under the log's name is never written through.
int openExisting(const char* path) { return ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW); }

int createFile(const char* path, bool truncate) {
  return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0),
                AppLogger::kFileMode);
}

// path + "." + n, or empty when longer than the fixed name limit.
std::string rotatedName(std::string_view path, uint32_t n) {
  char num[16];
  const int k = std::snprintf(num, sizeof num, ".%u", n);
  if (path.size() + static_cast<size_t>(k) > AppLogger::kMaxRotatedName) return {};
  std::string out(path);
  out.append(num, static_cast<size_t>(k));
  return out;
}

}  // namespace

void AppLogger::setup(std::string_view path, uint32_t max_size_mb, uint32_t max_files) {
  deinit();
  spin_.lock();
  write_offset_ = 0;
  buf_pos_ = 0;
  max_size_ = static_cast<uint64_t>(max_size_mb) << 20;
  max_files_ = max_files;
  path_.assign(path.substr(0, kMaxPath));
  // A path holding a NUL byte cannot name a file; open() would see a
  // shorter, different path.
  if (path_.find('\0') == std::string::npos) {
    fd_ = openExisting(path_.c_str());
    if (fd_ < 0) fd_ = createFile(path_.c_str(), /*truncate=*/false);
  }
  if (fd_ >= 0) {
    struct stat st{};
    if (::fstat(fd_, &st) == 0) {
      write_offset_ = static_cast<uint64_t>(st.st_size);
      // A file an earlier version left wider than kFileMode is narrowed.
      if ((st.st_mode & 0777 & ~kFileMode) != 0) ::fchmod(fd_, st.st_mode & kFileMode);
    }
  }
  spin_.unlock();
}

void AppLogger::write(std::span<const uint8_t> bytes) {
  spin_.lock();
  if (fd_ < 0) {
    spin_.unlock();
    return;
  }
  if (buf_pos_ + bytes.size() > kBufferSize) flushLocked();
  if (bytes.size() <= kBufferSize) {
    std::memcpy(buf_ + buf_pos_, bytes.data(), bytes.size());
    buf_pos_ += bytes.size();
  } else {
    writeFileLocked(bytes.data(), bytes.size());
    write_offset_ += bytes.size();
  }
  flushLocked();
  spin_.unlock();
}

void AppLogger::write(std::string_view bytes) {
  write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void AppLogger::deinit() {
  spin_.lock();
  flushLocked();
  closeLocked();
  spin_.unlock();
}

bool AppLogger::hasFile() {
  spin_.lock();
  const bool open = fd_ >= 0;
  spin_.unlock();
  return open;
}

void AppLogger::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AppLogger::writeFileLocked(const uint8_t* data, size_t n) {
  uint64_t off = write_offset_;
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // lost; a logger does not report its own failures
    data += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
}

void AppLogger::flushLocked() {
  if (buf_pos_ == 0) return;
  if (fd_ >= 0) writeFileLocked(buf_, buf_pos_);
  // The offset moves on even after a failed write, so later lines never
  // overwrite lines that did reach the file.
  write_offset_ += buf_pos_;
  buf_pos_ = 0;
  if (write_offset_ >= max_size_) rotateLocked();
}

void AppLogger::rotateLocked() {
  closeLocked();
  // Failures of delete and rename are ignored: usually the file does not
  // exist yet, and a file that cannot move keeps its name until a later
  // rotation replaces it.
  const std::string oldest = rotatedName(path_, max_files_);
  if (!oldest.empty()) ::unlink(oldest.c_str());
  for (uint32_t n = max_files_; n >= 2; --n) {
    const std::string from = rotatedName(path_, n - 1);
    const std::string to = rotatedName(path_, n);
    if (!from.empty() && !to.empty()) ::rename(from.c_str(), to.c_str());
  }
  const std::string first = rotatedName(path_, 1);
  if (!first.empty()) ::rename(path_.c_str(), first.c_str());
  fd_ = createFile(path_.c_str(), /*truncate=*/true);
  write_offset_ = 0;
}

}  // namespace utils::app_logger
