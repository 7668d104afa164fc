#pragma once
// POST "/api/connect" registers a service in the connection pool with the
// credentials to use, connects at once to check them and detects the user's
// role there; POST "/api/disconnect" closes (by name) or removes (by index)
// a service's pooled connection.

#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/model/responses.h"
#include "wb/src/tasks/services.h"

namespace api::connect {

struct ConnectApiHandler {
  using Request = model::requests::connect::ConnectRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
  // Connects to the named service; when uid or key is empty, both are
  // taken from the service's stored record where it holds them.
  model::responses::connect::ConnectResponse doConnect(std::string_view service, std::string uid,
                                                       std::string key) const;
};

struct DisconnectApiHandler {
  using Request = model::requests::connect::DisconnectRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

}  // namespace api::connect
