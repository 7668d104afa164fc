#pragma once
// Paths another local user cannot redirect: the one rule the server, the
// workbench and the tool follow before they write copies of data into a
// folder someone named (backups, archives, exports, snapshots), read such
// copies back, or run a program from a path.
//
// A path is followed name by name, as the kernel does. Every folder a name
// is looked up in must belong to the program's user or to root and be
// writable by neither group nor others; a root-owned sticky folder such as
// /tmp is the exception, since no one else can rename or remove the entries
// in it that are ours, and the entry looked up there is checked on its own.
// Every link met on the way, wherever it stands, must belong to the
// program's user or to root: whoever owns a link decides where it leads,
// whatever its folder allows. Otherwise someone else could swap, or
// already have chosen, the place the bytes go to or come from.
//
// Once a path passes, no one but the program's user and root can change
// any name on it, so using the path afterwards reaches the folder checked.
//
// Thread-safety: no shared state.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace utils::trusted_path {

// Why a path is not trusted: the path where the walk stopped and the
// reason, e.g. "/tmp/bk" and "is a link that belongs to another user".
struct Doubt {
  std::string where;
  std::string_view why;
  // "<where> <why>", for a log line or a reply.
  std::string text() const;
};

// Why the file or folder of status `st` could be changed by someone other
// than this program's user and root (its owner, or write bits for group or
// others); null when it cannot.
const char* untrustedBecause(const struct stat& st);
// The same for a folder names are looked up in, by the rule above: it must
// be a folder, and a root-owned sticky folder passes.
const char* untrustedFolderBecause(const struct stat& st);

// Follows `path` (relative to the working directory unless absolute) and
// checks every folder a name is looked up in and every link met, as above.
// The object at the end must exist; only the folders and links leading to
// it are judged, not the object itself. Nullopt when all pass.
std::optional<Doubt> doubtOnTheWay(std::string_view path);

// The doubt openFolder() would refuse the existing folder `path` for, found
// without logging or creating anything: one on the way to it, or the folder
// itself. Nullopt when none, and when `path` or a folder on the way does
// not exist (only what exists is judged). For a reply that must say which
// folder an operation refused, after it failed with UnsafePath.
std::optional<Doubt> doubtAboutFolder(std::string_view path);

// How a folder is opened by openFolder().
struct FolderUse {
  // Scope and wording of the log line of a refusal: "refusing the
  // <purpose> folder <path>: <where> <why>".
  std::string_view scope;
  std::string_view purpose;
  // Missing folders on the way are created with exactly this mode (not the
  // umask's), each checked as it is made; 0: the folder must exist.
  mode_t create_mode = 0;
};

// An open folder, closed when dropped. Movable, not copyable.
class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  Folder(Folder&& other) noexcept : fd_(other.release()) {}
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Checks the folder `path` and every name on the way to it (see above; the
// folder itself counts as one its files are looked up in), creating what
// is missing as `use` says, then opens it (O_DIRECTORY, never through a
// link) and makes sure the descriptor is the folder that was checked.
// A refusal is logged and
// fails with UnsafePath, its text in `*refusal` when given; a missing
// folder (create_mode 0) fails with FileNotFound; other errors as
// utils::errorFromErrno.
[[nodiscard]] Result<Folder> openFolder(std::string_view path, const FolderUse& use,
                                     std::string* refusal = nullptr);

// openFolder() for a caller that goes on by path.
[[nodiscard]] Result<void> checkFolder(std::string_view path, const FolderUse& use,
                                       std::string* refusal = nullptr);

}  // namespace utils::trusted_path
