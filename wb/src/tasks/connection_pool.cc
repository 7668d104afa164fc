/*
 * Keeps reusable logged-in connections per service name and lends each to one holder at a time.
 * Acquiring takes an idle connection or connects a new one within the bound; the returned lease
 * gives it back or closes it on release. Each entry carries a generation number that is raised
 * when its connections must go, so leases handed out earlier are closed on return. The table lock
 * guards the name map and the entry lock the connection state; where both are held, the entry's is
 * taken first.
 */
#include "wb/src/tasks/connection_pool.h"

#include "lib/orvane_client/client.h"
#include "lib/utils/log.h"
#include "wb/src/tasks/admin_client.h"

namespace tasks::connection_pool {

namespace log = utils::log;
using utils::Error;

namespace {

constexpr std::string_view kScope = "connection_pool";

// Pooled connections wait up to two minutes per operation: admin work such
// as a backup takes longer than the client's default minute.
orvane_client::TimeoutConfig pooledTimeouts() {
  orvane_client::TimeoutConfig t;
  t.connect_timeout_ms = 5000;
  t.read_timeout_ms = 120000;
  t.write_timeout_ms = 10000;
  t.operation_timeout_ms = 120000;
  return t;
}

}  // namespace

// Defined here because the header only forward-declares the client types, and destroying the
// unique_ptr members needs the complete types.
ServiceConn::ServiceConn() = default;
ServiceConn::~ServiceConn() {
  // The admin client borrows the data client's connection: release it first.
  admin.reset();
  if (client) client->disconnect();
}

namespace {

// Reads the entry's host and port without locking, so the caller must hold the entry's mutex.
void logClose(const ServiceEntry& e) {
  log::warn(kScope, "closeConn: closing connection to %s:%u", e.host.c_str(),
            static_cast<unsigned>(e.port));
}

}  // namespace

// Only idle connections leave the count now; held ones stay in it until their release. With 5 open
// and 3 idle, open drops to 2. Several places may come free at once, so all waiters are woken, not
// just one.
void ServiceEntry::closeConnsLocked() {
  ++generation;
  for (size_t i = 0; i < idle.size(); ++i) logClose(*this);
  open -= idle.size();
  idle.clear();
  released.notifyAll();
}

// The source is left with a null entry_, so its destructor does nothing and the connection is
// given back only once.
Lease::Lease(Lease&& other) noexcept
    : entry_(std::move(other.entry_)),
      conn_(std::move(other.conn_)),
      generation_(other.generation_) {}

Lease::~Lease() { release(false); }

void Lease::release(bool broken) {
  if (!entry_) return;
  std::unique_ptr<ServiceConn> closing;
  {
    utils::sync::MutexLock lock(entry_->mutex);
    const bool refused = conn_->client != nullptr && conn_->client->keyRefused();
    // A refusal seen by a lease of an older generation may concern a key that has since been
    // replaced, so it must not block the current one.
    if (refused && generation_ == entry_->generation) entry_->key_refused = true;
    if (broken || refused || generation_ != entry_->generation) {
      logClose(*entry_);
      closing = std::move(conn_);
      --entry_->open;
    } else {
      entry_->idle.push_back(std::move(conn_));
    }
    // Either an idle connection or a free place has appeared, enough for one waiter.
    entry_->released.notifyOne();
  }
  // The connection is closed outside the entry's lock.
  closing.reset();
  // Clearing entry_ makes a second release return at once. It must come after the lock's scope,
  // since this may be the last reference to an unregistered entry and its mutex.
  entry_.reset();
}

ConnectionPool::~ConnectionPool() = default;

utils::Result<std::string> ConnectionPool::connectionString(std::string_view host, uint16_t port,
                                                            std::string_view uid,
                                                            std::string_view key, bool tls) {
  // Without this check a key such as "x;tls=false" would add a setting to the string.
  if (uid.find(';') != std::string_view::npos || key.find(';') != std::string_view::npos) {
    return utils::fail(Error::InvalidName);
  }
  std::string s(host);
  s.append(":").append(std::to_string(port));
  s.append(";uid=").append(uid).append(";key=").append(key);
  s.append(";tls=").append(tls ? "true" : "false");
  return s;
}

// Returns a shared reference, so the entry outlives the table lock and even a concurrent
// unregister.
std::shared_ptr<ServiceEntry> ConnectionPool::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

void ConnectionPool::registerService(std::string_view name, std::string_view host, uint16_t port,
                                     std::string_view uid, std::string_view key, bool tls) {
  std::shared_ptr<ServiceEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      // No entry lock is needed while filling a new entry: other threads cannot reach it before it
      // is in the table.
      entry = std::make_shared<ServiceEntry>();
      entry->host = host;
      entry->uid = uid;
      entry->key = key;
      entry->port = port;
      entry->tls = tls;
      entries_.emplace(std::string(name), std::move(entry));
      return;
    }
    entry = it->second;
  }
  // Settings change under both locks: acquire reads them under the entry's,
  // the getters under the table's. Order: entry lock, then table lock.
  utils::sync::MutexLock hold(entry->mutex);
  // Raising the generation in the same critical section as the change ties each generation to one
  // uid and key; a connect under way with the old settings is closed at its release.
  entry->closeConnsLocked();
  std::lock_guard lock(mu_);
  entry->host = host;
  entry->uid = uid;
  entry->key = key;
  entry->port = port;
  entry->tls = tls;
  entry->role.clear();
  entry->key_refused = false;
}

