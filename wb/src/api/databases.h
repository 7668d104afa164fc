#pragma once
// GET "/api/databases": every known database service with the pool's view
// of it, as a bare JSON array. A service counts as connected only while the
// workbench's login to it works: a pooled connection answers an exchange.

#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace tasks::connection_pool {
class ConnectionPool;
}

namespace api::databases {

// Whether the pool's login to `name` works now: a connection is had (a
// login when none is idle) and answers the listing of the stores. A
// connection whose exchange fails is closed. Fails with ServiceNotRegistered,
// the pool's error or the refusal's (tasks::storage::refusalError).
utils::Result<void> checkLogin(tasks::connection_pool::ConnectionPool& pool,
                               std::string_view name);

struct DatabasesApiHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

}  // namespace api::databases
