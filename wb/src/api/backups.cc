#include "wb/src/api/backups.h"

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"

namespace api::backup {

using Response = BackupApiHandler::Response;

namespace {

Response refuse(std::string_view error) {
  Response r;
  r.error = std::string(error);
  return r;
}

// The service's backup_dir as its configuration says; empty when it sets
// none or the configuration cannot be read.
std::string configuredBackupDir(tasks::admin_client::AdminClient& admin) {
  auto config = admin.getConfig();
  if (!config) return {};
  auto doc = bson::BsonDocument::init(*config);
  if (!doc) return {};
  auto dir = doc->getString("backup_dir");
  return dir && *dir ? std::string(**dir) : std::string();
}

// Why a backup into `path` (empty: the service's backup_dir) failed, with
// the folder it was meant for, so the user can tell a wrong folder from a
// server that has none configured.
std::string backupFailure(tasks::admin_client::AdminClient& admin, utils::Error error,
                          const std::string& path) {
  std::string why = ops_common::failureReason(admin, error);
  // The server's text starts with its own "backup failed: ".
  constexpr std::string_view kServerPrefix = "backup failed: ";
  if (why.starts_with(kServerPrefix)) why.erase(0, kServerPrefix.size());
  if (!path.empty()) return "Backup into '" + path + "' failed: " + why;
  const std::string dir = configuredBackupDir(admin);
  if (!dir.empty()) return "Backup into the service's backup_dir '" + dir + "' failed: " + why;
  return "Backup failed: " + why +
         ": no backup path was given and the service's configuration sets no backup_dir; "
         "give a path or set backup_dir in its config.yaml";
}

}  // namespace

utils::Result<std::string> BackupApiHandler::handle(const Request& req) const {
  if (req.action == "list") return json::serialize(listBackups(req));
  if (req.action == "create") return json::serialize(createBackup(req));
  if (req.action == "restore") return json::serialize(restoreBackup(req));
  if (req.action == "delete") return json::serialize(deleteBackup(req));
  return json::serialize(refuse("Unknown action"));
}

Response BackupApiHandler::listBackups(const Request& req) const {
  if (req.service.empty()) return refuse("Service is required");
  auto lease = services->pool().acquire(req.service);
  if (!lease) return refuse("Not connected");
  auto reply = lease->client().list(operation::DocType::Backup);
  lease->release(false);
  if (!reply) return refuse("Failed to list backups");
  Response r;
  r.success = true;
  r.backups = ops_common::listRecordsJson(*reply);
  return r;
}

Response BackupApiHandler::createBackup(const Request& req) const {
  auto lease = services->pool().acquire(req.service);
  if (!lease) return refuse("Not connected");
  auto summary = lease->admin().backup(req.backup_path);
  if (!summary) {
    std::string why = backupFailure(lease->admin(), summary.error(), req.backup_path);
    lease->release(false);
    return refuse(why);
  }
  lease->release(false);
  Response r;
  r.success = true;
  r.result = ops_common::replyText(*summary);
  return r;
}

Response BackupApiHandler::restoreBackup(const Request& req) const {
  auto done =
      ops_common::restoreService(*services, req.service, req.backup_path, req.target_path);
  if (!done) return refuse(done.error());
  Response r;
  r.success = true;
  r.result = done->toJson(req.target_path);
  return r;
}

Response BackupApiHandler::deleteBackup(const Request& req) const {
  auto lease = services->pool().acquire(req.service);
  if (!lease) return refuse("Not connected");
  auto dropped = lease->admin().drop(operation::DocType::Backup, req.backup_path);
  lease->release(false);
  if (!dropped) return refuse("Delete failed");
  Response r;
  r.success = true;
  return r;
}

}  // namespace api::backup
