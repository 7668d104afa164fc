#pragma once
// The ports a service's setting must not take: the workbench's own
// listener, its system database's and those of its other services. A
// service's module front that a setting moved onto one of them would fail
// at its next start, or, started before the workbench binds, answer in the
// workbench's place.
//
// Thread-safety: may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"
#include "wb/src/tasks/services.h"

namespace api::service_ports {

// As tasks::port_claims::recordedClaim, then whether another program
// listens on the port now (the service's own front holding the port it
// has is no claim).
std::optional<std::string> portClaim(const tasks::services::AppServices& services,
                                     const std::vector<tasks::services::DbEntry>& databases,
                                     std::string_view service, uint16_t port);

// The module front's ports a SetConfig document (BSON) gives: every whole
// number from 0 to 65,535 at wasm.http.port, in document order (a section
// or key given twice gives two; the server applies the last). Empty when
// it gives none (a value of another kind or range the server refuses
// itself).
std::vector<uint16_t> frontPortsOf(std::string_view config_doc);

// Makes `port` the module front's port in the record of the service
// `name` (its app's entry, else its "wbservices" record) when the record
// holds another, then reloads the service list: the port the workbench
// shows, and deploys pass over. The port the record held before when it
// changed it; nullopt when the workbench knows no such service or the
// record holds that port already. Fails as the record's write fails
// (ConnectionFailed without a records store).
utils::Result<std::optional<uint16_t>> recordFrontPort(tasks::services::AppServices& services,
                                                       std::string_view name, uint16_t port);

}  // namespace api::service_ports
