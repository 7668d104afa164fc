#include "wb/src/api/deploy_routes.h"

#include "wb/src/middleware/auth.h"

namespace api::deploy_routes {

namespace {

constexpr std::string_view kNotAvailable = R"({"success":false,"error":"not available yet"})";

utils::Result<void> notAvailable(bramb::http::Response& res) {
  res.status = bramb::http::Status::not_implemented;
  ORV_TRY(res.setHeader("Content-Type", "application/json"));
  res.write(kNotAvailable);
  return {};
}

}  // namespace

bool registerRoute(bramb::app::App& app, tasks::services::AppServices&, bramb::http::Method method,
                   std::string_view path) {
  app.rawRoute(method, path,
               [](const bramb::http::Request&, bramb::http::Response& res) {
                 return notAvailable(res);
               });
  return true;
}

void addRouterRoutes(bramb::http::Router& router, tasks::services::AppServices&,
                     const std::atomic<bool>& connected) {
  auto handler = [&connected](const bramb::http::Request&,
                              bramb::http::Response& res) -> utils::Result<void> {
    if (!connected.load()) return middleware::auth::writeNotAuthenticated(res);
    return notAvailable(res);
  };
  router.post("/api/deploy-app", handler);
  router.post("/api/deploy-replica", handler);
}

}  // namespace api::deploy_routes
