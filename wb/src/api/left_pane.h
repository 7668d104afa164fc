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
// are left out. Indexes are read per store through `client`, but for a
// store being dropped, which has none and answers nothing. Fails when a
// listing fails.
utils::Result<std::vector<model::types::StoreInfo>> readStores(
    orvane_client::OrvaneClient& client);
// The index rows of a List reply for indexes.
std::vector<model::types::IndexInfo> parseIndexes(std::string_view reply);
// One store record of a List reply for stores.
struct StoreRecord {
  std::string ns;
  std::optional<std::string> description;
  // The store's state as the server names it ("active", "deleting").
  std::string status;
};
// The store records of a List reply for stores.
std::vector<StoreRecord> parseStores(std::string_view reply);
// A store row's status: "ok" for a store in use, else the server's own
// name for its state ("deleting" while a drop retires its documents).
std::string storeRowStatus(std::string_view server_status);

struct LeftPaneApiHandler {
  using Request = LeftPaneRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
  // One status row per known database service.
  std::vector<model::types::ServiceStatus> statusRows() const;
};

}  // namespace api::left_pane