void ConnectionPool::setKey(std::string_view name, std::string_view key) {
  auto entry = find(name);
  if (!entry) return;
  // Same locks and order as registerService.
  utils::sync::MutexLock hold(entry->mutex);
  entry->closeConnsLocked();
  std::lock_guard lock(mu_);
  entry->key = key;
  entry->key_refused = false;
}

void ConnectionPool::markKeyRefused(std::string_view name, std::string_view uid,
                                    std::string_view key) {
  auto entry = find(name);
  if (!entry) return;
  utils::sync::MutexLock hold(entry->mutex);
  std::lock_guard lock(mu_);
  // The comparison and the mark happen under the same locks, so the key cannot be replaced between
  // them.
  if (entry->uid == uid && entry->key == key) entry->key_refused = true;
}

bool ConnectionPool::isKeyRefused(std::string_view name, std::string_view uid,
                                  std::string_view key) const {
  auto entry = find(name);
  if (!entry) return false;
  utils::sync::MutexLock hold(entry->mutex);
  std::lock_guard lock(mu_);
  return entry->key_refused && entry->uid == uid && entry->key == key;
}

// The entry's mutex is held while choosing between an idle connection, a wait and a new connect,
// but not during the connect itself. The place is therefore reserved first, and each failure after
// that must give it back and wake a waiter.
utils::Result<Lease> ConnectionPool::acquire(std::string_view name) {
  std::shared_ptr<ServiceEntry> entry = find(name);
  if (!entry) return utils::fail(Error::ServiceNotRegistered);
  std::string host;
  std::string conn_str_text;
  uint16_t port;
  uint64_t generation;
  {
    utils::sync::MutexLock lock(entry->mutex);
    while (entry->idle.empty() && entry->open >= max_conns_) entry->released.wait(entry->mutex);
    if (!entry->idle.empty()) {
      std::unique_ptr<ServiceConn> conn = std::move(entry->idle.back());
      entry->idle.pop_back();
      // Idle connections belong to the current generation, because raising it empties the idle
      // list.
      return Lease(entry, std::move(conn), entry->generation);
    }
    // Tested after the idle list, so connections already logged in are still lent out when the key
    // is refused for new logins.
    if (entry->key_refused) return utils::fail(Error::InvalidCredentials);
    // Counted before connecting; otherwise several threads could see the same free place and
    // together exceed the bound.
    ++entry->open;
    host = entry->host;
    port = entry->port;
    generation = entry->generation;
    auto conn_str = connectionString(entry->host, entry->port, entry->uid, entry->key, entry->tls);
    if (!conn_str) {
      --entry->open;
      entry->released.notifyOne();
      log::error(kScope, "connect to %s:%u failed: %s", host.c_str(), static_cast<unsigned>(port),
                 log::errorText(conn_str.error()));
      return std::unexpected(conn_str.error());
    }
    conn_str_text = std::move(*conn_str);
  }
  // Connecting happens outside the entry's lock: other holders of the
  // service's connections are not held up by it.
  auto conn = std::make_unique<ServiceConn>();
  conn->client = std::make_unique<orvane_client::OrvaneClient>();
  conn->client->setTimeoutConfig(pooledTimeouts());
  // The login's token and any rotated key are not kept: the entry keeps the
  // key it was registered with.
  auto auth = conn->client->connect(conn_str_text);
  if (!auth) {
    log::error(kScope, "connect to %s:%u failed: %s", host.c_str(), static_cast<unsigned>(port),
               log::errorText(auth.error()));
    utils::sync::MutexLock lock(entry->mutex);
    --entry->open;
    // The key may have changed while the lock was released, so the refusal counts only if the
    // generation is still the one read before connecting.
    if (auth.error() == Error::InvalidCredentials && generation == entry->generation) {
      entry->key_refused = true;
    }
    entry->released.notifyOne();
    return std::unexpected(auth.error());
  }
  conn->admin = admin_client::AdminClient::init(*conn->client);
  log::info(kScope, "connected to %s:%u", host.c_str(), static_cast<unsigned>(port));
  // Carries the generation read before connecting, not the current one, so a change made meanwhile
  // closes this connection at release.
  return Lease(entry, std::move(conn), generation);
}

