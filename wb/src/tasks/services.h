#pragma once
// The workbench's service registry: the one object every API handler, the
// start-up and the scheduler share. It owns the connection to the
// workbench's system database (the records store), the list of known
// database services, the connection pool and the service and app managers,
// and keeps the stored credentials file ".credentials" in the data
// directory.
//
// Thread-safety: every member may be used from every thread. The records
// store and the service list are replaced as a whole under the registry's
// lock and handed out as shared snapshots, so a task that still uses the
// previous store or list keeps it alive until it is done. Calls into the
// system database are serialised by the records store's own lock; a
// service's clients by its pool entry's lock.

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/utils/error.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/login_guard.h"

namespace orvane_client {
class OrvaneClient;
}

namespace tasks::connection_pool {
class ConnectionPool;
}
namespace tasks::storage {
class WbStorage;
}
namespace tasks::service_manager {
class ServiceManager;
}
namespace tasks::app_manager {
class AppManager;
}
namespace tasks::scheduler {
class Scheduler;
}

namespace tasks::services {

// The name the workbench's own system database has among the services.
inline constexpr std::string_view kSystemDbService = "systemdb";

// One known database service.
struct DbEntry {
  std::string name;
  // IPv4 dotted quad; "127.0.0.1" when the record names none.
  std::string host;
  // host + ":" + port, the text shown for the service.
  std::string label;
  // The app whose services array holds it; empty for a legacy record.
  std::string app;
  uint16_t port = 0;
  uint16_t wasm_port = 0;
  bool tls = false;
};

struct ConnectResult {
  std::string role;
  // Why the system database's record could not take the key that logged
  // in (connectSystemDb); nullopt when it did or holds another user's login.
  std::optional<utils::Error> unrecorded;
};

// What a login to the system database on request did.
struct SystemDbLogin {
  // A new connection was made (false: the working one was kept).
  bool new_login = false;
  // As ConnectResult::unrecorded, for a new or a kept login alike.
  std::optional<utils::Error> unrecorded;
};

struct Credentials {
  std::string uid;
  std::string key;
};

// What recoverLogin found.
enum class LoginRecovery {
  // The key the workbench holds logs in.
  current_key,
  // An earlier key logs in; the workbench now holds it.
  earlier_key,
  // Neither logs in; see recoverLogin.
  no_key,
};

class AppServices {
 public:
  // Earlier keys kept per login the workbench holds (newest first): a
  // restore of older data brings the key of its time back, which is one of
  // these as long as the key was regenerated through the workbench.
  static constexpr size_t kMaxEarlierKeys = 3;
  // Earlier keys a login tries when the server's lock-out threshold is not
  // known: with the refused current key and one more wrong login (a start
  // script's configured key, another connection's try), four wrong keys,
  // short of a server's default lock-out after five (max_failed_attempts).
  static constexpr size_t kEarlierKeyTriesByDefault = 2;
  // Earlier keys the start-up's login tries: with the refused current key
  // and a start script's configured key, three wrong keys, so that a
  // person who has the right key can still connect before the login guard
  // withholds every key (at four with the server's default of five).
  static constexpr size_t kEarlierKeyTriesAtStart = 1;

  // Creates the registry with its pool and managers. `config` must outlive
  // it.
  static std::unique_ptr<AppServices> init(const config::WbConfig& config);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // --- shared state -------------------------------------------------------

  // The current service list (a snapshot; never null).
  std::shared_ptr<const std::vector<DbEntry>> databases() const;
  void setDatabases(std::vector<DbEntry> list);
  // The name of entry `index`, or nullopt when out of range.
  std::optional<std::string> databaseName(int64_t index) const;

  // The records store while connected, else null. The caller's copy keeps
  // the store alive even when a logout or a new connect replaces it.
  std::shared_ptr<storage::WbStorage> storage() const;
  bool hasStorage() const { return storage() != nullptr; }

  connection_pool::ConnectionPool& pool() { return *pool_; }
  service_manager::ServiceManager* serviceManager() { return service_manager_.get(); }
  app_manager::AppManager* appManager() { return app_manager_.get(); }
  scheduler::Scheduler* scheduler() const { return scheduler_.load(); }
  // Start-up stores the scheduler once it exists; not owned.
  void setScheduler(scheduler::Scheduler* s);

  const config::WbConfig& wbConfig() const { return config_; }
  // The node's role: "query" marks a query node.
  const std::string& role() const { return config_.role; }
  const std::optional<std::string>& queryNodeUrl() const { return query_node_url_; }

  std::atomic<bool> ready{false};
  // The port the workbench's own listener is bound to (the configured one,
  // or the one the system chose for 0); 0 until start-up has bound it.
  std::atomic<uint16_t> listen_port{0};
  // Set by the deploy routes while a deploy or module update runs.
  std::atomic<bool> deploying{false};

