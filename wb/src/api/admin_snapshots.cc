// The snapshot actions of POST "/api/admin": take a snapshot of a running
// service, list the snapshots under a root, and restore one into a service
// after checking its digests.
#include <filesystem>

#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/trusted_path.h"
#include "wb/src/api/admin.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/snapshot.h"

namespace api::admin {

namespace fs = std::filesystem;
using utils::Error;

namespace {

// Why a snapshot under `root` (empty: the service's backup_dir) named
// `name` (empty: a generated one) failed with `e`; `refusal` is what
// runServiceSnapshot said of a root another user controls.
std::string snapshotFailure(Error e, const tasks::admin_client::AdminClient& admin,
                            const std::string& root, const std::string& name,
                            const std::string& refusal) {
  switch (e) {
    case Error::UnsafePath:
      return "Snapshot root " + (root.empty() ? std::string("(backup_dir)") : root) +
             " refused: " +
             (refusal.empty() ? std::string("a folder or link on the way is not the workbench's "
                                            "own (see its log)")
                              : refusal);
    case Error::InvalidName:
      // The root and the name are the request's; the service's own name
      // was found registered.
      if (!root.empty() && !tasks::snapshot::checkRoot(root)) {
        return "Snapshot root '" + root + "' refused: it must be an absolute path without '..'";
      }
      return "Snapshot name '" + name + "' refused: a name is 1 to " +
             std::to_string(tasks::paths::kMaxNameLength) +
             " of the characters A-Z, a-z, 0-9, '.', '_' and '-', and neither '.' nor '..'";
    case Error::FailedToReadConfig:
      return "Failed to read service config to resolve backup_dir";
    case Error::FailedToParseConfig:
      return "Failed to parse service config";
    case Error::BackupDirNotConfigured:
      return "backup_dir is not set in service config - pass a path or configure it in config.yaml";
    case Error::PathAlreadyExists:
      return "A snapshot of that name exists already";
    case Error::BackupFailed:
      return "Snapshot failed: the service's backup failed: " +
             ops_common::failureReason(admin, Error::ServerError, "backup failed: ");
    default:
      return "Snapshot failed: " + std::string(utils::errorName(e));
  }
}

// One list entry; texts escaped, so any directory name gives valid JSON.
std::string entryJson(const std::string& name, const std::string& path,
                      const tasks::snapshot::Manifest& m) {
  std::string out;
  json::ObjectWriter o(out);
  o.str("name", name).str("path", path).str("kind", "snapshot");
  o.str("service", m.service.name).str("app", m.service.app);
  o.integer("created_at_ms", m.created_at_ms).boolean("has_wasm", m.wasm.present);
  o.uinteger("size_bytes", m.data.size_bytes);
  o.end();
  return out;
}

}  // namespace

Response AdminApiHandler::createSnapshot(const Request& req) const {
  if (!req.service) return refuse("Service is required");
  auto lease = services->pool().acquire(*req.service);
  if (!lease) return refuse("Not connected");
  tasks::snapshot::RunOptions opts;
  opts.root_override = req.backup_path;
  opts.name_override = req.name;
  std::string refusal;
  auto result =
      tasks::snapshot::runServiceSnapshot(*services, lease->admin(), opts, *req.service, &refusal);
  Response r;
  if (!result) {
    utils::log::error("default", "create-snapshot %s: error.%s", req.service->c_str(),
                      std::string(utils::errorName(result.error())).c_str());
    r = refuse(snapshotFailure(result.error(), lease->admin(), req.backup_path, req.name, refusal));
  } else {
    std::string text;
    json::ObjectWriter(text).str("snapshot_dir", result->snapshot_dir).str("name", result->name);
    r = ok(std::move(text));
  }
  lease->release(false);
  return r;
}

Response AdminApiHandler::listSnapshots(const Request& req) const {
  if (req.backup_path.empty()) return refuse("Snapshot root path is required");
  if (!utils::path::checkNoNul(req.backup_path)) return refuse("Invalid snapshot root path");
  std::error_code ec;
  fs::directory_iterator it(req.backup_path, ec);
  if (ec) return ok("[]");
  std::string list = "[";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    const std::string path = req.backup_path + "/" + name;
    auto manifest = tasks::snapshot::readManifest(path);
    if (!manifest) continue;
    if (list.size() > 1) list.push_back(',');
    list += entryJson(name, path, *manifest);
  }
  list.push_back(']');
  return ok(std::move(list));
}

Response AdminApiHandler::restoreSnapshot(const Request& req) const {
  if (!req.service) return refuse("Service is required");
  if (req.backup_path.empty()) return refuse("Snapshot path is required");
  if (req.target_path.empty()) return refuse("Target path is required");
  const std::string& dir = req.backup_path;
  // What a restore reads must be out of other users' reach.
  std::string refusal;
  if (auto checked = utils::trusted_path::checkFolder(
          dir, {.scope = "default", .purpose = "snapshot", .create_mode = 0}, &refusal);
      !checked && checked.error() == Error::UnsafePath) {
    return refuse("Snapshot folder refused: " + refusal);
  }
  auto manifest = tasks::snapshot::readManifest(dir);
  if (!manifest) {
    utils::log::error("default", "restore-snapshot: read manifest at %s: error.%s", dir.c_str(),
                      std::string(utils::errorName(manifest.error())).c_str());
    return refuse("Failed to read snapshot manifest");
  }
  if (auto checked = tasks::snapshot::verifyIntegrity(dir, *manifest); !checked) {
    utils::log::error("default", "restore-snapshot: integrity check failed: error.%s",
                      std::string(utils::errorName(checked.error())).c_str());
    return refuse("Snapshot integrity check failed");
  }
  const std::string app = ops_common::appOf(*services, *req.service);
  // A rollback puts the module in place while the server is offline and
  // before it is restarted, so the restarted service loads data and module
  // together; a snapshot unpacked into another folder leaves the module of
  // the running service alone.
  auto copy_module = [&]() -> std::optional<std::string> {
    if (!manifest->wasm.present) return std::nullopt;
    tasks::paths::Paths paths(services->wbConfig().getDataDir());
    auto dst = paths.serviceWasm(app, *req.service);
    if (!dst) return "Failed to resolve WASM destination";
    if (auto copied = copyFilePath(dir + "/" + manifest->wasm.file, *dst); !copied) {
      utils::log::error("default", "restore-snapshot: wasm copy failed: error.%s",
                        std::string(utils::errorName(copied.error())).c_str());
      return "Failed to copy WASM binary";
    }
    return std::nullopt;
  };
  auto done = ops_common::restoreService(*services, *req.service,
                                         dir + "/" + manifest->data.file, req.target_path,
                                         copy_module);
  if (!done) return refuse(done.error());
  return ok(done->toJson(req.target_path));
}

}  // namespace api::admin
