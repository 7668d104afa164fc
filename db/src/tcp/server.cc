#include "db/src/tcp/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "db/src/engine/engine.h"
#include "db/src/security/admin_addresses.h"
#include "db/src/security/user_source.h"
#include "db/src/tcp/session.h"
#include "lib/net/accept_backoff.h"
#include "lib/net/io.h"
#include "lib/net/socket.h"
#include "lib/net/tls.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace tcp::server {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Buffer of each connection's reader: a whole small request, or a run of
// pipelined ones (dozens of 1 KiB inserts), arrives with one receive.
constexpr size_t kReadBufferSize = 64 * 1024;

// The seed of the draw of displaced connections: from the secure source,
// else the clock (the draw stays fair, only less hidden).
uint64_t drawSeed() {
  std::array<uint8_t, sizeof(uint64_t)> bytes{};
  uint64_t seed = static_cast<uint64_t>(utils::time::nowMillis());
  if (utils::random::secureBytes(bytes)) std::memcpy(&seed, bytes.data(), sizeof(seed));
  return seed;
}

}  // namespace

// ---- creation and release -----------------------------------------------------

Server::Server(common::config::Config& config, ::engine::engine::Engine& engine,
               std::string config_dir, uint32_t address,
               std::unique_ptr<security::security::SecurityManager> security)
    : config_(config),
      engine_(engine),
      config_dir_(std::move(config_dir)),
      address_(address),
      security_(std::move(security)),
      buffer_pool_(config.max_sessions),
      session_pool_(config.max_sessions),
      draw_(drawSeed()) {}

Result<std::unique_ptr<Server>> Server::init(common::config::Config& config,
                                             ::engine::engine::Engine& engine,
                                             std::string config_dir, net::tls::ContextPtr tls) {
  auto address = net::socket::parseIp4(config.address);
  if (!address) return fail(address.error());

  security::security::ThrottleConfig throttle;
  throttle.max_failed_attempts = config.security.max_failed_attempts;
  throttle.lockout_duration_ms = config.security.lockout_duration_ms;
  throttle.lockout_multiplier = config.security.lockout_multiplier;
  auto security = std::make_unique<security::security::SecurityManager>(throttle);
  {
    ::security::user_source::EngineUserSource source(engine);
    ORV_TRY(security->attachEngine(source, config.security.admin_default_key));
  }
  // The owner's addresses outlive a restart, so the room kept for them is
  // the owner's from the first connection on.
  security->keepAdminAddressesIn(config.base_dir + "/" +
                                 std::string(security::admin_addresses::kFileName));

  std::unique_ptr<Server> server(
      new Server(config, engine, std::move(config_dir), *address, std::move(security)));
  utils::log::info(kScope, "Security enabled with authentication and authorization");

  if (tls != nullptr) {
    server->tls_ = std::move(tls);
    utils::log::info(kScope, "TLS 1.3 enabled with cert=%s key=%s", config.tls.cert_file.c_str(),
                     config.tls.key_file.c_str());
  }
  return server;
}

Server::~Server() = default;

Limits Server::limits() const {
  std::shared_lock lock(config_mutex_);
  return {config_.limits.max_message_size, config_.limits.max_batch_size,
          config_.session.idle_timeout_ms, config_.session.login_timeout_ms,
          config_.session.send_timeout_ms};
}

// ---- accept loop --------------------------------------------------------------

Result<int> Server::listen() {
  // Without SO_REUSEPORT: a second server on the port must fail to start,
  // not have the kernel split the clients between the two.
  auto fd = net::socket::listenIp4(address_, config_.port);
  if (!fd) return fail(fd.error());
  bound_port_.store(net::socket::localPort(*fd), std::memory_order_release);
  return *fd;
}

