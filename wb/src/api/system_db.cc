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

std::optional<std::string> loginToSystemDb(tasks::services::AppServices& services,
                                           const std::string& uid, const std::string& key) {
  // Asked first, to tell a key the workbench withheld from one the server
  // refused just now.
  const Verdict verdict = services.systemDbLoginVerdict(uid, key);
  auto result = services.connectSystemDbOnRequest(uid, key);
  if (!result) {
    // The registry keeps a working connection when the new one fails, so the
    // gate and the stored credentials stay as they were.
    if (result.error() == Error::InvalidCredentials && verdict == Verdict::refused_before) {
      return "Authentication failed: the system database refused this key for '" + uid +
             "' before, so the workbench does not send it again. Check your admin key.";
    }
    if (result.error() == Error::InvalidCredentials || result.error() == Error::InvalidResponse) {
      return "Authentication failed. Check your admin key.";
    }
    if (result.error() == Error::AccountLockedOut && verdict == Verdict::would_lock_out) {
      return "Key not sent: the system database refused " +
             std::to_string(services.systemDbLoginBudget()) + " keys for '" + uid +
             "' from the workbench, and one more wrong key would lock '" + uid +
             "' out of the workbench's address. The workbench sends no other key for it "
             "until an hour has passed since the last wrong one.";
    }
    if (result.error() == Error::AccountLockedOut) return std::string(kLockedOutMessage);
    if (result.error() == Error::InvalidName) return "User id and key must not contain ';'";
    return "Connection to system DB failed. Is it running?";
  }
  if (auto saved = services.saveCredentials(uid, key); !saved) {
    log::warn(kScope, "failed to save credentials: %s", log::errorText(saved.error()));
  }
  // A new login ends as the start-up's does: the deployed services loaded,
  // registered and running. A login kept as it was (a second client posting
  // the key the workbench holds, as the command-line tool does before each
  // command) changes nothing: the services' pooled connections stay open
  // and a service stopped on request stays stopped.
  if (*result) services.bringUpDeployedServices();
  log::info(kScope, "connected to system DB as '%s'%s", uid.c_str(),
            *result ? "" : " (the working connection was kept)");
  return std::nullopt;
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
  if (auto refused = loginToSystemDb(*services, req.uid, req.key)) {
    r.error = std::move(*refused);
    return json::serialize(r);
  }
  connected->store(true);
  r.success = true;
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
