#pragma once
// GET "/api/health": whether the workbench holds its system-database
// connection. A peer checks readiness by looking for {"ready":true at the
// start of the body.

#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::health {

struct HealthResponse {
  bool ready = false;
  std::string systemdb;
  std::string role;
  void writeJson(std::string& out) const;
};

struct HealthHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

}  // namespace api::health
