/*
 * Creates, deletes and lists apps, keeping each app's record and its folder in step. Creation
 * makes the folders first and writes the record last; deletion stops the program, removes the
 * record and only then the folder. Creation picks its port from the ports already recorded, so it
 * holds the shared port allocation lock from the name lookup until the record is stored. Listing
 * joins two sources: the stored records and the live state the app manager reports.
 */
#include "wb/src/api/apps.h"

#include <filesystem>
#include <mutex>

#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/json.h"
#include "wb/src/api/services_status.h"
#include "wb/src/tasks/app_manager.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace api::app {

namespace log = utils::log;
using bson::document::BsonDocument;
using tasks::services::bsonGetInt32;
using tasks::services::bsonGetString;

namespace {

constexpr std::string_view kScope = "api_app";

AppActionResponse failed(std::string_view msg) {
  AppActionResponse r;
  r.error = std::string(msg);
  return r;
}

// Returns a copy, so the text does not depend on how long the document lives.
std::string textOr(std::string_view doc, std::string_view field, std::string_view fallback) {
  auto v = bsonGetString(doc, field);
  return std::string(v ? *v : fallback);
}

}  // namespace

std::span<const bramb::http::Field<AppRequest>> AppRequest::fields() {
  static const bramb::http::Field<AppRequest> f[] = {{"action", &AppRequest::action},
                                                     {"name", &AppRequest::name},
                                                     {"description", &AppRequest::description}};
  return f;
}

void AppActionResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("success", success);
  if (port) o.integer("port", *port);
  o.optStr("error", error);
}

void ServiceInfo::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.str("name", name).str("description", description).str("admin_uid", admin_uid);
  o.str("service_type", service_type).str("status", status);
  o.integer("port", port).integer("wasm_port", wasm_port);
}

void AppInfo::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.str("name", name).str("description", description).str("path", path);
  o.integer("port", port).str("status", status);
  json::writeValue(o.key("services"), services);
  o.str("shell_status", shell_status).uinteger("shell_port", shell_port);
  o.integer("shell_pid", shell_pid);
}

void ListAppsResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("success", success);
  json::writeValue(o.key("apps"), apps);
  o.optStr("error", error);
}

// Scans the records for the highest port and returns the one after it. Gaps are not filled: with
// 8000 and 8003 recorded the answer is 8004, not 8001. The outer result fails on unreadable
// records, the inner optional is empty when the range is used up.
utils::Result<std::optional<uint16_t>> AppCreateHandler::nextAvailableAppPort(
    tasks::storage::WbStorage& store) {
  auto apps = store.listApps();
  if (!apps) return std::unexpected(apps.error());
  if (apps->empty()) return kAppPortFloor;
  // Starting one below the floor makes the result 8000 when no record has a port in range.
  int64_t highest = kAppPortFloor - 1;
  for (const auto& app : *apps) {
    auto p = bsonGetInt32(app.value, "port");
    if (!p) continue;
    const auto port = static_cast<uint16_t>(*p);
    if (port >= kAppPortFloor && port > highest) highest = port;
  }
  // 65535 is the last port there is, and one more would wrap to 0 in uint16_t.
  if (highest >= 65535) return std::optional<uint16_t>();
  return static_cast<uint16_t>(highest + 1);
}

utils::Result<std::string> AppCreateHandler::handle(const Request& req) const {
  // The refusal stands unless one of the two actions below replaces it.
  utils::Result<AppActionResponse> r = failed("Unknown action");
  if (req.action == "create") r = create(req);
  if (req.action == "delete") r = remove(req);
  if (!r) return std::unexpected(r.error());
  return json::serialize(*r);
}

utils::Result<AppActionResponse> AppCreateHandler::create(const Request& req) const {
  if (req.name.empty()) return failed("App name is required");
  if (!tasks::paths::checkName(req.name)) return failed("Invalid app name");
  auto store = services->storage();
  if (!store) return failed(api::services::recordsUnreadable(std::nullopt));
  // One creation at a time, so two apps never share a name or a port.
  std::lock_guard ports(deploy::portAllocationMutex());
  // Looked up under the lock: checked any earlier, two requests for the same name could both find
  // it free.
  auto found = store->getApp(req.name);
  if (!found) return failed(api::services::recordsUnreadable(found.error()));
  if (*found) return failed("App already exists");
  auto* sm = services->serviceManager();
  if (sm == nullptr) return failed("Service manager not initialized");
  auto port = nextAvailableAppPort(*store);
  if (!port) return failed(api::services::recordsUnreadable(port.error()));
  // The records were readable here, but no port is left above the highest one.
  if (!*port) return failed("No free port");
  if (!sm->createAppDir(req.name)) return failed("Failed to create app directory");
  const tasks::paths::Paths paths(sm->dataDir());
  auto dir = paths.appDir(req.name);
  if (!dir) return std::unexpected(dir.error());
  auto pub = paths.appPublic(req.name);
  if (!pub) return std::unexpected(pub.error());
  ORV_TRY(tasks::file_util::makeDirs(*pub));
  // Written once the folders exist, so a failure in making them leaves no record behind. It also
  // has to happen under the lock, because the next creation finds this port taken only through the
  // record.
  if (auto put = store->putApp(req.name, req.description, *dir, **port); !put) {
    return failed("Failed to store app: " + api::services::recordsUnreadable(put.error()));
  }
  log::info(kScope, "created app '%s' on port %u", req.name.c_str(), **port);
  AppActionResponse r;
  r.success = true;
  r.port = **port;
  return r;
}

