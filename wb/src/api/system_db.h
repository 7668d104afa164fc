#pragma once
// The system-database routes: status (open before connecting), connect
// (logs the workbench in to its system database, stores the credentials and
// opens the gate for every client) and logout (releases that connection,
// deletes the credentials and closes the gate). The gate flag is owned by
// the start-up and outlives the handlers.

#include <atomic>
#include <optional>
#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::system_db {

inline constexpr std::string_view kVersion = "0.1.0";

// What loginToSystemDb did.
struct Login {
  // The reason to show a person when it failed (the working login is kept
  // then); nullopt once connected.
  std::optional<std::string> refused;
  // Once connected, what it could not do: record the key that worked for
  // later starts, or load (and so start) the deployed services.
  std::optional<std::string> note;
};

// Logs the workbench in to its system database as uid/key, for both
// connect routes: past the login guard, keeping a working login with the
// same key, recording the key that worked in the system database's record,
// storing the credentials and reloading the service list after a new
// login. Nothing on the gate.
Login loginToSystemDb(tasks::services::AppServices& services, const std::string& uid,
                      const std::string& key);

struct SystemDbStatusHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  std::atomic<bool>* connected = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

struct SystemDbConnectHandler {
  using Request = model::requests::system_db::SystemDbConnectRequest;
  tasks::services::AppServices* services = nullptr;
  std::atomic<bool>* connected = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

struct SystemDbLogoutHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  std::atomic<bool>* connected = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

}  // namespace api::system_db
