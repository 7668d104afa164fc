#pragma once
// The wire server: accepts TCP connections on `address`:`port`, optionally
// wraps each in TLS 1.3, and serves each with a pooled session on a task of
// its own.
//
// Admission: `max_sessions` counts logged-in connections. While that many
// are logged in a new connection is closed at once, without a byte sent,
// and WARN "Max connections reached (N), rejecting new connection" is
// logged. Connections that have not logged in yet have an allowance of
// their own, `session.max_unauthenticated` (A), so they can never take a
// logged-in session's place; one address may hold a quarter of it (at
// least 1), and a quarter (at least 1 when A is 2 or more) is kept for the
// addresses where a user with the admin role logged in
// (SecurityManager::hasAdminLoginFrom; the owner's, kept across restarts;
// failed logins never take one away): other addresses hold at most the
// rest together, whoever logged in from them. A connection from an
// address that already holds its quarter is closed at once with WARN "Too
// many connections waiting to log in (N from ADDRESS), rejecting new
// connection", unless the address is an owner's: every local process
// shares 127.0.0.1 with an owner there, so such a newcomer displaces (as
// below) the stalled connection of its own address instead: of those
// older than kFreshGraceMs, the one that has gone longest without
// progress, never one whose login as a user with the admin role is under
// way (markAdminLogin). Progress is what a crowd cannot fake by sending
// bytes: the connection's opening and its finished TLS handshake
// (noteProgress); bytes trickled, frames refused before login and logins
// refused are none. A crowd that reconnects as soon as it is closed then
// churns through its own sockets, the most stalled first, while the
// owner's fresh connection keeps its place through its TLS handshake and
// until its login is read, and then until the login is answered. A
// newcomer from an owner's address that finds no connection it may
// displace, there or below, is not refused: it waits in its address's
// line (at most twice the quarter long; the lines of all addresses at most
// A long, else it is refused as above) for up to kPlaceWaitMs, and the
// first in line takes the next place that comes free or may be displaced,
// so a crowd's spare sockets, reopened at once, do not take every freed
// place before the owner. One that finds no room left displaces another
// (its socket is shut; WARN "Too many connections waiting to log in:
// closed the oldest (or: one) of N from ADDRESS for one from ADDRESS"),
// and is refused (or waits, as above) otherwise:
// - from an owner's address: the oldest connection of the other addresses
//   holding the most, else (all are owner's addresses) the stalled one
//   (as above) of the address holding the most when that holds at least
//   two more than the newcomer's, so the owner always gets in;
// - from any other address: the oldest connection of the address holding
//   the most among those others, when that holds at least two more than
//   the newcomer's; or, when it holds one more and the newcomer's address
//   has not contested a place (been refused, displaced or displaced
//   another) within kContestHoldMs, one drawn at random among the
//   connections of the addresses holding that many. So a few addresses
//   holding many bare sockets cannot keep anyone out; many addresses
//   holding one each cannot either, as each of them displaces at most once
//   per kContestHoldMs, and neither a place's age nor the moment of a
//   retry decides which place goes; an address that reconnects in a loop
//   when refused stays refused, so a new client gets in with the same
//   odds. A login from an address lifts its hold.
// A connection moves into a `max_sessions` place when it logs in and keeps
// it until it ends (a later login on it moves the place to its new user).
// The last adminPlaces() places are kept for users with the admin role, so
// that the owner gets in whatever the service's users hold; of the others,
// one user, and one address, may hold half (see sessionShares()). A login
// that finds no place it may take is answered with an error and leaves the
// connection as it was.
//
// Every line a connection that has not logged in can cause (refusals,
// failed logins, lock-outs, its end) goes through the one budget of such
// lines, SecurityManager::strangerLines(), so a client without a key
// cannot fill the disk. A connection that has not logged in within
// `session.login_timeout_ms` is closed; a reply (or a TLS message a read
// must send first) of which nothing can be sent for
// `session.send_timeout_ms` ends its session. Request frames of users
// without the admin role share kFrameBudgetBytes of memory, so what they
// hold while they trickle in is bounded in all and the owner's sessions
// always have room (see Session). Every admitted connection gets
// TCP_NODELAY.
//
// TLS: TLS 1.3 only, cipher suites TLS_CHACHA20_POLY1305_SHA256,
// TLS_AES_128_GCM_SHA256 and TLS_AES_256_GCM_SHA384 in that order of
// preference, no client certificates, close_notify at the end of a session.
//
// Stop: stop() sets the stop flag and shuts the listening socket, which
// wakes the accept loop; run() then cancels every connection task (their
// sockets are shut, so blocked reads return), waits for them and returns.
//
// The configuration record is shared with the entry and the engine; its
// run-time changes (SetConfig and the node-role operations) happen under
// configMutex() held exclusively, and the server reads the values it needs
// per request under it held shared.
//
// Thread-safety: run() runs on one thread (the entry's); stop(), getMode(),
// setMode() and the accessors may be called from any thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/security/failure_table.h"
#include "db/src/security/security.h"
#include "db/src/tcp/frame_budget.h"
#include "db/src/tcp/message_buffer_pool.h"
#include "db/src/tcp/session_pool.h"
#include "db/src/tcp/task_group.h"
#include "lib/net/tls.h"
#include "lib/utils/error.h"
#include "lib/utils/line_budget.h"
#include "lib/utils/random.h"
#include "lib/utils/sync.h"

