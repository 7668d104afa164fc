#pragma once
// GET "/api/services": every service the workbench knows (the services of
// every app record, then the "wbservices" records no app lists), one status
// row each with its process state and, for a running app service, the CPU
// and memory the scheduler sampled last. Rows carry no admin key.

#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::services {

struct ServicesApiHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

}  // namespace api::services
