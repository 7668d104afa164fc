/*
 * Connects the deployment endpoints to their handlers in two ways. registerRoute compares a method
 * and path with a fixed set and gives the app a handler object kept for the registry, while
 * addRouterRoutes puts two plain functions on the router behind a check of `connected`. Both paths
 * lead to the same AppServices, which must outlive the routes because it is held by pointer or
 * reference.
 */
#include "wb/src/api/deploy_routes.h"

#include "wb/src/api/app_lifecycle.h"
#include "wb/src/api/app_upload.h"
#include "wb/src/api/apps.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/deploy_replica.h"
#include "wb/src/api/handler_set.h"
#include "wb/src/api/services_status.h"
#include "wb/src/middleware/auth.h"

namespace api::deploy_routes {

namespace {

// The handler objects of every registry the routes were built for; they
// live as long as the process, as the routes that call them do.
struct Handlers {
  deploy::DeployApiHandler deploy;
  app::AppCreateHandler app_create;
  app::AppListHandler app_list;
  app_lifecycle::AppLifecycleHandler lifecycle;
  services::ServicesApiHandler services_status;
};

Handlers& handlersFor(tasks::services::AppServices& s) {
  return handler_set::forRegistry<Handlers>(
      s, [](Handlers& set, tasks::services::AppServices& reg) {
        // A handler type added to Handlers needs its `services` pointer set here as well.
        set.deploy.services = &reg;
        set.app_create.services = &reg;
        set.app_list.services = &reg;
        set.lifecycle.services = &reg;
        set.services_status.services = &reg;
      });
}

}  // namespace

bool registerRoute(bramb::app::App& app, tasks::services::AppServices& services,
                   bramb::http::Method method, std::string_view path) {
  Handlers& h = handlersFor(services);
  using bramb::http::Method;
  // Paths match exactly and the method counts too: GET "/api/apps" lists, POST creates, and PUT
  // falls through to false with no route added.
  if (method == Method::post && path == "/api/deploy") {
    app.route(method, path, h.deploy);
  } else if (method == Method::get && path == "/api/services") {
    app.route(method, path, h.services_status);
  } else if (method == Method::get && path == "/api/apps") {
    app.route(method, path, h.app_list);
  } else if (method == Method::post && path == "/api/apps") {
    app.route(method, path, h.app_create);
  } else if (method == Method::post && path == "/api/app-lifecycle") {
    app.route(method, path, h.lifecycle);
  } else {
    return false;
  }
  return true;
}

void addRouterRoutes(bramb::http::Router& router, tasks::services::AppServices& services,
                     const std::atomic<bool>& connected) {
  // `connected` is captured by reference and `fn` by value, so the flag must outlive the router.
  auto gated = [&connected, &services](auto fn) {
    return [&connected, &services, fn](const bramb::http::Request& req,
                                       bramb::http::Response& res) -> utils::Result<void> {
      // Read on each request, so a change of the flag takes effect without registering again.
      if (!connected.load()) return middleware::auth::writeNotAuthenticated(res);
      return fn(services, req, res);
    };
  };
  router.post("/api/deploy-app", gated(&app_deploy::handle));
  router.post("/api/deploy-replica", gated(&deploy_replica::handle));
}

}  // namespace api::deploy_routes
