#include "wb/src/api/databases.h"

#include "wb/src/api/json.h"
#include "wb/src/model/types.h"
#include "wb/src/tasks/connection_pool.h"

namespace api::databases {

utils::Result<std::string> DatabasesApiHandler::handle(const Request&) const {
  auto list = services->databases();
  auto& pool = services->pool();
  std::vector<model::types::DbStatus> rows;
  rows.reserve(list->size());
  for (const auto& e : *list) {
    model::types::DbStatus s;
    s.name = e.name;
    s.label = e.label;
    s.connected = pool.isRegistered(e.name);
    s.role = pool.getRole(e.name);
    s.uid = pool.getUid(e.name);
    s.wasm_port = e.wasm_port;
    rows.push_back(std::move(s));
  }
  return json::serialize(rows);
}

}  // namespace api::databases
