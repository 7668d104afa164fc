#pragma once
// GET "/api/databases": every known database service with the pool's view
// of it, as a bare JSON array.

#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::databases {

struct DatabasesApiHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

}  // namespace api::databases
