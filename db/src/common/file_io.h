#pragma once
// The file layer of the engine's own files (value logs, write-ahead log,
// checkpoint, sequences, indexes, backups). Reads and writes are positional
// only, so several readers may share one file without a shared position.
// Operating-system errors are translated to utils::Error here, once: ENOENT
// is FileNotFound, ENOSPC NoSpaceLeft, EACCES/EPERM PermissionDenied, EEXIST
// PathAlreadyExists, everything else IoError. A path holding a NUL byte
// (which a system call would take only up to the NUL; paths may come from
// clients, as backup and restore paths do) fails with UnsafePath before it
// reaches the file system.
//
// Every call goes through one process-wide FileSystem, the POSIX one unless
// a test installs another (for instance one that forgets whatever was not
// synced when it simulates a power cut). Durability follows POSIX rules: a
// file's bytes are durable after File::sync(), and a created, renamed or
// removed directory entry only after syncDir() of its directory.
//
// Thread-safety: a File may be used by several threads for positional
// reads; writes, truncation and close need external serialisation. The
// file system may be swapped only while no file is open.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace common::file_io {

enum class OpenMode : uint8_t {
  // Existing file, read-only.
  ReadOnly,
  // Existing file, read and write.
  ReadWrite,
  // Read and write; created when missing, never truncated. The modes that
  // create a file create it kDataFileMode and never open a link at its name.
  CreateReadWrite,
  // Read and write; created when missing and truncated to 0 bytes.
  CreateTruncate,
  // Read and write; a new file. PathAlreadyExists when the name is taken,
  // so no existing file is ever overwritten.
  CreateNew,
  // As CreateNew; named apart where a file copies data for elsewhere, such
  // as a backup.
  CreateNewPrivate,
};

// Mode of every file the engine creates: its data is the owner's alone.
inline constexpr mode_t kDataFileMode = 0600;

// Mode of the directories makePath creates by default: data and logs are
// not for other users.
inline constexpr mode_t kDataDirMode = 0750;
// Mode of a directory that holds copies of the data (backups): the owner's
// alone.
inline constexpr mode_t kPrivateDirMode = 0700;

// One open file of a FileSystem. The operations mean what File's do.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  [[nodiscard]] virtual utils::Result<void> writeAll(std::span<const uint8_t> bytes,
                                                     uint64_t offset) = 0;
  [[nodiscard]] virtual utils::Result<size_t> read(std::span<uint8_t> out,
                                                   uint64_t offset) const = 0;
  [[nodiscard]] virtual utils::Result<void> sync() = 0;
  [[nodiscard]] virtual utils::Result<uint64_t> size() const = 0;
  [[nodiscard]] virtual utils::Result<void> truncate(uint64_t size) = 0;
  [[nodiscard]] virtual utils::Result<int64_t> mtimeSeconds() const = 0;
  [[nodiscard]] virtual utils::Result<void> close() = 0;
};

struct DirEntry {
  std::string name;
  bool regular_file = false;
  // A directory itself, not a link to one.
  bool directory = false;
};

// The file system seam.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens only a regular file, never waiting on what the path holds: a
  // folder fails with IsDir, a FIFO, socket or device with NotRegularFile.
  [[nodiscard]] virtual utils::Result<std::unique_ptr<FileHandle>> open(const std::string& path,
                                                                        OpenMode mode) = 0;
  // Creates one directory with exactly `mode`, whatever the umask. True when it
  // was created, false when a directory of that name exists already (its
  // mode untouched).
  [[nodiscard]] virtual utils::Result<bool> makeDir(const std::string& dir, mode_t mode) = 0;
  [[nodiscard]] virtual utils::Result<std::vector<DirEntry>> listDir(const std::string& dir) = 0;
  // Replaces `to` when it exists.
  [[nodiscard]] virtual utils::Result<void> rename(const std::string& from,
                                                   const std::string& to) = 0;
  // Removes a name that is not a directory (a link, not what it names).
  [[nodiscard]] virtual utils::Result<void> remove(const std::string& path) = 0;
  // Removes an empty directory.
  [[nodiscard]] virtual utils::Result<void> removeDir(const std::string& dir) = 0;
  // Gives the file `from` the second name `to`, which must not exist.
  [[nodiscard]] virtual utils::Result<void> link(const std::string& from,
                                                 const std::string& to) = 0;
  [[nodiscard]] virtual utils::Result<void> syncDir(const std::string& dir) = 0;
};

// The operating system's file system.
FileSystem& posixFileSystem();
// The file system every call below uses.
FileSystem& fileSystem();
// Installs `fs` (null: the POSIX one again). For tests; `fs` must outlive
// its use, and no File may be open across the swap.
void setFileSystem(FileSystem* fs);

class File {
 public:
  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] static utils::Result<File> open(const std::string& path, OpenMode mode);

  bool isOpen() const { return handle_ != nullptr; }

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
  // Closes the file; it is closed afterwards even on failure.
  [[nodiscard]] utils::Result<void> close();

 private:
  explicit File(std::unique_ptr<FileHandle> handle) : handle_(std::move(handle)) {}
  std::unique_ptr<FileHandle> handle_;
};

// Creates `dir` and every missing parent with `mode` (as FileSystem::makeDir
// does). An existing directory is fine and keeps its mode. The parent of
// every directory it creates is synced, so the new directories are durable
// when it returns.
[[nodiscard]] utils::Result<void> makePath(const std::string& dir, mode_t mode = kDataDirMode);

// The entries of `dir` except "." and "..", in no particular order. The kind
// of an entry whose type the directory does not report is found with lstat.
[[nodiscard]] utils::Result<std::vector<DirEntry>> listDir(const std::string& dir);

[[nodiscard]] utils::Result<void> renameFile(const std::string& from, const std::string& to);
[[nodiscard]] utils::Result<void> removeFile(const std::string& path);
// Removes `path` and, when it is a directory, everything below it; a link
// goes, never what it points to. A missing path is fine. Nothing is synced:
// the removal is durable once the parent of `path` is synced.
[[nodiscard]] utils::Result<void> removeTree(const std::string& path);
// A hard link. PermissionDenied or IoError where the file system has none
// (another device, no support, too many links).
[[nodiscard]] utils::Result<void> linkFile(const std::string& from, const std::string& to);
// Makes the directory's entries (creations, renames, removals) durable.
[[nodiscard]] utils::Result<void> syncDir(const std::string& dir);

// Replaces the file `path` as a whole with `content`, durably: written as
// a new file `tmp_path` (in the same directory; one left there before is
// removed first), synced and closed, renamed over `path`, and the
// directory synced. A failure leaves the old file whole and removes
// `tmp_path`; its step is named in `step` ("create", "write", "close" or
// "rename").
[[nodiscard]] utils::Result<void> replaceFile(const std::string& tmp_path, const std::string& path,
                                              std::string_view content, const char*& step);

// The directory part of `path`: "." without a slash, "/" for a top-level
// name.
std::string parentDir(std::string_view path);

// Parses the digits of a numbered file name such as "000012" or "1_0": only
// decimal digits, a single underscore between two digits is skipped, and the
// value must fit 64 bits. Returns false for anything else (empty text, a
// leading, trailing or doubled underscore, any other character, overflow).
bool parseFileNumber(std::string_view digits, uint64_t& out);

}  // namespace common::file_io