Result<void> Server::run() {
  auto fd = listen();
  if (!fd) return fail(fd.error());
  listener_.store(*fd, std::memory_order_release);
  // A stop that came before the listener existed could not wake it.
  if (stopRequested()) ::shutdown(*fd, SHUT_RDWR);
  // The bound port: for a configured port 0 the one the system chose.
  utils::log::info(kScope, "Server listening on %s:%u (Io.Group thread pool)",
                   config_.address.c_str(), static_cast<unsigned>(boundPort()));

  net::accept_backoff::AcceptBackoff backoff;
  while (!stopRequested()) {
    auto conn = net::socket::acceptConnection(*fd);
    if (!conn) {
      if (stopRequested()) break;
      const auto step = backoff.failed(conn.error());
      if (step.report) {
        utils::log::error(kScope, "%s", net::accept_backoff::failureText(conn.error()));
      }
      std::this_thread::sleep_for(step.pause);
      continue;
    }
    if (const uint64_t failed = backoff.succeeded(); failed != 0) {
      utils::log::info(kScope, "Accepting connections again (%llu tries failed)",
                       static_cast<unsigned long long>(failed));
    }
    admit(*conn);
  }

  utils::log::info(kScope, "Server accept loop exited, canceling active connections...");
  if (group_.size() > 0) group_.cancelAll();
  // Sessions waiting for room for a frame stop waiting (once they can tell
  // that the server is stopping).
  frame_budget_.close();
  group_.wait();
  utils::log::info(kScope, "Server stopped (%llu connections were active)",
                   static_cast<unsigned long long>(active_connections_.load()));
  listener_.store(-1, std::memory_order_release);
  ::close(*fd);
  return {};
}

void Server::admit(int fd) {
  uint32_t max_sessions;
  {
    std::shared_lock lock(config_mutex_);
    max_sessions = config_.max_sessions;
  }
  std::string peer = net::socket::peerAddress(fd);
  // No login could take a place now: the connection would only wait.
  const uint64_t logged_in = logged_in_.load();
  if (logged_in >= max_sessions) {
    strangerLines().log(peer, utils::time::monotonicMillis(), utils::log::Level::warning, kScope,
                        "Max connections reached (%llu), rejecting new connection",
                        static_cast<unsigned long long>(logged_in));
    ::close(fd);
    return;
  }
  const Admission admission = admitWaiting(peer, fd, 0);
  if (!admission.admitted && admission.ticket == 0) {
    logAdmission(peer, admission);
    ::close(fd);
    return;
  }
  logAdmission(peer, admission);
  active_connections_.fetch_add(1);
  auto spawned = group_.spawn([this, fd, peer, admission](task_group::TaskGroup::Task& task) {
    uint64_t id = admission.id;
    if (admission.ticket != 0) {
      // Waits on its own task: the accept loop goes on meanwhile.
      id = awaitPlace(peer, fd, admission.ticket);
      if (id == 0) {
        active_connections_.fetch_sub(1);
        ::close(fd);
        return;
      }
    }
    handleConnection(fd, peer, id, task);
  });
  if (!spawned) {
    utils::log::error(kScope, "Failed to start connection task: %s",
                      utils::log::errorText(spawned.error()));
    if (admission.ticket != 0) {
      leavePlaceLine(peer, admission.ticket);
    } else {
      releaseConnection(admission.id);
    }
    active_connections_.fetch_sub(1);
    ::close(fd);
  }
}

void Server::logAdmission(const std::string& peer, const Admission& a) {
  if (!a.admitted && a.ticket == 0) {
    strangerLines().log(peer, utils::time::monotonicMillis(), utils::log::Level::warning, kScope,
                        "Too many connections waiting to log in (%zu from %s), rejecting new "
                        "connection",
                        a.from_peer, peer.c_str());
    return;
  }
  if (!a.displaced.empty()) {
    strangerLines().log(peer, utils::time::monotonicMillis(), utils::log::Level::warning, kScope,
                        "Too many connections waiting to log in: closed %s of %zu from %s for "
                        "one from %s",
                        a.displaced_oldest ? "the oldest" : "one", a.displaced_from,
                        a.displaced.c_str(), peer.c_str());
  }
}

