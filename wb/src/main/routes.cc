/*
 * Assembles the HTTP application: one table lists the API routes, and buildApp walks it, handing
 * each row to the registrar of its group. The handler objects and middleware live together in one
 * heap object that is returned beside the app, because the request guard keeps a reference into
 * it. One atomic flag is shared by the auth middleware and the system database handlers, so a
 * connect or logout changes what the middleware sees. Handler pointers are filled in before the
 * routes are registered. A response hook then settles the content type of API replies.
 */
#include "wb/src/main/routes.h"

#include "lib/bramb/http/ascii.h"
#include "lib/bramb/http/cors.h"
#include "lib/bramb/http/host_check.h"
#include "wb/src/api/connect.h"
#include "wb/src/api/databases.h"
#include "wb/src/api/deploy_routes.h"
#include "wb/src/api/health.h"
#include "wb/src/api/left_pane.h"
#include "wb/src/api/ops_routes.h"
#include "wb/src/api/query.h"
#include "wb/src/api/schema.h"
#include "wb/src/api/system_db.h"
#include "wb/src/main/ui.h"
#include "wb/src/middleware/auth.h"
#include "wb/src/middleware/log.h"
#include "wb/src/middleware/origin.h"

namespace main_entry::routes {

using bramb::http::Method;

// The workbench serves its own interface, so it needs no CORS: a foreign
// origin gets no Access-Control-Allow-Origin (so its page cannot read the
// answers) unless the configuration lists it.
bramb::http::CorsMiddleware::Config corsConfig(const tasks::config::WbConfig& config) {
  // The same allow_origins list is read again by the guard in buildApp, so an origin added to the
  // configuration counts for both the CORS headers and the origin check.
  bramb::http::CorsMiddleware::Config c;
  c.allow_origin.clear();
  c.allow_origins = config.allowed_origins;
  return c;
}

// Holds the objects that must last as long as the app. It is built once and not moved afterwards:
// the guard captures its address, and moving a Built moves only the pointer to it.
struct Wiring {
  Wiring(std::atomic<bool>& connected, const tasks::config::WbConfig& config,
         std::string_view listen_host)
      : hosts(config.allowed_hosts, listen_host), cors(corsConfig(config)), auth(connected) {}

  // Built from the configured hosts together with the host the server listens on.
  bramb::http::HostAllowList hosts;
  bramb::http::CorsMiddleware cors;
  middleware::log::LogMiddleware request_log;
  // Keeps to the caller's flag, the one the connect and logout handlers write, so the flag must
  // outlive this object.
  middleware::auth::AuthMiddleware auth;

