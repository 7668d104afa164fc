#include "wb/src/api/service_ports.h"

#include <algorithm>

#include "lib/bson/document.h"
#include "wb/src/api/deploy.h"
#include "wb/src/tasks/storage.h"

namespace api::service_ports {

using bson::BsonDocument;

namespace {

std::string inQuotes(std::string_view name) { return "'" + std::string(name) + "'"; }

// Calls `fn` with every element named `name` of `doc`, in order; false
// when the document cannot be read to its end.
template <class Fn>
bool forEachNamed(const BsonDocument& doc, std::string_view name, Fn&& fn) {
  auto elements = doc.elements();
  while (true) {
    auto e = elements.next();
    if (!e) return false;
    if (!*e) return true;
    if ((*e)->name == name) fn((*e)->value);
  }
}

}  // namespace

std::optional<std::string> recordedClaim(const tasks::services::AppServices& services,
                                         const std::vector<tasks::services::DbEntry>& databases,
                                         std::string_view service, uint16_t port) {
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
  const auto sections = [](std::string_view name, auto&& next) {
    return [name, next](const bson::Value& v) {
      if (const auto* sub = v.getIf<BsonDocument>()) forEachNamed(*sub, name, next);
    };
  };
  const auto port = [&ports](const bson::Value& v) {
    int64_t n = -1;
    if (const auto* i = v.getIf<int32_t>()) n = *i;
    if (const auto* l = v.getIf<int64_t>()) n = *l;
    if (n >= 0 && n <= 65535) ports.push_back(static_cast<uint16_t>(n));
  };
  forEachNamed(*doc, "wasm", sections("http", sections("port", port)));
  return ports;
}

utils::Result<std::optional<uint16_t>> recordFrontPort(tasks::services::AppServices& services,
                                                       std::string_view name, uint16_t port) {
  const auto dbs = services.databases();
  const auto entry =
      std::find_if(dbs->begin(), dbs->end(), [name](const auto& e) { return e.name == name; });
  if (entry == dbs->end() || entry->wasm_port == port) return std::optional<uint16_t>();
  auto store = services.storage();
  if (!store) return utils::fail(utils::Error::ConnectionFailed);
  ORV_TRY(store->setServiceField(entry->app, name, "wasm_port",
                                 bson::Value(static_cast<int32_t>(port))));
  services.reloadDeployedServices();
  return std::optional<uint16_t>(entry->wasm_port);
}

}  // namespace api::service_ports