uint64_t Server::awaitPlace(const std::string& peer, int fd, uint64_t ticket) {
  const int64_t deadline = net::io::monotonicMillis() + kPlaceWaitMs;
  while (true) {
    Admission a = admitWaiting(peer, fd, ticket);
    if (a.admitted) {
      logAdmission(peer, a);
      return a.id;
    }
    const int64_t now = net::io::monotonicMillis();
    // A client that hung up while in line gives its turn up at once.
    const bool gone = net::socket::waitFor(fd, POLLRDHUP, 0);
    if (now >= deadline || connectionsCancelled() || a.ticket == 0 || gone) {
      leavePlaceLine(peer, ticket);
      a.ticket = 0;
      if (!connectionsCancelled()) logAdmission(peer, a);
      return 0;
    }
    // The first in line looks again soon: a place may come free by a
    // connection outliving its grace, which nothing announces.
    const int64_t step = a.first_in_line ? kPlaceLookMs : kPlaceWaitStepMs;
    utils::sync::MutexLock lock(waiting_mu_);
    place_cv_.waitFor(waiting_mu_, std::chrono::milliseconds(std::min(step, deadline - now)));
  }
}

void Server::leavePlaceLine(const std::string& peer, uint64_t ticket) {
  utils::sync::MutexLock lock(waiting_mu_);
  auto line = place_line_.find(peer);
  if (line == place_line_.end()) return;
  auto it = std::find(line->second.begin(), line->second.end(), ticket);
  if (it == line->second.end()) return;
  line->second.erase(it);
  --in_place_line_;
  if (line->second.empty()) place_line_.erase(line);
  // The next in line may be first now.
  place_cv_.notifyAll();
}

Server::Admission Server::admitWaiting(const std::string& peer, int fd, uint64_t ticket) {
  uint32_t allowance;
  {
    std::shared_lock lock(config_mutex_);
    allowance = config_.session.max_unauthenticated;
  }
  // One address gets a quarter of the room, so a single client that opens
  // connections and never logs in leaves room for everyone else; another
  // quarter is kept for the addresses the owner logged in from.
  const size_t per_peer = std::max<uint32_t>(1, allowance / 4);
  // A fresh server knows no such address: others always keep one place.
  const size_t kept = allowance < 2 ? 0 : std::max<uint32_t>(1, allowance / 4);
  const bool admin_peer = security_->hasAdminLoginFrom(peer);
  const int64_t now = net::io::monotonicMillis();
  Admission a;
  utils::sync::MutexLock lock(waiting_mu_);
  auto mine = waiting_by_peer_.find(peer);
  a.from_peer = mine == waiting_by_peer_.end() ? 0 : mine->second.size();
  auto line = place_line_.find(peer);
  if (ticket != 0) {
    // Only the first in line may take a place: a crowd's newcomers do not
    // pass one that waited before them.
    if (line == place_line_.end() ||
        std::find(line->second.begin(), line->second.end(), ticket) == line->second.end()) {
      return a;  // no longer in line
    }
    a.ticket = ticket;
    if (line->second.front() != ticket) return a;
    a.first_in_line = true;
  }
  // From an owner's address a newcomer that finds no place it may take
  // now waits for one, in line behind those that came before it.
  auto wait = [&]() -> Admission {
    waiting_mu_.assertHeld();
    if (ticket != 0 || !admin_peer) return a;
    std::deque<uint64_t>& mine_in_line = place_line_[peer];
    if (mine_in_line.size() >= per_peer * 2 || in_place_line_ >= allowance) {
      if (mine_in_line.empty()) place_line_.erase(peer);
      return a;
    }
    a.ticket = next_ticket_++;
    mine_in_line.push_back(a.ticket);
    ++in_place_line_;
    return a;
  };
  if (ticket == 0 && line != place_line_.end()) return wait();
  const bool full = waiting_.size() >= allowance ||
                    (!admin_peer && others_waiting_ + kept >= allowance);
  auto contest = [&](const std::string& address) {
    // Called with the lock above held.
    waiting_mu_.assertHeld();
    if (int64_t* at = contested_.touch(address, now)) *at = now;
  };
  uint64_t victim = 0;
  if (a.from_peer >= per_peer) {
    contest(peer);
    // Every local process shares 127.0.0.1 with the owner: from an owner's
    // address a newcomer takes the place of that address's own most stalled
    // waiting connection, so whoever shares the address cannot keep the
    // owner out with bare sockets, and the quarter still binds it.
    if (!admin_peer) return a;
    victim = pickStalledLocked(mine->second, now);
    if (victim == 0) return wait();
  } else if (full) {
    victim = pickDisplacedLocked(peer, a.from_peer, admin_peer, now);
    contest(peer);
    if (victim == 0) return wait();
  }
  if (victim != 0) {
    const WaitingConnection& v = waiting_.at(victim);
    contest(v.peer);
    a.displaced = v.peer;
    a.displaced_from = waiting_by_peer_.at(v.peer).size();
    a.displaced_oldest = *waiting_by_peer_.at(v.peer).begin() == victim;
    // Shut, not closed: its task notices, ends and closes it. The socket is
    // still open here, as a task leaves this table before it closes.
    ::shutdown(v.fd, SHUT_RDWR);
    removeWaitingLocked(victim);
  }
  if (ticket != 0) {
    line->second.pop_front();
    --in_place_line_;
    if (line->second.empty()) place_line_.erase(line);
    place_cv_.notifyAll();
  }
  a.admitted = true;
  a.id = next_waiting_id_++;
  waiting_.emplace(a.id, WaitingConnection{peer, fd, admin_peer, false, now, now});
  waiting_by_peer_[peer].insert(a.id);
  if (!admin_peer) {
    others_by_peer_[peer].insert(a.id);
    ++others_waiting_;
  }
  return a;
}

