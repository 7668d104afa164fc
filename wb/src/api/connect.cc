#include "wb/src/api/connect.h"

#include <optional>

#include "lib/utils/log.h"
#include "wb/src/api/json.h"
#include "wb/src/api/system_db.h"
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

// The login stored for a service: its "wbservices" record, else its entry
// in an app record. Each of uid and key is there only when the record holds
// it as a string. The replies never carry keys, so the interface relies on
// this to connect to any deployed service.
struct StoredLogin {
  std::optional<std::string> uid;
  std::optional<std::string> key;
};

// nullopt when there is no records store or no record; the store's error
// when the record cannot be read.
utils::Result<std::optional<StoredLogin>> storedLogin(tasks::services::AppServices& s,
                                                      std::string_view service) {
  auto store = s.storage();
  if (!store) return std::nullopt;
  auto record = tasks::services::findServiceRecord(*store, service);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  StoredLogin l;
  if (auto u = tasks::services::bsonGetString(**record, "admin_uid")) l.uid = std::string(*u);
  if (auto k = tasks::services::bsonGetString(**record, "admin_key")) l.key = std::string(*k);
  return l;
}

}  // namespace

ConnectResponse ConnectApiHandler::doConnect(std::string_view service, std::string uid,
                                             std::string key) const {
  // A request that lacks either half logs in with the stored login as a
  // whole: a stored key belongs to the stored user id, not the one asked for.
  const bool posted_login = !uid.empty() && !key.empty();
  if (!posted_login) {
    // A login that cannot be read is not an empty one: connecting with
    // nothing would replace the working registration and then drop it.
    auto stored = storedLogin(*services, service);
    if (!stored) {
      log::warn("services", "the stored login of '%.*s' cannot be read: %s",
                static_cast<int>(service.size()), service.data(), log::errorText(stored.error()));
      return failed("The stored login of '" + std::string(service) +
                    "' cannot be read from the system database (" +
                    std::string(utils::errorName(stored.error())) +
                    "): nothing was changed. Try again once it answers, or give the user id "
                    "and key.");
    }
    if (*stored) {
      if ((*stored)->uid) uid = *(*stored)->uid;
      if ((*stored)->key) key = *(*stored)->key;
    }
  }
  // The system database's entry with the user the workbench's records
  // store logs in as is that login: a key changed elsewhere must reach the
  // records too, and every key goes past the guard that keeps wrong ones
  // from locking the workbench's address out. A refused key leaves the
  // working login and the pool's entry as they were.
  // That login also records the key that worked, and says when it could
  // not.
  std::optional<std::string> note;
  const bool system_db_login = service == tasks::services::kSystemDbService && !uid.empty() &&
                               !key.empty() && uid == services->systemDbLoginUid();
  if (system_db_login) {
    system_db::Login login = system_db::loginToSystemDb(*services, uid, key);
    if (login.refused) return failed(*login.refused);
    note = std::move(login.note);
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
  r.message = std::move(note);
  // A key that logs in where the record holds another for this user (it
  // was changed while the record could not be written, or elsewhere) is
  // the one that works: the record takes it, or the next start logs in
  // with the old one and the service is lost to the workbench.
  if (posted_login && !system_db_login) {
    if (auto recorded = services->recordServiceKey(entry->name, uid, key); !recorded) {
      log::warn("services", "the key of '%s' on '%s' that logged in is not recorded: %s",
                uid.c_str(), entry->name.c_str(), log::errorText(recorded.error()));
      r.message = "Connected, but the workbench could not record this key of '" + uid +
                  "' for '" + entry->name + "' (" +
                  std::string(utils::errorName(recorded.error())) +
                  "): after a restart it logs in with the key it had; connect again with this "
                  "key once the system database answers.";
    }
  }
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
