#include "wb/src/api/health.h"

#include "wb/src/api/json.h"
#include "wb/src/tasks/storage.h"

namespace api::health {

void HealthResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("ready", ready).str("systemdb", systemdb).str("role", role).optStr("error", error);
}

utils::Result<std::string> HealthHandler::handle(const Request&) const {
  HealthResponse r;
  r.role = services->role();
  auto store = services->storage();
  if (!store) {
    r.systemdb = "disconnected";
    return json::serialize(r);
  }
  // A store is held also once its login stopped working (the server
  // restarted on data with other keys): only an exchange tells.
  auto alive = store->ping();
  r.ready = alive.has_value();
  if (alive) {
    r.systemdb = "connected";
  } else if (alive.error() == utils::Error::InvalidCredentials ||
             alive.error() == utils::Error::Unauthenticated) {
    // A refused key, or a login the server ended (its key was changed
    // elsewhere): either way the workbench's key no longer lets it in.
    r.systemdb = "login_refused";
  } else {
    r.systemdb = "unreachable";
    r.error = std::string(utils::errorName(alive.error()));
  }
  return json::serialize(r);
}

}  // namespace api::health
