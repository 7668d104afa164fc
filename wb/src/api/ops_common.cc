#include "wb/src/api/ops_common.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/replica_key.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/login_guard.h"
#include "wb/src/tasks/service_manager.h"

namespace api::ops_common {

namespace {

constexpr std::string_view kScope = "api_admin";
// Seconds a restarted service has to open its port again.
constexpr uint32_t kRestartWaitSeconds = 30;
constexpr std::string_view kSystemDb = "systemdb";

// A server's lock-out threshold when its configuration does not say.
constexpr int64_t kDefaultMaxFailedAttempts = 5;

// Logs in to `service`, restarted on restored data, with the key the
// workbench holds or an earlier one (see AppServices::recoverLogin). A
// freshly started server may not answer logins for a moment while it
// loads, so a failure other than a refused key is retried; a wrong key is
// never sent twice, and a lock-out ends the wait.
utils::Result<tasks::services::LoginRecovery> loginAgain(tasks::services::AppServices& services,
                                                         std::string_view service,
                                                         size_t earlier_tries) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kRestartWaitSeconds);
  while (true) {
    auto again = services.recoverLogin(service, earlier_tries);
    if (again || again.error() == utils::Error::AccountLockedOut ||
        std::chrono::steady_clock::now() >= deadline) {
      return again;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// How many earlier keys a login after a restore may try: each wrong one
// counts towards the server's lock-out of the workbench's address, which
// also counts the refused current key and leaves room for one more wrong
// login (a records-store or statistics connection that tried the current
// key at the same moment).
size_t earlierKeyTries(int64_t max_failed_attempts) {
  const int64_t room = max_failed_attempts - 3;
  if (room <= 0) return 0;
  return std::min<size_t>(static_cast<size_t>(room), tasks::services::AppServices::kMaxEarlierKeys);
}

// The data of the server's last reply (its error text), empty when none.
std::string serverMessage(const tasks::admin_client::AdminClient& admin) {
  if (!admin.lastResponse()) return {};
  auto p = protoa::packet::Packet::deserialize(*admin.lastResponse());
  if (!p) return {};
  const auto* r = std::get_if<proto::protoa::operation::Reply>(&p->op);
  return r != nullptr && r->data ? std::string(*r->data) : std::string();
}

// What a restore needs of the server's configuration.
struct ServerSettings {
  std::string base_dir;
  // security.max_failed_attempts; the server's default when not reported.
  int64_t max_failed_attempts = kDefaultMaxFailedAttempts;
};

// The server's base_dir and lock-out threshold as its configuration reports
// them; nullopt when the base_dir cannot be read.
std::optional<ServerSettings> serverSettings(tasks::admin_client::AdminClient& admin) {
  auto config = admin.getConfig();
  if (!config) return std::nullopt;
  auto doc = bson::BsonDocument::init(*config);
  if (!doc) return std::nullopt;
  auto dir = doc->getString("base_dir");
  if (!dir || !*dir || (*dir)->empty()) return std::nullopt;
  ServerSettings out;
  out.base_dir = std::string(**dir);
  if (auto n = tasks::login_guard::maxFailedAttemptsIn(*config)) out.max_failed_attempts = *n;
  return out;
}

// The rule by which the server tells a restore into its own data folder:
// both paths resolved, links and "..", as far as they exist.
bool isServiceDataFolder(std::string_view target, std::string_view base_dir) {
  std::error_code ec1, ec2;
  const auto a = std::filesystem::weakly_canonical(std::filesystem::path(target), ec1);
  const auto b = std::filesystem::weakly_canonical(std::filesystem::path(base_dir), ec2);
  return !ec1 && !ec2 && a == b;
}

}  // namespace

std::string listRecordsJson(std::string_view reply) {
  auto doc = bson::BsonDocument::init(reply);
  if (!doc) return "[]";
  std::string out = "[";
  // The records are the documents of the reply's list member ("users",
  // "backups", ...) or of the reply itself when it is the array.
  auto add = [&out](const bson::BsonDocument& rec) {
    auto json = bson::json_interop::toJson(rec.data());
    if (!json) return;
    if (out.size() > 1) out.push_back(',');
    out += *json;
  };
  bson::ElementReader r = doc->elements();
  while (true) {
    auto e = r.next();
    if (!e || !*e) break;
    if (const auto* rec = (*e)->value.getIf<bson::BsonDocument>()) {
      add(*rec);
    } else if (const auto* list = (*e)->value.getIf<bson::BsonArray>()) {
      bson::ElementReader items = list->elements();
      while (true) {
        auto item = items.next();
        if (!item || !*item) break;
        if (const auto* rec = (*item)->value.getIf<bson::BsonDocument>()) add(*rec);
      }
    }
  }
  out.push_back(']');
  return out;
}

std::string appOf(tasks::services::AppServices& services, std::string_view name) {
  for (const auto& e : *services.databases()) {
    if (e.name == name) return e.app;
  }
  return {};
}

std::string RestoreDone::toJson(std::string_view target) const {
  utils::json::Writer w;
  w.beginObject();
  w.key("target_path").string(target);
  w.key("own_data").boolean(own_data);
  w.key("restarted").boolean(restarted);
  w.key("message").string(message);
  if (replica_unconfirmed) w.key("replica_confirmed").boolean(false);
  w.endObject();
  return w.take();
}

std::expected<RestoreDone, std::string> restoreService(tasks::services::AppServices& services,
                                                       std::string_view service,
                                                       std::string_view backup_file,
                                                       std::string_view target,
                                                       const BeforeRestart& before_restart) {
  const std::string app = appOf(services, service);
  auto* manager = services.serviceManager();
  auto runsIt = [&] {
    if (manager == nullptr) return false;
    auto state = manager->status(app, service);
    return state && state->pid;
  };
  const std::string svc(service);
  RestoreDone done;
  size_t earlier_tries = 0;
  std::string key_note;
  {
    auto lease = services.pool().acquire(service);
    if (!lease) return std::unexpected("Not connected");
    // The server reads a relative path from its own working folder, which
    // the caller cannot see: neither could tell a rollback from an unpack.
    if (!target.starts_with('/')) {
      lease->release(false);
      return std::unexpected("Target path must be an absolute path");
    }
    // Only a restore into the service's own data folder rolls it back (the
    // server stages it there and opens it at its next start); any other
    // folder just receives the unpacked backup. The server's own base_dir
    // decides, compared as the server compares it.
    auto settings = serverSettings(lease->admin());
    if (!settings) {
      lease->release(false);
      return std::unexpected("Restore failed: the data folder of '" + svc +
                             "' could not be read from its configuration");
    }
    done.own_data = isServiceDataFolder(target, settings->base_dir);
    earlier_tries = earlierKeyTries(settings->max_failed_attempts);
    // The system database holds the workbench's own records: its rollback
    // counts only once the server runs on the restored files and the
    // workbench has logged in to it again, which needs a server the
    // workbench can restart.
    if (done.own_data && service == kSystemDb && !runsIt()) {
      lease->release(false);
      return std::unexpected(
          "Restore of the system database refused: the workbench does not run it (no process "
          "in its service folder), so it cannot restart it on the restored files");
    }
    if (auto off = lease->admin().setMode(false); !off) {
      lease->release(true);
      return std::unexpected("Restore failed");
    }
    auto restored = lease->admin().restore(backup_file, target);
    if (!restored) {
      // The server's reason names the backup and the target, or the folder
      // another user controls; read before set-mode replaces it.
      const std::string why = failureReason(lease->admin(), restored.error(), "restore failed: ");
      utils::log::error("default", "restore %s from %.*s failed: error.%s %s", svc.c_str(),
                        static_cast<int>(backup_file.size()), backup_file.data(),
                        std::string(utils::errorName(restored.error())).c_str(),
                        serverMessage(lease->admin()).c_str());
      const bool back_online = lease->admin().setMode(true).has_value();
      lease->release(!back_online);
      return std::unexpected("Restore failed: " + why);
    }
    // A rollback replaces the process below: this connection has no future.
    lease->release(done.own_data);
  }
  // A refusal here still brings the service back below: it is offline and
  // its restored files only take effect on the restart.
  std::optional<std::string> refusal;
  if (done.own_data && before_restart) refusal = before_restart();
  if (done.own_data && runsIt()) {
    if (!manager->restart(app, service)) {
      return std::unexpected("Service restart failed after restore");
    }
    auto port = services.getPortForService(service);
    if (!port || !tasks::services::AppServices::waitForPort(*port, kRestartWaitSeconds)) {
      return std::unexpected("Service did not come back after restore");
    }
    done.restarted = true;
    utils::log::info(kScope, "restarted '%s' on its restored files", svc.c_str());
    // A new process counts no failed logins, and the restored data may
    // take a key back that the old one refused.
    if (service == kSystemDb) services.systemDbRestarted();
    // The restored data holds the keys of its time: the workbench's key may
    // be newer. For the system database the records store's connection
    // also ended with the old process, and the restored records may list
    // other services.
    const std::string uid = services.pool().getUid(service);
    auto again = loginAgain(services, service, earlier_tries);
    if (!again) {
      utils::log::error(kScope, "after the restore of '%s': %s", svc.c_str(),
                        utils::log::errorText(again.error()));
      if (service == kSystemDb) {
        return std::unexpected(
            "The system database runs on the restored files, but the workbench could not log "
            "in to it again (" + std::string(utils::errorName(again.error())) + ")");
      }
      return std::unexpected("Service did not come back after restore");
    }
    if (*again == tasks::services::LoginRecovery::no_key) {
      const std::string who = "'" + uid + "'";
      if (service == kSystemDb) {
        return std::unexpected(
            "The system database runs on the restored files, but it refuses the workbench's "
            "key of " + who + " and the earlier keys the workbench kept: the backup holds a key "
            "the workbench no longer has. Connect to the system database again with the key " +
            who + " had when the backup was made (the Connect screen, or POST "
            "/api/system-db/connect); the next start asks for it too.");
      }
      return std::unexpected(
          "'" + svc + "' runs on the restored data, but it refuses the workbench's key of " +
          who + " and the earlier keys the workbench kept: the backup holds a key the "
          "workbench no longer has. Connect to '" + svc + "' with the key " + who +
          " had when the backup was made.");
    }
    if (*again == tasks::services::LoginRecovery::earlier_key) {
      key_note = " The restored data brought back an earlier key of '" + uid +
                 "': the workbench now logs in with it" +
                 (service == kSystemDb ? " (kept in .credentials)." : ".");
    }
  }
  // The service answers again (restarted, or a process the workbench does
  // not run or did not need to restart, which only goes back online). A
  // server that has just opened its port may still refuse logins while it
  // loads, so this is retried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRestartWaitSeconds);
  bool online = false;
  while (!online) {
    auto lease = services.pool().acquire(service);
    if (lease) {
      online = lease->admin().setMode(true).has_value();
      lease->release(!online);
    } else if (lease.error() == utils::Error::InvalidCredentials ||
               lease.error() == utils::Error::AccountLockedOut) {
      break;
    }
    if (online || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!online) return std::unexpected("Service did not come back after restore");
  if (refusal) return std::unexpected(*refusal);
  std::string replica_note;
  if (done.restarted) {
    const auto check = replica_key::checkAfterRestore(services, service);
    const std::string replica = deploy::replicaName(service);
    if (check.state == replica_key::RestoreCheck::State::diverged) {
      // The replica still holds what the rollback undid: the service ships
      // nothing to it until it is rolled back to the same backup.
      utils::log::warn(kScope, "after the restore of '%s': %s", svc.c_str(), check.reason.c_str());
      return std::unexpected(
          "Rolled '" + svc + "' back to " + std::string(backup_file) + ", but its replica '" +
          replica + "' on the query node still holds the changes made after that backup, so '" +
          svc + "' ships nothing to it (" + check.reason + "). Restore the same backup into the "
          "data folder of '" + replica + "' on the query node's workbench; replication then "
          "resumes by itself." + key_note);
    }
    if (check.state == replica_key::RestoreCheck::State::unconfirmed) {
      utils::log::warn(kScope, "after the restore of '%s': its replica has not confirmed it (%s)",
                       svc.c_str(), check.reason.c_str());
      done.replica_unconfirmed = true;
      replica_note = " Its replica '" + replica + "' on the query node has not yet confirmed "
                     "that it holds nothing beyond the restored data (" + check.reason +
                     "): '" + svc + "' ships nothing to it until it does. If it holds changes "
                     "made after that backup, restore the same backup into the data folder of '" +
                     replica + "' on the query node's workbench.";
    }
  }
  const std::string from(backup_file), into(target);
  if (done.restarted) {
    done.message = "Rolled '" + svc + "' back to " + from + ": it was restarted on the restored data.";
  } else if (done.own_data) {
    done.message = "Restored " + from + " into the data folder of '" + svc +
                   "': the workbench does not run its process, so the restored data takes effect "
                   "when the service is started again.";
  } else {
    done.message = "Unpacked " + from + " into " + into + ". '" + svc +
                   "' was not restarted and keeps its data: only a restore into its own data "
                   "folder rolls it back.";
  }
  done.message += replica_note + key_note;
  utils::log::info(kScope, "%s", done.message.c_str());
  return done;
}

std::string failureReason(const tasks::admin_client::AdminClient& admin, utils::Error error,
                          std::string_view server_prefix) {
  const auto& refusal = admin.lastError();
  if (!refusal || refusal->empty()) return std::string(utils::errorName(error));
  std::string why = *refusal;
  auto parsed = utils::json::parse(*refusal);
  if (parsed && parsed->isObject()) {
    const auto* message = parsed->find("message");
    if (message != nullptr && message->isString() && !message->asString().empty()) {
      why = message->asString();
    }
  }
  if (!server_prefix.empty() && why.starts_with(server_prefix) && why.size() > server_prefix.size()) {
    why.erase(0, server_prefix.size());
  }
  return why;
}

namespace {

// The service's backup_dir as its configuration says; empty when it sets
// none or the configuration cannot be read.
std::string configuredBackupDir(tasks::admin_client::AdminClient& admin) {
  auto config = admin.getConfig();
  if (!config) return {};
  auto doc = bson::BsonDocument::init(*config);
  if (!doc) return {};
  auto dir = doc->getString("backup_dir");
  return dir && *dir ? std::string(**dir) : std::string();
}

}  // namespace

std::string backupFailure(tasks::admin_client::AdminClient& admin, utils::Error error,
                          const std::string& path) {
  // Read before the configuration is asked for, which replaces the refusal.
  const std::string why = failureReason(admin, error, "backup failed: ");
  if (!path.empty()) return "Backup into '" + path + "' failed: " + why;
  const std::string dir = configuredBackupDir(admin);
  if (!dir.empty()) return "Backup into the service's backup_dir '" + dir + "' failed: " + why;
  return "Backup failed: " + why +
         ": no backup path was given and the service's configuration sets no backup_dir; "
         "give a path or set backup_dir in its config.yaml";
}

std::string replyText(const std::string& data) {
  if (!bson::BsonDocument::init(data)) return data;
  auto json = bson::json_interop::toJson(data);
  return json ? *json : data;
}

std::optional<int64_t> parseDecimal(std::string_view text, int64_t min, int64_t max) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  __int128 v = 0;
  bool last_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!last_digit || i + 1 >= text.size()) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 64)) return std::nullopt;
    last_digit = true;
  }
  if (negative) v = -v;
  if (v < min || v > max) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace api::ops_common
