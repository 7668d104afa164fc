#pragma once
// File-system access of the tool: directories are opened once and files are
// read, created and deleted by name relative to an open directory, so a walk
// never re-resolves a path that another process may have swapped for a
// symbolic link. OS errors become utils::Error through utils::errorFromErrno.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace orvctl {

// Identity of a file on this machine (device and inode).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Modes of the files and folders the tool creates, whatever the umask.
inline constexpr mode_t kFileMode = 0640;
inline constexpr mode_t kDirMode = 0750;

enum class EntryKind { file, directory, symlink, other };

struct DirEntry {
  std::string name;
  EntryKind kind;
};

// One step of a tree walk: the regular files whose names end in the
// suffix asked for, and the subdirectories, each in listing order.
// Symbolic links and other kinds are left out.
struct WalkLists {
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
};

// An open directory handle. Owns its descriptor; movable, not copyable.
// Not thread-safe.
class Dir {
 public:
  // Opens `path` (relative to the working directory unless absolute).
  // Symbolic links in `path` are followed: the path is the caller's choice.
  static utils::Result<Dir> open(const std::string& path);

  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // Opens the subdirectory `name`; a symbolic link is refused (UnsafePath,
  // NotDir or the error of the failed open), so walks stay inside the tree.
  utils::Result<Dir> openSub(std::string_view name) const;

  // Entries in the order the file system returns them, without "." and
  // "..". Kinds are taken without following symbolic links.
  utils::Result<std::vector<DirEntry>> list() const;

  // list() split for a walk: files ending in `suffix`, and subdirectories.
  utils::Result<WalkLists> listForWalk(std::string_view suffix) const;

  utils::Result<FileId> id() const;

  // Reads the whole regular file `name`. A symbolic link is refused.
  utils::Result<std::string> readFile(std::string_view name) const;
  // Reads at most `limit` bytes from the start of `name`. A symbolic link
  // is refused.
  utils::Result<std::string> readPrefix(std::string_view name, size_t limit) const;
  // Makes `bytes` the whole content of `name` (kFileMode): written to a new
  // file beside it and renamed into place, so a link standing under the
  // name is replaced, never followed. `name` may hold "/" to reach existing
  // subfolders.
  utils::Result<void> writeFile(std::string_view name, std::string_view bytes) const;
  // Removes the file `name` (a link itself, never its target).
  utils::Result<void> deleteFile(std::string_view name) const;
  // Creates the folder `rel` below this directory with its missing parents
  // (kDirMode); existing folders are accepted and keep their mode.
  utils::Result<void> makePath(std::string_view rel) const;

  int fd() const { return fd_; }

 private:
  explicit Dir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `path` with every missing parent (kDirMode); an existing
// directory is accepted.
utils::Result<void> makePath(std::string_view path);

// Reads the whole file at `path` (relative to the working directory).
utils::Result<std::string> readWholeFile(const std::string& path);

}  // namespace orvctl
