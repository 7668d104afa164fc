/*
 * Reports the live state of the known services by putting each pooled login through a real
 * exchange, one service after another. checkLogin borrows a connection, lists the stores and hands
 * it back; the handler turns the outcome into a row's flag.
 */
#include "wb/src/api/databases.h"

#include "wb/src/api/json.h"
#include "wb/src/model/types.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/storage.h"

namespace api::databases {

utils::Result<void> checkLogin(tasks::connection_pool::ConnectionPool& pool,
                               std::string_view name) {
  // Tested first so callers can tell this from a failed login: loggedInAfterStart counts this
  // error as success.
  if (!pool.isRegistered(name)) return utils::fail(utils::Error::ServiceNotRegistered);
  auto lease = pool.acquire(name);
  if (!lease) return std::unexpected(lease.error());
  // A held-open connection says nothing of the login: the server may have
  // ended it (the key changed elsewhere) since.
  utils::Result<void> result;
  if (auto stores = tasks::storage::listCatalog(lease->client(), operation::DocType::Store);
      !stores) {
    result = utils::fail(stores.error());
  }
  // True after a failed listing, so the pool does not hand that connection out again.
  lease->release(!result);
  return result;
}

utils::Result<std::string> DatabasesApiHandler::handle(const Request&) const {
  auto list = services->databases();
  auto& pool = services->pool();
  std::vector<model::types::DbStatus> rows;
  rows.reserve(list->size());
  for (const auto& e : *list) {
    model::types::DbStatus s;
    s.name = e.name;
    s.label = e.label;
    // The error is dropped here: a failing service still gets its row, with connected false.
    s.connected = checkLogin(pool, e.name).has_value();
    s.role = pool.getRole(e.name);
    s.uid = pool.getUid(e.name);
    s.wasm_port = e.wasm_port;
    rows.push_back(std::move(s));
  }
  return json::serialize(rows);
}

}  // namespace api::databases
