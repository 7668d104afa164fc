#pragma once
// POST "/api/admin": administrative actions on one deployed database
// service through its pooled connection: users and their keys, backups,
// snapshots, configuration, and the service's mode and replication role.
// Refusals and failures are answered as {"success":false,"error":...}.

#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/model/ops_requests.h"
#include "wb/src/model/ops_responses.h"
#include "wb/src/tasks/services.h"

namespace api::admin {

using Response = model::responses::admin::AdminResponse;

struct AdminApiHandler {
  using Request = model::requests::admin::AdminRequest;
  tasks::services::AppServices* services = nullptr;

  utils::Result<std::string> handle(const Request& req) const;

  Response listUsers(const Request& req) const;
  Response createUser(const Request& req) const;
  Response deleteUser(const Request& req) const;
  Response updateUser(const Request& req) const;
  Response regenerateKey(const Request& req) const;
  Response listBackups(const Request& req) const;
  Response createBackup(const Request& req) const;
  Response restoreBackup(const Request& req) const;
  Response deleteBackup(const Request& req) const;
  Response getConfig(const Request& req) const;
  Response setConfig(const Request& req) const;
  // set-mode ("online" or "offline"), promote and demote.
  Response setMode(const Request& req) const;
  Response promote(const Request& req, bool to_command) const;
  // Writes `type` into the workbench's record of the service (its app's
  // entry, else its "wbservices" record); a failure is logged.
  void recordServiceType(const std::string& name, std::string_view type) const;
  // Snapshots (admin_snapshots.cc).
  Response createSnapshot(const Request& req) const;
  Response listSnapshots(const Request& req) const;
  Response restoreSnapshot(const Request& req) const;
};

Response refuse(std::string_view error);
Response ok(std::optional<std::string> data = std::nullopt);

// Copies the source file to the destination as a new private file
// (kPrivateFileMode) renamed into place.
utils::Result<void> copyFilePath(const std::string& src, const std::string& dst);

}  // namespace api::admin
