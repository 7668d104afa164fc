#pragma once
// Whole-file reads and writes of the process managers and snapshots, with
// file-system errors translated by utils::errorFromErrno (FileNotFound,
// PermissionDenied, IsDir, NotDir, NoSpaceLeft, IoError, ...). A path
// holding a NUL byte fails with UnsafePath (exists(): false) before any
// system call sees it.
//
// Thread-safety: no shared state.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace tasks::file_util {

// The whole content of `path`.
[[nodiscard]] utils::Result<std::string> readFile(const std::string& path);

// Mode of files that hold a key (a service's config.yaml and its snapshot
// copy): readable by the workbench's user only.
inline constexpr mode_t kPrivateFileMode = 0600;
// Mode of a service's folder (its data and logs): no access for others.
inline constexpr mode_t kServiceDirMode = 0750;

// Creates or truncates `path` (created with `mode` before the umask) and
// writes `data` whole. A private `mode` (no bits for group and others, such
// as kPrivateFileMode) is also set on a file that already existed, so a
// rewrite never leaves a key readable by others.
[[nodiscard]] utils::Result<void> writeFile(const std::string& path, std::string_view data,
                                            mode_t mode = 0644);

// As writeFile, through path + ".tmp" and a rename, so a reader sees either
// the old or the new content.
[[nodiscard]] utils::Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                                                  mode_t mode = 0644);

// Mode of a folder that holds copies of a service's data and key (a
// snapshot): the workbench's user's alone.
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates `path` and its missing parents with `mode` before the umask; a
// private mode (such as kPrivateDirMode) is set exactly on each folder it
// creates, whatever the umask. An existing directory is no failure and
// keeps its mode. NotDir when a part is not a directory.
[[nodiscard]] utils::Result<void> makeDirs(const std::string& path, mode_t mode = 0755);

// True when `path` exists (any kind of file).
bool exists(const std::string& path);

}  // namespace tasks::file_util
