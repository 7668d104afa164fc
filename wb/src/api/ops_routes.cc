#include "wb/src/api/ops_routes.h"

namespace api::ops_routes {

bool registerRoute(bramb::app::App& app, tasks::services::AppServices&, bramb::http::Method method,
                   std::string_view path) {
  app.rawRoute(method, path,
               [](const bramb::http::Request&, bramb::http::Response& res) -> utils::Result<void> {
                 res.status = bramb::http::Status::not_implemented;
                 ORV_TRY(res.setHeader("Content-Type", "application/json"));
                 res.write(R"({"success":false,"error":"not available yet"})");
                 return {};
               });
  return true;
}

}  // namespace api::ops_routes
