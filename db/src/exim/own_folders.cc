#include "db/src/exim/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "db/src/common/file_io.h"
#include "db/src/exim/files.h"
#include "lib/utils/path.h"
#include "lib/utils/trusted_path.h"

namespace exim {

using utils::fail;
using utils::Result;

namespace {

// A folder deeper than this below the root is not walked further up; no
// file system the server runs on nests that deep.
constexpr int kMaxFoldersAbove = 4096;

bool sameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Calls `at(st, depth)` for the folder `fd` (depth 0) and every folder above
// it up to the root (whose ".." is itself), as the kernel knows their
// places, until it returns true; returns whether it did.
template <typename Fn>
Result<bool> anyOnTheWayUp(int fd, std::string_view shown, Fn&& at) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(utils::errorFromErrno(errno, shown));
  if (at(st, 0)) return true;
  int current = fd;
  Fd parent;
  for (int depth = 1; depth <= kMaxFoldersAbove; ++depth) {
    const int up = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return fail(utils::errorFromErrno(errno, shown));
    Fd next(up);
    struct stat above {};
    if (::fstat(next.get(), &above) != 0) return fail(utils::errorFromErrno(errno, shown));
    if (sameFolder(above, st)) return false;
    if (at(above, depth)) return true;
    st = above;
    parent = std::move(next);
    current = parent.get();
  }
  return false;
}

// A name starting with "." in the part of `path` below `base`, as the
// kernel resolves both; nullopt when none (or when either cannot be
// resolved, which the caller has judged already).
std::optional<std::string> hiddenBelow(const std::string& path, const std::string& base) {
  const auto real = utils::path::realPath;
  const auto real_path = real(path);
  const auto real_base = real(base);
  if (!real_path || !real_base) return std::nullopt;
  std::string_view rest(*real_path);
  if (!rest.starts_with(*real_base)) return std::nullopt;
  rest.remove_prefix(real_base->size());
  if (!rest.empty() && rest.front() != '/' && *real_base != "/") return std::nullopt;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string_view name = rest.substr(0, rest.find('/'));
    if (name.starts_with('.')) return std::string(name);
    rest.remove_prefix(name.size());
  }
  return std::nullopt;
}

// The deepest folder on `path` that exists, opened as the kernel follows
// it, and whether that is the whole path: a folder made at `path` later
// lies below it. An empty Fd when a missing name on the way is "..",
// which leaves where the path lands to the folders made before it.
struct Deepest {
  Fd folder;
  bool whole = false;
};
Result<Deepest> deepestExisting(const std::string& path) {
  std::string existing(path.empty() ? "." : path);
  for (bool whole = true;; whole = false) {
    const int fd = ::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return Deepest{Fd(fd), whole};
    if (errno != ENOENT) return fail(utils::errorFromErrno(errno, existing));
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    const size_t slash = existing.rfind('/');
    const std::string_view last =
        std::string_view(existing).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last == "..") return Deepest{};
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// A folder of the server's for a person: "WHAT (KEY 'PATH')", or
// "WHAT 'PATH'" without a key.
std::string shownOf(std::string_view path, std::string_view what, std::string_view key) {
  return std::string(what) + (key.empty() ? " '" + std::string(path) + "'"
                                          : " (" + std::string(key) + " '" + std::string(path) +
                                                "')");
}

// Why the static folder `served`, shown as `named`, may not be served
// because one of the server's folders lies inside it, or will once made;
// nothing when none does.
Result<std::optional<std::string>> ownFolderInside(const struct stat& served,
                                                   const std::string& named,
                                                   const std::vector<OwnFolders::Named>& own) {
  for (const OwnFolders::Named& f : own) {
    const std::string shown = shownOf(f.path, f.what, f.key);
    ORV_ASSIGN_OR_RETURN(const Deepest at, deepestExisting(f.path));
    if (at.folder.get() < 0) {
      return named + " may come to hold the server's own " + shown +
             " (its path climbs with '..' below the part that exists), which the front would "
             "serve to anyone";
    }
    ORV_ASSIGN_OR_RETURN(const bool inside,
                         anyOnTheWayUp(at.folder.get(), f.path, [&](const struct stat& st, int) {
                           return sameFolder(st, served);
                         }));
    if (inside) {
      return named + (at.whole ? " holds the server's own " : " would hold the server's own ") +
             shown + ", which the front would serve to anyone";
    }
  }
  return std::optional<std::string>();
}

}  // namespace