uint64_t Server::pickDisplacedLocked(const std::string& peer, size_t from_peer, bool admin_peer,
                                     int64_t now) {
  // The address holding the most, the one whose oldest came first among
  // equals; its oldest connection is the candidate.
  auto busiest = [](const IdsByPeer& by_peer) {
    auto top = by_peer.end();
    for (auto it = by_peer.begin(); it != by_peer.end(); ++it) {
      if (top == by_peer.end() || it->second.size() > top->second.size() ||
          (it->second.size() == top->second.size() &&
           *it->second.begin() < *top->second.begin())) {
        top = it;
      }
    }
    return top;
  };
  auto top = busiest(others_by_peer_);
  if (admin_peer) {
    // The owner's logins go before any other's bare socket.
    if (top != others_by_peer_.end()) return *top->second.begin();
    top = busiest(waiting_by_peer_);
    if (top == waiting_by_peer_.end() || top->second.size() < from_peer + 2) return 0;
    return pickStalledLocked(top->second, now);
  }
  if (top == others_by_peer_.end()) return 0;
  const size_t held = waiting_by_peer_.at(top->first).size();
  if (held >= from_peer + 2) return *top->second.begin();
  if (held < from_peer + 1) return 0;
  // Between addresses holding about as many, an address that contested a
  // place lately (refused, displaced or displacing) takes none: otherwise a
  // crowd reconnecting at once would churn every place before anyone could
  // log in. The place taken is drawn among all of theirs, so neither its
  // age nor the moment a crowd retries gives an edge: a client new to the
  // server gets in, and keeps its place while it logs in, whoever waits.
  const int64_t* contested_at = contested_.find(peer);
  if (contested_at != nullptr && now - *contested_at < kContestHoldMs) return 0;
  std::vector<uint64_t> level;
  for (const auto& [address, ids] : others_by_peer_) {
    if (waiting_by_peer_.at(address).size() == held) {
      level.insert(level.end(), ids.begin(), ids.end());
    }
  }
  return level[draw_.next() % level.size()];
}

uint64_t Server::pickStalledLocked(const std::set<uint64_t>& ids, int64_t now) {
  // Progress, not bytes: a crowd that trickles a byte now and then, or
  // sends whole frames that are refused, looks as busy as it likes by the
  // kernel's clock, while an owner's fresh connection is silent as it waits
  // for its task, through its TLS handshake and until its login is read.
  // Only what a crowd cannot fake without a key in the end counts: its
  // opening, its finished TLS handshake, and a login under way.
  uint64_t stalled = 0;
  int64_t since = 0;
  for (const uint64_t id : ids) {
    const WaitingConnection& c = waiting_.at(id);
    if (c.admin_login) continue;
    // Its login has had no time to arrive yet.
    if (now - c.admitted_ms < kFreshGraceMs) continue;
    // Of equals the oldest goes: ids grow with age.
    if (stalled == 0 || c.progress_ms < since) {
      stalled = id;
      since = c.progress_ms;
    }
  }
  return stalled;
}

