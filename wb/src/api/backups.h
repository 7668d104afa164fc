#pragma once
// POST "/api/backups": lists, creates, restores and deletes backups of one
// deployed database service ("list", "create", "restore", "delete").

#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/ops_requests.h"
#include "wb/src/model/ops_responses.h"
#include "wb/src/tasks/services.h"

namespace api::backup {

struct BackupApiHandler {
  using Request = model::requests::backup::BackupRequest;
  using Response = model::responses::backup::BackupResponse;
  tasks::services::AppServices* services = nullptr;

  utils::Result<std::string> handle(const Request& req) const;
  Response listBackups(const Request& req) const;
  Response createBackup(const Request& req) const;
  Response restoreBackup(const Request& req) const;
  Response deleteBackup(const Request& req) const;
};

}  // namespace api::backup
