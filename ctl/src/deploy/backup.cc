#include "ctl/src/deploy/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "ctl/src/deploy/child.h"
#include "ctl/src/deploy/client.h"
#include "ctl/src/deploy/status.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"
#include "lib/utils/file_write.h"
#include "lib/utils/json.h"
#include "lib/utils/trusted_path.h"

namespace deploy::backup {

namespace {

using orvctl::writeStderr;

constexpr std::string_view kArchiveSuffix = ".tar.zst";
// The archive holds every document and the admin key: the user's alone
// (as is the folder an archive is unpacked into, which mkdtemp makes 0700).
constexpr mode_t kArchiveMode = 0600;

struct Split {
  std::string parent;  // "." when the path has none
  std::string base;
};

// Parent and last component, trailing slashes ignored.
Split splitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string joinUnder(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// The members of a verbose GNU tar listing ("tar -tv --numeric-owner"):
// refuses every kind but plain files and directories, and every path that
// is absolute or climbs with "..".
bool membersStayInside(std::string_view listing, std::string* why) {
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (line.empty()) continue;
    // mode, owner/group, size, date, time, then the name.
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
      at = line.find_first_not_of(' ', at);
      at = at == std::string_view::npos ? line.size() : line.find(' ', at);
      if (at == std::string_view::npos) at = line.size();
    }
    std::string_view name = at < line.size() ? line.substr(at + 1) : std::string_view();
    if (line[0] != '-' && line[0] != 'd') {
      *why = "member is not a plain file or directory: " + std::string(line);
      return false;
    }
    if (name.empty() || name.front() == '/') {
      *why = "member with an absolute or empty path: " + std::string(name);
      return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string_view::npos) end = name.size();
      if (name.substr(start, end - start) == "..") {
        *why = "member leaves the folder: " + std::string(name);
        return false;
      }
      start = end + 1;
    }
  }
  return true;
}

// The folder `path` an archive is written to or unpacked in, opened after
// checking that no other user controls it or a link on the way to it
// (utils::trusted_path): it would choose where the data goes or what is
// restored. `step` starts the error line of a refusal, and `failed` is
// the error returned after it.
utils::Result<utils::trusted_path::Folder> openOwnFolder(const std::string& path,
                                                         std::string_view step,
                                                         utils::Error failed) {
  std::string refusal;
  auto folder = utils::trusted_path::openFolder(
      path, {.scope = "ctl_backup", .purpose = step, .create_mode = 0}, &refusal);
  if (!folder) {
    writeStderr(std::string(step) + (refusal.empty() ? ": cannot open the folder " : ": refusing the folder ") +
                path + ": " +
                (refusal.empty() ? "error." + std::string(utils::errorName(folder.error()))
                                 : refusal) +
                "\n");
    return utils::fail(failed);
  }
  return folder;
}

// Logs in as the backup and restore commands do; 1 when refused.
utils::Result<int> login(const client::DeployClient& c, const config::DeployConfig& cfg,
                         std::string_view command) {
  auto refused = c.authenticate(cfg.uid, cfg.key);
  if (!refused) return utils::fail(refused.error());
  if (*refused) {
    writeStderr("orvctl " + std::string(command) + ": authentication failed at " + cfg.server +
                ": " + client::keyRefusal(cfg, **refused) + "\n");
    return 1;
  }
  return 0;
}

// POSTs one admin action on `service` for `command`. The reply when the
// workbench agreed; nullopt after the error line, which holds the
// workbench's reason, when it refused: for a service it does not list,
// that the service is unknown (it answers such a name "Not connected").
utils::Result<std::optional<std::string>> adminAction(
    const client::DeployClient& c, std::string_view command, std::string_view service,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  auto reply = c.post("/api/admin", client::formBody(fields), client::kFormType);
  if (!reply) return utils::fail(reply.error());
  if (!client::isSuccess(*reply)) {
    if (auto unknown = lifecycle::unknownService(c, service)) {
      writeStderr("orvctl " + std::string(command) + ": " + *unknown + "\n");
    } else {
      orvctl::logLine(orvctl::LogLevel::err, "ctl_backup",
                      std::string(fields.begin()->second) + " failed: " +
                          client::refusalMessage(*reply));
    }
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*reply));
}

}  // namespace

std::optional<std::string> extractSnapshotDir(std::string_view reply) {
  auto outer = utils::json::parse(reply);
  if (!outer || !outer->isObject()) return std::nullopt;
  const utils::json::Value* data = outer->find("data");
  if (data == nullptr || !data->isString()) return std::nullopt;
  auto inner = utils::json::parse(data->asString());
  if (!inner || !inner->isObject()) return std::nullopt;
  const utils::json::Value* dir = inner->find("snapshot_dir");
  if (dir == nullptr || !dir->isString()) return std::nullopt;
  return dir->asString();
}

utils::Result<std::string> archiveSnapshot(std::string_view dir) {
  Split s = splitPath(dir);
  const std::string archive = joinUnder(s.parent, s.base + std::string(kArchiveSuffix));
  auto folder = openOwnFolder(s.parent, "archive", utils::Error::ArchiveFailed);
  if (!folder) return utils::fail(folder.error());
  // The archive holds every document and the admin key: written private
  // into a new file and given its name only when complete, never over a
  // file (or link) that already has it.
  auto file = utils::file_write::NewFile::create(folder->fd(), s.base + std::string(kArchiveSuffix),
                                                 kArchiveMode);
  if (!file) {
    writeStderr("archive: cannot create a file beside " + archive + ": error." +
                std::string(utils::errorName(file.error())) + "\n");
    return utils::fail(utils::Error::ArchiveFailed);
  }
  auto ran = child::runPipe({"tar", "-cf", "-", "-C", s.parent, "--", s.base}, {"zstd", "-q", "-c"},
                            file->fd());
  if (!ran) return utils::fail(ran.error());
  if (!ran->ok()) {
    writeStderr("archive: " + ran->err() + "\n");
    return utils::fail(utils::Error::ArchiveFailed);
  }
  if (auto placed = file->commitNew(); !placed) {
    writeStderr("archive: cannot name it " + archive + ": error." +
                std::string(utils::errorName(placed.error())) + "\n");
    return utils::fail(utils::Error::ArchiveFailed);
  }
  writeStderr("archive: " + archive + "\n");
  return archive;
}

