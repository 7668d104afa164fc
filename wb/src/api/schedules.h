#pragma once
// GET "/api/schedules" lists the cron schedules of "wbschedules"; POST
// "/api/schedules" creates, updates, deletes or toggles one, found by its
// name. The scheduler runs what is stored here.

#include <string>

#include "lib/bramb/http/status.h"
#include "lib/utils/error.h"
#include "wb/src/model/ops_requests.h"
#include "wb/src/model/ops_responses.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace tasks::storage {
class WbStorage;
}

namespace api::schedule {

struct ScheduleListHandler {
  using Request = model::requests::EmptyParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request&) const;
};

// A reply body and the HTTP status it goes out with.
struct Reply {
  bramb::http::Status status = bramb::http::Status::ok;
  std::string body;
};

struct ScheduleActionHandler {
  using Request = model::requests::schedule::ScheduleRequest;
  tasks::services::AppServices* services = nullptr;
  // A cron expression that does not parse, and on create and update a task
  // type the scheduler does not run, a service not in the registry's list
  // or a record without what its task needs to run (backup_path for a
  // backup or restore, target_path for a restore, manifest for an export
  // or import, judged on the record as it would be stored) or a path its
  // service can never use (checkTaskPaths), are answered with status 400
  // naming the fault and nothing is stored; every other reply with 200.
  // A path is checked only when it is set or changed (its service asked
  // for its folders with no lock held, so a service that does not answer
  // holds up no other request nor the scheduler); when the service cannot
  // be asked the schedule is stored, its server judges the path at each
  // run, and the reply's `message` says so.
  utils::Result<Reply> handle(const Request& req) const;
};

// Status 400 and {"success":false,"error":...} naming the expression and
// what is wrong with it when `cron_expr` does not parse or can never match
// (30 February); nullopt when it is usable.
std::optional<Reply> checkCron(std::string_view cron_expr);

// The checks of a scheduled export or import (`cron_expr` given), as a
// schedule's creation here checks: status 400 with {"success":false,
// "error":...} for an empty name or one holding control bytes, a cron
// expression checkCron refuses, or a service not in the registry's list;
// nullopt when it may be stored.
std::optional<Reply> checkScheduledTransfer(const tasks::services::AppServices& services,
                                           std::string_view name, std::string_view service,
                                           std::string_view cron_expr);

// Status 400 naming the path and the folder when a schedule record (as it
// would be stored) of a backup, restore, snapshot, export or import names
// a path its service's server can never use: one outside the exchange
// folder its configuration holds it to (a restore's target may also be its
// own data folder), a snapshot root that is not absolute or climbs with
// "..", or no snapshot root for a service without a backup_dir. Nothing
// when the path may be used, or the service cannot be asked: then
// `unchecked` (when given) gets a notice naming the path's field and why.
std::optional<Reply> checkTaskPaths(tasks::services::AppServices& services,
                                    std::string_view record, std::string* unchecked = nullptr);

// Stores the schedule record `doc` named `name` in "wbschedules" and
// flushes, unless a schedule of that name is stored already: then nothing
// is stored and the refusal {"success":false,"error":"Schedule 'NAME'
// already exists"} (status 200) is returned. Fails with the storage's
// error.
utils::Result<std::optional<Reply>> storeNewSchedule(tasks::storage::WbStorage& store,
                                                     std::string_view name, std::string_view doc);

// The first run of a schedule with `cron_expr` from now on, stored as its
// "next_run_at" when it is created or its expression changes, so that the
// list shows it at once; nullopt when the expression never matches.
std::optional<int64_t> firstRun(std::string_view cron_expr);

}  // namespace api::schedule
