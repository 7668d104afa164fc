#pragma once
// Files and folders the programs create, with the mode the program chooses
// whatever the umask, and never through a link someone planted.
//
// A file is never opened for writing under its own name: its bytes go to a
// fresh temporary file beside it (created with O_EXCL, so neither a link
// nor an existing file of that name is ever followed or truncated) that is
// renamed over the name once complete. A link that stood under the name is
// replaced, its target untouched, and a reader sees the old or the new
// content, never a part.
//
// Names are relative to `dirfd` (an open directory, or AT_FDCWD for the
// working directory and absolute paths). OS errors are translated by
// utils::errorFromErrno; a name holding a NUL byte fails with UnsafePath.
//
// Thread-safety: no shared state.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace utils::file_write {

// A file being written: a temporary file beside `name` until commit()
// renames it into place. Dropped without commit(), the temporary file goes.
// Movable, not copyable.
class NewFile {
 public:
  // Creates the temporary file with exactly `mode` (fchmod, not the umask).
  // `dirfd` must stay open until commit() or destruction.
  [[nodiscard]] static Result<NewFile> create(int dirfd, std::string_view name, mode_t mode);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends every byte.
  [[nodiscard]] Result<void> append(std::string_view bytes);
  // Closes the file and renames it over `name` (which may exist: it is
  // replaced). On failure the temporary file is removed.
  [[nodiscard]] Result<void> commit();
  // As commit(), but PathAlreadyExists when anything has the name `name`:
  // nothing is replaced.
  [[nodiscard]] Result<void> commitNew();

  // The descriptor, open for writing until a commit, for a caller (or a
  // child process) that writes the content itself.
  int fd() const { return fd_; }

 private:
  NewFile(int dirfd, int fd, std::string name, std::string tmp)
      : dirfd_(dirfd), fd_(fd), name_(std::move(name)), tmp_(std::move(tmp)) {}
  void discard();
  Result<void> place(unsigned int rename_flags);

  int dirfd_;
  int fd_;
  std::string name_;
  std::string tmp_;
};

// Writes `data` as the whole new content of `name` with `mode`.
[[nodiscard]] Result<void> writeReplacing(int dirfd, std::string_view name, std::string_view data,
                                          mode_t mode);

// Copies the regular file at `src` (links followed: the source is the
// caller's choice) to `name` with `mode`, in 64 KiB pieces. A source that
// is no regular file fails at once (utils::file_read::openRegular).
[[nodiscard]] Result<void> copyReplacing(const std::string& src, int dirfd, std::string_view name,
                                         mode_t mode);
// As copyReplacing(), from the open descriptor `in`: from its offset to its
// end; it stays open. `shown_as` names the source in the log of a failed
// read. For a caller that checked the very file it copies.
[[nodiscard]] Result<void> copyFromDescriptor(int in, std::string_view shown_as, int dirfd,
                                              std::string_view name, mode_t mode);

// Creates the folder `path` and its missing parents; each folder it creates
// gets exactly `mode`. An existing folder keeps its mode; a part that
// exists and is not a folder fails with PathAlreadyExists.
[[nodiscard]] Result<void> makeDirs(int dirfd, std::string_view path, mode_t mode);

// Creates the single folder `path` with exactly `mode`; PathAlreadyExists
// when anything of that name exists (a link included).
[[nodiscard]] Result<void> makeNewDir(int dirfd, std::string_view path, mode_t mode);

}  // namespace utils::file_write
