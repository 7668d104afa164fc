/*
 * Judges whether a service may start on its configured ports, first by the workbench's records and
 * then by a trial bind. startRefusal loads the service's config.yaml and hands it to startClaim,
 * which puts the wire, replication and module front ports to claimOf, the one place that compares
 * a port with the records. portFree is asked last, and only for a service that is not known to be
 * running. Throughout, an empty optional means no objection and a text gives the reason.
 */
#include "wb/src/tasks/port_claims.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/src/common/config_yaml_reader.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/services.h"

namespace tasks::port_claims {

namespace {

// Built piece by piece: g++ 12 at -O2 takes `"literal" + a temporary
// string` for an overlapping copy (-Wrestrict).
std::string inQuotes(std::string_view name) {
  std::string out = "'";
  out += name;
  out += '\'';
  return out;
}

// recordedClaim; with `own_counts` false the service's own record claims
// nothing (its wire port is judged against the others').
std::optional<std::string> claimOf(const services::AppServices& services,
                                   const std::vector<services::DbEntry>& databases,
                                   std::string_view service, uint16_t port, bool own_counts) {
  // Port 0 names no fixed port, so it can collide with nothing.
  if (port == 0) return std::nullopt;
  const std::string p = std::to_string(port);
  const config::WbConfig& config = services.wbConfig();
  const uint16_t bound = services.listen_port.load();
  // The port actually bound wins over the configured one, which stands in only while listen_port
  // is still 0.
  if (port == (bound != 0 ? bound : config.listen_port)) {
    return "port " + p + " is the workbench's own";
  }
  if (port == config.system_db.port || port == config.system_db.query_port) {
    return "port " + p + " is the system database's";
  }
  for (const auto& e : databases) {
    const bool own = e.name == service;
    // Without this skip a service already on record would be refused its own wire port at every
    // start.
    if (own && !own_counts) continue;
    const std::string whose = own ? "the service's own" : "service " + inQuotes(e.name) + "'s";
    if (e.port != 0 && port == e.port) return "port " + p + " is " + whose + " wire port";
    // The next port is kept whether or not that service replicates: one on 5000 holds 5000 and
    // 5001. Port 65535 has no successor.
    if (e.port != 0 && e.port < 65535 && port == e.port + 1) {
      return "port " + p + " is kept for the replication of " +
             (own ? std::string("the service") : "service " + inQuotes(e.name));
    }
    // The service's own front is left out even when its record counts, because that is the port
    // being judged.
    if (!own && e.wasm_port != 0 && port == e.wasm_port) {
      return "port " + p + " is service " + inQuotes(e.name) + "'s module front";
    }
  }
  return std::nullopt;
}

}  // namespace

bool portFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be tested, so the port counts as free and the start is not held
  // up.
  if (fd < 0) return true;
  // As a server binds: a connection of the port's last owner lingering in
  // TIME_WAIT does not make it taken, a listener on any address does.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding is test enough without listening. The socket is closed again at once, so the answer
  // reserves nothing and holds only for this moment.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return bound;
}

std::optional<std::string> recordedClaim(const services::AppServices& services,
                                         const std::vector<services::DbEntry>& databases,
                                         std::string_view service, uint16_t port) {
  return claimOf(services, databases, service, port, true);
}

std::optional<std::string> startClaim(const services::AppServices& services,
                                      const std::vector<services::DbEntry>& databases,
                                      std::string_view service,
                                      const common::config::Config& config) {
  const auto wire = [&](uint16_t port) -> std::optional<std::string> {
    auto claim = claimOf(services, databases, service, port, false);
    if (claim) return "its wire port is taken: " + *claim;
    return std::nullopt;
  };
  if (auto claim = wire(config.port)) return claim;
  // The bound on the port keeps the sum below from wrapping: 65535 + 1 cast to uint16_t would be
  // 0.
  if (config.getServiceType() == common::config::ServiceType::command &&
      config.replica.enabled && config.port < 65535) {
    if (auto claim = wire(static_cast<uint16_t>(config.port + 1))) return claim;
  }
  if (config.wasm.enabled) {
    // Here the service's own record counts: with its wire port recorded as 5000, a front on 5000
    // or 5001 is refused.
    if (auto claim = recordedClaim(services, databases, service, config.wasm.http.port)) {
      return "its module's HTTP front (wasm.http.port) is refused: " + *claim;
    }
  }
  return std::nullopt;
}

std::optional<std::string> startRefusal(services::AppServices& services,
                                        service_manager::ServiceManager& sm,
                                        std::string_view app, std::string_view name) {
  auto config_path = paths::Paths(sm.dataDir()).serviceConfig(app, name);
  if (!config_path) return std::nullopt;
  auto text = file_util::readFile(*config_path);
  if (!text) return std::nullopt;
  auto config = common::config_yaml_reader::parse(*text);
  if (!config) return std::nullopt;
  const auto dbs = services.databases();
  // The records are asked before the bind because they can name the holder, where a failed bind
  // only shows that there is one.
  if (auto claim = startClaim(services, *dbs, name, *config)) return claim;
  auto st = sm.status(app, name);
  const bool running = st && st->state == service_manager::ServiceState::running;
  // A running service holds its wire port itself, so testing it would refuse a restart because of
  // the service's own listener. A failed status lookup counts as not running. Port 0 is left out,
  // as a bind to it asks the kernel for any free port and tells nothing.
  if (!running && config->port != 0 && !portFree(config->port)) {
    return "its wire port is taken: port " + std::to_string(config->port) +
           " is in use by another program";
  }
  return std::nullopt;
}

}  // namespace tasks::port_claims
