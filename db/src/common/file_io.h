#pragma once
// Thin POSIX file layer for the engine's own files (value logs, write-ahead
// log, checkpoint). Reads and writes are positional only, so several readers
// may share one descriptor without a shared file position. Operating-system
// errors are translated to utils::Error here, once: ENOENT is FileNotFound,
// ENOSPC NoSpaceLeft, EACCES/EPERM PermissionDenied, EEXIST
// PathAlreadyExists, everything else IoError.
//
// Thread-safety: a File may be used by several threads for positional
// reads; writes, truncation and close need external serialisation.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace common::file_io {

// Maps an errno value to the program's error set.
utils::Error errorFromErrno(int err);

enum class OpenMode : uint8_t {
  // Existing file, read-only.
  ReadOnly,
  // Existing file, read and write.
  ReadWrite,
  // Read and write; created (0666 before umask) when missing, never truncated.
  CreateReadWrite,
  // Read and write; created when missing and truncated to 0 bytes.
  CreateTruncate,
  // Read and write; a new file (0666 before umask). PathAlreadyExists when
  // the name is taken, so no existing file is ever overwritten.
  CreateNew,
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] static utils::Result<File> open(const std::string& path, OpenMode mode);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes every byte at `offset`, repeating partial writes. On failure some
  // prefix of the bytes may have reached the file.
  [[nodiscard]] utils::Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset);
  // Reads up to out.size() bytes at `offset`; returns how many were read,
  // fewer only at the end of the file.
  [[nodiscard]] utils::Result<size_t> read(std::span<uint8_t> out, uint64_t offset) const;
  // Reads exactly out.size() bytes at `offset`; a file that ends first gives
  // UnexpectedEof.
  [[nodiscard]] utils::Result<void> readExact(std::span<uint8_t> out, uint64_t offset) const;
  // Makes the file's data (and the size needed to read it back) durable.
  [[nodiscard]] utils::Result<void> sync();
  [[nodiscard]] utils::Result<uint64_t> size() const;
  [[nodiscard]] utils::Result<void> truncate(uint64_t size);
  // Modification time in whole seconds since the Unix epoch.
  [[nodiscard]] utils::Result<int64_t> mtimeSeconds() const;
  // Closes the descriptor; the File is closed afterwards even on failure.
  [[nodiscard]] utils::Result<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `dir` and every missing parent with mode 0777 (before umask). An
// existing directory is fine.
[[nodiscard]] utils::Result<void> makePath(const std::string& dir);

struct DirEntry {
  std::string name;
  bool regular_file = false;
};

// The entries of `dir` except "." and "..", in no particular order. The kind
// of an entry whose type the directory does not report is found with lstat.
[[nodiscard]] utils::Result<std::vector<DirEntry>> listDir(const std::string& dir);

[[nodiscard]] utils::Result<void> renameFile(const std::string& from, const std::string& to);
[[nodiscard]] utils::Result<void> removeFile(const std::string& path);
// Makes the directory's entries (creations, renames, removals) durable.
[[nodiscard]] utils::Result<void> syncDir(const std::string& dir);

// Joins a directory and a file name with "/".
std::string joinPath(std::string_view dir, std::string_view name);

// Parses the digits of a numbered file name such as "000012" or "1_0": only
// decimal digits, a single underscore between two digits is skipped, and the
// value must fit 64 bits. Returns false for anything else (empty text, a
// leading, trailing or doubled underscore, any other character, overflow).
bool parseFileNumber(std::string_view digits, uint64_t& out);

}  // namespace common::file_io
