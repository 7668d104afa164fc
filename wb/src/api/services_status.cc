/*
 * Builds the service list reply from two record sources and turns record or connection errors into
 * sentences for a person. The handler needs the records store first, then reads the app records,
 * then the "wbservices" records, and adds a service from the second source only when no row has
 * its name yet. Each row gets its stored fields from one helper and its live state from a lambda
 * that asks the service registry and, for running services, the scheduler. A failed read ends the
 * request with a failure reply, so a partly filled list is never sent.
 */
#include "wb/src/api/services_status.h"

#include <vector>

#include "lib/bson/document.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/json.h"
#include "wb/src/model/responses.h"
#include "wb/src/model/types.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/storage.h"

namespace api::services {

using tasks::services::bsonGetInt32;
using tasks::services::bsonGetString;

namespace {

// Copies a fixed set of fields out of one BSON record, so a new record field reaches clients only
// once it is named here. An absent text becomes empty, except service_type, which becomes
// "standalone"; an absent port becomes 0. The app, the status and the metrics are left to the
// caller.
model::types::ServiceStatus rowFrom(std::string_view rec) {
  auto text = [&](std::string_view field, std::string_view fallback) {
    auto v = bsonGetString(rec, field);
    return std::string(v ? *v : fallback);
  };
  model::types::ServiceStatus row;
  row.name = text("name", "");
  row.description = text("description", "");
  row.admin_uid = text("admin_uid", "");
  row.service_type = text("service_type", "standalone");
  row.port = bsonGetInt32(rec, "port").value_or(0);
  row.wasm_port = bsonGetInt32(rec, "wasm_port").value_or(0);
  return row;
}

}  // namespace

// An empty optional means there was no store to ask, which is a different case from a store that
// answered with an error. Related errors share one sentence, and the error's name is put in so
// that they can still be told apart.
std::string recordsUnreadable(std::optional<utils::Error> error) {
  using utils::Error;
  if (!error) {
    return "Not connected to the system database: connect to it again (the Connect screen, or "
           "POST /api/system-db/connect)";
  }
  const std::string name(utils::errorName(*error));
  switch (*error) {
    case Error::Unauthenticated:
    case Error::InvalidCredentials:
      return "The system database refuses the workbench's login (" + name +
             "): its key may have been changed elsewhere; connect again with the current key";
    case Error::AccountLockedOut:
      return "The system database has locked the workbench's login out (" + name + ")";
    case Error::ConnectionFailed:
    case Error::ConnectionRefused:
    case Error::ConnectionReset:
    case Error::ConnectionClosed:
    case Error::EndOfStream:
      return "The system database cannot be reached (" + name + ")";
    case Error::Timeout:
    case Error::ReadTimeout:
    case Error::WriteTimeout:
      // Integer division gives whole seconds: a limit of 2500 ms would read as 2 s.
      return "The system database did not answer within " +
             std::to_string(tasks::storage::WbStorage::kExchangeTimeoutMs / 1000) + " s (" + name +
             "): it may be stopped or stalled";
    default:
      return "The system database's records could not be read: " + name;
  }
}

std::string serviceUnreachable(std::string_view service, utils::Error error) {
  using utils::Error;
  const std::string name(utils::errorName(error));
  // Appended, not `"'" + std::string(...)`: g++ 12 warns falsely on that form.
  std::string svc = "'";
  svc.append(service).push_back('\'');
  switch (error) {
    case Error::ServiceNotRegistered:
      return "Not connected to service " + svc + ": connect to it first";
    case Error::Unauthenticated:
    case Error::InvalidCredentials:
      return "Service " + svc + " refuses the workbench's login (" + name +
             "): its key may have been changed elsewhere; connect again with the current key";
    // Timeouts and lost connections land here too, told apart by the error's name alone.
    default:
      return "Service " + svc + " could not be read (" + name + ")";
  }
}

// Failures travel as a serialized FailureResponse inside a successful Result, so the caller gets a
// body to send in either case.
utils::Result<std::string> ServicesApiHandler::handle(const Request&) const {
  using model::responses::FailureResponse;
  std::vector<model::types::ServiceStatus> rows;
  auto store = services->storage();
  if (!store) return json::serialize(FailureResponse{recordsUnreadable(std::nullopt)});
  auto* sched = services->scheduler();
  // The scheduler's latest sample of a running service (the system
  // database's too, which only "wbservices" records).
  auto stateOf = [&](model::types::ServiceStatus& row, const std::string& app) {
    // A service the registry has no state for shows as "unknown" with pid 0, and is then treated
    // as not running below.
    auto st = services->serviceState(app, row.name);
    row.status = st ? st->first : "unknown";
    row.pid = st ? st->second : 0;
    // The two reasons exclude each other: a running service can report only a failed front, any
    // other status only a refused start.
    if (row.status == "running") {
      if (auto why = services->frontFailure(row.name); !why.empty()) row.front_error = why;
    } else if (auto why = services->startRefused(row.name); !why.empty()) {
      row.start_error = why;
    }
    // Without a scheduler, or for a service that is not running, the CPU and memory fields stay as
    // the row was created.
    if (row.status != "running" || sched == nullptr) return;
    if (auto m = sched->getServiceMetrics(row.name)) {
      row.cpu_percent = m->cpu_percent;
      // Bytes to units of 1,048,576, with the fraction kept: 1,572,864 bytes give 1.5.
      row.rss_mb = static_cast<double>(m->rss_bytes) / 1048576.0;
    }
  };
  auto apps = store->listApps();
  if (!apps) return json::serialize(FailureResponse{recordsUnreadable(apps.error())});
  for (const auto& app : *apps) {
    tasks::services::forEachAppService(app.value, [&](std::string_view app_name,
                                                      std::string_view rec) {
      // The name is the key for the state lookup and for the duplicate check below, so an entry
      // without one is passed over.
      if (!bsonGetString(rec, "name")) return;
      auto row = rowFrom(rec);
      row.app = std::string(app_name);
      stateOf(row, row.app);
      rows.push_back(std::move(row));
    });
  }
  auto legacy = store->list(tasks::storage::Store::services);
  if (!legacy) return json::serialize(FailureResponse{recordsUnreadable(legacy.error())});
  const auto databases = services->databases();
  for (const auto& rec : *legacy) {
    auto name = bsonGetString(rec.value, "name");
    if (!name) continue;
    bool listed = false;
    // The match is by name alone, so an app's entry wins over a "wbservices" record. Rows added by
    // this loop count as well, so a name repeated in "wbservices" is listed once.
    for (const auto& r : rows) listed = listed || r.name == *name;
    if (listed) continue;
    auto row = rowFrom(rec.value);
    // The resolved app serves only the state lookup; row.app is not filled in for these records.
    stateOf(row, deploy::DeployApiHandler::resolveAppForService(*databases, row.name));
    rows.push_back(std::move(row));
  }
  return json::serialize(rows);
}

}  // namespace api::services