utils::Result<std::string> unpackArchive(std::string_view archive) {
  const std::string path(archive);
  Split s = splitPath(archive);
  if (auto folder = openOwnFolder(s.parent, "unpack", utils::Error::UnpackFailed); !folder) {
    return utils::fail(folder.error());
  }
  std::string stem = s.base.substr(0, s.base.size() - kArchiveSuffix.size());
  const std::vector<std::string> decompress = {"zstd", "-d", "-q", "-c", "--", path};

  auto listed = child::runPipe(decompress, {"tar", "-tvf", "-", "--numeric-owner",
                                            "--quoting-style=escape"});
  if (!listed) return utils::fail(listed.error());
  if (!listed->ok()) {
    writeStderr("unpack: " + listed->err() + "\n");
    return utils::fail(utils::Error::UnpackFailed);
  }
  std::string why;
  if (!membersStayInside(listed->second.out, &why)) {
    writeStderr("unpack: refusing " + path + ": " + why + "\n");
    return utils::fail(utils::Error::UnpackFailed);
  }

  // A folder of its own, so nothing already beside the archive is touched.
  std::string fresh = joinUnder(s.parent, stem + ".restore-XXXXXX");
  if (::mkdtemp(fresh.data()) == nullptr) {
    writeStderr("unpack: cannot create a folder beside " + path + "\n");
    return utils::fail(utils::Error::UnpackFailed);
  }
  auto ran = child::runPipe(decompress, {"tar", "-xf", "-", "-C", fresh, "--no-same-owner"});
  if (!ran) return utils::fail(ran.error());
  if (!ran->ok()) {
    writeStderr("unpack: " + ran->err() + "\n");
    return utils::fail(utils::Error::UnpackFailed);
  }

  auto dir = orvctl::Dir::open(fresh);
  if (!dir) return utils::fail(dir.error());
  auto entries = dir->list();
  if (!entries) return utils::fail(entries.error());
  if (entries->size() == 1 && entries->front().kind == orvctl::EntryKind::directory) {
    return fresh + "/" + entries->front().name;
  }
  for (const orvctl::DirEntry& e : *entries) {
    if (e.name == "manifest.json" && e.kind == orvctl::EntryKind::file) return fresh;
  }
  writeStderr("unpack: " + path + " holds no snapshot directory\n");
  return utils::fail(utils::Error::UnpackFailed);
}

utils::Result<int> runBackup(std::string_view service, const Options& opts) {
  if (opts.root_dir.empty()) {
    writeStderr("orvctl backup: missing snapshot root directory. Pass --root <path>.\n");
    return 1;
  }
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  client::DeployClient c(cfg->server, opts.dry_run);
  auto refused = login(c, *cfg, "backup");
  if (!refused || *refused != 0) return refused;

  auto reply = adminAction(c, "backup", service,
                           {{"action", "create-snapshot"},
                            {"service", service},
                            {"backup_path", opts.root_dir},
                            {"name", opts.name}});
  if (!reply) return utils::fail(reply.error());
  if (!*reply) return 1;
  writeStderr("snapshot created for '" + std::string(service) + "': " + **reply + "\n");
  if (!opts.archive) return 0;
  auto dir = extractSnapshotDir(**reply);
  if (!dir) {
    writeStderr("orvctl backup: could not parse snapshot_dir from response; skipping --archive.\n");
    return 0;
  }
  auto packed = archiveSnapshot(*dir);
  if (!packed) {
    writeStderr("orvctl backup: archive step failed: error." +
                std::string(utils::errorName(packed.error())) + " (snapshot itself is intact at " +
                *dir + ")\n");
    // The archive asked for does not exist, so the command did not do
    // what it was told, although the snapshot itself is good.
    return 1;
  }
  return 0;
}

utils::Result<int> runRestore(std::string_view snapshot, std::string_view service,
                              std::string_view target, const Options& opts) {
  if (service.empty() || target.empty()) {
    writeStderr("orvctl restore: --service and --target are required.\n");
    return 1;
  }
  std::string dir(snapshot);
  if (snapshot.ends_with(kArchiveSuffix)) {
    auto unpacked = unpackArchive(snapshot);
    if (!unpacked) return utils::fail(unpacked.error());
    dir = *unpacked;
    writeStderr("unpacked archive \xE2\x86\x92 " + dir + "\n");
  }
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  client::DeployClient c(cfg->server, opts.dry_run);
  auto refused = login(c, *cfg, "restore");
  if (!refused || *refused != 0) return refused;

  auto reply = adminAction(c, "restore", service,
                           {{"action", "restore-snapshot"},
                            {"service", service},
                            {"backup_path", dir},
                            {"target_path", target}});
  if (!reply) return utils::fail(reply.error());
  if (!*reply) return 1;
  writeStderr("snapshot restored into '" + std::string(service) + "': " + **reply + "\n");
  return 0;
}

}  // namespace deploy::backup
