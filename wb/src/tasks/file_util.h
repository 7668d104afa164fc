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
#include <vector>

#include "lib/utils/error.h"

namespace tasks::file_util {

// The whole content of the regular file `path` (links followed), never
// waiting on what the path holds (utils::file_read::openRegular): IsDir or
// NotRegularFile for anything but a regular file.
[[nodiscard]] utils::Result<std::string> readFile(const std::string& path);

// Mode of files that hold a key or data (a service's config.yaml, its
// module and their snapshot copies): readable by the workbench's user only.
inline constexpr mode_t kPrivateFileMode = 0600;
// Mode of the folders the workbench makes below its data directory (apps,
// services, modules): no access for others, no writing for the group.
inline constexpr mode_t kServiceDirMode = 0750;
// Mode of the programs it runs (a service's server copy, an app's program).
inline constexpr mode_t kProgramMode = 0750;
// Mode of a folder that holds copies of a service's data and key (a
// snapshot): the workbench's user's alone.
inline constexpr mode_t kPrivateDirMode = 0700;

// Makes `data` the whole content of `path`, with exactly `mode`: written to
// a new file beside it and renamed into place (utils::file_write), so a
// link planted under the name is replaced, never followed, no file is
// truncated, and a reader sees the old or the new content.
[[nodiscard]] utils::Result<void> writeFile(const std::string& path, std::string_view data,
                                            mode_t mode = kPrivateFileMode);

// Creates `path` and its missing parents, each with exactly `mode`, whatever
// the umask. An existing directory is no failure and keeps its mode.
// PathAlreadyExists when a part exists and is not a directory.
[[nodiscard]] utils::Result<void> makeDirs(const std::string& path,
                                           mode_t mode = kServiceDirMode);

// True when `path` exists (any kind of file).
bool exists(const std::string& path);

// The folders of the absolute `path` (itself included) that do not exist,
// outermost first: what making it would add.
std::vector<std::string> missingFolders(const std::string& path);

// Removes the folders `made` (as missingFolders gave them), innermost
// first, each only while it is empty: what a failed request made goes,
// and nothing another put there meanwhile.
void removeEmptyFolders(const std::vector<std::string>& made);

}  // namespace tasks::file_util
