#pragma once
// Files of export and import: opening them inside the manifest's folder,
// the buffered writer of the exports and the buffered reader of the
// imports.
//
// A manifest names files inside its folder. The names come from a request,
// so they are held inside it: an absolute name, an empty part, "." or ".."
// fails with UnsafePath, and no part may be a symbolic link (UnsafePath as
// well). The folder itself must exist; it is never created. It, the way to
// it and every folder a name passes through below it must be out of other
// users' reach (utils::trusted_path): otherwise UnsafePath, the reason
// logged.
//
// An export replaces the files of an earlier one (so repeated and scheduled
// exports into one folder work), without ever showing a half-written file
// under the name: each file is written beside its name as a new hidden file
// (".NAME.part-..."), synced, and renamed over the name when it is complete.
// A rename never follows a link and stays in the folder it was opened in.
// Only a regular file is replaced: a link under the name fails with
// UnsafePath, a folder or any other kind with PathAlreadyExists. A writer
// that is not closed (a failed export) removes its hidden file, so the
// earlier file stays as it was.
//
// Thread-safety: a writer or reader is used by one thread.

#include <cstdint>
#include <functional>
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

// Judges the folder that a file of an export or import lies in, as opened,
// before the file is made or opened there; a failure (UnsafePath) refuses
// it. `shown` is the folder as the manifest spells it. Judged on the open
// folder, so that no name on the way can be swapped after the check.
using FolderCheck = std::function<utils::Result<void>(int folder, std::string_view shown)>;

// Checks a file name of a manifest: UnsafePath unless it is relative, holds
// no NUL byte and none of its "/"-separated parts is empty, "." or "..".
[[nodiscard]] utils::Result<void> checkFileName(std::string_view name);

// A file being written beside its name inside a folder; see above. Moves
// only.
class OutputFile {
 public:
  OutputFile(Fd dir, Fd file, std::string temp, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), temp_(std::move(temp)),
        name_(std::move(name)) {}
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Removes the hidden file unless commit() has renamed it.
  ~OutputFile();

  int fd() const { return file_.get(); }
  // The hidden file's name in the folder of the final name.
  const std::string& tempName() const { return temp_; }
  // Syncs and closes the file, renames it over the final name and syncs the
  // folder. On failure the hidden file is removed and the name keeps what
  // it held.
  [[nodiscard]] utils::Result<void> commit();

 private:
  Fd dir_;   // the folder holding the final name
  Fd file_;
  std::string temp_;
  std::string name_;  // the last part of the final name
  bool committed_ = false;
};

// Starts the file `name` inside the existing folder `dir` (0600), to be
// renamed over `name` by OutputFile::commit(). Errors: UnsafePath,
// PathAlreadyExists (a folder or other non-file under the name),
// FileNotFound (folder or a part of the name missing), NotDir,
// PermissionDenied, IoError, and those of `check` (when given) on the
// folder.
[[nodiscard]] utils::Result<OutputFile> createOutputFile(std::string_view dir,
                                                         std::string_view name,
                                                         const FolderCheck& check = {});
// The folder that `name` inside `dir` is written in (`dir` itself for a
// name without "/"), opened as createOutputFile() opens it and with its
// checks, nothing made; errors as there.
[[nodiscard]] utils::Result<Fd> openOutputFolder(std::string_view dir, std::string_view name);
// Opens the existing regular file `name` inside `dir` for reading, never
// waiting on it (utils::file_read::openRegular); errors as above, and
// IsDir or NotRegularFile for anything but a regular file under the name;
// `check` (when given) judges the folder first.
[[nodiscard]] utils::Result<Fd> openInputFile(std::string_view dir, std::string_view name,
                                              const FolderCheck& check = {});

// Buffered output: bytes collect in memory and are written at the running
// offset once 64 KiB or more are held, and at close, which puts the file in
// place under its name.
class FileWriter {
 public:
  static constexpr size_t kFlushThreshold = 65536;

  explicit FileWriter(OutputFile file) : file_(std::move(file)) {}
  FileWriter(FileWriter&&) = default;
  // A writer left on a failed export's way out removes what it wrote; the
  // name keeps the file of the earlier export, if any.
  ~FileWriter() = default;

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
  // Bytes written to the file so far (not counting the buffer).
  uint64_t written() const { return offset_; }
  const OutputFile& file() const { return file_; }
  // Writes what is left and renames the file over its name
  // (OutputFile::commit); an export whose last bytes do not reach the file
  // fails with this error, and the name keeps what it held.
  [[nodiscard]] utils::Result<void> close();

 private:
  OutputFile file_;
  std::string buf_;
  uint64_t offset_ = 0;
};

// Buffered sequential input with positional reads on the side. A fill
// reads at most kChunk bytes: the first kFirstChunk, and each read that
// comes back full doubles the next, so a small file never takes a chunk's
// room.
class FileReader {
 public:
  static constexpr size_t kFirstChunk = 64 << 10;
  static constexpr size_t kChunk = 1 << 20;

  explicit FileReader(Fd fd) : fd_(std::move(fd)) {}

  // The unread bytes held; empty when more must be read with fill().
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  // Marks `n` pending bytes as read. REQUIRES: n <= pending().size().
  void consume(size_t n) { pos_ += n; }
  // File offset of the first pending byte.
  uint64_t offset() const { return file_pos_ - (buf_.size() - pos_); }
  // Reads the next chunk behind the pending bytes (which stay). False at
  // the end of the file; on failure the pending bytes stay as they were.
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
  size_t next_read_ = kFirstChunk;
};

}  // namespace exim