  // Why the module front of service `name` was not serving after its
  // latest start or restart through the workbench (empty: it served, or
  // nothing is known), for the services list. Kept in memory only.
  void setFrontFailure(std::string_view name, std::string why);
  std::string frontFailure(std::string_view name) const;

  // The judgement every start of a service passes, whoever makes it (the
  // start, restart and module-update routes, ensureServicesRunning, the
  // watchdog's restart): why the service `name` of `app` must not be
  // started now by its ports (port_claims::startRefusal), so that it never
  // takes another service's port. A refusal is logged, naming the start
  // (`start`: "started", "restarted by the watchdog", ...), and kept for
  // the services list (startRefused) until a start of the service passes.
  // nullopt when it may start, and without a service manager.
  std::optional<std::string> judgeStart(std::string_view app, std::string_view name,
                                        std::string_view start);
  // Why the latest start of service `name` was refused by judgeStart
  // (empty: it was not). Kept in memory only.
  std::string startRefused(std::string_view name) const;

  // --- system database ----------------------------------------------------

  // Connects a new records store to the configured system database as
  // uid/key, ensures the "systemdb" service record (its "admin_key" made
  // `key` when it is uid's record), pool entry and backup schedule, and
  // makes it the registry's store (releasing the previous one). A failed
  // connect leaves the previous store in place. Every login goes past the
  // system database's login guard first: a key the server refused before
  // is not sent again (InvalidCredentials), nor is any key once one more
  // wrong one would make the server lock uid out of the workbench's
  // address (AccountLockedOut). Only an admin of the system database is
  // let in: a login the server takes without the admin right fails with
  // PermissionDenied and changes nothing. Fails with InvalidName when uid
  // or key holds ';' (it would add settings to the connection string),
  // else with the client's error (InvalidCredentials for a refused login).
  // The role reported is "admin", as the server confirmed.
  utils::Result<ConnectResult> connectSystemDb(std::string_view uid, std::string_view key);
  // The connect routes' login: as connectSystemDb, but when the workbench
  // is logged in as uid with key already and that connection works, it is
  // kept, without a new login. Either way the system database's record
  // takes the key that worked (see recordServiceKey).
  utils::Result<SystemDbLogin> connectSystemDbOnRequest(std::string_view uid, std::string_view key);
  // The user id the workbench's records store logs in with; empty while it
  // holds no login.
  std::string systemDbLoginUid() const;
  // What the login guard would do with a login to the system database as
  // uid/key now (see connectSystemDb).
  login_guard::Verdict systemDbLoginVerdict(std::string_view uid, std::string_view key) const;
  // Wrong keys the workbench sends for one name at most (see
  // login_guard::LoginGuard::budget).
  uint32_t systemDbLoginBudget() const { return system_db_guard_.budget(); }
  // The system database was restarted (on restored data, perhaps): its
  // failed-login counts are gone and a key it refused may be right again.
  void systemDbRestarted() { system_db_guard_.forgetAll(); }
  // Connects a new records store with the credentials of the current one
  // (after the system database was restarted: the old connection is gone)
  // and reloads the service list from the records it now holds. Fails with
  // ConnectionFailed when not connected, else as connectSystemDb.
  utils::Result<void> reconnectSystemDb();
  // Releases the records store; the pool and the service list stay.
  void disconnectAll();
  // The logout: releases the records store like disconnectAll and deletes
  // ".credentials", its key going first to the front of ".earlier_keys":
  // the login is forgotten, but the key stays where a start script that
  // connects the workbench again finds it (a regenerated key is held
  // nowhere else). Fails with the write error of ".earlier_keys", after
  // which ".credentials" stays too; the store is released either way.
  utils::Result<void> logout();

  // Data directory + "/.credentials".
  std::string credentialsPath() const;
  // Writes "uid\nkey\n", mode 0600, through a new temporary file (created
  // exclusively, never through a link) and a rename.
  utils::Result<void> saveCredentials(std::string_view uid, std::string_view key) const;
  // The first two lines of the file, unchanged; nullopt when the file is
  // missing or either line is empty, or when it cannot be read (both
  // logged; the file is left as it is).
  std::optional<Credentials> loadCredentials() const;
  // Deletes the file; errors are ignored.
  void clearCredentials() const;

  // Data directory + "/.earlier_keys": "uid\n" then the system database's
  // earlier keys of that login, newest first, one a line; written as
  // ".credentials" is.
  std::string earlierKeysPath() const;
  // The earlier keys kept for the system database's login `uid`; empty
  // when none are kept for it, or when the file cannot be read (logged).
  std::vector<std::string> loadEarlierKeys(std::string_view uid) const;
  // As loadEarlierKeys, before the file is written anew: a file that cannot
  // be read is first renamed to ".earlier_keys.unreadable" (logged), so
  // the keys it holds are never replaced unread.
  std::vector<std::string> earlierKeysToRewrite(std::string_view uid) const;

