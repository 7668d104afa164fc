#pragma once
// POST "/api/deploy-app": uploads an app's program ("deploy-binary", then
// the app is restarted), one of its public files ("deploy-file", placed
// under DATA/apps/APP/public) or restarts it ("restart"). The route sits on
// the router, outside the middlewares: it reads its form and multipart
// fields and writes its replies itself (status 200 also for refusals), and
// answers 401 while the gate is closed.
//
// The app name passes the paths module's name check and a file's relative
// path is checked part by part, so nothing is written outside the app's
// folder.

#include <string_view>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"
#include "lib/utils/error.h"
#include "wb/src/tasks/services.h"

namespace api::app_deploy {

utils::Result<void> handle(tasks::services::AppServices& services,
                           const bramb::http::Request& req, bramb::http::Response& res);

// True for a relative path of non-empty parts separated by "/", none of
// them "." or "..", without control bytes (NUL, LF, ... DEL) or backslashes
// and without "..".
bool isSafeRelativePath(std::string_view path);

}  // namespace api::app_deploy
