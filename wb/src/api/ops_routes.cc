/*
 * Connects method and path pairs to the handler objects that serve them, with one handler set
 * obtained per service registry. Registration first fetches the set for the given registry, then
 * compares the pair against a fixed chain and hands the matching handler to the application by
 * reference. Most handlers go through the typed route; schedule actions, export and import go
 * through a raw route, because their replies carry their own HTTP status. A pair that matches
 * nothing still gets a route, which answers 501 with a JSON error.
 */
#include "wb/src/api/ops_routes.h"

#include "wb/src/api/admin.h"
#include "wb/src/api/backups.h"
#include "wb/src/api/exim.h"
#include "wb/src/api/handler_set.h"
#include "wb/src/api/logs.h"
#include "wb/src/api/monitor.h"
#include "wb/src/api/schedules.h"

namespace api::ops_routes {

namespace {

// The handler objects of every registry the routes were built for; they
// live as long as the process, as the routes that call them do.
struct Handlers {
  admin::AdminApiHandler admin;
  backup::BackupApiHandler backups;
  schedule::ScheduleListHandler schedule_list;
  schedule::ScheduleActionHandler schedule_action;
  // Export and import share one class and differ by a flag in the object, so each route needs its
  // own instance.
  exim::EximApiHandler export_handler;
  exim::EximApiHandler import_handler;
  monitor::MonitorApiHandler monitor;
  monitor::StatsApiHandler stats;
  monitor::GcApiHandler gc;
  logs::LogsApiHandler logs;
};

// The callback points each handler at the registry it serves; a handler added to the struct needs
// its line here too, or it is left without that pointer.
Handlers& handlersFor(tasks::services::AppServices& s) {
  return handler_set::forRegistry<Handlers>(
      s, [](Handlers& set, tasks::services::AppServices& reg) {
        set.admin.services = &reg;
        set.backups.services = &reg;
        set.schedule_list.services = &reg;
        set.schedule_action.services = &reg;
        set.export_handler.services = &reg;
        set.import_handler.services = &reg;
        set.import_handler.is_export = false;
        set.monitor.services = &reg;
        set.stats.services = &reg;
        set.gc.services = &reg;
        set.logs.services = &reg;
      });
}

// A body-bound route whose handler also picks the HTTP status (a refused
// cron expression is a 400). A body that does not bind, and a failing
// handler, get the plain-text reply a typed route gives for the error
// (400 "Empty Body", 500 "Internal Server Error", ...), labelled as plain
// text.
template <class H>
void statusRoute(bramb::app::App& app, bramb::http::Method method, std::string_view path,
                 H& handler) {
  // The lambda keeps only a reference to the handler, so the handler must outlive the route; a
  // local object passed here would dangle at the first request.
  app.rawRoute(method, path,
               [&handler](const bramb::http::Request& req,
                          bramb::http::Response& res) -> utils::Result<void> {
                 auto bound = req.getBody<typename H::Request>();
                 // A body that does not bind skips the handler and puts its error in the same
                 // result, so one branch below answers both kinds of failure.
                 utils::Result<schedule::Reply> reply =
                     bound ? handler.handle(*bound) : std::unexpected(bound.error());
                 if (!reply) {
                   res.status = bramb::app::mapErrorToStatus(reply.error());
                   ORV_TRY(res.setHeader("Content-Type", kPlainText));
                   res.write(bramb::app::errorBody(reply.error()));
                   return {};
                 }
                 // A refusal the handler words itself arrives here as a value, not an error: a
                 // reply with status 400 skips the branch above and goes out as JSON with that
                 // 400.
                 res.status = reply->status;
                 ORV_TRY(res.setHeader("Content-Type", "application/json"));
                 res.write(reply->body);
                 return {};
               });
}

void notAvailable(bramb::app::App& app, bramb::http::Method method, std::string_view path) {
  app.rawRoute(method, path,
               [](const bramb::http::Request&, bramb::http::Response& res) -> utils::Result<void> {
                 res.status = bramb::http::Status::not_implemented;
                 ORV_TRY(res.setHeader("Content-Type", "application/json"));
                 res.write(R"({"success":false,"error":"not available yet"})");
                 return {};
               });
}

}  // namespace

bool registerRoute(bramb::app::App& app, tasks::services::AppServices& services,
                   bramb::http::Method method, std::string_view path) {
  Handlers& h = handlersFor(services);
  using bramb::http::Method;
  // Method and path must both match exactly: GET "/api/schedules" lists, POST acts, and GET
  // "/api/export" falls through to the 501 reply.
  if (method == Method::post && path == "/api/admin") {
    app.route(method, path, h.admin);
  } else if (method == Method::post && path == "/api/backups") {
    app.route(method, path, h.backups);
  } else if (method == Method::get && path == "/api/schedules") {
    app.route(method, path, h.schedule_list);
  } else if (method == Method::post && path == "/api/schedules") {
    statusRoute(app, method, path, h.schedule_action);
  } else if (method == Method::post && path == "/api/export") {
    statusRoute(app, method, path, h.export_handler);
  } else if (method == Method::post && path == "/api/import") {
    statusRoute(app, method, path, h.import_handler);
  } else if (method == Method::get && path == "/api/monitor") {
    app.route(method, path, h.monitor);
  } else if (method == Method::get && path == "/api/stats") {
    app.route(method, path, h.stats);
  } else if (method == Method::post && path == "/api/monitor/gc") {
    app.route(method, path, h.gc);
  } else if (method == Method::get && path == "/api/logs") {
    app.route(method, path, h.logs);
  } else {
    notAvailable(app, method, path);
  }
  return true;
}

}  // namespace api::ops_routes