void Server::markAdminLogin(uint64_t waiting_id, bool under_way) {
  utils::sync::MutexLock lock(waiting_mu_);
  if (auto it = waiting_.find(waiting_id); it != waiting_.end()) {
    it->second.admin_login = under_way;
    // A login refused is no progress, and its place may go now: a crowd
    // that sends wrong keys in a loop holds its places no better than one
    // that sends nothing.
    if (!under_way) place_cv_.notifyAll();
  }
}

void Server::noteProgress(uint64_t waiting_id) {
  utils::sync::MutexLock lock(waiting_mu_);
  if (auto it = waiting_.find(waiting_id); it != waiting_.end()) {
    it->second.progress_ms = net::io::monotonicMillis();
  }
}

void Server::releaseConnection(uint64_t id) {
  utils::sync::MutexLock lock(waiting_mu_);
  if (auto held = places_.find(id); held != places_.end()) {
    countOthersPlaceLocked(held->second, -1);
    places_.erase(held);
    logged_in_.fetch_sub(1);
    return;
  }
  removeWaitingLocked(id);
}

void Server::removeWaitingLocked(uint64_t id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  auto drop = [&](IdsByPeer& by_peer) {
    auto peer = by_peer.find(it->second.peer);
    if (peer == by_peer.end()) return;
    peer->second.erase(id);
    if (peer->second.empty()) by_peer.erase(peer);
  };
  drop(waiting_by_peer_);
  if (!it->second.admin_peer) {
    drop(others_by_peer_);
    --others_waiting_;
  }
  waiting_.erase(it);
  place_cv_.notifyAll();
}

void Server::countOthersPlaceLocked(const HeldPlace& place, int delta) {
  assert(delta == 1 || delta == -1);
  if (place.admin) return;
  auto count = [delta](Counts& counts, const std::string& key) {
    if (delta > 0) {
      ++counts[key];
      return;
    }
    auto it = counts.find(key);
    assert(it != counts.end() && it->second > 0);
    if (--it->second == 0) counts.erase(it);
  };
  if (delta > 0) {
    ++others_places_;
  } else {
    assert(others_places_ > 0);
    --others_places_;
  }
  count(others_places_by_user_, place.user);
  count(others_places_by_peer_, place.peer);
}

Server::Place Server::takeSessionPlace(uint64_t waiting_id, std::string_view user, bool admin) {
  uint32_t max_sessions;
  {
    std::shared_lock lock(config_mutex_);
    max_sessions = config_.max_sessions;
  }
  utils::sync::MutexLock lock(waiting_mu_);
  auto held = places_.find(waiting_id);
  const auto waiting = waiting_.find(waiting_id);
  if (held == places_.end() && waiting == waiting_.end()) return Place::displaced;
  HeldPlace place{held != places_.end() ? held->second.peer : waiting->second.peer,
                  std::string(user), admin};
  // A second login gives up its old place only once the new one is sure:
  // counted without it, the connection competes as a newcomer would.
  if (held != places_.end()) countOthersPlaceLocked(held->second, -1);
  auto refused = [&](Place why) {
    waiting_mu_.assertHeld();
    if (held != places_.end()) countOthersPlaceLocked(held->second, +1);
    return why;
  };
  if (held == places_.end() && logged_in_.load() >= max_sessions) return refused(Place::full);
  if (!admin) {
    const auto countOf = [](const Counts& counts, std::string_view key) -> size_t {
      auto it = counts.find(key);
      return it == counts.end() ? 0 : it->second;
    };
    const uint32_t share = sessionShares(max_sessions);
    if (others_places_ >= max_sessions - adminPlaces(max_sessions)) {
      return refused(Place::admins_only);
    }
    if (countOf(others_places_by_user_, place.user) >= share) return refused(Place::user_full);
    if (countOf(others_places_by_peer_, place.peer) >= share) return refused(Place::address_full);
  }
  countOthersPlaceLocked(place, +1);
  // Its address proved itself a client: it may contest a place again.
  contested_.erase(place.peer);
  if (held != places_.end()) {
    held->second = std::move(place);
    return Place::taken;
  }
  removeWaitingLocked(waiting_id);
  places_.emplace(waiting_id, std::move(place));
  logged_in_.fetch_add(1);
  return Place::taken;
}

