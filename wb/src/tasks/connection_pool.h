#pragma once
// The connection pool: for every database-server instance the workbench
// talks to, the address and credentials to reach it and, once used, one open
// connection pair (a data client and an admin client over the same
// connection). Entries are keyed by service name. A user acquires an entry,
// which connects on first use, uses its clients alone, and releases it; the
// connection then stays open for the next user.
//
// Thread-safety: every operation may be called from any thread. The entry
// table has its own lock; each entry has a lock held from acquire to
// release, so one service's clients are used by one task at a time while
// different services proceed side by side. Re-registering, unregistering or
// disconnecting an entry waits for its holder to release it first, so a held
// connection is never closed or freed under its user.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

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
  std::string host;
  std::string uid;
  std::string key;
  std::string role;
  uint16_t port = 0;
  bool tls = false;
  std::unique_ptr<ServiceConn> conn;
  // Held from acquire to release.
  std::mutex mutex;

  // Closes and frees the connection pair, if any. REQUIRES: mutex held.
  void closeConn();
};

class ConnectionPool;

// A held entry: its clients are the holder's alone until release() (or the
// destructor, which releases without marking the connection broken).
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  ServiceConn& conn() { return *entry_->conn; }
  orvane_client::OrvaneClient& client() { return *entry_->conn->client; }
  admin_client::AdminClient& admin() { return *entry_->conn->admin; }

  // Unlocks the entry; with `broken` the connection is closed first, so the
  // next acquire connects anew. Idempotent.
  void release(bool broken = false);

 private:
  friend class ConnectionPool;
  explicit Lease(std::shared_ptr<ServiceEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<ServiceEntry> entry_;
};

class ConnectionPool {
 public:
  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Creates the entry, or resets an existing one (waiting for its holder):
  // its connection is closed, its settings replaced and its role emptied.
  void registerService(std::string_view name, std::string_view host, uint16_t port,
                       std::string_view uid, std::string_view key, bool tls);

  // Locks the entry (waiting while another task holds it) and connects
  // first when it has no connection. Fails with ServiceNotRegistered, or
  // with the client's connect error (the entry is then unlocked and stays
  // without a connection).
  utils::Result<Lease> acquire(std::string_view name);

  // Removes the entry, closing its connection once its holder released it.
  void unregister(std::string_view name);
  // Closes the entry's connection under its lock; the entry stays.
  void disconnect(std::string_view name);

  bool isRegistered(std::string_view name) const;
  std::optional<uint16_t> getPort(std::string_view name) const;
  // Empty for a name without entry.
  std::string getRole(std::string_view name) const;
  std::string getUid(std::string_view name) const;
  void setRole(std::string_view name, std::string_view role);

  // host + ":" + port + ";uid=" + uid + ";key=" + key + ";tls=" + true|false.
  // Fails with InvalidName when uid or key holds ';', which would add
  // settings of their own to the string.
  static utils::Result<std::string> connectionString(std::string_view host, uint16_t port,
                                                     std::string_view uid, std::string_view key,
                                                     bool tls);

 private:
  std::shared_ptr<ServiceEntry> find(std::string_view name) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceEntry>, std::less<>> entries_;
};

}  // namespace tasks::connection_pool
