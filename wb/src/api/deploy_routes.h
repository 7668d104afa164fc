#pragma once
// The deployment routes (deploy, apps, app lifecycle, services, app upload, replica deploy). The route table in wb/src/main names each route and calls
// registerRoute() for it in table order.

#include <atomic>
#include <string_view>

#include "lib/bramb/app.h"
#include "wb/src/tasks/services.h"

namespace api::deploy_routes {

// Registers the handler of (method, path) on the application, behind the
// middlewares and the response hook. Returns false for a route this group
// does not know.
bool registerRoute(bramb::app::App& app, tasks::services::AppServices& services,
                   bramb::http::Method method, std::string_view path);

// Adds POST "/api/deploy-app" and POST "/api/deploy-replica" to the router:
// they bypass the middlewares (not the router's cross-site guard), so their
// handlers check the gate themselves and answer 401 while `connected` is
// false. `connected` must outlive the
// router.
void addRouterRoutes(bramb::http::Router& router, tasks::services::AppServices& services,
                     const std::atomic<bool>& connected);

}  // namespace api::deploy_routes
