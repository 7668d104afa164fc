/*
 * Answers backup requests for one service by borrowing a connection from the pool. handle picks
 * the method by action and serializes what it returns, so failures in the methods become replies
 * with an error text. List, create and delete each acquire a lease, make one call and release the
 * lease on both outcomes. Restore leaves the connection work to ops_common::restoreService.
 */
#include "wb/src/api/backups.h"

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
  // Released before the reply is examined, so the refusal and the success path share one release.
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
    // The explanation is worked out with the same admin client, so the lease is released only
    // after it.
    std::string why = ops_common::backupFailure(lease->admin(), summary.error(), req.backup_path);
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
  // Gets the services object rather than a lease, and its error is already the text for the reply.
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
  // backup_path serves here as the name of the backup record to drop.
  auto dropped = lease->admin().drop(operation::DocType::Backup, req.backup_path);
  lease->release(false);
  if (!dropped) return refuse("Delete failed");
  Response r;
  r.success = true;
  return r;
}

}  // namespace api::backup
