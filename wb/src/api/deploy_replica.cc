#include "wb/src/api/deploy_replica.h"

#include <filesystem>

#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "wb/src/api/config_yaml.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/deploy_config.h"
#include "wb/src/api/json.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace api::deploy_replica {

namespace log = utils::log;
using bramb::http::Request;
using bramb::http::Response;
using bramb::http::Status;
using bson::document::BsonDocument;
using tasks::storage::Store;

namespace {

constexpr std::string_view kScope = "deploy_replica";

utils::Result<void> fail(Response& res, std::string_view msg) {
  return writeError(res, Status::internal_server_error, msg);
}

std::optional<uint16_t> parsePort(std::string_view text) {
  auto v = tasks::config::parseConfigNumber(text, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// The top-level `port` of a posted configuration as the server reads it
// (a key of a section, or a comment after the value, is not it); nullopt
// when the text is no YAML mapping or gives none.
std::optional<std::string> topLevelPort(std::string_view config_text) {
  const config_yaml::ConfigYaml posted(config_text);
  if (!posted.error().empty()) return std::nullopt;
  bool single_quoted = false;
  return posted.topLevel("port", &single_quoted);
}

utils::Result<void> replicaUndeploy(tasks::services::AppServices& s, const Request& req,
                                    Response& res) {
  auto name = req.getFormParam("name");
  if (!name) return fail(res, "Service name is required");
  const std::string app = req.getFormParam("app").value_or("");
  if (!tasks::paths::checkName(*name)) return fail(res, "Invalid service name");
  if (!app.empty() && !tasks::paths::checkName(app)) return fail(res, "Invalid app name");
  auto store = s.storage();
  auto* sm = s.serviceManager();
  // The process goes first; its records only once it has stopped.
  sm->undeploy(app, *name);
  auto st = sm->status(app, *name);
  if (st && st->state == tasks::service_manager::ServiceState::running) {
    log::error(kScope, "replica undeploy failed for '%s': still running", name->c_str());
    return fail(res, "Service is still running");
  }
  s.pool().unregister(*name);
  if (!app.empty()) {
    ORV_TRY(store->removeServiceFromApp(app, *name));
  } else if (auto rec = store->findByField(Store::services, "name", *name); rec && *rec) {
    ORV_TRY(store->remove(Store::services, (*rec)->key));
    store->flush();
  }
  if (auto* sched = s.scheduler()) sched->unwatchService(*name);
  // The replica is gone either way; a schedule left enabled is disabled
  // when the name is deployed again.
  if (auto left = deploy::disableSchedulesOf(*store, *name, kScope); !left) {
    log::error(kScope, "replica '%s' undeployed, but its schedules could not be disabled: %s",
               name->c_str(), log::errorText(left.error()));
  }
  s.reloadDeployedServices();
  log::info(kScope, "replica undeployed '%s'", name->c_str());
  return writeSuccess(res);
}

utils::Result<void> replicaDeploy(tasks::services::AppServices& s, const Request& req,
                                  Response& res) {
  auto name = req.getFormParam("name");
  if (!name) return fail(res, "Service name is required");
  if (name->empty()) return fail(res, "Service name cannot be empty");
  const std::string app = req.getFormParam("app").value_or("");
  auto config_yaml = req.getFormParam("config_yaml");
  if (!config_yaml) return fail(res, "config_yaml is required");
  const std::string admin_uid = req.getFormParam("admin_uid").value_or("admin");
  auto admin_key = req.getFormParam("admin_key");
  if (!admin_key) return fail(res, "admin_key is required");
  const std::string description = req.getFormParam("description").value_or("");
  const std::string primary_host = req.getFormParam("primary_host").value_or("127.0.0.1");
  const auto primary_port_text = req.getFormParam("primary_port");
  if (!tasks::paths::checkName(*name)) return fail(res, "Invalid service name");
  if (!app.empty() && !tasks::paths::checkName(app)) return fail(res, "Invalid app name");
  if (!deploy_config::isValidHost(primary_host)) return fail(res, "Invalid primary_host");
  uint16_t primary_port = 0;
  if (primary_port_text) {
    auto p = parsePort(*primary_port_text);
    if (!p || *p == 65535) return fail(res, "Invalid primary_port");
    primary_port = *p;
  }

  auto store = s.storage();
  auto* sm = s.serviceManager();
  const tasks::paths::Paths paths(sm->dataDir());
  // As on the command node: held until the record is stored, so that two
  // deploys of one name cannot both pass the check below.
  std::lock_guard held(deploy::portAllocationMutex());
  // A name the workbench keeps, or one a service already has, would make
  // the replica take that service's place; refused before anything is made.
  auto taken = tasks::services::deployNameRefusal(*store, *name);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return fail(res, **taken);
  if (!app.empty()) {
    auto found = store->getApp(app);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      auto dir = paths.appDir(app);
      if (!dir) return std::unexpected(dir.error());
      ORV_TRY(tasks::file_util::makeDirs(*dir));
      ORV_TRY(store->putApp(app, "", *dir, 0));
    }
  }
  uint16_t replica_port = 0;
  if (primary_port != 0) {
    replica_port = static_cast<uint16_t>(primary_port + 1);
  } else if (auto q = topLevelPort(*config_yaml)) {
    if (auto p = parsePort(*q); p && *p != 0 && *p != 65535) {
      replica_port = static_cast<uint16_t>(*p + 1);
    }
  }
  auto dir = paths.serviceDir(app, *name);
  if (!dir) return std::unexpected(dir.error());
  // Like every service, the replica keeps its exported and backed-up files
  // in its own folder.
  auto exchange = paths.serviceExchangeDir(*name);
  if (!exchange) return std::unexpected(exchange.error());
  const std::string& listen = s.wbConfig().listen_host;
  std::vector<size_t> touched;
  const std::string text = deploy_config::transformConfigForQuery(
      *config_yaml, {primary_host, primary_port, replica_port, *dir, listen, *exchange}, &touched);
  // The replica must run as a query node on its own port and folder, as
  // the server reads the text, with every other setting as posted but the
  // replication ones (and the address it listens on) the rewrite sets.
  const config_yaml::ManagedKey keys[] = {
      {{"service_type"}, "query"},
      {{"port"}, std::to_string(replica_port)},
      {{"base_dir"}, *dir},
      {{"exchange_dir"}, *exchange}};
  std::vector<std::string_view> owned = {"replica.enabled", "replica.address", "replica.port"};
  if (!listen.empty()) owned.push_back("address");
  if (auto why = config_yaml::checkRewrite(*config_yaml, touched, text, keys, owned)) {
    return fail(res, "Config YAML cannot be rewritten safely: " + *why);
  }
  // As on the command node: the folder an undeployed replica left holds its
  // old data and admin user, so it is kept beside and the replica starts
  // fresh (its primary ships it everything again).
  std::optional<std::string> kept;
  if (tasks::file_util::exists(*dir)) {
    auto st = sm->status(app, *name);
    if (!st) return std::unexpected(st.error());
    if (st->state == tasks::service_manager::ServiceState::running) {
      return fail(res, "A process still runs in the folder of an earlier '" + *name + "'");
    }
    kept = deploy::keepFolderAside(*dir);
    if (!kept) return fail(res, "Could not move the files of the earlier '" + *name + "' aside");
    log::info(kScope, "files of the undeployed replica '%s' kept in %s", name->c_str(),
              kept->c_str());
  }
  // Its exchange folder too: the earlier replica's backups are not this one's.
  auto kept_exchange = deploy::keepExchangeAside(*store, *exchange, *name);
  const auto unmake = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    if (kept) std::filesystem::rename(*kept, *dir, ec);
    if (kept_exchange && *kept_exchange) {
      std::filesystem::remove_all(*exchange, ec);
      std::filesystem::rename(**kept_exchange, *exchange, ec);
    }
  };
  if (!kept_exchange) {
    unmake();
    return fail(res, "Could not move the exchange folder of the earlier '" + *name + "' aside: " +
                         std::string(utils::errorName(kept_exchange.error())));
  }
  if (*kept_exchange) {
    log::info(kScope, "exchange folder of the undeployed replica '%s' kept in %s", name->c_str(),
              (*kept_exchange)->c_str());
  }
  if (auto d = sm->deploy(app, *name, text); !d) {
    log::error(kScope, "replica deploy failed for '%s': %s", name->c_str(),
               log::errorText(d.error()));
    unmake();
    return fail(res, utils::errorName(d.error()));
  }
  BsonDocument rec;
  auto stored = [&]() -> utils::Result<void> {
    ORV_TRY(rec.putString("name", *name));
    ORV_TRY(rec.putString("admin_uid", admin_uid));
    ORV_TRY(rec.putString("admin_key", *admin_key));
    ORV_TRY(rec.putString("description", description));
    ORV_TRY(rec.putInt32("port", replica_port));
    ORV_TRY(rec.putString("status", "running"));
    ORV_TRY(rec.putString("service_type", "query"));
    if (!app.empty()) return store->addServiceToApp(app, rec.data());
    auto put = store->put(Store::services, rec.data());
    if (!put) return std::unexpected(put.error());
    store->flush();
    return {};
  }();
  if (!stored) {
    // A failed stop is logged by the manager; the record error is the one
    // the caller needs.
    (void)sm->stop(app, *name);
    log::error(kScope, "recording replica '%s' failed, service stopped: %s", name->c_str(),
               log::errorText(stored.error()));
    return std::unexpected(stored.error());
  }
  s.reloadDeployedServices();
  // As on the command node: schedules an earlier replica left are not this one's.
  if (auto left = deploy::disableSchedulesOf(*store, *name, kScope); !left) {
    log::warn(kScope, "failed to disable the earlier schedules of '%s': %s", name->c_str(),
              log::errorText(left.error()));
  }
  if (auto b = deploy::ensureBackupSchedule(*store, s, *name, 4, kScope); !b) {
    log::warn(kScope, "failed to create backup schedule for replica '%s': %s", name->c_str(),
              log::errorText(b.error()));
  }
  log::info(kScope, "replica deployed '%s' on port %u", name->c_str(), replica_port);
  return writeSuccess(res, replica_port);
}

// The command service's key of `admin_uid` changed: the replica took it
// with the replicated change, so this node's record of the replica (and
// its pooled login) follows when it logs in as that user.
utils::Result<void> replicaKey(tasks::services::AppServices& s, const Request& req,
                               Response& res) {
  auto name = req.getFormParam("name");
  auto uid = req.getFormParam("admin_uid");
  auto key = req.getFormParam("admin_key");
  if (!name || !uid || !key || uid->empty() || key->empty()) {
    return fail(res, "name, admin_uid and admin_key are required");
  }
  const std::string app = req.getFormParam("app").value_or("");
  if (!tasks::paths::checkName(*name)) return fail(res, "Invalid service name");
  if (!app.empty() && !tasks::paths::checkName(app)) return fail(res, "Invalid app name");
  // Only a replica's record: the workbench's own logins are not changed
  // from another node.
  auto store = s.storage();
  std::string type;
  if (!app.empty()) {
    type = deploy::DeployApiHandler{&s}.lookupServiceType(*store, app, *name);
  } else if (auto rec = store->findByField(Store::services, "name", *name); rec && *rec) {
    type = std::string(tasks::services::bsonGetString((*rec)->value, "service_type").value_or(""));
  }
  if (type != "query") return fail(res, "No replica named '" + *name + "'");
  auto adopted = s.adoptRegeneratedKey(*name, *uid, *key);
  if (!adopted) {
    log::error(kScope, "new key of '%s' for replica '%s' not stored: %s", uid->c_str(),
               name->c_str(), log::errorText(adopted.error()));
    return fail(res, "The new key could not be stored");
  }
  log::info(kScope, "replica '%s': %s", name->c_str(),
            *adopted ? "the record follows the new key" : "the record logs in as another user");
  return writeSuccess(res);
}

}  // namespace

