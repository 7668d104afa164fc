#include "wb/src/api/exim.h"

#include <algorithm>

#include "lib/bson/document.h"
#include "lib/utils/manifest.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/api/services_status.h"
#include "wb/src/model/ops_responses.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/storage.h"

namespace api::exim {

using model::responses::exim::EximResponse;

namespace {

schedule::Reply answer(const EximResponse& r) {
  return schedule::Reply{bramb::http::Status::ok, json::serialize(r)};
}

schedule::Reply refuse(std::string_view error) {
  EximResponse r;
  r.error = std::string(error);
  return answer(r);
}

// Why an export or import failed. A file-system error of the server names
// the manifest's output_dir, the folder it read or wrote as the service
// sees it: the error name alone does not say which path was wrong. The
// server's reason is the error's name, alone or followed by ": " and where
// the failure was; the folder goes right after the name.
std::string transferFailure(std::string why, std::string_view manifest) {
  static constexpr utils::Error kFileErrors[] = {
      utils::Error::FileNotFound,     utils::Error::NotDir,      utils::Error::IsDir,
      utils::Error::PermissionDenied, utils::Error::UnsafePath,  utils::Error::NoSpaceLeft,
      utils::Error::PathAlreadyExists, utils::Error::NotRegularFile, utils::Error::IoError};
  const auto named = std::ranges::find_if(kFileErrors, [&](utils::Error e) {
    const std::string_view name = utils::errorName(e);
    return why.starts_with(name) && (why.size() == name.size() || why[name.size()] == ':');
  });
  if (named == std::end(kFileErrors)) return why;
  auto parsed = utils::manifest::parseManifestYaml(manifest);
  if (!parsed || !parsed->output_dir) return why;
  const size_t end = utils::errorName(*named).size();
  return why.substr(0, end) + " in output_dir '" + *parsed->output_dir + "'" + why.substr(end);
}

}  // namespace

utils::Result<schedule::Reply> EximApiHandler::handle(const Request& req) const {
  if (req.manifest.empty()) return refuse("Manifest is required");
  if (!req.cron_expr.empty()) {
    // A scheduled transfer without a service is one of the system
    // database's, which the scheduler finds by its name.
    const std::string service = req.service.value_or("").empty() ? "systemdb" : *req.service;
    if (auto refusal = schedule::checkScheduledTransfer(*services, req.name, service,
                                                        req.cron_expr)) {
      return *refusal;
    }
    auto store = services->storage();
    if (!store) return refuse(api::services::recordsUnreadable(std::nullopt));
    auto doc = bson::BsonDocument::empty();
    ORV_TRY(doc.putString("name", req.name));
    ORV_TRY(doc.putString("service", service));
    ORV_TRY(doc.putString("task_type", is_export ? "export" : "import"));
    ORV_TRY(doc.putString("cron_expr", req.cron_expr));
    ORV_TRY(doc.putBool("enabled", true));
    ORV_TRY(doc.putString("manifest", req.manifest));
    if (!req.description.empty()) ORV_TRY(doc.putString("description", req.description));
    if (auto next = schedule::firstRun(req.cron_expr)) ORV_TRY(doc.putInt64("next_run_at", *next));
    if (auto refusal = schedule::checkTaskPaths(*services, doc.data())) return *refusal;
    auto refused = schedule::storeNewSchedule(*store, req.name, doc.data());
    if (!refused) return refuse(api::services::recordsUnreadable(refused.error()));
    if (*refused) return **refused;
    EximResponse r;
    r.success = true;
    r.scheduled = true;
    return answer(r);
  }
  if (!req.service) return refuse("Service is required");
  auto lease = services->pool().acquire(*req.service);
  if (!lease) return refuse("Not connected");
  auto done = is_export ? lease->admin().exportManifest(req.manifest)
                        : lease->admin().importManifest(req.manifest);
  if (!done) {
    // The reason is read before the entry goes back to the pool.
    const std::string why =
        transferFailure(ops_common::failureReason(lease->admin(), done.error()), req.manifest);
    lease->release(false);
    return refuse(std::string(is_export ? "Export failed: " : "Import failed: ") + why);
  }
  lease->release(false);
  EximResponse r;
  r.success = true;
  r.message = std::move(*done);
  return answer(r);
}

}  // namespace api::exim