namespace engine::engine {
class Engine;
}

namespace tcp::server {

// Frozen: SetMode reports these numbers.
enum class OperationMode : uint8_t { online = 0, offline = 1 };

// Per-request and per-connection limits, read together.
struct Limits {
  uint64_t max_message_size = 0;
  uint32_t max_batch_size = 0;
  uint64_t idle_timeout_ms = 0;
  uint64_t login_timeout_ms = 0;
  uint64_t send_timeout_ms = 0;
};

class Server {
 public:
  // Builds the server: parses `address` (dotted IPv4 only: InvalidCharacter,
  // NonCanonical, Overflow, InvalidEnd, Incomplete), creates the security
  // manager and prepares its users from the engine's catalog (its start-up
  // error) and creates both pools. `tls` is the context of loadTls(), null
  // when TLS is disabled. `config` and `engine` must outlive the server;
  // `config_dir` is where "config.yaml" is written back.
  [[nodiscard]] static utils::Result<std::unique_ptr<Server>> init(
      common::config::Config& config, ::engine::engine::Engine& engine, std::string config_dir,
      net::tls::ContextPtr tls);
  // With TLS enabled in `config`, loads its certificate chain and key; null
  // when TLS is disabled. Meant to run before start-up changes anything.
  // Fails as net::tls::newServerContext does, after an ERROR line naming
  // the file and the reason; warns when others may read the key file.
  [[nodiscard]] static utils::Result<net::tls::ContextPtr> loadTls(
      const common::config::Config& config);
  // REQUIRES: run() has returned (or never ran).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and runs the accept loop until stop(); then cancels and awaits
  // every connection task. Fails only when it cannot listen (AddressInUse,
  // PermissionDenied, IoError). The port is never shared: another listener
  // on it, even another server, makes run() fail with AddressInUse.
  [[nodiscard]] utils::Result<void> run();
  // Logs "Server stop requested", sets the stop flag and wakes the accept
  // loop. May be called more than once and before run().
  void stop();
  bool stopRequested() const { return shutdown_requested_.load(std::memory_order_acquire); }

  OperationMode getMode() const { return mode_.load(std::memory_order_acquire); }
  // Sets the mode and returns the previous one.
  OperationMode setMode(OperationMode mode) {
    return mode_.exchange(mode, std::memory_order_acq_rel);
  }

  // The port the listener is bound to (the configured one, or the one the
  // system chose for port 0); 0 before run() has bound it.
  uint16_t boundPort() const { return bound_port_.load(std::memory_order_acquire); }

  Limits limits() const;
  common::config::Config& config() { return config_; }
  std::shared_mutex& configMutex() { return config_mutex_; }
  const std::string& configDir() const { return config_dir_; }
  ::engine::engine::Engine& engine() { return engine_; }
  security::security::SecurityManager& security() { return *security_; }
  message_buffer_pool::MessageBufferPool& messageBufferPool() { return buffer_pool_; }
  // The room that frames of users without the admin role hold at once.
  frame_budget::FrameBudget& frameBudget() { return frame_budget_; }
  session_pool::SessionPool& sessionPool() { return session_pool_; }
  // True once the connection tasks are being cancelled.
  bool connectionsCancelled() const { return group_.cancelled(); }
  uint64_t activeConnections() const { return active_connections_.load(); }
  uint64_t loggedInConnections() const { return logged_in_.load(); }