void Server::stop() {
  utils::log::info(kScope, "Server stop requested");
  shutdown_requested_.store(true, std::memory_order_release);
  // Shutting the listening socket down wakes the blocked accept; the loop
  // closes it once it has left.
  const int fd = listener_.load(std::memory_order_acquire);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// ---- connection task ----------------------------------------------------------

void Server::handleConnection(int fd, const std::string& peer, uint64_t waiting_id,
                              task_group::TaskGroup::Task& task) {
  net::socket::setNoDelay(fd);
  const Limits limits = this->limits();
  // A client that does not read its replies fails the write after this
  // long, which ends its session instead of holding it for good.
  net::socket::setSendTimeout(fd, limits.send_timeout_ms);
  // Cancelling shuts the socket: a blocked read returns and the session
  // sees that the server is stopping.
  task.setCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  std::unique_ptr<Session> session = session_pool_.acquire(*this);
  // Sets the socket's receive time-out (the login or the idle limit), so
  // the TLS handshake cannot wait for ever either.
  session->beginConnection(fd, peer, waiting_id);
  const Result<void> end = tls_ != nullptr ? serveTls(*session, fd) : serve(*session, fd);
  logSessionEnd(end, session->holdsSessionPlace(), peer);
  session->endLogin();
  releaseConnection(waiting_id);
  session_pool_.release(std::move(session));
  task.setCancel({});
  active_connections_.fetch_sub(1);
  ::close(fd);
}

void Server::logSessionEnd(const Result<void>& r, bool logged_in, const std::string& peer) {
  if (r || r.error() == Error::Canceled) return;
  using utils::log::Level;
  Level level = Level::error;
  const char* what = nullptr;
  // A client that stays quiet past the limit is an ordinary end of a
  // session (pooled clients do it all day), not a fault.
  switch (r.error()) {
    case Error::IdleTimeout:
      level = Level::info;
      what = "Session closed: idle time-out";
      break;
    case Error::Timeout:
      level = Level::info;
      what = "Session closed: no login in time";
      break;
    case Error::WriteTimeout:
      level = Level::warning;
      what = "Session closed: the client does not read its replies";
      break;
    default:
      break;
  }
  const char* error = utils::log::errorText(r.error());
  const int64_t now = utils::time::monotonicMillis();
  if (logged_in) {
    // A user may end sessions in a loop as well: their end lines share the
    // budget of the lines logged-in clients cause, by address.
    if (what != nullptr) {
      clientLines().logKind(peer, what, now, level, kScope, "%s", what);
    } else {
      clientLines().logKind(peer, "session error", now, level, kScope, "Session error: %s", error);
    }
    return;
  }
  if (what != nullptr) {
    strangerLines().log(peer, now, level, kScope, "%s", what);
  } else {
    strangerLines().log(peer, now, level, kScope, "Session error: %s", error);
  }
}

Result<void> Server::serve(Session& session, int fd) {
  net::io::SocketStream stream(fd);
  net::io::BufReader reader(stream, kReadBufferSize);
  return session.run(stream, reader);
}

Result<void> Server::serveTls(Session& session, int fd) {
  // However the client trickles its handshake, it ends with the login time.
  auto ssl = net::tls::acceptTls(tls_.get(), fd, session.loginDeadline());
  if (!ssl && ssl.error() == Error::Timeout && session.loginDeadline() != net::io::kNoDeadline) {
    return fail(Error::Timeout);
  }
  if (!ssl) {
    // Anyone can fail a handshake: the line is a stranger's.
    strangerLines().log(session.peer(), utils::time::monotonicMillis(), utils::log::Level::error,
                        kScope, "TLS handshake failed: %s", utils::log::errorText(ssl.error()));
    return {};
  }
  noteProgress(session.waitingId());
  Result<void> end;
  {
    net::io::TlsStream stream(ssl->get());
    net::io::BufReader reader(stream, kReadBufferSize);
    end = session.run(stream, reader);
  }
  net::tls::closeTls(ssl->get());
  return end;
}

}  // namespace tcp::server
