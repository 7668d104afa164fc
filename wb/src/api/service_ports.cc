#include "wb/src/api/service_ports.h"

#include <algorithm>

#include "db/src/common/config.h"
#include "db/src/common/config_keys.h"
#include "lib/bson/document.h"
#include "wb/src/api/deploy.h"
#include "wb/src/tasks/storage.h"

namespace api::service_ports {

using bson::BsonDocument;

namespace {

// Built piece by piece: g++ 12 at -O2 takes `"literal" + a temporary
// string` for an overlapping copy (-Wrestrict).
std::string inQuotes(std::string_view name) {
  std::string out = "'";
  out += name;
  out += '\'';
  return out;
}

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

namespace {

// recordedClaim; with `own_counts` false the service's own record claims
// nothing (its wire port is judged against the others').
std::optional<std::string> claimOf(const tasks::services::AppServices& services,
                                   const std::vector<tasks::services::DbEntry>& databases,
                                   std::string_view service, uint16_t port, bool own_counts) {
  if (port == 0) return std::nullopt;
  const std::string p = std::to_string(port);
  const tasks::config::WbConfig& config = services.wbConfig();
  const uint16_t bound = services.listen_port.load();
  if (port == (bound != 0 ? bound : config.listen_port)) {
    return "port " + p + " is the workbench's own";
  }
  if (port == config.system_db.port || port == config.system_db.query_port) {
    return "port " + p + " is the system database's";
  }
  for (const auto& e : databases) {
    const bool own = e.name == service;
    if (own && !own_counts) continue;
    const std::string whose = own ? "the service's own" : "service " + inQuotes(e.name) + "'s";
    if (e.port != 0 && port == e.port) return "port " + p + " is " + whose + " wire port";
    if (e.port != 0 && e.port < 65535 && port == e.port + 1) {
      return "port " + p + " is kept for the replication of " +
             (own ? std::string("the service") : "service " + inQuotes(e.name));
    }
    if (!own && e.wasm_port != 0 && port == e.wasm_port) {
      return "port " + p + " is service " + inQuotes(e.name) + "'s module front";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> recordedClaim(const tasks::services::AppServices& services,
                                         const std::vector<tasks::services::DbEntry>& databases,
                                         std::string_view service, uint16_t port) {
  return claimOf(services, databases, service, port, true);
}

std::optional<std::string> startClaim(const tasks::services::AppServices& services,
                                      const std::vector<tasks::services::DbEntry>& databases,
                                      std::string_view service,
                                      const common::config::Config& config) {
  const auto wire = [&](uint16_t port) -> std::optional<std::string> {
    auto claim = claimOf(services, databases, service, port, false);
    if (claim) return "its wire port is taken: " + *claim;
    return std::nullopt;
  };
  if (auto claim = wire(config.port)) return claim;
  if (config.getServiceType() == common::config::ServiceType::command &&
      config.replica.enabled && config.port < 65535) {
    if (auto claim = wire(static_cast<uint16_t>(config.port + 1))) return claim;
  }
  if (config.wasm.enabled) {
    if (auto claim = recordedClaim(services, databases, service, config.wasm.http.port)) {
      return "its module's HTTP front (wasm.http.port) is refused: " + *claim;
    }
  }
  return std::nullopt;
}

std::optional<std::string> portClaim(const tasks::services::AppServices& services,
                                     const std::vector<tasks::services::DbEntry>& databases,
                                     std::string_view service, uint16_t port) {
  if (auto claim = recordedClaim(services, databases, service, port)) return claim;
  if (port == 0) return std::nullopt;
  for (const auto& e : databases) {
    if (e.name == service && e.wasm_port == port) return std::nullopt;
  }
  if (!api::deploy::portFree(port)) {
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
