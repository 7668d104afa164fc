#pragma once
// The connection pool: for every database-server instance the workbench
// talks to, the address and credentials to reach it and, once used, open
// connection pairs (a data client and an admin client over the same
// connection). Entries are keyed by service name. A user acquires an entry,
// which hands it an idle connection of that service (connecting one when
// none is idle), uses its clients alone, and releases it; the connection
// then stays open for the next user.
//
// A service has up to `max_conns_per_service` connections, so requests to
// one service run side by side up to that bound and wait beyond it; with a
// bound of 1 they run strictly one after another.
//
// Thread-safety: every operation may be called from any thread. The entry
// table has its own lock, each entry one for its connections. A connection
// is used by one holder at a time. Re-registering, unregistering or
// disconnecting an entry closes its idle connections at once and each held
// one when its holder releases it, so a held connection is never closed or
// freed under its user.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace orvane_client {
class OrvaneClient;
}
namespace tasks::admin_client {
class AdminClient;
}

namespace tasks::connection_pool {

// One open connection pair. The admin client borrows the data client's
// connection.
struct ServiceConn {
  ServiceConn();
  ~ServiceConn();
  std::unique_ptr<orvane_client::OrvaneClient> client;
  std::unique_ptr<admin_client::AdminClient> admin;
};

struct ServiceEntry {
  // Settings: written under both the table lock and `mutex`, so either one
  // is enough to read them.
  std::string host;
  std::string uid;
  std::string key;
  std::string role;
  uint16_t port = 0;
  bool tls = false;

  // Guards the connection state below.
  utils::sync::Mutex mutex;
  utils::sync::CondVar released;
  std::vector<std::unique_ptr<ServiceConn>> idle GUARDED_BY(mutex);
  // Connections in existence: idle, held, or being connected.
  size_t open GUARDED_BY(mutex) = 0;
  // Raised whenever the entry's connections must go (new settings,
  // disconnect, unregister): a held connection of an older generation is
  // closed at its release instead of going back to `idle`.
  uint64_t generation GUARDED_BY(mutex) = 0;
  // The server refused `key` as wrong (at a connect, or at a reconnect of
  // a held connection): it is not sent again, as every further try would
  // count towards the server's lock-out of the workbench's address, and
  // acquire fails at once. Cleared when the key or settings change.
  bool key_refused GUARDED_BY(mutex) = false;

  // Closes the idle connections and marks the held ones to close at their
  // release. REQUIRES: mutex held.
  void closeConnsLocked() REQUIRES(mutex);
};

class ConnectionPool;

// A held connection: its clients are the holder's alone until release() (or
// the destructor, which releases without marking the connection broken).
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  ServiceConn& conn() { return *conn_; }
  orvane_client::OrvaneClient& client() { return *conn_->client; }
  admin_client::AdminClient& admin() { return *conn_->admin; }

  // Gives the connection back; with `broken` it is closed instead, so a
  // later acquire connects anew. A connection whose key the server refused
  // on a reconnect is closed and marks the entry's key refused. Idempotent.
  void release(bool broken = false);

 private:
  friend class ConnectionPool;
  Lease(std::shared_ptr<ServiceEntry> entry, std::unique_ptr<ServiceConn> conn,
        uint64_t generation)
      : entry_(std::move(entry)), conn_(std::move(conn)), generation_(generation) {}
  std::shared_ptr<ServiceEntry> entry_;
  std::unique_ptr<ServiceConn> conn_;
  uint64_t generation_ = 0;
};

class ConnectionPool {
 public:
  // Connections kept per service by default: enough for the request
  // threads of a busy browser session and a command-line tool at once.
  static constexpr size_t kDefaultConnsPerService = 8;

  explicit ConnectionPool(size_t max_conns_per_service = kDefaultConnsPerService)
      : max_conns_(max_conns_per_service == 0 ? 1 : max_conns_per_service) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Creates the entry, or resets an existing one: its connections are
  // closed (held ones at their release), its settings replaced and its role
  // emptied.
  void registerService(std::string_view name, std::string_view host, uint16_t port,
                       std::string_view uid, std::string_view key, bool tls);

  // Replaces the entry's key and closes its connections (held ones at
  // release), so the next acquire logs in with it; the other settings and
  // the role stay. Nothing for a name without entry.
  void setKey(std::string_view name, std::string_view key);

  // Hands out an idle connection of the service, connects a new one while
  // fewer than the bound exist, else waits for a release. Fails with
  // ServiceNotRegistered, InvalidCredentials without a login when no
  // connection is idle and the entry's key is refused (see
  // ServiceEntry::key_refused), or with the client's connect
  // error (nothing is held then).
  utils::Result<Lease> acquire(std::string_view name);

  // Removes the entry and closes its connections (held ones at release).
  void unregister(std::string_view name);
  // Closes the entry's connections (held ones at release); the entry stays.
  void disconnect(std::string_view name);

  // Marks the entry's key refused, as a refused login does, when the entry
  // still logs in as `uid` with `key` (a refusal of an older key says
  // nothing of the one held now); nothing for a name without entry.
  void markKeyRefused(std::string_view name, std::string_view uid, std::string_view key);
  // Whether the entry logs in as `uid` with `key` and the server refused
  // that key; false for a name without entry. Lets a caller that logs in
  // apart from the pool (the scheduler) avoid sending a refused key.
  bool isKeyRefused(std::string_view name, std::string_view uid, std::string_view key) const;

  bool isRegistered(std::string_view name) const;
  std::optional<uint16_t> getPort(std::string_view name) const;
  // Empty for a name without entry.
  std::string getRole(std::string_view name) const;
  std::string getUid(std::string_view name) const;
  // Every entry's name, uid and key. The keys stay in memory: callers
  // never log or return them.
  struct Login {
    std::string name;
    std::string uid;
    std::string key;
  };
  std::vector<Login> logins() const;
  void setRole(std::string_view name, std::string_view role);

  // host + ":" + port + ";uid=" + uid + ";key=" + key + ";tls=" + true|false.
  // Fails with InvalidName when uid or key holds ';', which would add
  // settings of their own to the string.
  static utils::Result<std::string> connectionString(std::string_view host, uint16_t port,
                                                     std::string_view uid, std::string_view key,
                                                     bool tls);

 private:
  std::shared_ptr<ServiceEntry> find(std::string_view name) const;

  const size_t max_conns_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceEntry>, std::less<>> entries_;
};

}  // namespace tasks::connection_pool
