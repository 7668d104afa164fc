#pragma once
// POST "/api/apps" creates an app (record in "wbapps", folder under
// DATA/apps with its "services" and "public" folders, an app port from 8000
// up) or deletes one; GET "/api/apps" lists the apps with the services
// recorded in them and the state of each app's program. Service entries are
// listed without their admin keys.
//
// Thread-safety: the handlers are stateless; requests may run at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/bramb/http/binding.h"
#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace tasks::storage {
class WbStorage;
}

namespace api::app {

struct AppRequest {
  std::string action;
  std::string name;
  std::string description;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<AppRequest>> fields();
};

struct AppActionResponse {
  bool success = false;
  std::optional<int32_t> port;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

struct ServiceInfo {
  std::string name;
  std::string description;
  std::string admin_uid;
  std::string service_type = "standalone";
  std::string status = "unknown";
  int32_t port = 0;
  int32_t wasm_port = 0;
  void writeJson(std::string& out) const;
};

struct AppInfo {
  std::string name = "unknown";
  std::string description;
  std::string path;
  int32_t port = 0;
  std::string status = "unknown";
  std::vector<ServiceInfo> services;
  std::string shell_status = "not_deployed";
  uint16_t shell_port = 0;
  int32_t shell_pid = 0;
  void writeJson(std::string& out) const;
};

struct ListAppsResponse {
  bool success = true;
  std::vector<AppInfo> apps;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

inline constexpr uint16_t kAppPortFloor = 8000;

struct AppCreateHandler {
  using Request = AppRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
  utils::Result<AppActionResponse> create(const Request& req) const;
  utils::Result<AppActionResponse> remove(const Request& req) const;
  // Highest recorded app port at or above 8000, plus one; nullopt past
  // 65535. Fails when the app records cannot be read.
  static utils::Result<std::optional<uint16_t>> nextAvailableAppPort(
      tasks::storage::WbStorage& store);
};

struct AppListHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

}  // namespace api::app
