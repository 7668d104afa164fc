/*
 * Resolves a path one name at a time and judges who could change each step before it goes on.
 * walk() does the work with two pieces of state: a stack of names still to follow and the
 * link-free path reached so far; a link puts its target's names back on the stack. It doesn't
 * judge the object at the end, so doubtAboutFolder() and openFolder() do that themselves. A
 * missing path comes back as a doubt plus an error, and those two look at the error first. Only
 * openFolder(), and checkFolder() through it, can create folders or log a refusal.
 */
#include "lib/utils/trusted_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/utils/file_write.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace utils::trusted_path {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

// Appends the names of `path` to `names` so that the first is at the back.
void pushNames(std::string_view path, std::vector<std::string>& names) {
  // Scans from the end and drops empty names: "/a//b" pushes "b", skips the gap between the
  // slashes, then pushes "a", which ends up at the back and is followed first.
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) names.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// A new folder's entry survives a power cut only once its parent is synced.
void syncFolder(const std::string& dir) {
  // Best effort: a folder that can't be opened or synced doesn't fail the walk.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Where a walk ended.
struct WalkEnd {
  std::optional<Doubt> doubt;
  // Set with `doubt` when a name does not exist (FileNotFound), stands
  // below something that is not a folder (NotDir) or cannot be made:
  // nothing to refuse, an error to report.
  std::optional<Error> absent;
  std::string resolved;  // the path reached, without links; empty for "/"
};

// Follows `path` name by name, checking what the header says; missing
// folders are made with `create_mode` unless it is 0.
WalkEnd walk(std::string_view path, mode_t create_mode) {
  WalkEnd end;
  std::vector<std::string> names;
  pushNames(path, names);
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      end.doubt = Doubt{".", "has no path that can be examined"};
      return end;
    }
    // Pushed after the path's own names, so these come off first: "x/y" in "/home/u" is followed
    // as home, u, x, y.
    pushNames(cwd, names);
  }
  std::string& resolved = end.resolved;
  int links = 0;
  // Moves `end` out, and `resolved` refers into it, so a call must be returned at once. `where` is
  // taken by value because callers may pass strings built from `resolved`.
  auto stop = [&](std::string where, std::string_view why) {
    end.doubt = Doubt{std::move(where), why};
    return std::move(end);
  };
  while (!names.empty()) {
    std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Links are already replaced in `resolved`, so cutting the last name gives the real parent:
      // "/a/b" becomes "/a", "/a" becomes empty, and the root stays the root.
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string folder = resolved.empty() ? "/" : resolved;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return stop(folder, "cannot be examined");
    if (!S_ISDIR(st.st_mode)) {
      end.absent = Error::NotDir;
      return stop(folder, "is not a folder");
    }
    // Judged before the name is looked up: in a folder others can write to, the entry could be
    // swapped right after lstat.
    if (const char* why = untrustedFolderBecause(st)) return stop(folder, why);
    std::string where = resolved + "/" + name;
    if (::lstat(where.c_str(), &st) != 0) {
      if (errno == ENOTDIR) {
        end.absent = Error::NotDir;
        return stop(where, "is below something that is not a folder");
      }
      if (errno != ENOENT) return stop(where, "cannot be examined");
      if (create_mode == 0) {
        end.absent = Error::FileNotFound;
        return stop(where, "does not exist");
      }
      auto made = file_write::makeNewDir(AT_FDCWD, where, create_mode);
      // PathAlreadyExists means the entry appeared since lstat; it is then examined like one that
      // was there all along.
      if (!made && made.error() != Error::PathAlreadyExists) {
        end.absent = made.error();
        return stop(where, "cannot be made");
      }
      if (made) syncFolder(folder);
      names.push_back(std::move(name));  // checked as any other name
      continue;
    }
    // Plain files pass here too; the next name, or the caller's own check of the end, finds that
    // they are not folders.
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(where);
      continue;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return stop(where, "is a link that belongs to another user");
    }
    // Counted over the whole walk, so links that lead in a circle end at the 41st.
    if (++links > kMaxLinks) return stop(where, "leads through too many links");
    char target[PATH_MAX];
    const ssize_t n = ::readlink(where.c_str(), target, sizeof target);
    // readlink cuts a long target silently, so a full buffer counts as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return stop(where, "cannot be examined");
    // A relative target goes on from the link's own folder, as the link's name was never added to
    // `resolved`: in "/a", a link to "../b" leads to "/b".
    if (target[0] == '/') resolved.clear();
    pushNames(std::string_view(target, static_cast<size_t>(n)), names);
  }
  return end;
}

}  // namespace

