#pragma once
// POST "/api/deploy": the life of one database service. "deploy" allocates
// its ports, rewrites its configuration, starts it through the service
// manager and records it in its app (and, for a command service, deploys
// its replica on the paired query node and creates its daily backup
// schedule); "undeploy", "start", "stop", "restart" and "update-wasm" act
// on a deployed service.
//
// A deploy reads the posted configuration as the server will (config_yaml)
// and refuses one it cannot rewrite safely before anything is made. It
// answers success only once the new server answers on its port and lets
// the workbench in with the deploy's admin user and key. The folders an
// undeployed service of the same name left (undeploy keeps its service
// folder, data included, and its exchange folder) are moved aside first,
// so the new service starts fresh and reaches none of the earlier files;
// the reply's warning and the log name where they went. Undeploy disables
// every schedule of the service and ends its watch; a deploy disables any
// schedule an earlier service of the name left enabled, so only schedules
// made for the new service run against it. "start", "stop",
// "restart" and "update-wasm" act only on a service the registry knows, in
// the app the request names when it names one; any other name is refused
// ("Service not found") before anything is stopped or written. "undeploy"
// without an app acts on the one service of that name, and is refused
// (naming the apps) when several apps hold one.
// "update-wasm" answers whether the service runs again.
//
// Names from the request pass the paths module's name check before they
// reach a path, a configuration text or a process. Ports are allocated
// under portAllocationMutex(), held until the new record is stored, so two
// concurrent deploys (or app creations) never get the same port.
//
// Thread-safety: the handler is stateless; requests may run at once.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bramb/http/binding.h"
#include "lib/utils/error.h"
#include "wb/src/tasks/port_claims.h"
#include "wb/src/tasks/services.h"

namespace tasks::storage {
class WbStorage;
}

namespace api::deploy {

struct DeployRequest {
  std::string action;
  std::string app;
  std::string name;
  std::string config_yaml;
  std::string admin_uid = "admin";
  std::string admin_key;
  std::string description;
  std::string wasm_filename;
  std::string wasm_data;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<DeployRequest>> fields();
};

struct DeployResponse {
  bool success = false;
  // Why it failed; set on failure only.
  std::optional<std::string> error;
  // A notice on success (files kept aside, a schedule left enabled...).
  std::optional<std::string> message;
  void writeJson(std::string& out) const;
};

inline constexpr uint16_t kServicePortFloor = 24000;
inline constexpr uint16_t kWasmPortFloor = 3000;

// Held while a port is chosen and until the record that uses it is stored.
std::mutex& portAllocationMutex();

// The lowest port from `floor` up, in steps of `step`, whose `span` ports
// from it lie within 65535, that no service's record holds in `field` and
// that `usable` takes; nullopt when there is none in the range. Fails when
// the app records cannot be read.
utils::Result<std::optional<uint16_t>> lowestFreePort(tasks::storage::WbStorage& store,
                                                      std::string_view field, uint16_t floor,
                                                      uint16_t step, uint16_t span,
                                                      const std::function<bool(uint16_t)>& usable);

// True when no program holds the TCP port on any local address.
using tasks::port_claims::portFree;

// The address a service with this configuration text is reached at: its
// top-level "address"; "127.0.0.1" for none or the wildcard address.
std::string listenAddress(std::string_view config_text);

// The message of the first "[ERROR][scope] message" line of a server's log
// text; empty when it holds none.
std::string startFailureReason(std::string_view log_text);

// Why a service must not be started on the configuration text
// `config_text` (as the server will read it) with the deploy's
// `admin_key`: the text's fault as the server would refuse it, naming the
// key at fault ("Config YAML refused: the required key 'tls' is missing"),
// or an admin_key, or a security.admin_default_key in the text, that is not
// a key the server can accept (with what a key must be). Nullopt when
// neither.
std::optional<std::string> startRefusal(std::string_view config_text, std::string_view admin_key);

// Moves the folder `dir` (which no process runs in) to a free name beside
// it, `dir` + ".undeployed-" + the UTC time as YYYYMMDD-HHMMSS (then "-2",
// "-3", ... when that is taken). The new path; nullopt when the move fails
// (logged).
std::optional<std::string> keepFolderAside(const std::string& dir);

// The name a command service's replica has on the query node.
std::string replicaName(std::string_view name);

// Percent-encodes `text` onto `out` (letters, digits, "-._~" kept, space as
// "+", every other byte as %XX).
void urlEncode(std::string& out, std::string_view text);

// The port after the first `"port":` of a reply body, 0 when none parses.
uint16_t portFromReply(std::string_view body);

// Decodes standard Base64 with padding; nullopt for a length that is no
// multiple of 4, a byte outside the alphabet, misplaced padding or
// non-zero leftover bits.
std::optional<std::string> decodeBase64(std::string_view text);

// A service's configuration text with its module turned on
// (deploy_config::enableWasm), checked as the server will read it: the
// text to write (nullopt when it needs no change), or the reason it
// cannot be changed safely.
struct WasmConfig {
  std::optional<std::string> text;
  std::optional<std::string> refusal;
};
WasmConfig wasmEnabledConfig(std::string_view text);

// A copy of a stored record (its reply key dropped) with the bool field
// `enabled` set to `on`; with `fresh`, without the fields of its earlier
// runs (next and last run, their status), so it is judged from now.
utils::Result<std::string> withEnabled(std::string_view record, bool on, bool fresh = false);

// Creates the daily backup schedule `name` + "-backup" (at `hour`:00) into
// DATA/backups/NAME/. The one made before (a backup schedule of that
// service named so, or `name` + "-backup-N") is enabled again instead,
// fresh: the name's new service does not run what the old one missed. A
// schedule of that name made for something else is left as it is, and the
// backup takes the first free name `name` + "-backup-N" (N from 2; at most
// 100, else KeyAlreadyExists); the result then says so, to follow "the "
// in a notice ("schedule 'X-backup' (task 'gc' of service 'shop') is
// another's ..."); else it is empty.
utils::Result<std::string> ensureBackupSchedule(tasks::storage::WbStorage& store,
                                                const tasks::services::AppServices& services,
                                                std::string_view name, int hour,
                                                std::string_view scope);
// Sets `enabled` false on every enabled schedule of the service `name`
// (its daily backup and those made by hand), under the schedules' lock, so
// none runs against a later service of that name; how many it disabled.
// Fails with the store's error, leaving those not reached yet enabled.
utils::Result<size_t> disableSchedulesOf(tasks::storage::WbStorage& store, std::string_view name,
                                         std::string_view scope);

// Moves the exchange folder `exchange` that an earlier service of `name`
// left aside (keepFolderAside), so a new service of that name reaches none
// of its exports, backups and snapshots (the earlier admin key among
// them): the kept path; nothing when there is no such folder. Fails with
// PathAlreadyExists when a service of that name is recorded (the folder is
// its own), WriteFailed when the move fails, or the store's error.
utils::Result<std::optional<std::string>> keepExchangeAside(tasks::storage::WbStorage& store,
                                                            const std::string& exchange,
                                                            std::string_view name);

struct DeployApiHandler {
  using Request = DeployRequest;
  tasks::services::AppServices* services = nullptr;

