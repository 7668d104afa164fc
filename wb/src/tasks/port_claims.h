#pragma once
// The ports a service must not take, by the workbench's records: the
// workbench's own listener, its system database's and those of its other
// services. A service started on one of them would fail on the port, or,
// started first, answer in the other's place (and the workbench would log
// in there with the other service's key). Every start of a service,
// whoever makes it (the start and restart routes, the start of the
// deployed services at connect or start-up, the watchdog's restart), is
// judged by startRefusal here.
//
// Thread-safety: may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config.h"

namespace tasks::services {
class AppServices;
struct DbEntry;
}  // namespace tasks::services
namespace tasks::service_manager {
class ServiceManager;
}

namespace tasks::port_claims {

// True when no program holds the TCP port on any local address.
bool portFree(uint16_t port);

// Who holds `port` other than the service `service` itself, by the
// workbench's records: the workbench's listener (as bound, else as
// configured), the system database's wire ports, or another known
// service's wire port, the replication port after it, or its module front.
// The service's own wire port (and the one after it) count too, since its
// front cannot share them. A sentence naming the holder; nullopt when none
// does.
std::optional<std::string> recordedClaim(const services::AppServices& services,
                                         const std::vector<services::DbEntry>& databases,
                                         std::string_view service, uint16_t port);

// Why the service `service` must not start with `config`, by the
// workbench's records, as set-config judges a front port: its wire port
// (and, for a command service that replicates, the one after) held by the
// workbench, the system database or another service (its wire port, its
// replication port or its module front), or its module front's port (when
// `wasm.enabled`) held as recordedClaim says. A sentence naming the port
// and its holder; nullopt when none is.
std::optional<std::string> startClaim(const services::AppServices& services,
                                      const std::vector<services::DbEntry>& databases,
                                      std::string_view service,
                                      const common::config::Config& config);

// Why the service `name` of `app` must not be started now, by the ports
// of its folder's config.yaml (`sm` places the folder and tells whether
// it runs): a port startClaim refuses, or, while it does not run, its
// wire port held by another program. Started anyway, it would fail on the
// port or answer in another's place. nullopt when none, and when its
// configuration cannot be read (the server says why itself).
std::optional<std::string> startRefusal(services::AppServices& services,
                                        service_manager::ServiceManager& sm,
                                        std::string_view app, std::string_view name);

}  // namespace tasks::port_claims
