#pragma once
// backup and restore: service snapshots taken and restored by the
// workbench, optionally packed into (or unpacked from) "<dir>.tar.zst"
// archives on this machine.

#include <optional>
#include <string>
#include <string_view>

#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace deploy::backup {

struct Options {
  config::Overrides overrides;
  std::string_view name;      // snapshot name, "--name"
  std::string_view root_dir;  // snapshot root, "--root"
  bool dry_run = false;
  bool archive = false;
};

// Asks the workbench for a snapshot of `service` under the root; with
// `archive`, packs the snapshot directory it reports into an archive
// beside it. Returns the exit status for the outcomes it reports itself
// (1: no root, login refused, snapshot refused, archive step failed
// (tar or zstd); 0: done, also when the reply names no directory to
// pack); other failures are errors (configuration, ConnectionFailed).
utils::Result<int> runBackup(std::string_view service, const Options& opts);

// Restores the snapshot directory (or a ".tar.zst" archive, unpacked
// first into a fresh folder beside it) into `service` at `target`. Exit
// status 1 for a missing service or target, a refused login or restore;
// UnpackFailed when the archive cannot be unpacked safely.
utils::Result<int> runRestore(std::string_view snapshot, std::string_view service,
                              std::string_view target, const Options& opts);

// The "snapshot_dir" named in a create-snapshot reply: the reply's "data"
// member is a string holding a JSON object with that string member.
std::optional<std::string> extractSnapshotDir(std::string_view reply);

// Packs `dir` (trailing slashes ignored) into parent + "/" + base +
// ".tar.zst" with tar and zstd started from argument lists. Fails with
// ArchiveFailed (after printing the children's standard error) when
// either stage fails, or with the error of starting one. Returns the
// archive's path.
utils::Result<std::string> archiveSnapshot(std::string_view dir);

// Unpacks `archive` into a fresh folder beside it, after checking that
// every member is a plain file or a directory whose path stays inside
// that folder, and returns the snapshot directory found in it (its only
// top-level directory, or the folder itself when the snapshot's files lie
// at its top). Fails with UnpackFailed after printing why.
utils::Result<std::string> unpackArchive(std::string_view archive);

}  // namespace deploy::backup
