#pragma once
// GET "/api/services": every service the workbench knows (the services of
// every app record, then the "wbservices" records no app lists), one status
// row each with its process state and, for a running app service, the CPU
// and memory the scheduler sampled last. Rows carry no admin key. When the
// records cannot be read (no login to the system database, a failed read)
// the reply is {"success":false,"error":...} with the reason, never a list
// that would show every service gone.

#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::services {

// The reason for a failed read or write of the system database's records,
// for a person: not connected when `error` is empty, else what the error
// says (a refused login, an unreachable server, another failure), with its
// name.
std::string recordsUnreadable(std::optional<utils::Error> error);

// The reason a database service's pooled connection could not be had or
// read from, for a person, with the error's name.
std::string serviceUnreachable(std::string_view service, utils::Error error);

struct ServicesApiHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

}  // namespace api::services
