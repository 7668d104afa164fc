#include "db/src/exim/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "db/src/common/file_io.h"
#include "db/src/exim/files.h"
#include "lib/utils/path.h"

namespace exim {

using utils::fail;
using utils::Result;

namespace {

// A folder deeper than this below the root is not walked further up; no
// file system the server runs on nests that deep.
constexpr int kMaxFoldersAbove = 4096;

}  // namespace

void OwnFolders::add(const std::string& path, std::string_view what, std::string_view key,
                     bool whole_tree) {
  if (path.empty()) return;
  // Followed as the server follows it when it writes there.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string named(what);
  named += key.empty() ? " '" + path + "'" : " (" + std::string(key) + " '" + path + "')";
  folders_.push_back({st.st_dev, st.st_ino, std::move(named), whole_tree});
}

OwnFolders OwnFolders::of(const common::config::Config& c, std::string_view config_dir) {
  namespace fio = common::file_io;
  using utils::path::join;
  OwnFolders own;
  own.add(c.paths.index, "index folder", "paths.index", true);
  own.add(c.paths.vlog, "value-log folder", "paths.vlog", true);
  own.add(c.paths.wal, "write-ahead-log folder", "paths.wal", true);
  // What a restore sets aside and stages while it replaces those folders.
  own.add(c.paths.index + ".replaced", "folder a restore set aside", "", true);
  own.add(c.paths.vlog + ".replaced", "folder a restore set aside", "", true);
  for (const char* stage : {"restore_pending", "restore_pending.tmp", "restore_pending.old"}) {
    own.add(join(c.base_dir, stage), "restore stage folder", "", true);
  }
  own.add(join(c.base_dir, "wasm"), "WebAssembly modules' folder", "", true);
  own.add(join(c.base_dir, "backups"), "backup scratch folder", "", true);
  own.add(c.durability.log_archive.dest_path,
          "log archive folder", "durability.log_archive.dest_path", true);
  own.add(c.base_dir, "data folder", "base_dir", false);
  own.add(fio::parentDir(c.logging.path), "log file's folder", "logging.path", false);
  if (!config_dir.empty()) own.add(std::string(config_dir), "configuration folder", "", false);
  if (!c.tls.cert_file.empty()) {
    own.add(fio::parentDir(c.tls.cert_file), "TLS certificate's folder", "tls.cert_file", false);
  }
  if (!c.tls.key_file.empty()) {
    own.add(fio::parentDir(c.tls.key_file), "TLS key's folder", "tls.key_file", false);
  }
  return own;
}

Result<std::optional<std::string>> OwnFolders::refusal(int fd, std::string_view shown) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(utils::errorFromErrno(errno, shown));
  const std::string named = "output folder '" + std::string(shown) + "'";
  for (const Folder& f : folders_) {
    if (f.dev == st.st_dev && f.ino == st.st_ino) {
      return named + " is the server's own " + f.what;
    }
  }
  // Up through "..", as the kernel knows the folder's place, to the root
  // (whose ".." is itself).
  int at = fd;
  Fd parent;
  for (int depth = 0; depth < kMaxFoldersAbove; ++depth) {
    const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return fail(utils::errorFromErrno(errno, shown));
    Fd next(up);
    struct stat above {};
    if (::fstat(next.get(), &above) != 0) return fail(utils::errorFromErrno(errno, shown));
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;
    for (const Folder& f : folders_) {
      if (f.whole_tree && f.dev == above.st_dev && f.ino == above.st_ino) {
        return named + " lies inside the server's own " + f.what;
      }
    }
    st = above;
    parent = std::move(next);
    at = parent.get();
  }
  return std::optional<std::string>();
}

}  // namespace exim
