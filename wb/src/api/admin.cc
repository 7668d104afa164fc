#include "wb/src/api/admin.h"

#include <fcntl.h>

#include <mutex>

#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "lib/orvane_client/client.h"
#include "lib/utils/api_key.h"
#include "lib/utils/file_write.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/api/replica_key.h"
#include "wb/src/api/service_ports.h"
#include "wb/src/api/services_status.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/storage.h"

namespace api::admin {

namespace aop = proto::protoa::operation;
using Lease = tasks::connection_pool::Lease;

namespace {

constexpr std::string_view kScope = "api_admin";

// Role numbers as the server counts them: 0 admin .. 3 none.
std::optional<uint8_t> parseRole(std::string_view text) {
  auto v = ops_common::parseDecimal(text, 0, 255);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// The configuration as the SetConfig operation carries it: a BSON
// document. A JSON object (what the browser edits) is converted; any other
// text goes as it is, for the server to judge.
std::string configDocument(const std::string& text) {
  if (bson::BsonDocument::init(text)) return text;
  if (auto doc = bson::json_interop::fromJson(text)) return *doc;
  return text;
}

// What failed and why, for a person: a login the service ended or refused
// says so; else the server's message for an admin operation it refused
// (`admin`), or the error's name.
Response refuseWhy(std::string_view what, std::string_view service, utils::Error e,
                   const tasks::admin_client::AdminClient* admin = nullptr) {
  if (admin != nullptr && admin->lastError()) {
    e = tasks::storage::refusalError(*admin->lastError(), e);
  }
  std::string why;
  if (e == utils::Error::Unauthenticated || e == utils::Error::InvalidCredentials) {
    why = api::services::serviceUnreachable(service, e);
  } else if (admin != nullptr) {
    why = ops_common::failureReason(*admin, e);
  } else {
    why = std::string(utils::errorName(e));
  }
  return refuse(std::string(what) + ": " + why);
}

}  // namespace

Response refuse(std::string_view error) {
  Response r;
  r.error = std::string(error);
  return r;
}

Response ok(std::optional<std::string> data) {
  Response r;
  r.success = true;
  r.data = std::move(data);
  return r;
}

utils::Result<void> copyFilePath(const std::string& src, const std::string& dst) {
  return utils::file_write::copyReplacing(src, AT_FDCWD, dst, tasks::file_util::kPrivateFileMode);
}

namespace {

// Runs `fn` on the service's pooled connection; the entry is released on
// every path. "Service is required" / "Not connected" come first.
template <class Fn>
Response withService(tasks::services::AppServices& s, const AdminApiHandler::Request& req,
                     Fn&& fn) {
  if (!req.service) return refuse("Service is required");
  auto lease = s.pool().acquire(*req.service);
  if (!lease) {
    // A service the pool does not know keeps the short answer; a login
    // that failed says why.
    if (lease.error() == utils::Error::ServiceNotRegistered) return refuse("Not connected");
    return refuse("Not connected: " + api::services::serviceUnreachable(*req.service, lease.error()));
  }
  Response r = fn(*lease);
  lease->release(false);
  return r;
}

}  // namespace

utils::Result<std::string> AdminApiHandler::handle(const Request& req) const {
  using Member = Response (AdminApiHandler::*)(const Request&) const;
  struct Action {
    std::string_view name;
    Member fn;
  };
  static constexpr Action kActions[] = {
      {"list-users", &AdminApiHandler::listUsers},
      {"create-user", &AdminApiHandler::createUser},
      {"delete-user", &AdminApiHandler::deleteUser},
      {"update-user", &AdminApiHandler::updateUser},
      {"regenerate-key", &AdminApiHandler::regenerateKey},
      {"list-backups", &AdminApiHandler::listBackups},
      {"create-backup", &AdminApiHandler::createBackup},
      {"restore-backup", &AdminApiHandler::restoreBackup},
      {"delete-backup", &AdminApiHandler::deleteBackup},
      {"create-snapshot", &AdminApiHandler::createSnapshot},
      {"restore-snapshot", &AdminApiHandler::restoreSnapshot},
      {"list-snapshots", &AdminApiHandler::listSnapshots},
      {"get-config", &AdminApiHandler::getConfig},
      {"set-config", &AdminApiHandler::setConfig},
      {"set-mode", &AdminApiHandler::setMode},
  };
  for (const Action& a : kActions) {
    if (req.action == a.name) return json::serialize((this->*a.fn)(req));
  }
  if (req.action == "promote") return json::serialize(promote(req, true));
  if (req.action == "demote") return json::serialize(promote(req, false));
  return json::serialize(refuse("Unknown admin action"));
}

Response AdminApiHandler::listUsers(const Request& req) const {
  return withService(*services, req, [&req](Lease& l) {
    auto reply = tasks::storage::listCatalog(l.client(), operation::DocType::User);
    if (!reply) return refuseWhy("Failed to list users", *req.service, reply.error());
    return ok(ops_common::listRecordsJson(*reply));
  });
}

Response AdminApiHandler::createUser(const Request& req) const {
  if (req.username.empty()) return refuse("Username is required");
  // Names are logged and listed; a line feed in one would forge log lines.
  if (utils::log::hasControlBytes(req.username)) return refuse("Invalid username");
  if (!req.key.empty()) {
    if (auto why = utils::api_key::refusal(req.key)) {
      return refuse("Failed to create user: the key is refused: " + *why + "; " +
                    std::string(utils::api_key::kRule));
    }
  }
  return withService(*services, req, [&req](Lease& l) {
    const uint8_t role = parseRole(req.role).value_or(2);
    auto key = req.key.empty() ? l.admin().createUser(req.username, role)
                               : l.admin().createUserWithKey(req.username, req.key, role);
    if (!key) return refuseWhy("Failed to create user", *req.service, key.error(), &l.admin());
    utils::log::info(kScope, "created user '%s'", req.username.c_str());
    Response r = ok();
    r.key = std::move(*key);
    return r;
  });
}

Response AdminApiHandler::deleteUser(const Request& req) const {
  return withService(*services, req, [&req](Lease& l) {
    if (auto dropped = l.admin().drop(operation::DocType::User, req.username); !dropped) {
      return refuseWhy("Failed to delete user", *req.service, dropped.error(), &l.admin());
    }
    return ok();
  });
}

Response AdminApiHandler::updateUser(const Request& req) const {
  if (req.username.empty()) return refuse("Username is required");
  if (req.role.empty()) return refuse("Role is required");
  return withService(*services, req, [&req](Lease& l) {
    auto role = parseRole(req.role);
    if (!role) return refuse("Invalid role");
    if (auto updated = l.admin().updateUser(req.username, *role); !updated) {
      return refuseWhy("Failed to update user", *req.service, updated.error(), &l.admin());
    }
    return ok();
  });
}

Response AdminApiHandler::regenerateKey(const Request& req) const {
  if (req.username.empty()) return refuse("Username is required");
  if (!req.service) return refuse("Service is required");
  // The new key must reach the service's record (the next start logs in
  // with the record's key): while the record cannot be read the key is
  // not changed, or the workbench would be locked out of the service.
  if (auto readable = services->checkServiceRecord(*req.service); !readable) {
    return refuse("Failed to regenerate key: the workbench could not read its record of '" +
                  *req.service + "', which must keep a new key of '" + req.username + "' (" +
                  std::string(utils::errorName(readable.error())) +
                  "): the key was not changed");
  }
  const bool replicates = replica_key::replicates(*services, *req.service);
  Response r = withService(*services, req, [&req](Lease& l) {
    auto key = l.admin().regenerateKey(req.username);
    if (!key) return refuseWhy("Failed to regenerate key", *req.service, key.error(), &l.admin());
    Response done = ok();
    done.key = std::move(*key);
    return done;
  });
  if (!r.success) return r;
  // The old key no longer logs in: when the workbench itself logs in with
  // it, the new one is taken at once, or every later operation on the
  // service would be refused.
  auto adopted = services->adoptRegeneratedKey(*req.service, req.username, *r.key);
  if (!adopted) {
    utils::log::error(kScope, "new key of '%s' on '%s' not stored: %s", req.username.c_str(),
                      req.service->c_str(), utils::log::errorText(adopted.error()));
    r.message = "The workbench logs in to '" + *req.service + "' as '" + req.username +
                "' but could not store this key (" +
                std::string(utils::errorName(adopted.error())) +
                "): keep it, and connect again with it if the workbench is refused.";
  } else if (*adopted) {
    r.message = "The workbench now logs in to '" + *req.service + "' as '" + req.username +
                "' with this key: the old key was replaced.";
  }
  if (!replicates) return r;
  const auto outcome = replica_key::followKeyChange(*services, *req.service, req.username, *r.key);
  if (outcome.replica_record_failure) {
    r.message = r.message.value_or("") + (r.message ? " " : "") +
                "The query node's workbench could not take the key for the replica (" +
                *outcome.replica_record_failure + "): it may be refused there until it is "
                "connected again with this key.";
  }
  if (outcome.replication_failure) {
    // The key stays in the reply: the change is made, and the old key is gone.
    r.success = false;
    r.error = "The key of '" + req.username + "' was changed (it is in \"key\"), but replication "
              "of '" + *req.service + "' to its query node fails since: " +
              *outcome.replication_failure;
  }
  return r;
}

Response AdminApiHandler::listBackups(const Request& req) const {
  return withService(*services, req, [&req](Lease& l) {
    auto reply = tasks::storage::listCatalog(l.client(), operation::DocType::Backup);
    if (!reply) return refuseWhy("Failed to list backups", *req.service, reply.error());
    return ok(ops_common::listRecordsJson(*reply));
  });
}

Response AdminApiHandler::createBackup(const Request& req) const {
  if (!req.service) return refuse("Service is required");
  if (req.backup_path.empty()) return refuse("Backup path is required");
  return withService(*services, req, [&req](Lease& l) {
    auto summary = l.admin().backup(req.backup_path);
    if (summary) return ok(ops_common::replyText(*summary));
    utils::log::error("default", "backup %s \xE2\x86\x92 %s: error.%s", req.service->c_str(),
                      req.backup_path.c_str(),
                      std::string(utils::errorName(summary.error())).c_str());
    const std::string message = ops_common::backupFailure(l.admin(), summary.error(), req.backup_path);
    utils::log::error("default", "  %s", message.c_str());
    return refuse(message);
  });
}

Response AdminApiHandler::restoreBackup(const Request& req) const {
  if (!req.service) return refuse("Service is required");
  if (req.backup_path.empty()) return refuse("Backup path is required");
  if (req.target_path.empty()) return refuse("Target path is required");
  auto done =
      ops_common::restoreService(*services, *req.service, req.backup_path, req.target_path);
  if (!done) return refuse(done.error());
  return ok(done->toJson(req.target_path));
}

Response AdminApiHandler::deleteBackup(const Request& req) const {
  if (!req.service) return refuse("Service is required");
  const std::string& name = req.name.empty() ? req.backup_path : req.name;
  if (name.empty()) return refuse("Backup name is required");
  return withService(*services, req, [&name, &req](Lease& l) {
    if (auto dropped = l.admin().drop(operation::DocType::Backup, name); !dropped) {
      return refuseWhy("Delete backup failed", *req.service, dropped.error(), &l.admin());
    }
    return ok();
  });
}

Response AdminApiHandler::getConfig(const Request& req) const {
  return withService(*services, req, [&req](Lease& l) {
    auto doc = l.admin().getConfig();
    if (!doc) return refuseWhy("Failed to get config", *req.service, doc.error(), &l.admin());
    auto text = bson::json_interop::toJson(*doc);
    if (!text) return refuse("Failed to parse config");
    return ok(std::move(*text));
  });
}

namespace {

// The "message" of a server's success reply ({"message": ...}), if any.
std::optional<std::string> serverNote(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  auto doc = utils::json::parse(*data);
  if (!doc || !doc->isObject()) return std::nullopt;
  const utils::json::Value* message = doc->find("message");
  if (message == nullptr || !message->isString()) return std::nullopt;
  return message->asString();
}

}  // namespace

Response AdminApiHandler::setConfig(const Request& req) const {
  const std::string doc = configDocument(req.config);
  const std::vector<uint16_t> fronts = service_ports::frontPortsOf(doc);
  // A new port for the module front is judged and recorded under the lock
  // that deploys choose ports under, so no deploy takes it meanwhile.
  std::unique_lock ports(api::deploy::portAllocationMutex(), std::defer_lock);
  if (!fronts.empty()) ports.lock();
  const auto dbs = services->databases();
  std::optional<uint16_t> moved;
  std::optional<std::string> note;
  Response r = withService(*services, req, [&](Lease& l) {
    if (!fronts.empty()) {
      // The port the service has already is no change (the configuration
      // screen sends every setting back): only a new one is judged.
      auto current = l.admin().getConfig();
      if (!current) {
        return refuseWhy("Failed to set config", *req.service, current.error(), &l.admin());
      }
      const std::vector<uint16_t> had = service_ports::frontPortsOf(*current);
      for (const uint16_t port : fronts) {
        if (!had.empty() && port == had.back()) continue;
        if (auto claim = service_ports::portClaim(*services, *dbs, *req.service, port)) {
          return refuse("Failed to set config: wasm.http.port refused: " + *claim);
        }
      }
      if (had.empty() || fronts.back() != had.back()) moved = fronts.back();
    }
    auto set = l.admin().setConfig(doc);
    if (!set) return refuseWhy("Failed to set config", *req.service, set.error(), &l.admin());
    note = serverNote(*set);
    return ok();
  });
  if (r.success && note) r.message = *note;
  if (!r.success || !moved) return r;
  // The workbench's lists show the port its record holds.
  r.message = (note ? *note + " " : std::string()) + "The module's HTTP front moves to port " +
              std::to_string(*moved) + " when the service restarts.";
  if (auto recorded = service_ports::recordFrontPort(*services, *req.service, *moved); !recorded) {
    utils::log::warn(kScope, "wasm_port %u of '%s' not recorded: %s",
                     static_cast<unsigned>(*moved), req.service->c_str(),
                     utils::log::errorText(recorded.error()));
    *r.message += " The workbench could not record the new port (" +
                  std::string(utils::errorName(recorded.error())) +
                  "), so its lists show the old one until the restart.";
  }
  return r;
}

Response AdminApiHandler::setMode(const Request& req) const {
  if (req.mode != "online" && req.mode != "offline") {
    return refuse("Mode must be online or offline");
  }
  return withService(*services, req, [&req](Lease& l) {
    auto reply = l.admin().setMode(req.mode == "online");
    if (!reply) return refuseWhy("Failed to set mode", *req.service, reply.error(), &l.admin());
    return ok(std::move(*reply));
  });
}

Response AdminApiHandler::promote(const Request& req, bool to_command) const {
  Response r = withService(*services, req, [&req, to_command](Lease& l) {
    const auto done = to_command ? l.admin().promote() : l.admin().demote();
    if (!done) {
      return refuseWhy(to_command ? "Failed to promote" : "Failed to demote", *req.service,
                       done.error(), &l.admin());
    }
    Response r = ok();
    r.message = serverNote(*done);
    return r;
  });
  if (r.success) recordServiceType(*req.service, to_command ? "command" : "query");
  return r;
}

// The server keeps its new type in its own configuration; the workbench's
// record of the service follows, or its lists (and the start-up, which
// picks the services a node runs by it) keep the old type.
void AdminApiHandler::recordServiceType(const std::string& name, std::string_view type) const {
  auto store = services->storage();
  if (!store) return;
  auto dbs = services->databases();
  const std::string app =
      dbs ? api::deploy::DeployApiHandler::resolveAppForService(*dbs, name) : std::string();
  if (auto set = store->setServiceField(app, name, "service_type", bson::Value(type)); !set) {
    utils::log::warn(kScope, "service_type of '%s' not recorded as %.*s: %s", name.c_str(),
                     static_cast<int>(type.size()), type.data(), utils::log::errorText(set.error()));
  }
}

}  // namespace api::admin
