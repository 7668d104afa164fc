#include "wb/src/api/health.h"

#include "wb/src/api/json.h"

namespace api::health {

void HealthResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("ready", ready).str("systemdb", systemdb).str("role", role);
}

utils::Result<std::string> HealthHandler::handle(const Request&) const {
  HealthResponse r;
  r.ready = services->hasStorage();
  r.systemdb = r.ready ? "connected" : "disconnected";
  r.role = services->role();
  return json::serialize(r);
}

}  // namespace api::health
