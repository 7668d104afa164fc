#pragma once
// The workbench's HTTP wiring: the cross-site guard ahead of every route
// (which also marks every reply "X-Content-Type-Options: nosniff"), the
// middlewares (CORS, request log, gate), the built-in interface routes, the
// response hook, the API route table and the raw routes. Everything lives as
// long as the application it is registered on.

#include <atomic>
#include <memory>

#include "lib/bramb/app.h"
#include "wb/src/tasks/services.h"

namespace main_entry::routes {

// The response hook: an API reply ("/api/...") leaves with exactly one
// "Content-Type: application/json", whatever its handler set, except a
// plain-text error reply: status 400 or above, labelled by its route with
// api::ops_routes::kPlainText.
void jsonContentTypeHook(const bramb::http::Request& req, bramb::http::Response& res);

// The handler objects and middlewares registered on the application; owned
// by the caller and kept alive as long as the application runs.
struct Wiring;

// Builds the application on `config` with everything registered. `services`
// and `connected` must outlive it; the returned Wiring owns the handler
// objects the application refers to. Fails as the server's construction
// fails (a listen host that is not an IPv4 address).
struct Built {
  std::unique_ptr<Wiring> wiring;
  std::unique_ptr<bramb::app::App> app;
  Built();
  Built(Built&&) noexcept;
  ~Built();
};
utils::Result<Built> buildApp(const bramb::server::Config& config,
                              tasks::services::AppServices& services,
                              std::atomic<bool>& connected);

// The HTTP server settings of the workbench for host:port.
bramb::server::Config serverConfig(const std::string& host, uint16_t port);

}  // namespace main_entry::routes
