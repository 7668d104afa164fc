#include "wb/src/api/system_db.h"

#include "lib/utils/log.h"
#include "wb/src/api/json.h"
#include "wb/src/model/responses.h"

namespace api::system_db {

namespace log = utils::log;
using model::responses::FailureResponse;
using model::responses::SuccessResponse;
using model::responses::system_db::SystemDbConnectResponse;
using model::responses::system_db::SystemDbStatusResponse;
using tasks::login_guard::Verdict;
using utils::Error;

constexpr std::string_view kScope = "api_system_db";
// The system database refuses this user from the workbench's address for a
// while, after repeated wrong keys from it; the key may well be right.
constexpr const char* kLockedOutMessage =
    "Account locked: too many failed logins from this address. Wait for the lock-out to end, "
    "then try again.";

utils::Result<std::string> SystemDbStatusHandler::handle(const Request&) const {
  SystemDbStatusResponse r;
  r.connected = connected->load();
  r.role = services != nullptr ? services->role() : "standalone";
  r.version = std::string(kVersion);
  return json::serialize(r);
}

namespace {

// The reason to show for a login the system database (or the guard) refused.
std::string refusalOf(tasks::services::AppServices& services, const std::string& uid,
                      Verdict verdict, Error error) {
  // The registry keeps a working connection when the new one fails, so the
  // gate and the stored credentials stay as they were.
  if (error == Error::InvalidCredentials && verdict == Verdict::refused_before) {
    return "Authentication failed: the system database refused this key for '" + uid +
           "' before, so the workbench does not send it again. Check your admin key.";
  }
  if (error == Error::InvalidCredentials || error == Error::InvalidResponse) {
    return "Authentication failed. Check your admin key.";
  }
  if (error == Error::AccountLockedOut && verdict == Verdict::would_lock_out) {
    return "Key not sent: the system database refused " +
           std::to_string(services.systemDbLoginBudget()) + " keys for '" + uid +
           "' from the workbench, and one more wrong key would lock '" + uid +
           "' out of the workbench's address. The workbench sends no other key for it "
           "until an hour has passed since the last wrong one.";
  }
  if (error == Error::AccountLockedOut) return std::string(kLockedOutMessage);
  if (error == Error::PermissionDenied) {
    return "Not connected: '" + uid + "' is not an admin of the system database. The workbench "
           "opens only for an admin login: connect with an admin's user id and key.";
  }
  if (error == Error::InvalidName) return "User id and key must not contain ';'";
  return "Connection to system DB failed. Is it running?";
}

}  // namespace

Login loginToSystemDb(tasks::services::AppServices& services, const std::string& uid,
                      const std::string& key) {
  // Asked first, to tell a key the workbench withheld from one the server
  // refused just now.
  const Verdict verdict = services.systemDbLoginVerdict(uid, key);
  auto result = services.connectSystemDbOnRequest(uid, key);
  if (!result) return {refusalOf(services, uid, verdict, result.error()), std::nullopt};
  std::string note;
  if (result->unrecorded) {
    note += " The workbench could not record this key of '" + uid +
            "' in the system database's record (" +
            std::string(utils::errorName(*result->unrecorded)) +
            "): after a restart it logs in with the key it had. Connect again with this key "
            "once the system database takes writes.";
  }
  if (auto saved = services.saveCredentials(uid, key); !saved) {
    log::warn(kScope, "failed to save credentials: %s", log::errorText(saved.error()));
  }
  // A new login ends as the start-up's does: the deployed services loaded,
  // registered and running. A login kept as it was (a second client posting
  // the key the workbench holds, as the command-line tool does before each
  // command) changes nothing: the services' pooled connections stay open
  // and a service stopped on request stays stopped.
  if (result->new_login && !services.bringUpDeployedServices()) {
    note += " The deployed services could not be loaded from the system database, so none of "
            "them was started: connect again once it answers.";
  }
  log::info(kScope, "connected to system DB as '%s'%s", uid.c_str(),
            result->new_login ? "" : " (the working connection was kept)");
  Login login;
  if (!note.empty()) login.note = "Connected." + note;
  return login;
}

utils::Result<std::string> SystemDbConnectHandler::handle(const Request& req) const {
  SystemDbConnectResponse r;
  if (req.key.empty()) {
    r.error = "Admin key is required";
    return json::serialize(r);
  }
  if (services == nullptr) {
    connected->store(true);
    r.success = true;
    return json::serialize(r);
  }
  Login login = loginToSystemDb(*services, req.uid, req.key);
  if (login.refused) {
    r.error = std::move(login.refused);
    return json::serialize(r);
  }
  connected->store(true);
  r.success = true;
  r.message = std::move(login.note);
  return json::serialize(r);
}

utils::Result<std::string> SystemDbLogoutHandler::handle(const Request&) const {
  utils::Result<void> kept;
  if (services != nullptr) kept = services->logout();
  connected->store(false);
  log::info(kScope, "user logged out - all connections closed");
  if (!kept) {
    // The key may be the only copy of the live one: it is not deleted
    // unless it is kept elsewhere.
    return json::serialize(FailureResponse{
        "Logged out, but the key could not be kept among the earlier keys, so the stored "
        "credentials stay (the next start connects with them): " +
        std::string(utils::errorName(kept.error()))});
  }
  return json::serialize(SuccessResponse{});
}

}  // namespace api::system_db
