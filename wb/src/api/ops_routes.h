#pragma once
// The operations routes (admin, monitor, statistics, garbage collection, logs, backups, schedules, export, import). The route table in wb/src/main names each route and calls
// registerRoute() for it in table order.

#include <atomic>
#include <string_view>

#include "lib/bramb/app.h"
#include "wb/src/tasks/services.h"

namespace api::ops_routes {

// Registers the handler of (method, path) on the application, behind the
// middlewares and the response hook. Returns false for a route this group
// does not know.
bool registerRoute(bramb::app::App& app, tasks::services::AppServices& services,
                   bramb::http::Method method, std::string_view path);

}  // namespace api::ops_routes
