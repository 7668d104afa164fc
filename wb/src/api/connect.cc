#include "wb/src/api/connect.h"

#include "lib/utils/log.h"
#include "wb/src/api/json.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/storage.h"

namespace api::connect {

namespace log = utils::log;
using model::responses::connect::ConnectResponse;

namespace {

ConnectResponse failed(std::string_view error) {
  ConnectResponse r;
  r.error = std::string(error);
  return r;
}

}  // namespace

ConnectResponse ConnectApiHandler::doConnect(std::string_view service, std::string uid,
                                             std::string key) const {
  if (uid.empty() || key.empty()) {
    if (auto store = services->storage()) {
      auto found = store->findByField(tasks::storage::Store::services, "name", service);
      if (found && *found) {
        const std::string& rec = (*found)->value;
        if (auto u = tasks::services::bsonGetString(rec, "admin_uid")) uid = std::string(*u);
        if (auto k = tasks::services::bsonGetString(rec, "admin_key")) key = std::string(*k);
      }
    }
  }
  auto list = services->databases();
  const tasks::services::DbEntry* entry = nullptr;
  for (const auto& e : *list) {
    if (e.name == service) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return failed("Service not found");
  auto& pool = services->pool();
  pool.registerService(entry->name, entry->host, entry->port, uid, key, entry->tls);
  auto lease = pool.acquire(entry->name);
  if (!lease) {
    pool.unregister(entry->name);
    return failed("Connection failed");
  }
  const std::string role = tasks::services::AppServices::detectRole(lease->client(), uid);
  lease->release(false);
  pool.setRole(entry->name, role);
  log::info("services", "Connected to %s as %s (role: %s)", entry->label.c_str(), uid.c_str(),
            role.c_str());
  ConnectResponse r;
  r.success = true;
  r.role = role;
  return r;
}

utils::Result<std::string> ConnectApiHandler::handle(const Request& req) const {
  if (req.service) return json::serialize(doConnect(*req.service, req.uid, req.key));
  if (req.db) {
    if (auto name = services->databaseName(*req.db)) {
      return json::serialize(doConnect(*name, req.uid, req.key));
    }
  }
  return json::serialize(failed("Service name is required"));
}

utils::Result<std::string> DisconnectApiHandler::handle(const Request& req) const {
  if (req.service) {
    services->disconnectByName(*req.service);
  } else if (req.db) {
    services->disconnectDb(*req.db);
  }
  return json::serialize(model::responses::SuccessResponse{});
}

}  // namespace api::connect
