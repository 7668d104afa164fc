#include "wb/src/api/service_ports.h"

#include <algorithm>

#include "db/src/common/config.h"
#include "db/src/common/config_keys.h"
#include "lib/bson/document.h"
#include "wb/src/tasks/port_claims.h"
#include "wb/src/tasks/storage.h"

namespace api::service_ports {

using bson::BsonDocument;

namespace {

// Calls `fn` with the value of every element of `doc`, section `section`
// of a change, that stands for the key at `path`, in document order, as
// the server reads the change: element names joined to their section's
// with dots and looked up in the server's key table. False when the
// document cannot be read to its end.
template <class Fn>
bool forEachAt(const BsonDocument& doc, std::string_view section, std::string_view path,
               Fn&& fn) {
  auto elements = doc.elements();
  while (true) {
    auto e = elements.next();
    if (!e) return false;
    if (!*e) return true;
    const common::config_keys::Key* k = common::config_keys::elementKey(section, (*e)->name);
    if (k == nullptr) continue;
    if (k->path == path) {
      fn((*e)->value);
    } else if (k->isSection() && path.starts_with(k->path) && path.size() > k->path.size() &&
               path[k->path.size()] == '.') {
      if (const auto* sub = (*e)->value.getIf<BsonDocument>()) {
        if (!forEachAt(*sub, k->path, path, fn)) return false;
      }
    }
  }
}

}  // namespace

std::optional<std::string> portClaim(const tasks::services::AppServices& services,
                                     const std::vector<tasks::services::DbEntry>& databases,
                                     std::string_view service, uint16_t port) {
  if (auto claim = tasks::port_claims::recordedClaim(services, databases, service, port)) {
    return claim;
  }
  if (port == 0) return std::nullopt;
  for (const auto& e : databases) {
    if (e.name == service && e.wasm_port == port) return std::nullopt;
  }
  if (!tasks::port_claims::portFree(port)) {
    return "port " + std::to_string(port) + " is in use by another program";
  }
  return std::nullopt;
}

std::vector<uint16_t> frontPortsOf(std::string_view config_doc) {
  std::vector<uint16_t> ports;
  auto doc = BsonDocument::init(config_doc);
  if (!doc) return ports;
  // The server applies every element in order, a repeated one over the
  // one before: each port the document gives counts, not the first alone.
  forEachAt(*doc, {}, "wasm.http.port", [&ports](const bson::Value& v) {
    int64_t n = -1;
    if (const auto* i = v.getIf<int32_t>()) n = *i;
    if (const auto* l = v.getIf<int64_t>()) n = *l;
    if (n >= 0 && n <= 65535) ports.push_back(static_cast<uint16_t>(n));
  });
  return ports;
}

utils::Result<std::optional<uint16_t>> recordFrontPort(tasks::services::AppServices& services,
                                                       std::string_view name, uint16_t port) {
  const auto dbs = services.databases();
  const auto entry =
      std::find_if(dbs->begin(), dbs->end(), [name](const auto& e) { return e.name == name; });
  // The empty optional is made in place: g++ 12 at -O2 takes a copy of
  // one for a read of its unset value (-Wmaybe-uninitialized).
  if (entry == dbs->end() || entry->wasm_port == port) {
    return utils::Result<std::optional<uint16_t>>(std::in_place, std::nullopt);
  }
  auto store = services.storage();
  if (!store) return utils::fail(utils::Error::ConnectionFailed);
  ORV_TRY(store->setServiceField(entry->app, name, "wasm_port",
                                 bson::Value(static_cast<int32_t>(port))));
  services.reloadDeployedServices();
  return utils::Result<std::optional<uint16_t>>(std::in_place, entry->wasm_port);
}

}  // namespace api::service_ports
