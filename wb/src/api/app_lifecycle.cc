/*
 * Runs one action per request on an app that is already recorded. handle checks the name and the
 * app records, makes the one app manager call the action asks for, and then asks the manager for
 * the state that call left behind. Refusals go through one lambda that fills the error of the
 * reply, whose success is false until the very end.
 */
#include "wb/src/api/app_lifecycle.h"

#include "wb/src/api/json.h"
#include "wb/src/api/services_status.h"
#include "wb/src/tasks/storage.h"
#include "wb/src/tasks/app_manager.h"
#include "wb/src/tasks/paths.h"

namespace api::app_lifecycle {

std::span<const bramb::http::Field<AppLifecycleRequest>> AppLifecycleRequest::fields() {
  static const bramb::http::Field<AppLifecycleRequest> f[] = {
      {"action", &AppLifecycleRequest::action}, {"app", &AppLifecycleRequest::app}};
  return f;
}

void AppLifecycleResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("success", success).optStr("status", status);
  if (port) o.uinteger("port", *port);
  if (pid) o.integer("pid", *pid);
  o.optStr("error", error);
}

utils::Result<std::string> AppLifecycleHandler::handle(const Request& req) const {
  AppLifecycleResponse r;
  auto refuse = [&](std::string_view msg) {
    r.error = std::string(msg);
    return json::serialize(r);
  };
  if (req.app.empty()) return refuse("App name is required");
  auto* am = services->appManager();
  if (am == nullptr) return refuse("App manager not initialized");
  if (!tasks::paths::checkName(req.app)) return refuse("Invalid app name");
  // An action on an app the records do not hold is refused, so a stop never
  // answers success for an app that was never there.
  auto store = services->storage();
  // No store means there is no error to pass on, hence nullopt.
  if (!store) return refuse(api::services::recordsUnreadable(std::nullopt));
  auto found = store->getApp(req.app);
  if (!found) return refuse(api::services::recordsUnreadable(found.error()));
  // The lookup has two layers: the outer one fails when the records cannot be read, the inner one
  // is empty when the app is absent.
  if (!*found) return refuse("App not found");
  utils::Result<void> done;
  if (req.action == "start") {
    done = am->start(req.app);
  } else if (req.action == "stop") {
    done = am->stop(req.app);
  } else if (req.action == "restart") {
    done = am->restart(req.app);
  } else {
    return refuse("Unknown action. Use: start, stop, restart");
  }
  if (!done) return refuse(utils::errorName(done.error()));
  const auto st = am->status(req.app);
  r.success = true;
  r.status = std::string(st.state);
  // Port 0 stands for no port, so the reply leaves the field out.
  if (st.port != 0) r.port = st.port;
  r.pid = st.pid;
  return json::serialize(r);
}

}  // namespace api::app_lifecycle
