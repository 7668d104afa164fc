#pragma once
// The operations routes (admin, monitor, statistics, garbage collection, logs, backups, schedules, export, import). The route table in wb/src/main names each route and calls
// registerRoute() for it in table order.

#include <atomic>
#include <string_view>

#include "lib/bramb/app.h"
#include "wb/src/tasks/services.h"

namespace api::ops_routes {

// The Content-Type of the plain-text error replies ("Empty Body", "Internal
// Server Error", ...) of the routes that pick their own status; on a reply
// of status 400 or above the response hook leaves it in place.
inline constexpr std::string_view kPlainText = "text/plain";

// Registers the handler of (method, path) on the application, behind the
// middlewares and the response hook. Returns false for a route this group
// does not know.
bool registerRoute(bramb::app::App& app, tasks::services::AppServices& services,
                   bramb::http::Method method, std::string_view path);

}  // namespace api::ops_routes
