#pragma once
// POST "/api/export" and POST "/api/import": run the server's
// manifest-driven export or import of a store on one service at once, or,
// with a cron expression, store a schedule that the scheduler runs later.
// A schedule is checked as one made through "/api/schedules" is
// (schedule::checkScheduledTransfer, and checkTaskPaths for its folder:
// status 400 and nothing stored); one without a service is the system
// database's.

#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/api/schedules.h"
#include "wb/src/model/ops_requests.h"
#include "wb/src/tasks/services.h"

namespace api::exim {

struct EximApiHandler {
  using Request = model::requests::exim::EximRequest;
  tasks::services::AppServices* services = nullptr;
  // true: export; false: import.
  bool is_export = true;
  utils::Result<schedule::Reply> handle(const Request& req) const;
};

}  // namespace api::exim