Result<struct stat> ExchangeFolder::open() const {
  // Made where the configuration says, out of other users' reach, like a
  // backup folder.
  auto folder = utils::trusted_path::openFolder(
      dir_, {.scope = "exim", .purpose = "exchange", .create_mode = common::file_io::kPrivateDirMode});
  if (!folder) return fail(folder.error());
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) return fail(utils::errorFromErrno(errno, dir_));
  return st;
}

Result<void> ExchangeFolder::make() const {
  if (!confines()) return {};
  ORV_TRY(open());
  return {};
}

Result<std::optional<std::string>> ExchangeFolder::refusal(int fd, std::string_view named) const {
  if (!confines()) return std::optional<std::string>();
  ORV_ASSIGN_OR_RETURN(const struct stat exchange, open());
  ORV_ASSIGN_OR_RETURN(const bool inside,
                       anyOnTheWayUp(fd, named, [&](const struct stat& st, int) {
                         return sameFolder(st, exchange);
                       }));
  if (inside) return std::optional<std::string>();
  return std::string(named) + " lies outside the server's exchange folder (exchange_dir '" + dir_ +
         "')";
}

Result<std::optional<std::string>> ExchangeFolder::refusalOfFolder(std::string_view path,
                                                                   std::string_view named) const {
  if (!confines()) return std::optional<std::string>();
  ORV_TRY(utils::path::checkNoNul(path));
  // There before the path is walked: a path into it that does not exist
  // yet meets it on the way.
  ORV_TRY(open());
  // The deepest folder of the path that exists is judged where the kernel
  // places it; the names below it are made as they are written, so none of
  // them may climb.
  ORV_ASSIGN_OR_RETURN(const Deepest at, deepestExisting(std::string(path)));
  if (at.folder.get() < 0) {
    return std::string(named) + " lies outside the server's exchange folder (exchange_dir '" +
           dir_ + "')";
  }
  return refusal(at.folder.get(), named);
}

Result<std::optional<std::string>> ExchangeFolder::refusalOfFile(std::string_view path,
                                                                 std::string_view named) const {
  if (!confines()) return std::optional<std::string>();
  ORV_TRY(utils::path::checkNoNul(path));
  const auto resolved = utils::path::realPath(path);
  if (!resolved) return refusalOfFolder(common::file_io::parentDir(path), named);
  return refusalOfFolder(common::file_io::parentDir(*resolved), named);
}

void OwnFolders::add(const std::string& path, std::string_view what, std::string_view key,
                     bool whole_tree) {
  if (path.empty()) return;
  // Followed as the server follows it when it writes there.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  folders_.push_back({st.st_dev, st.st_ino, shownOf(path, what, key), whole_tree});
}

std::vector<OwnFolders::Named> OwnFolders::namedOf(const common::config::Config& c,
                                                   std::string_view config_dir) {
  namespace fio = common::file_io;
  using utils::path::join;
  std::vector<Named> out;
  auto add = [&](std::string path, std::string_view what, std::string_view key, bool whole) {
    if (!path.empty()) out.push_back({std::move(path), std::string(what), std::string(key), whole});
  };
  add(c.paths.index, "index folder", "paths.index", true);
  add(c.paths.vlog, "value-log folder", "paths.vlog", true);
  add(c.paths.wal, "write-ahead-log folder", "paths.wal", true);
  // What a restore sets aside and stages while it replaces those folders.
  add(c.paths.index + ".replaced", "folder a restore set aside", "", true);
  add(c.paths.vlog + ".replaced", "folder a restore set aside", "", true);
  for (const char* stage : {"restore_pending", "restore_pending.tmp", "restore_pending.old"}) {
    add(join(c.base_dir, stage), "restore stage folder", "", true);
  }
  add(join(c.base_dir, "wasm"), "WebAssembly modules' folder", "", true);
  add(join(c.base_dir, "backups"), "backup scratch folder", "", true);
  add(c.durability.log_archive.dest_path, "log archive folder",
      "durability.log_archive.dest_path", true);
  add(c.base_dir, "data folder", "base_dir", false);
  add(fio::parentDir(c.logging.path), "log file's folder", "logging.path", false);
  if (!config_dir.empty()) add(std::string(config_dir), "configuration folder", "", false);
  if (!c.tls.cert_file.empty()) {
    add(fio::parentDir(c.tls.cert_file), "TLS certificate's folder", "tls.cert_file", false);
  }
  if (!c.tls.key_file.empty()) {
    add(fio::parentDir(c.tls.key_file), "TLS key's folder", "tls.key_file", false);
  }
  return out;
}

