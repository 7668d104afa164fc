/*
 * Turns an upload form into files in one app's folder. handle checks the service manager, the
 * action and the name in that order, then passes the request to the binary or the file path of the
 * code, or restarts the app itself. Refusals are written as ordinary replies through fail, while a
 * folder path that cannot be built is returned to the caller as an error. The name must have
 * passed checkName before it becomes part of a path, and both deploy functions rely on that.
 */
#include "wb/src/api/app_upload.h"

#include "lib/utils/log.h"
#include "wb/src/api/deploy_replica.h"
#include "wb/src/tasks/app_manager.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/service_manager.h"

namespace api::app_deploy {

namespace log = utils::log;
using bramb::http::Request;
using bramb::http::Response;

namespace {

constexpr std::string_view kScope = "api_app_deploy";

// Hands back the result of writing the reply, so a caller can refuse and leave in one return
// statement.
utils::Result<void> fail(Response& res, std::string_view msg) {
  return deploy_replica::writeError(res, bramb::http::Status::ok, msg);
}

utils::Result<void> deployBinary(tasks::services::AppServices& s, const tasks::paths::Paths& paths,
                                 const std::string& name, const Request& req, Response& res) {
  auto part = req.getMultipartField("binary");
  if (!part) return fail(res, "Binary file is required (field: binary)");
  if (part->data.empty()) return fail(res, "Empty binary file");
  auto dir = paths.appDir(name);
  if (!dir) return std::unexpected(dir.error());
  // Nothing here creates the app's folder, so a binary for an app without one is refused.
  if (!tasks::file_util::exists(*dir)) {
    log::error(kScope, "failed to write binary for app '%s': %s", name.c_str(),
               log::errorText(utils::Error::FileNotFound));
    return fail(res, "Failed to write binary");
  }
  // For an app named "shop" this gives the file orvane-app-shop in the app's folder.
  const std::string program = *dir + "/orvane-app-" + name;
  // Written beside the old program and renamed over it: a running program's
  // file cannot be opened for writing, and the new one is complete or absent.
  if (auto w = tasks::file_util::writeFile(program, part->data, tasks::file_util::kProgramMode);
      !w) {
    log::error(kScope, "failed to write binary for app '%s': %s", name.c_str(),
               log::errorText(w.error()));
    return fail(res, "Failed to write binary");
  }
  log::info(kScope, "deployed binary for app '%s' (%zu bytes)", name.c_str(), part->data.size());
  // Without an app manager the binary is still stored, and the reply is still a success.
  if (auto* am = s.appManager()) {
    // stop waits until the old process is gone, so start follows at once; an
    // app that was not running has nothing to stop.
    (void)am->stop(name);
    // A failed start is only logged: the reply reports the upload, and the new binary is in place
    // by now.
    if (auto st = am->start(name); !st) {
      log::warn(kScope, "auto-start failed for app '%s': %s", name.c_str(),
                log::errorText(st.error()));
    }
  }
  return deploy_replica::writeSuccess(res);
}

utils::Result<void> deployFile(const tasks::paths::Paths& paths, const std::string& name,
                               const Request& req, Response& res) {
  auto part = req.getMultipartField("file");
  if (!part) return fail(res, "File is required (field: file)");
  auto path = req.getFormParam("path");
  if (!path) return fail(res, "File path is required");
  // This must come before the path is joined to the public folder below, since nothing later
  // checks where the target lies.
  if (!isSafeRelativePath(*path)) return fail(res, "Invalid path");
  auto pub = paths.appPublic(name);
  if (!pub) return std::unexpected(pub.error());
  // For "css/a.css" the folder made below is public/css. For "a.css" the last slash is the one
  // added here, so it is the public folder itself.
  const std::string target = *pub + "/" + *path;
  // A folder that cannot be made fails the write below, which is logged.
  (void)tasks::file_util::makeDirs(target.substr(0, target.rfind('/')));
  if (auto w = tasks::file_util::writeFile(target, part->data, 0644); !w) {
    log::error(kScope, "failed to write file '%s' for app '%s': %s", path->c_str(), name.c_str(),
               log::errorText(w.error()));
    return fail(res, "Failed to write file");
  }
  log::info(kScope, "deployed file '%s' to app '%s' (%zu bytes)", path->c_str(), name.c_str(),
            part->data.size());
  return deploy_replica::writeSuccess(res);
}

}  // namespace

// Cuts the path at each slash and checks the parts one by one. A leading slash gives an empty
// first part, so absolute paths are refused by the same test as "a//b".
bool isSafeRelativePath(std::string_view path) {
  // The two dots are refused anywhere, so a name such as "a..b" fails too.
  if (path.empty() || path.find("..") != std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes size() so that a trailing slash is caught: for "a/" the second round starts
  // at 2, finds an empty part and refuses. For "a/b" start becomes 4 after the last part, past the
  // size of 3, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") return false;
    for (const char ch : part) {
      // No control byte: file names are shown and logged, and a line feed
      // in one would forge a log line.
      const auto c = static_cast<unsigned char>(ch);
      // Compared as unsigned, bytes from 0x80 up, as in UTF-8 names, are not taken for negative
      // numbers below 0x20.
      if (c < 0x20 || c == 0x7f || ch == '\\') return false;
    }
    start = end + 1;
  }
  return true;
}

utils::Result<void> handle(tasks::services::AppServices& s, const Request& req, Response& res) {
  auto* sm = s.serviceManager();
  if (sm == nullptr) return fail(res, "Service manager not initialized");
  auto action = req.getFormParam("action");
  if (!action) return fail(res, "Action is required");
  auto name = req.getFormParam("name");
  if (!name) return fail(res, "App name is required");
  if (!tasks::paths::checkName(*name)) return fail(res, "Invalid app name");
  const tasks::paths::Paths paths(sm->dataDir());
  if (*action == "deploy-binary") return deployBinary(s, paths, *name, req, res);
  if (*action == "deploy-file") return deployFile(paths, *name, req, res);
  if (*action == "restart") {
    auto* am = s.appManager();
    if (am == nullptr) return fail(res, "App manager not initialized");
    if (auto r = am->restart(*name); !r) {
      log::error(kScope, "failed to restart app '%s': %s", name->c_str(),
                 log::errorText(r.error()));
      return fail(res, "Failed to restart app");
    }
    return deploy_replica::writeSuccess(res);
  }
  return fail(res, "Unknown action. Use: deploy-binary, deploy-file, restart");
}

}  // namespace api::app_deploy
