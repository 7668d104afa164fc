#pragma once
// The monitoring view's routes: GET "/api/monitor" (live statistics, value
// logs, stored samples and process figures of one service), GET
// "/api/stats" (the newest stored samples of one service) and POST
// "/api/monitor/gc" (garbage collection of chosen value logs).

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"
#include "wb/src/model/ops_requests.h"
#include "wb/src/model/ops_responses.h"
#include "wb/src/tasks/services.h"

namespace api::monitor {

struct MonitorApiHandler {
  using Request = model::requests::monitor::MonitorParams;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

struct StatsApiHandler {
  using Request = model::requests::monitor::StatsRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

struct GcApiHandler {
  using Request = model::requests::monitor::GcRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

// The newest `limit` samples of `service` among stored "wbstats" documents,
// oldest first. A document that is malformed or of another service is
// skipped.
std::vector<model::types::StatsSnapshot> newestSamples(const std::vector<std::string>& docs,
                                                       std::string_view service, size_t limit);

// "1,2, 7" -> the bytes 1, 2, 7 as the Collect operation takes them (one
// value-log id per byte); nullopt for anything else or an id above 255.
std::optional<std::string> parseVlogIds(std::string_view text);

}  // namespace api::monitor
