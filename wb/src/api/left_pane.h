#pragma once
// GET "/api/left-pane?service=NAME": the service's stores with their
// indexes, read from its catalog, and one status row per known database
// service. When the service's connection cannot be had or its catalog
// cannot be read, the reply is success false with the reason.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bramb/http/binding.h"
#include "lib/utils/error.h"
#include "wb/src/model/types.h"
#include "wb/src/tasks/services.h"

namespace orvane_client {
class OrvaneClient;
}

namespace api::left_pane {

struct LeftPaneRequest {
  std::optional<std::string> service;
  static std::span<const bramb::http::Field<LeftPaneRequest>> fields() {
    static const bramb::http::Field<LeftPaneRequest> f[] = {{"service", &LeftPaneRequest::service}};
    return f;
  }
};

// The store rows of a List reply (an array document of store records, or a
// document holding them under "stores"); stores whose name begins with "sys"
// are left out. Indexes are read per store through `client`. Fails when a
// listing fails.
utils::Result<std::vector<model::types::StoreInfo>> readStores(
    orvane_client::OrvaneClient& client);
// The index rows of a List reply for indexes.
std::vector<model::types::IndexInfo> parseIndexes(std::string_view reply);
// The store records of a List reply for stores, as (ns, description).
std::vector<std::pair<std::string, std::optional<std::string>>> parseStores(
    std::string_view reply);

struct LeftPaneApiHandler {
  using Request = LeftPaneRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
  // One status row per known database service.
  std::vector<model::types::ServiceStatus> statusRows() const;
};

}  // namespace api::left_pane