  // What takeSessionPlace() did. Every outcome but `taken` leaves the
  // connection as it was (waiting, or in the place it held).
  enum class Place {
    taken,
    full,           // all `max_sessions` places are taken
    admins_only,    // only the places kept for the admin role are left
    user_full,      // the user holds its share of places
    address_full,   // the connection's address holds its share
    displaced,      // a newcomer took its room meanwhile (its socket is shut)
  };
  // Gives the connection `waiting_id` (given to its session at its start),
  // which has just logged in as `user` (`admin`: with the admin role), a
  // `max_sessions` place: it leaves the allowance of connections waiting to
  // log in, or, when it held a place already (a second login), its place
  // moves to the new user.
  [[nodiscard]] Place takeSessionPlace(uint64_t waiting_id, std::string_view user, bool admin);
  // Marks whether a login as a user with the admin role is under way on
  // the connection `waiting_id` (from the login request until its answer):
  // while it is, no newcomer displaces the connection. Nothing when the
  // connection no longer waits to log in.
  void markAdminLogin(uint64_t waiting_id, bool under_way) EXCLUDES(waiting_mu_);
  // Records that the connection `waiting_id`, still waiting to log in,
  // has made progress now (its TLS handshake finished). Nothing when it no
  // longer waits.
  void noteProgress(uint64_t waiting_id) EXCLUDES(waiting_mu_);

  // Places of `max_sessions` kept for users with the admin role: other
  // users never hold the last kAdminPlaces (a quarter of `max_sessions`
  // when that is fewer), as a database keeps connections for its
  // superusers.
  static constexpr uint32_t kAdminPlaces = 4;
  static uint32_t adminPlaces(uint32_t max_sessions) {
    return std::min(kAdminPlaces, max_sessions / 4);
  }
  // The places one user without the admin role may hold, and the places
  // the users without it may hold from one address: half of the places
  // left to them (at least 1), so that neither can shut the others out.
  static uint32_t sessionShares(uint32_t max_sessions) {
    return std::max<uint32_t>(1, (max_sessions - adminPlaces(max_sessions)) / 2);
  }

  // The log-line budget for connections that have not logged in (the
  // security manager's, which its own such lines go through too).
  utils::line_budget::LineBudget& strangerLines() { return security_->strangerLines(); }
  // The log-line budget for what the requests of logged-in connections
  // cause (refused and failed operations, frames that cannot be read),
  // per connection and in all, so no user can rotate the other lines out
  // of the log file.
  utils::line_budget::LineBudget& clientLines() { return client_lines_; }

  // Bytes that request frames of users without the admin role may hold at
  // once, on all connections together (see frame_budget.h): four frames of
  // the default largest size.
  static constexpr uint64_t kFrameBudgetBytes = 64 * 1024 * 1024;

  // An address that contested a place among those waiting to log in (was
  // refused one, lost one, or took one from an address holding as many
  // but one) may not take one from such an address until it has made no
  // attempt for this long: the default login time, by which every
  // connection that waited when it last tried has logged in or gone.
  static constexpr int64_t kContestHoldMs = 10'000;
  // Contesting addresses remembered at most (the oldest goes first).
  static constexpr size_t kMaxContestedAddresses = 4'096;
  // A connection this young is never displaced from its own address's
  // room: its login has had no time to arrive (its task to start, its TLS
  // handshake to end, its first frame to be read).
  static constexpr int64_t kFreshGraceMs = 500;
  // The longest a newcomer from an owner's address waits in line for a
  // place among those waiting to log in before it is closed.
  static constexpr int64_t kPlaceWaitMs = 3'000;
  // How often the first in line looks for a connection that has outlived
  // its grace, and how often the others look whether the server stops.
  static constexpr int64_t kPlaceLookMs = 20;
  static constexpr int64_t kPlaceWaitStepMs = 100;

  // The replication manager's counters, reported by Stats; none on a node
  // that does not replicate. Set before the server serves its first
  // request; they must outlive the server.
  void setReplicationMetrics(const common::metrics::ReplicationMetrics* metrics) {
    replication_metrics_ = metrics;
  }
  const common::metrics::ReplicationMetrics* replicationMetrics() const {
    return replication_metrics_;
  }

