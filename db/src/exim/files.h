#pragma once
// Files of export and import: opening them inside the manifest's folder,
// the buffered writer of the exports and the buffered reader of the
// imports.
//
// A manifest names files inside its folder. The names come from a request,
// so they are held inside it: an absolute name, an empty part, "." or ".."
// fails with UnsafePath, and no part may be a symbolic link (UnsafePath as
// well). Output files are created new (mode 0644): an export never
// overwrites a file, so it cannot replace the server's own files; a name
// already taken fails with PathAlreadyExists. The folder itself must exist;
// it is never created.
//
// Thread-safety: a writer or reader is used by one thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace exim {

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's error is returned.
  [[nodiscard]] utils::Result<void> close();

 private:
  int fd_ = -1;
};

// Checks a file name of a manifest: UnsafePath unless it is relative, holds
// no NUL byte and none of its "/"-separated parts is empty, "." or "..".
[[nodiscard]] utils::Result<void> checkFileName(std::string_view name);

// Creates the new file `name` inside the existing folder `dir` (0644).
// Errors: UnsafePath, PathAlreadyExists, FileNotFound (folder or a part of
// the name missing), NotDir, PermissionDenied, IoError.
[[nodiscard]] utils::Result<Fd> createOutputFile(std::string_view dir, std::string_view name);
// Opens the existing file `name` inside `dir` for reading; errors as above.
[[nodiscard]] utils::Result<Fd> openInputFile(std::string_view dir, std::string_view name);

// Buffered output: bytes collect in memory and are written at the running
// offset once 64 KiB or more are held, and at close.
class FileWriter {
 public:
  static constexpr size_t kFlushThreshold = 65536;

  explicit FileWriter(Fd fd) : fd_(std::move(fd)) {}
  FileWriter(FileWriter&&) = default;
  // A writer left on a failed export's way out still writes what it holds
  // (its error ignored), so the files left behind keep what they were
  // given; a finished export calls close().
  ~FileWriter();

  [[nodiscard]] utils::Result<void> writeAll(std::string_view bytes) {
    buf_.append(bytes);
    return buf_.size() >= kFlushThreshold ? flush() : utils::Result<void>{};
  }
  [[nodiscard]] utils::Result<void> writeByte(char c) {
    buf_.push_back(c);
    return buf_.size() >= kFlushThreshold ? flush() : utils::Result<void>{};
  }
  // The buffer itself, for writers that format in place; call maybeFlush()
  // after appending.
  std::string& buffer() { return buf_; }
  [[nodiscard]] utils::Result<void> maybeFlush() {
    return buf_.size() >= kFlushThreshold ? flush() : utils::Result<void>{};
  }
  // Writes everything buffered. On failure the buffer and offset stay.
  [[nodiscard]] utils::Result<void> flush();
  // Writes what is left and closes the file; an export whose last bytes do
  // not reach the file fails with this error.
  [[nodiscard]] utils::Result<void> close();

 private:
  Fd fd_;
  std::string buf_;
  uint64_t offset_ = 0;
};

// Buffered sequential input with positional reads on the side.
class FileReader {
 public:
  static constexpr size_t kChunk = 1 << 20;

  explicit FileReader(Fd fd) : fd_(std::move(fd)) {}

  // The unread bytes held; empty when more must be read with fill().
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  // Marks `n` pending bytes as read. REQUIRES: n <= pending().size().
  void consume(size_t n) { pos_ += n; }
  // File offset of the first pending byte.
  uint64_t offset() const { return file_pos_ - (buf_.size() - pos_); }
  // Reads the next chunk behind the pending bytes (which stay). False at
  // the end of the file.
  [[nodiscard]] utils::Result<bool> fill();
  // Reads exactly `n` bytes at `offset` without moving the sequential
  // position; UnexpectedEof when the file ends first.
  [[nodiscard]] utils::Result<void> readAt(uint64_t offset, size_t n, std::string& out) const;
  // Reads up to `n` bytes at `offset`; returns how many were read.
  [[nodiscard]] utils::Result<size_t> readSomeAt(uint64_t offset, char* out, size_t n) const;

 private:
  Fd fd_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t file_pos_ = 0;
};

}  // namespace exim