OwnFolders OwnFolders::of(const common::config::Config& c, std::string_view config_dir) {
  OwnFolders own(c.exchange_dir);
  for (const Named& f : namedOf(c, config_dir)) own.add(f.path, f.what, f.key, f.whole_tree);
  return own;
}

Result<std::optional<std::string>> OwnFolders::refusal(int fd, std::string_view shown,
                                                       std::string_view role) const {
  const std::string named = std::string(role) + " '" + std::string(shown) + "'";
  // The folder itself may be none of the server's; a folder above it none
  // of those whose whole tree is the server's.
  const Folder* own = nullptr;
  ORV_ASSIGN_OR_RETURN(const bool found,
                       anyOnTheWayUp(fd, shown, [&](const struct stat& st, int depth) {
                         for (const Folder& f : folders_) {
                           if ((depth == 0 || f.whole_tree) && f.dev == st.st_dev &&
                               f.ino == st.st_ino) {
                             own = &f;
                             return true;
                           }
                         }
                         return false;
                       }));
  if (found) {
    // `own` was met at the folder itself or above it.
    struct stat st {};
    const bool itself = ::fstat(fd, &st) == 0 && st.st_dev == own->dev && st.st_ino == own->ino;
    return named + (itself ? " is the server's own " : " lies inside the server's own ") +
           own->what;
  }
  return exchange_.refusal(fd, named);
}

Result<std::optional<std::string>> staticFolderRefusal(const common::config::Config& c,
                                                       std::string_view config_dir,
                                                       std::string_view path) {
  if (c.exchange_dir.empty()) return std::optional<std::string>();
  ORV_TRY(utils::path::checkNoNul(path));
  const std::string named = "static folder '" + std::string(path) + "'";
  const std::string spelled(path.empty() ? "." : path);
  const int fd = ::open(spelled.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return named + " is not an existing folder";
    return fail(utils::errorFromErrno(errno, spelled));
  }
  const Fd folder(fd);
  // Where a folder lies: depth 0 is the folder itself; -1 not on the way up.
  auto depthOf = [&](const std::string& dir) -> Result<int> {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return -1;
    int found = -1;
    ORV_TRY(anyOnTheWayUp(folder.get(), named, [&](const struct stat& at, int depth) {
      if (!sameFolder(at, st)) return false;
      found = depth;
      return true;
    }));
    return found;
  };
  ORV_ASSIGN_OR_RETURN(const int below_base, depthOf(c.base_dir));
  if (below_base < 0) {
    return named + " lies outside the server's data folder (base_dir '" + c.base_dir + "')";
  }
  if (below_base == 0) {
    return named + " is the server's data folder (base_dir), which holds its configuration";
  }
  // Judged once and loaded at every start: a name on the way that someone
  // else can change would let them repoint it later.
  if (auto doubt = utils::trusted_path::doubtAboutFolder(spelled)) {
    return named + " can be redirected by another user: " + doubt->text();
  }
  if (auto hidden = hiddenBelow(spelled, c.base_dir)) {
    return named + " is or lies in the hidden folder '" + *hidden + "'";
  }
  for (const auto& [dir, key] : {std::pair{c.exchange_dir, "exchange_dir"},
                                 std::pair{c.backup_dir, "backup_dir"}}) {
    ORV_ASSIGN_OR_RETURN(const int depth, depthOf(dir));
    if (depth >= 0) {
      return named + " lies inside the server's " + key + " '" + dir +
             "', which holds its backups and exports";
    }
  }
  // The server's own folders, judged without the exchange folder, which
  // holds exports rather than served files.
  common::config::Config own_only = c;
  own_only.exchange_dir.clear();
  ORV_ASSIGN_OR_RETURN(auto own_above,
                       OwnFolders::of(own_only, config_dir).refusal(folder.get(), path,
                                                                    "static folder"));
  if (own_above) return own_above;
  // Nor may any of them lie below it, whichever of the two was set first:
  // the front would publish it (a log archive, the TLS key, a backup).
  struct stat served {};
  if (::fstat(folder.get(), &served) != 0) return fail(utils::errorFromErrno(errno, spelled));
  std::vector<OwnFolders::Named> own = OwnFolders::namedOf(own_only, config_dir);
  own.push_back({c.exchange_dir, "exchange folder", "exchange_dir", true});
  if (!c.backup_dir.empty()) own.push_back({c.backup_dir, "backup folder", "backup_dir", true});
  return ownFolderInside(served, named, own);
}

}  // namespace exim
