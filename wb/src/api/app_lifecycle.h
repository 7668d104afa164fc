#pragma once
// POST "/api/app-lifecycle": starts, stops or restarts an app's program
// through the app manager and answers with its state afterwards. A start
// of a running app is refused (AlreadyRunning) rather than spawning a
// second, untracked copy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/bramb/http/binding.h"
#include "lib/utils/error.h"
#include "wb/src/tasks/services.h"

namespace api::app_lifecycle {

struct AppLifecycleRequest {
  std::string action;
  std::string app;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<AppLifecycleRequest>> fields();
};

struct AppLifecycleResponse {
  bool success = false;
  std::optional<std::string> status;
  std::optional<uint16_t> port;
  std::optional<int32_t> pid;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

struct AppLifecycleHandler {
  using Request = AppLifecycleRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

}  // namespace api::app_lifecycle