  // After `name` was restarted on restored data (a restore or rollback of
  // it): logs in to it with the key the workbench holds; when the server
  // refuses that key as wrong (the restored data holds an earlier one),
  // tries the earlier keys kept for the login, newest first and at most
  // `max_tries`, and adopts the first that logs in: the pool entry, the
  // service's record ("admin_key", the refused key going to the front of
  // its earlier keys) and, for the system database, the records store,
  // ".credentials" and ".earlier_keys". A refused key is not sent again.
  // With no key that works the pool entry keeps its key, marked refused,
  // and for the system database the records store is released (the
  // workbench is then not connected to it). Errors: a login failure other
  // than a wrong key (the server not answering, a lock-out), or a failure
  // to store the adopted key.
  utils::Result<LoginRecovery> recoverLogin(std::string_view name, size_t max_tries);

  // --- known services ------------------------------------------------------

  // Registers entry `index` in the pool with uid/key, connects, detects the
  // role and stores it. Fails with NotFound for an index out of range; an
  // acquire failure unregisters the entry again.
  utils::Result<ConnectResult> connectDb(int64_t index, std::string_view uid,
                                         std::string_view key);
  // The user's role on the connected server: "admin", "read_write",
  // "read_only" (also when the users cannot be read) or "none".
  static std::string detectRole(orvane_client::OrvaneClient& client, std::string_view uid);
  // Takes a key just regenerated for `uid` on service `name` in the same
  // step, when it is the login the workbench itself uses there: the pool
  // entry logs in with it, the service's record keeps it as "admin_key"
  // (when the record's admin_uid is `uid`, whoever the pool logs in as,
  // the key it held going to the front of its earlier keys) and, for the
  // system database, the records store reconnects with it and
  // ".credentials" holds it (the key it held going to ".earlier_keys"). Without this the workbench would go on with a
  // key that no longer works. Returns whether the workbench's own login was
  // replaced (false
  // for another user: nothing changes). Errors: the records store's or the
  // credentials file's; what was done before the failure stays.
  utils::Result<bool> adoptRegeneratedKey(std::string_view name, std::string_view uid,
                                          std::string_view key);
  // Asked before a key on service `name` is changed: reads the service's
  // record, which must take the new key when it holds that user's login
  // (every start logs in with the record's key), and which may hold it for
  // all a record that cannot be read tells. Fails with the read's error, or
  // ConnectionFailed without a records store, so that a change the
  // workbench could not keep is not made.
  utils::Result<void> checkServiceRecord(std::string_view name);
  // After a login to `name` as `uid` with `key` worked: `key` becomes the
  // record's key when the record holds the login of `uid`, the one it held
  // going to the front of its earlier keys, so that the next start logs in
  // with it too. Whether the record is (now) that login; the records
  // store's error, or ConnectionFailed without one.
  utils::Result<bool> recordServiceKey(std::string_view name, std::string_view uid,
                                       std::string_view key);
  void disconnectDb(int64_t index);
  void disconnectByName(std::string_view name);
  std::optional<uint16_t> getPortForService(std::string_view name);
  // The service process's state name ("running", "stopped", ...) and pid (0
  // when none) from the service manager; nullopt without a service manager
  // or when the status cannot be read.
  std::optional<std::pair<std::string, int32_t>> serviceState(std::string_view app,
                                                              std::string_view name);

  // Tries to connect to 127.0.0.1:port for about max_retries seconds,
  // polling every few milliseconds. Fails with PortNotReady.
  static utils::Result<void> waitForPort(uint16_t port, uint32_t max_retries);

  // --- start-up -------------------------------------------------------------

  // Reconnects from ".credentials", then migrates legacy records, loads the
  // deployed services and starts those that are down.
  void tryAutoConnect();
  // What follows every new login to the system database, whichever way it
  // was made (the start-up, the connect routes): migrates legacy records,
  // loads the deployed services and starts those that are down, so each
  // way ends with the same services running and registered. False (after
  // a WARN line) when the services could not be loaded; nothing is started
  // then.
  bool bringUpDeployedServices();
  void migrateServicesToApps();
  // Rebuilds the service list from the app records and the legacy service
  // records and registers every service with stored credentials in the pool.
  // Fails with TypeMismatch, a BSON read error or the store's error; the old
  // list then stays.
  utils::Result<void> loadDeployedServices();
  // loadDeployedServices after a change that is already made (a deploy, an
  // undeploy): a failure is logged and the old list stays, since the change
  // itself stands.
  void reloadDeployedServices();
  void ensureServicesRunning();