utils::Result<void> writeError(Response& res, Status status, std::string_view msg) {
  res.status = status;
  ORV_TRY(res.setHeader("Content-Type", "application/json"));
  std::string body = "{\"success\":false,\"error\":";
  json::writeString(body, msg);
  body.push_back('}');
  res.write(body);
  return {};
}

utils::Result<void> writeSuccess(Response& res, std::optional<uint16_t> port) {
  ORV_TRY(res.setHeader("Content-Type", "application/json"));
  if (!port) {
    res.write("{\"success\":true}");
  } else {
    res.write("{\"success\":true,\"port\":" + std::to_string(*port) + "}");
  }
  return {};
}

utils::Result<void> handle(tasks::services::AppServices& s, const Request& req, Response& res) {
  if (s.role() != "query") return fail(res, "This endpoint is only available on query nodes");
  if (!s.storage()) return fail(res, "Storage not initialized");
  if (s.serviceManager() == nullptr) return fail(res, "Service manager not initialized");
  const std::string action = req.getFormParam("action").value_or("deploy");
  if (action == "undeploy") return replicaUndeploy(s, req, res);
  if (action == "deploy") return replicaDeploy(s, req, res);
  if (action == "update-key") return replicaKey(s, req, res);
  return fail(res, "Unknown action");
}

}  // namespace api::deploy_replica
