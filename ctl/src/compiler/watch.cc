/*
 * Keeps an output tree up to date by polling the modification times of the sources. A scan turns
 * the input tree into a map from relative path to time, and each poll compares a fresh scan with
 * the recorded one: new and newer files are recompiled through the transform step, and missing
 * ones have their generated output removed. The fresh map then replaces the recorded one, which is
 * the only state carried between polls. Errors within a poll are printed or passed over, while a
 * failure of the first scan, the first full compile or the sleep ends watching.
 */
#include "ctl/src/compiler/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "ctl/src/compiler/clean.h"
#include "ctl/src/compiler/transform.h"
#include "ctl/src/main/console.h"
#include "lib/utils/path.h"

namespace compiler::watch {

namespace {

// A scan that fails partway returns the error and no map. A partial map would make the files it
// lacks look deleted, and pollOnce would remove their outputs.
utils::Result<MtimeMap> scanTree(const std::string& in_path) {
  auto dir = orvctl::Dir::open(in_path);
  if (!dir) return utils::fail(dir.error());
  MtimeMap map;
  ORV_TRY(collectMtimes(*dir, "", map));
  return map;
}

utils::Result<void> sleepPollInterval() {
  // The whole interval goes into the nanosecond field, which nanosleep accepts only below one
  // second, so kPollIntervalMs must stay under 1000.
  struct timespec ts{0, static_cast<long>(kPollIntervalMs) * 1000000L};
  // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the loop
  // sleeps only for the rest.
  while (::nanosleep(&ts, &ts) != 0) {
    if (errno != EINTR) return utils::fail(utils::errorFromErrno(errno, "nanosleep"));
  }
  return {};
}

}  // namespace

utils::Result<void> collectMtimes(const orvctl::Dir& dir, const std::string& prefix,
                                  MtimeMap& map) {
  auto lists = dir.listForWalk(".qtx");
  if (!lists) return utils::fail(lists.error());
  for (const std::string& name : lists->files) {
    struct stat st;
    // A file that vanished after the listing is left out of the map, and the poll then treats it
    // as deleted if it was recorded.
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    map[utils::path::join(prefix, name)] = ns;
  }
  for (const std::string& name : lists->subdirs) {
    auto sub = dir.openSub(name);
    if (!sub) return utils::fail(sub.error());
    ORV_TRY(collectMtimes(*sub, utils::path::join(prefix, name), map));
  }
  return {};
}

utils::Result<void> watchRecompile(const std::string& in_path, const std::string& out_path,
                                   std::string_view rel) {
  // For "a/b.qtx" the file is "b.qtx" and both roots gain "a"; without a slash the roots are used
  // as they are.
  size_t slash = rel.rfind('/');
  std::string in_dir_path = in_path;
  std::string out_dir_path = out_path;
  std::string_view file = rel;
  if (slash != std::string_view::npos) {
    std::string_view dir_part = rel.substr(0, slash);
    file = rel.substr(slash + 1);
    in_dir_path = utils::path::join(in_path, dir_part);
    out_dir_path = utils::path::join(out_path, dir_part);
    (void)orvctl::makePath(out_dir_path);  // a failure shows up when opening it
  }
  auto in_dir = orvctl::Dir::open(in_dir_path);
  if (!in_dir) return utils::fail(in_dir.error());
  auto out_dir = orvctl::Dir::open(out_dir_path);
  if (!out_dir) {
    // A source at the top level has made no directory yet, so this brings back an output root that
    // was removed while watching.
    ORV_TRY(orvctl::makePath(out_dir_path));
    out_dir = orvctl::Dir::open(out_dir_path);
    if (!out_dir) return utils::fail(out_dir.error());
  }
  return transform::transformFile(*in_dir, file, *out_dir, in_dir_path, out_dir_path);
}

void watchDeleteOutput(const std::string& out_path, std::string_view rel) {
  if (!rel.ends_with(".qtx")) return;
  // Has to give the same name as transformFile does for a ".qtx" source: "a/b.qtx" was written as
  // "a/b.zig".
  std::string out_rel(rel.substr(0, rel.size() - 4));
  out_rel += ".zig";
  size_t slash = out_rel.rfind('/');
  std::string dir_path = out_path;
  std::string file = out_rel;
  if (slash != std::string::npos) {
    dir_path = utils::path::join(out_path, std::string_view(out_rel).substr(0, slash));
    file = out_rel.substr(slash + 1);
  }
  auto dir = orvctl::Dir::open(dir_path);
  if (!dir) return;
  // Like clean, delete only what this tool generated.
  if (!clean::isGeneratedFile(*dir, file)) return;
  if (dir->deleteFile(file)) {
    orvctl::writeStderr("orvctl: removed " + utils::path::join(out_path, out_rel) + "\n");
  }
}

void pollOnce(const std::string& in_path, const std::string& out_path, MtimeMap& recorded) {
  auto current = scanTree(in_path);
  if (!current) return;  // skipped silently; the next cycle scans again
  for (const auto& [path, mtime] : *current) {
    auto it = recorded.find(path);
    if (it == recorded.end()) {
      // A renamed source has no entry under its new path, so it counts as new here and its old
      // path as deleted below.
      orvctl::writeStderr("orvctl: new " + path + "\n");
    } else if (it->second < mtime) {
      orvctl::writeStderr("orvctl: changed " + path + "\n");
    } else {
      continue;
    }
    // A failure is only printed. The new time is recorded all the same, so the file is not tried
    // again until it changes once more.
    if (auto r = watchRecompile(in_path, out_path, path); !r) {
      orvctl::writeStderr("orvctl: error compiling " + path + ": error." +
                          std::string(utils::errorName(r.error())) + "\n");
    }
  }
  // Deletions come last, so a renamed source is compiled under its new
  // name before the output of its old name goes.
  for (const auto& [path, mtime] : recorded) {
    if (current->contains(path)) continue;
    orvctl::writeStderr("orvctl: source deleted " + path + "\n");
    watchDeleteOutput(out_path, path);
  }
  // Replaced only now, because the loop above needs the old entries to find the deletions.
  recorded = std::move(*current);
}

// Returns only when something fails, and the result is that error.
utils::Error watchMode(const std::string& in_path, const std::string& out_path) {
  orvctl::writeStderr("orvctl --watch: watching " + in_path + " (recursive)...\n");
  // The tree is recorded before the first full compile: a source written
  // while that runs is then seen by the first poll, not taken as already
  // compiled and left alone until it next changes.
  auto recorded = scanTree(in_path);
  if (!recorded) return recorded.error();
  if (auto r = transform::transformDir(in_path, out_path); !r) return r.error();
  for (;;) {
    if (auto r = sleepPollInterval(); !r) return r.error();
    pollOnce(in_path, out_path, *recorded);
  }
}

}  // namespace compiler::watch