 private:
  explicit AppServices(const config::WbConfig& config);
  // recordKey for the system database's record, logged; its error.
  std::optional<utils::Error> recordSystemDbKey(storage::WbStorage& store, std::string_view uid,
                                                std::string_view key);
  void ensureSystemDbRecords(storage::WbStorage& store, std::string_view uid,
                             std::string_view key);
  // The app holding service `name` in the current list; empty for a
  // legacy record or an unknown name.
  std::string appOfService(std::string_view name) const;
  // Makes `key` the key of the record of `name` when its admin_uid is
  // `uid`, the key it held going to the front of its earlier keys. Whether
  // the record is (now) the one of `uid` with `key`.
  utils::Result<bool> recordKey(storage::WbStorage& store, std::string_view name,
                                std::string_view uid, std::string_view key);
  // Makes `key` the system database's key of login `uid` in ".credentials",
  // `old_key` going to the front of ".earlier_keys".
  utils::Result<void> saveSystemDbKey(std::string_view uid, std::string_view key,
                                      std::string_view old_key);
  utils::Result<LoginRecovery> recoverSystemDbLogin(size_t max_tries);
  // Connects the records store as login.uid with login.key; when that key
  // is refused as wrong, with the earlier keys of ".earlier_keys" (newest
  // first, at most `max_tries`), adopting the first that works. With none
  // that works the records store is released. Errors as connectSystemDb's,
  // other than a wrong key.
  utils::Result<LoginRecovery> connectWithEarlierKeys(const Credentials& login, size_t max_tries);
  utils::Result<LoginRecovery> recoverServiceLogin(std::string_view name, size_t max_tries);
  void setStorage(std::shared_ptr<storage::WbStorage> s,
                  std::optional<Credentials> login = std::nullopt);
  bool createDefaultAppDir();

  const config::WbConfig& config_;
  std::optional<std::string> query_node_url_;
  std::unique_ptr<connection_pool::ConnectionPool> pool_;
  std::shared_ptr<service_manager::ServiceManager> service_manager_;
  std::shared_ptr<app_manager::AppManager> app_manager_;
  std::atomic<scheduler::Scheduler*> scheduler_{nullptr};

  // Guards storage_ and databases_ (the pointers, not what they point to).
  // Keeps the workbench's logins to its system database short of the
  // server's lock-out.
  login_guard::LoginGuard system_db_guard_;
  mutable std::mutex mu_;
  std::shared_ptr<storage::WbStorage> storage_;
  // The login of storage_; empty while disconnected.
  std::optional<Credentials> system_db_login_;
  std::shared_ptr<const std::vector<DbEntry>> databases_;
  // Serialises connectSystemDb and disconnectAll so two connects do not
  // interleave their record checks.
  std::mutex connect_mu_;
  // See setFrontFailure and judgeStart; guarded by front_mu_.
  mutable std::mutex front_mu_;
  std::unordered_map<std::string, std::string> front_failures_;
  std::unordered_map<std::string, std::string> start_refusals_;
};

// Top-level field readers of one BSON document: the value of the first
// element of that name and type (a string without its final NUL; an int32),
// or nullopt when absent, of another type, or when the walk meets a
// malformed element or an unknown type first.
std::optional<std::string_view> bsonGetString(std::string_view doc, std::string_view field);
std::optional<int32_t> bsonGetInt32(std::string_view doc, std::string_view field);

// Calls fn(app name, service entry) for every document element of an app
// record's "services" array, in order. A record that is no valid document,
// has no string "name" or no "services" array calls nothing; the walk stops
// at a malformed element.
void forEachAppService(std::string_view app_record,
                       const std::function<void(std::string_view, std::string_view)>& fn);

// The record of service `name` wherever it is: its "wbservices" record,
// else its entry in the first app record that lists it; nullopt when there
// is none. Fails with the store's error when a read fails, so that a record
// that could not be read is never taken for a missing one.
utils::Result<std::optional<std::string>> findServiceRecord(storage::WbStorage& store,
                                                            std::string_view name);

// Why no new service may be deployed under `name`: it is the name the
// workbench keeps for its system database (kSystemDbService), or a service
// of the name already has a record, in an app ("Service already exists",
// the answer deploy tools take for a redeploy) or in "wbservices" (the
// system database's and a query node's replicas without app). A deploy
// under it would take that service's place: its pool entry, schedules and
// exchange folder. nullopt when the name is free. Fails with the store's
// error when a read fails, so that a record that could not be read is
// never taken for a missing one.
utils::Result<std::optional<std::string>> deployNameRefusal(storage::WbStorage& store,
                                                            std::string_view name);

}  // namespace tasks::services