  utils::Result<std::string> handle(const Request& req) const;

  // The app of the first registry entry named `name` whose app is `app`
  // (any app when `app` is empty); nullopt when the registry holds none.
  // A legacy service's app is the empty text.
  std::optional<std::string> knownServiceApp(std::string_view app, std::string_view name) const;

  // The apps of the registry entries named `name`, each once, in registry
  // order (a legacy service's app is the empty text); empty when none.
  std::vector<std::string> appsHoldingService(std::string_view name) const;

  // The app of the first registry entry named `name`, empty when none.
  static std::string resolveAppForService(const std::vector<tasks::services::DbEntry>& databases,
                                          std::string_view name);

  utils::Result<DeployResponse> deploy(const Request& req) const;
  utils::Result<DeployResponse> undeploy(const Request& req) const;
  DeployResponse restart(const Request& req) const;
  DeployResponse startStop(const Request& req, bool start) const;
  // ok() once the workbench's login to the started service works (or the
  // pool holds no login for it); else a failure saying the service was
  // `done` ("started", "restarted") and why the login fails.
  DeployResponse loggedInAfterStart(std::string_view name, std::string_view done) const;
  utils::Result<DeployResponse> updateWasm(const Request& req) const;
  // Asks the query node's workbench to deploy or undeploy the replica;
  // the replica's port (0 when none is configured or reported).
  utils::Result<uint16_t> forwardToQueryNode(std::string_view action, const Request& req,
                                             uint16_t port) const;

  std::string lookupServiceType(tasks::storage::WbStorage& store, std::string_view app,
                                std::string_view name) const;
  // The bytes of the service's entry in the app's record; nullopt for an
  // empty app, an unknown app or an unknown name. Fails when the app record
  // cannot be read.
  utils::Result<std::optional<std::string>> serviceEntry(tasks::storage::WbStorage& store,
                                                         std::string_view app,
                                                         std::string_view name) const;
  // Records the replica's port in the service's entry, in one write.
  [[nodiscard]] utils::Result<void> updateServiceField(tasks::storage::WbStorage& store,
                                                     std::string_view app, std::string_view name,
                                                     uint16_t query_port) const;
};

// POSTs the form `body` to the query node's workbench ("/api/deploy-replica")
// once its health answers ready; `what` names the request in log lines.
// The reply's body; nullopt when no query node is configured. Fails with
// QueryNodeUnreachable, QueryNodeNotReady, or QueryNodeError for a reply
// that is not 200 or says "success":false (each logged).
utils::Result<std::optional<std::string>> postToQueryNode(
    const tasks::services::AppServices& services, std::string_view body, std::string_view what);

// The address the query node can reach this node at: the local address of
// a route towards `host`:`port`; "127.0.0.1" when none can be found.
std::string localAddressTowards(const std::string& host, uint16_t port);
// True when a TCP connection to host:port opens within `timeout_ms`.
bool probeTcp(const std::string& host, uint16_t port, int timeout_ms);

}  // namespace api::deploy
