#pragma once
// GET "/api/health": whether the workbench's login to its system database
// works, checked with one exchange: "systemdb" is "connected",
// "disconnected" (no login held), "login_refused" (the server refuses its
// key, as after a restore of older data) or "unreachable" (another
// failure, named in "error"). A peer checks readiness by looking for
// {"ready":true at the start of the body.

#include <optional>
#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::health {

struct HealthResponse {
  bool ready = false;
  std::string systemdb;
  std::string role;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

struct HealthHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

}  // namespace api::health