void ConnectionPool::unregister(std::string_view name) {
  log::warn(kScope, "unregister: removing '%.*s' from pool", static_cast<int>(name.size()),
            name.data());
  std::shared_ptr<ServiceEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    // Taken out of the table first, so later lookups miss it; current leases keep the entry alive
    // through their own references.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  utils::sync::MutexLock hold(entry->mutex);
  entry->closeConnsLocked();
}

void ConnectionPool::disconnect(std::string_view name) {
  log::warn(kScope, "disconnect: closing connection for '%.*s' (keeping entry)",
            static_cast<int>(name.size()), name.data());
  std::shared_ptr<ServiceEntry> entry = find(name);
  if (!entry) return;
  utils::sync::MutexLock hold(entry->mutex);
  // Settings, role and a refused key's mark are untouched, so the next acquire reconnects unless
  // that mark is set.
  entry->closeConnsLocked();
}

bool ConnectionPool::isRegistered(std::string_view name) const { return find(name) != nullptr; }

std::optional<uint16_t> ConnectionPool::getPort(std::string_view name) const {
  auto entry = find(name);
  if (!entry) return std::nullopt;
  // The table lock is enough here, and a getter does not wait for the entry's lock.
  std::lock_guard lock(mu_);
  return entry->port;
}

std::string ConnectionPool::getRole(std::string_view name) const {
  auto entry = find(name);
  if (!entry) return {};
  std::lock_guard lock(mu_);
  return entry->role;
}

std::string ConnectionPool::getUid(std::string_view name) const {
  auto entry = find(name);
  if (!entry) return {};
  std::lock_guard lock(mu_);
  return entry->uid;
}

std::vector<ConnectionPool::Login> ConnectionPool::logins() const {
  // Copies under one lock, so the result is a single consistent snapshot of the table.
  std::lock_guard lock(mu_);
  std::vector<Login> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back({name, entry->uid, entry->key});
  return out;
}

void ConnectionPool::setRole(std::string_view name, std::string_view role) {
  auto entry = find(name);
  if (!entry) return;
  std::lock_guard lock(mu_);
  entry->role = role;
}

}  // namespace tasks::connection_pool
