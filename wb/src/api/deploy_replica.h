#pragma once
// POST "/api/deploy-replica" on a query node: deploys or removes the
// replica of a command service on behalf of the paired command node's
// workbench. The route sits on the router, outside the middlewares: it
// reads its form fields and writes its replies itself, and answers 401
// while this workbench's gate is closed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"
#include "lib/utils/error.h"
#include "wb/src/tasks/services.h"

namespace api::deploy_replica {

utils::Result<void> handle(tasks::services::AppServices& services,
                           const bramb::http::Request& req, bramb::http::Response& res);

// The replies of the two raw routes (this one and the app upload), with
// "Content-Type" "application/json": {"success":false,"error":"<msg>"}
// with `status`, and {"success":true} (with "port" when given).
utils::Result<void> writeError(bramb::http::Response& res, bramb::http::Status status,
                               std::string_view msg);
utils::Result<void> writeSuccess(bramb::http::Response& res,
                                 std::optional<uint16_t> port = std::nullopt);

}  // namespace api::deploy_replica