  // Told of every key a user is given on this node (user, key, its
  // "hash:salt" text), before the change is recorded and shipped, under its
  // locks: the replication login keeps its own user's keys. A failure stops
  // the change. `check` tells, before a key is made, why a user's key may
  // not change now (empty: it may). None on a node that does not
  // replicate. Set before the server serves its first request.
  using KeyChangeFn = std::function<utils::Result<void>(std::string_view uid, std::string_view key,
                                                        std::string_view hash_text)>;
  using KeyChangeCheckFn = std::function<std::string(std::string_view uid)>;
  void setKeyChangeListener(KeyChangeFn listener, KeyChangeCheckFn check) {
    key_change_ = std::move(listener);
    key_change_check_ = std::move(check);
  }
  [[nodiscard]] utils::Result<void> keyChanged(std::string_view uid, std::string_view key,
                                               std::string_view hash_text) const {
    if (key_change_) return key_change_(uid, key, hash_text);
    return {};
  }
  std::string keyChangeRefusal(std::string_view uid) const {
    return key_change_check_ ? key_change_check_(uid) : std::string();
  }

 private:
  Server(common::config::Config& config, ::engine::engine::Engine& engine,
         std::string config_dir, uint32_t address,
         std::unique_ptr<security::security::SecurityManager> security);

  [[nodiscard]] utils::Result<int> listen();
  // What admitWaiting decided about a new connection.
  struct Admission {
    bool admitted = false;
    uint64_t id = 0;        // the connection's waiting id, when admitted
    // Not admitted yet, but in line for a place (see awaitPlace): its
    // ticket, 0 otherwise.
    uint64_t ticket = 0;
    bool first_in_line = false;  // that ticket is first in its address's line
    size_t from_peer = 0;   // connections its address held before it
    std::string displaced;  // the address that lost a connection to it, if any
    size_t displaced_from = 0;  // connections that address held before
    bool displaced_oldest = false;  // the one it lost was its oldest
  };

  void admit(int fd);
  // Counts the connection `fd` from `peer` as waiting to log in, displacing
  // another one when the allowance is full (see the admission rule above).
  // `ticket` is 0 for a newcomer; else the connection's ticket in its
  // address's line, which takes a place only when first in line (and
  // leaves the line then). A newcomer from an owner's address that finds
  // no place is given a ticket when the line has room.
  Admission admitWaiting(const std::string& peer, int fd, uint64_t ticket) EXCLUDES(waiting_mu_);
  // Waits up to kPlaceWaitMs, in line, for a place for the connection `fd`
  // holding `ticket`; its waiting id, or 0 when it got none (it is out of
  // line then).
  uint64_t awaitPlace(const std::string& peer, int fd, uint64_t ticket) EXCLUDES(waiting_mu_);
  // Takes `ticket` out of `peer`'s line, if it is still there.
  void leavePlaceLine(const std::string& peer, uint64_t ticket) EXCLUDES(waiting_mu_);
  // Logs a refusal, or the connection a newcomer displaced.
  void logAdmission(const std::string& peer, const Admission& a);
  // The waiting connection a newcomer from `peer` (holding `from_peer`)
  // displaces, or 0 (see the admission rule above). `now` is on the clock
  // of net::io::monotonicMillis.
  uint64_t pickDisplacedLocked(const std::string& peer, size_t from_peer, bool admin_peer,
                               int64_t now) REQUIRES(waiting_mu_);
  // Of the waiting connections `ids` (of one address), the one a newcomer
  // displaces: of those older than kFreshGraceMs at `now` (monotonic), the
  // one whose last progress (its opening, its TLS handshake finished) is
  // the oldest, the oldest connection of equals; never one with a login as
  // a user with the admin role under way. 0 when none may go.
  uint64_t pickStalledLocked(const std::set<uint64_t>& ids, int64_t now) REQUIRES(waiting_mu_);
  // Forgets the connection `id` at its end: its room among those waiting
  // to log in, or its `max_sessions` place; nothing when it holds neither
  // (it was displaced).
  void releaseConnection(uint64_t id) EXCLUDES(waiting_mu_);
  void removeWaitingLocked(uint64_t id) REQUIRES(waiting_mu_);
  // Charges or frees the place `place` among those of the users without
  // the admin role (`delta` +1 or -1).
  struct HeldPlace;
  void countOthersPlaceLocked(const HeldPlace& place, int delta) REQUIRES(waiting_mu_);
  void handleConnection(int fd, const std::string& peer, uint64_t waiting_id,
                        task_group::TaskGroup::Task& task);
  [[nodiscard]] utils::Result<void> serve(Session& session, int fd);
  [[nodiscard]] utils::Result<void> serveTls(Session& session, int fd);
  // Logs how a session ended; through strangerLines() for `peer` when it
  // never logged in.
  void logSessionEnd(const utils::Result<void>& r, bool logged_in, const std::string& peer);