// Every check comes before the first change, so a refused delete leaves the program, the record
// and the folder alone.
utils::Result<AppActionResponse> AppCreateHandler::remove(const Request& req) const {
  if (req.name.empty()) return failed("App name is required");
  auto store = services->storage();
  if (!store) return failed(api::services::recordsUnreadable(std::nullopt));
  if (!tasks::paths::checkName(req.name)) return failed("Invalid app name");
  // The record is kept in found because its services are examined below.
  auto found = store->getApp(req.name);
  if (!found) return failed(api::services::recordsUnreadable(found.error()));
  if (!*found) return failed("App not found");
  auto doc = BsonDocument::init((*found)->value);
  if (!doc) return failed("Parse error");
  auto field = doc->getField("services");
  if (!field) return std::unexpected(field.error());
  // A record without a services field counts as having none. A field that is not an array fails
  // with TypeMismatch before anything is stopped.
  if (*field) {
    const auto* arr = (*field)->getIf<bson::document::BsonArray>();
    if (arr == nullptr) return utils::fail(utils::Error::TypeMismatch);
    auto n = arr->len();
    // The length alone decides; the status recorded in an entry is not looked at.
    if (n && *n > 0) return failed("Cannot delete app with active services");
  }
  // The program must not outlive its folder and PID file. An app that is
  // not running fails to stop, which is no reason to keep it.
  if (auto* am = services->appManager()) (void)am->stop(req.name);
  // The folder goes only with the record, so a delete that could not
  // remove the record can be asked again and finds everything as it was.
  if (auto deleted = store->deleteApp(req.name); !deleted) {
    return failed("The app's program was stopped, but its record could not be removed (delete "
                  "it again): " + api::services::recordsUnreadable(deleted.error()));
  }
  if (auto* sm = services->serviceManager()) {
    auto dir = tasks::paths::Paths(sm->dataDir()).appDir(req.name);
    // An empty path is never handed to remove_all. Filesystem failures land in ec instead of being
    // thrown, and since the record is gone by now, the reply is a success either way.
    if (dir && !dir->empty()) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }
  }
  AppActionResponse r;
  r.success = true;
  return r;
}

utils::Result<std::string> AppListHandler::handle(const Request&) const {
  ListAppsResponse reply;
  // ListAppsResponse starts out with success true, so a refusal has to clear it.
  auto refuse = [&reply](std::optional<utils::Error> e) {
    reply.success = false;
    reply.error = api::services::recordsUnreadable(e);
    return json::serialize(reply);
  };
  auto store = services->storage();
  if (!store) return refuse(std::nullopt);
  auto apps = store->listApps();
  if (!apps) return refuse(apps.error());
  auto* am = services->appManager();
  for (const auto& rec : *apps) {
    // A record that does not parse is left out, and the other apps are still listed.
    if (!BsonDocument::init(rec.value)) continue;
    AppInfo info;
    info.name = textOr(rec.value, "name", "unknown");
    info.description = textOr(rec.value, "description", "");
    info.path = textOr(rec.value, "path", "");
    info.port = bsonGetInt32(rec.value, "port").value_or(0);
    // Runs for each service entry in the record. The return inside the lambda skips one unreadable
    // entry, not the whole app.
    tasks::services::forEachAppService(rec.value, [&](std::string_view, std::string_view svc) {
      if (!BsonDocument::init(svc)) return;
      ServiceInfo s;
      s.name = textOr(svc, "name", "");
      s.description = textOr(svc, "description", "");
      s.admin_uid = textOr(svc, "admin_uid", "");
      s.service_type = textOr(svc, "service_type", "standalone");
      s.status = textOr(svc, "status", "unknown");
      s.port = bsonGetInt32(svc, "port").value_or(0);
      s.wasm_port = bsonGetInt32(svc, "wasm_port").value_or(0);
      info.services.push_back(std::move(s));
    });
    // Without an app manager the shell fields keep their defaults, "not_deployed" and zeros.
    if (am != nullptr) {
      const auto st = am->status(info.name);
      info.shell_status = std::string(st.state);
      // The reply has no empty form for the pid, so 0 means there is none.
      info.shell_pid = st.pid.value_or(0);
      info.shell_port = st.port;
    }
    reply.apps.push_back(std::move(info));
  }
  return json::serialize(reply);
}

}  // namespace api::app