const char* untrustedBecause(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "belongs to another user";
  if ((st.st_mode & 022) != 0) return "is writable by group or others";
  return nullptr;
}

const char* untrustedFolderBecause(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  // Mode 01777 passes only when root owns the folder; owned by the program's user, it falls
  // through and is refused for its write bits.
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return nullptr;
  return untrustedBecause(st);
}

std::string Doubt::text() const {
  std::string out = where;
  out += ' ';
  out += why;
  return out;
}

std::optional<Doubt> doubtOnTheWay(std::string_view path) {
  if (!path::checkNoNul(path)) return Doubt{std::string(path), "holds a NUL byte"};
  return walk(path, 0).doubt;
}

std::optional<Doubt> doubtAboutFolder(std::string_view path) {
  if (!path::checkNoNul(path)) return Doubt{std::string(path), "holds a NUL byte"};
  // walk() would take an empty path for the working directory.
  if (path.empty()) return std::nullopt;
  WalkEnd end = walk(path, 0);
  if (end.absent) return std::nullopt;
  if (end.doubt) return end.doubt;
  const std::string folder = end.resolved.empty() ? "/" : end.resolved;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (const char* why = untrustedFolderBecause(st)) return Doubt{folder, why};
  return std::nullopt;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder> openFolder(std::string_view path, const FolderUse& use, std::string* refusal) {
  ORV_TRY(path::checkNoNul(path));
  const auto refuse = [&](const Doubt& doubt) -> Result<Folder> {
    const std::string text = doubt.text();
    log::error(use.scope, "refusing the %.*s folder %.*s: %s", static_cast<int>(use.purpose.size()),
               use.purpose.data(), static_cast<int>(path.size()), path.data(), text.c_str());
    if (refusal != nullptr) *refusal = text;
    return fail(Error::UnsafePath);
  };
  if (path.empty()) return fail(Error::FileNotFound);
  WalkEnd end = walk(path, use.create_mode);
  // Must come before the doubt, which is set as well: a missing folder is an error, not a logged
  // refusal.
  if (end.absent) return fail(*end.absent);
  if (end.doubt) return refuse(*end.doubt);
  // The folder itself holds the files written or read: it must be as
  // trusted as the folders on the way.
  const std::string folder = end.resolved.empty() ? "/" : end.resolved;
  struct stat checked;
  if (::lstat(folder.c_str(), &checked) != 0) return refuse({folder, "cannot be examined"});
  if (!S_ISDIR(checked.st_mode)) return fail(Error::NotDir);
  if (const char* why = untrustedFolderBecause(checked)) return refuse({folder, why});
  Folder opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.fd() < 0) return fail(errorFromErrno(errno, folder));
  struct stat now;
  // Device and inode together identify the folder, so a different one put in place between lstat
  // and open is noticed.
  if (::fstat(opened.fd(), &now) != 0 || now.st_dev != checked.st_dev ||
      now.st_ino != checked.st_ino) {
    return refuse({folder, "changed while it was checked"});
  }
  return opened;
}

Result<void> checkFolder(std::string_view path, const FolderUse& use, std::string* refusal) {
  // The descriptor is closed on return; only the outcome of the check is passed on.
  auto folder = openFolder(path, use, refusal);
  if (!folder) return fail(folder.error());
  return {};
}

}  // namespace utils::trusted_path