  common::config::Config& config_;
  mutable std::shared_mutex config_mutex_;
  ::engine::engine::Engine& engine_;
  const std::string config_dir_;
  const uint32_t address_;  // network byte order
  std::unique_ptr<security::security::SecurityManager> security_;
  utils::line_budget::LineBudget client_lines_;
  message_buffer_pool::MessageBufferPool buffer_pool_;
  frame_budget::FrameBudget frame_budget_{kFrameBudgetBytes};
  session_pool::SessionPool session_pool_;
  net::tls::ContextPtr tls_;  // set exactly when TLS is enabled

  task_group::TaskGroup group_;
  std::atomic<uint64_t> active_connections_{0};
  // Connections holding a `max_sessions` place (they logged in); changed
  // under waiting_mu_, read without it.
  std::atomic<uint64_t> logged_in_{0};
  // Connections that have not logged in yet, by waiting id (ids grow, so
  // the first is the oldest), and their ids per address, all and those
  // admitted from an address other than the owner's. The socket is kept
  // so that a displaced connection can be shut; it stays open while its
  // entry exists, as a connection task leaves the table before it closes.
  struct WaitingConnection {
    std::string peer;
    int fd = -1;
    bool admin_peer = false;  // its address had an admin's good login when it came
    bool admin_login = false;  // a login as a user with the admin role is under way on it
    // When it was admitted, and when it last made progress (see
    // pickStalledLocked), on the clock of net::io::monotonicMillis.
    int64_t admitted_ms = 0;
    int64_t progress_ms = 0;
  };
  using IdsByPeer = std::map<std::string, std::set<uint64_t>, std::less<>>;
  using Counts = std::map<std::string, size_t, std::less<>>;
  utils::sync::Mutex waiting_mu_;
  std::map<uint64_t, WaitingConnection> waiting_ GUARDED_BY(waiting_mu_);
  IdsByPeer waiting_by_peer_ GUARDED_BY(waiting_mu_);
  IdsByPeer others_by_peer_ GUARDED_BY(waiting_mu_);
  size_t others_waiting_ GUARDED_BY(waiting_mu_) = 0;
  // The logged-in connections by waiting id, and the places the users
  // without the admin role hold: in all, per user and per address.
  struct HeldPlace {
    std::string peer;
    std::string user;
    bool admin = false;
  };
  std::map<uint64_t, HeldPlace> places_ GUARDED_BY(waiting_mu_);
  size_t others_places_ GUARDED_BY(waiting_mu_) = 0;
  Counts others_places_by_user_ GUARDED_BY(waiting_mu_);
  Counts others_places_by_peer_ GUARDED_BY(waiting_mu_);
  // When each recently contesting address last tried
  // (net::io::monotonicMillis).
  security::failure_table::FailureTable<int64_t> contested_ GUARDED_BY(waiting_mu_){
      kMaxContestedAddresses};
  // Draws which connection a newcomer displaces; seeded at random, so no
  // client can foresee it.
  utils::random::Xoshiro256pp draw_ GUARDED_BY(waiting_mu_);
  uint64_t next_waiting_id_ GUARDED_BY(waiting_mu_) = 1;
  // Newcomers from owners' addresses waiting for a place, per address in
  // the order they came (at most twice the address's quarter each, and
  // the whole allowance together), and the next ticket. Woken whenever a
  // place may have come free.
  std::map<std::string, std::deque<uint64_t>, std::less<>> place_line_ GUARDED_BY(waiting_mu_);
  size_t in_place_line_ GUARDED_BY(waiting_mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(waiting_mu_) = 1;
  utils::sync::CondVar place_cv_;
  std::atomic<int> listener_{-1};
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<bool> shutdown_requested_{false};
  std::atomic<OperationMode> mode_{OperationMode::online};
  const common::metrics::ReplicationMetrics* replication_metrics_ = nullptr;
  KeyChangeFn key_change_;
  KeyChangeCheckFn key_change_check_;
};

}  // namespace tcp::server
