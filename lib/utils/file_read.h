#pragma once
// Opening a file that someone named, for reading, without ever waiting on
// it.
//
// A path a request, a manifest or a configuration names may lead, by
// mistake or by another local user's design, to something that is not a
// file: the open of a FIFO waits until a writer comes, and its reads wait
// on that writer for good; a device may read without end. Such a path is
// opened non-blocking and judged on the descriptor the open gave (no name
// is looked up twice): anything but a regular file is refused at once, and
// the path is named in the log.
//
// Thread-safety: no shared state.

#include <fcntl.h>
#include <sys/types.h>

#include <string_view>

#include "lib/utils/error.h"

namespace utils::file_read {

// How openRegular() opens a file.
struct OpenOptions {
  // An access mode and any of O_NOFOLLOW, O_CREAT, O_EXCL and O_TRUNC;
  // O_CLOEXEC is always added.
  int flags = O_RDONLY;
  // The mode a file created under O_CREAT gets (the umask may narrow it).
  mode_t create_mode = 0600;
  // How the warning of a refusal names the file; empty: by `path`.
  std::string_view shown_as{};
};

// Opens `path`, relative to `dirfd` (an open folder, or AT_FDCWD for the
// working directory and absolute paths), as `options` say. Returns the
// descriptor, which the caller owns and closes; it is blocking again, as a
// plain open leaves it. Fails with the errno mapping of
// utils::errorFromErrno (UnsafePath for a link under O_NOFOLLOW),
// UnsafePath for a NUL byte in `path`, IsDir for a folder and
// NotRegularFile for any other kind of file (a FIFO, a socket, a device),
// the last two after a warning that names the file.
[[nodiscard]] Result<int> openRegular(int dirfd, std::string_view path, const OpenOptions& options);

}  // namespace utils::file_read