  api::health::HealthHandler health;
  api::system_db::SystemDbStatusHandler status;
  api::system_db::SystemDbConnectHandler connect_system_db;
  api::system_db::SystemDbLogoutHandler logout;
  api::connect::ConnectApiHandler connect;
  api::connect::DisconnectApiHandler disconnect;
  api::databases::DatabasesApiHandler databases;
  api::left_pane::LeftPaneApiHandler left_pane;
  api::schema::SchemaApiHandler schema;
  api::query::QueryApiHandler query;
};

// Defaulted here, below the definition of Wiring, because destroying the owned object needs its
// complete type.
Built::Built() = default;
Built::Built(Built&&) noexcept = default;
Built::~Built() = default;

namespace {

// Picks the registrar in buildApp. Only data rows have their handlers in Wiring; "/api/services",
// for example, is a deploy row and gets its handler elsewhere.
enum class Group { data, deploy, ops };

struct RouteRow {
  Method method;
  std::string_view path;
  Group group;
};

// The API in registration order. Data routes are registered here with their
// handler objects; the deployment and operations groups register their own.
constexpr RouteRow kRoutes[] = {
    {Method::get, "/api/health", Group::data},
    {Method::get, "/api/system-db/status", Group::data},
    {Method::post, "/api/system-db/connect", Group::data},
    {Method::post, "/api/system-db/logout", Group::data},
    {Method::post, "/api/connect", Group::data},
    {Method::post, "/api/disconnect", Group::data},
    {Method::get, "/api/databases", Group::data},
    {Method::get, "/api/services", Group::deploy},
    {Method::get, "/api/left-pane", Group::data},
    {Method::post, "/api/schema", Group::data},
    {Method::post, "/api/query", Group::data},
    {Method::post, "/api/deploy", Group::deploy},
    {Method::post, "/api/admin", Group::ops},
    {Method::get, "/api/monitor", Group::ops},
    {Method::get, "/api/stats", Group::ops},
    {Method::post, "/api/monitor/gc", Group::ops},
    {Method::get, "/api/logs", Group::ops},
    {Method::post, "/api/backups", Group::ops},
    {Method::get, "/api/schedules", Group::ops},
    {Method::post, "/api/schedules", Group::ops},
    {Method::post, "/api/export", Group::ops},
    {Method::post, "/api/import", Group::ops},
    {Method::get, "/api/apps", Group::deploy},
    {Method::post, "/api/apps", Group::deploy},
    {Method::post, "/api/app-lifecycle", Group::deploy},
};

// Handlers have different types, so the path is matched by hand instead of being stored in the
// table. A new data route needs both a row in kRoutes and a branch here: a path without a branch
// registers nothing and reports nothing.
void registerDataRoute(bramb::app::App& app, Wiring& w, const RouteRow& r) {
  const std::string_view p = r.path;
  if (p == "/api/health") app.route(r.method, p, w.health);
  if (p == "/api/system-db/status") app.route(r.method, p, w.status);
  if (p == "/api/system-db/connect") app.route(r.method, p, w.connect_system_db);
  if (p == "/api/system-db/logout") app.route(r.method, p, w.logout);
  if (p == "/api/connect") app.route(r.method, p, w.connect);
  if (p == "/api/disconnect") app.route(r.method, p, w.disconnect);
  if (p == "/api/databases") app.route(r.method, p, w.databases);
  if (p == "/api/left-pane") app.route(r.method, p, w.left_pane);
  if (p == "/api/schema") app.route(r.method, p, w.schema);
  if (p == "/api/query") app.route(r.method, p, w.query);
}

}  // namespace

// Makes replies under "/api/" JSON, whatever type the handler set, with one exception: an error
// reply already marked as kPlainText keeps its type. A 200 reply in plain text is therefore
// relabelled, while a 404 with that type is not. Paths outside "/api/", such as those of the
// interface, are left alone.
void jsonContentTypeHook(const bramb::http::Request& req, bramb::http::Response& res) {
  if (req.path.size() < 5 || !req.path.starts_with("/api/")) return;
  if (bramb::http::statusCode(res.status) >= 400) {
    for (const bramb::http::Response::Header& h : res.headers) {
      // The header name is compared without regard to case, but the value must match exactly; an
      // added parameter or another spelling would make the reply JSON.
      if (bramb::http::equalsIgnoreCase(h.name, "Content-Type") &&
          h.value == api::ops_routes::kPlainText) {
        return;
      }
    }
  }
  // The old header goes first, so that the handler's type cannot remain beside the JSON one.
  res.removeHeader("Content-Type");
  (void)res.setHeader("Content-Type", "application/json");  // a fixed, valid header
}

// Fills in the fixed limits; only host and port come from the caller. The body limit of
// 104,857,600 is 100 x 1,048,576. The caller may still adjust the result before passing it to
// buildApp, as the start-up does with max_body_bytes_in_flight.
bramb::server::Config serverConfig(const std::string& host, uint16_t port) {
  bramb::server::Config c;
  c.host = host;
  c.port = port;
  c.max_connections = 10000;
  c.max_header_size = 8192;
  c.max_body_size = 104857600;
  c.response_buffer_size = 65536;
  c.max_requests_per_connection = 10000;
  // No directory is served from disk by the server itself; the interface comes from the routes
  // that ui::addRoutes adds.
  c.static_dir = std::nullopt;
  return c;
}

// Fails only when the app cannot be initialised, and passes that error on. The services and the
// flag are kept by address, so both must outlive the returned Built. Nothing is bound or served
// yet; the caller does that.
utils::Result<Built> buildApp(const bramb::server::Config& config,
                              tasks::services::AppServices& services,
                              std::atomic<bool>& connected) {
  Built b;
  auto app = bramb::app::App::init(config);
  if (!app) return std::unexpected(app.error());
  b.app = std::move(*app);
  b.wiring = std::make_unique<Wiring>(connected, services.wbConfig(), config.host);
  Wiring& w = *b.wiring;

  w.health.services = &services;
  w.status.services = &services;
  // Status reads this flag, connect sets it and logout clears it. All three must point at the flag
  // given to Wiring, or the auth middleware would not follow a login or logout.
  w.status.connected = &connected;
  w.connect_system_db.services = &services;
  w.connect_system_db.connected = &connected;
  w.logout.services = &services;
  w.logout.connected = &connected;
  w.connect.services = &services;
  w.disconnect.services = &services;
  w.databases.services = &services;
  w.left_pane.services = &services;
  w.schema.services = &services;
  w.query.services = &services;

  bramb::app::App& a = *b.app;
  // Captures the Wiring object rather than the local b, which is gone after the return. A header
  // that cannot be set ends the guard with that error before the host and origin check.
  a.server().router().guard = [&w](const bramb::http::Request& req,
                                    bramb::http::Response& res) -> utils::Result<bool> {
    // Every reply, refusals included, is to be taken as the type it names:
    // a JSON answer that echoes a value must never run as a page or script.
    ORV_TRY(res.setHeader("X-Content-Type-Options", "nosniff"));
    return middleware::origin::OriginGuard::checkHostAndOrigin(w.hosts, req, res,
                                                               w.cors.config.allow_origins);
  };
  a.use(w.cors.middleware());
  a.use(w.request_log.middleware());
  a.use(w.auth.middleware());
  ui::addRoutes(a.server().router());
  a.onResponse(&jsonContentTypeHook);
  // Table order is registration order across all three groups, since each row is registered as it
  // is reached.
  for (const RouteRow& r : kRoutes) {
    switch (r.group) {
      case Group::data:
        registerDataRoute(a, w, r);
        break;
      case Group::deploy:
        api::deploy_routes::registerRoute(a, services, r.method, r.path);
        break;
      case Group::ops:
        api::ops_routes::registerRoute(a, services, r.method, r.path);
        break;
    }
  }
  // These go straight onto the router rather than through the table, and they also receive the
  // connection flag.
  api::deploy_routes::addRouterRoutes(a.server().router(), services, connected);
  return b;
}

}  // namespace main_entry::routes
