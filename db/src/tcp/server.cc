#include "db/src/tcp/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "db/src/engine/engine.h"
#include "db/src/security/user_source.h"
#include "db/src/tcp/session.h"
#include "lib/net/io.h"
#include "lib/net/socket.h"
#include "lib/net/tls.h"
#include "lib/utils/log.h"

namespace tcp::server {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Buffer of each connection's reader: a whole small request, or a run of
// pipelined ones (dozens of 1 KiB inserts), arrives with one receive.
constexpr size_t kReadBufferSize = 64 * 1024;
// Pause after an accept failure caused by exhausted resources, so the loop
// does not spin while descriptors or memory are short.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
void logSessionEnd(const Result<void>& r) {
  if (r || r.error() == Error::Canceled) return;
  // A client that stays quiet past the limit is an ordinary end of a
  // session (pooled clients do it all day), not a fault.
  if (r.error() == Error::IdleTimeout) {
    utils::log::info(kScope, "Session closed: idle time-out");
    return;
  }
  utils::log::error(kScope, "Session error: %s", utils::log::errorText(r.error()));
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
      session_pool_(config.max_sessions) {}

Result<std::unique_ptr<Server>> Server::init(common::config::Config& config,
                                             ::engine::engine::Engine& engine,
                                             std::string config_dir) {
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

  std::unique_ptr<Server> server(
      new Server(config, engine, std::move(config_dir), *address, std::move(security)));
  utils::log::info(kScope, "Security enabled with authentication and authorization");

  if (config.tls.enabled) {
    auto ctx = net::tls::newServerContext(config.tls.cert_file, config.tls.key_file);
    if (!ctx) {
      utils::log::error(kScope, "Failed to load TLS certificate/key: %s",
                        utils::log::errorText(ctx.error()));
      return fail(ctx.error());
    }
    server->tls_ = std::move(*ctx);
    utils::log::info(kScope, "TLS 1.3 enabled with cert=%s key=%s", config.tls.cert_file.c_str(),
                     config.tls.key_file.c_str());
  }
  return server;
}

Server::~Server() = default;

Limits Server::limits() const {
  std::shared_lock lock(config_mutex_);
  return {config_.limits.max_message_size, config_.limits.max_batch_size,
          config_.session.idle_timeout_ms};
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

  while (!stopRequested()) {
    auto conn = net::socket::acceptConnection(*fd);
    if (!conn) {
      if (stopRequested()) break;
      utils::log::error(kScope, "Accept error: %s", utils::log::errorText(conn.error()));
      if (conn.error() == Error::OutOfMemory) std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    admit(*conn);
  }

  utils::log::info(kScope, "Server accept loop exited, canceling active connections...");
  if (group_.size() > 0) group_.cancelAll();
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
  const uint64_t before = active_connections_.fetch_add(1);
  if (before >= max_sessions) {
    active_connections_.fetch_sub(1);
    utils::log::warn(kScope, "Max connections reached (%llu), rejecting new connection",
                     static_cast<unsigned long long>(before));
    ::close(fd);
    return;
  }
  auto spawned = group_.spawn(
      [this, fd](task_group::TaskGroup::Task& task) { handleConnection(fd, task); });
  if (!spawned) {
    utils::log::error(kScope, "Failed to start connection task: %s",
                      utils::log::errorText(spawned.error()));
    active_connections_.fetch_sub(1);
    ::close(fd);
  }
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

void Server::handleConnection(int fd, task_group::TaskGroup::Task& task) {
  net::socket::setNoDelay(fd);
  // A receive time-out equal to the idle time-out: a read then fails instead
  // of waiting for ever, and the session decides whether it idled out.
  net::socket::setReceiveTimeout(fd, limits().idle_timeout_ms);
  // Cancelling shuts the socket: a blocked read returns and the session
  // sees that the server is stopping.
  task.setCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  std::unique_ptr<Session> session = session_pool_.acquire(*this);
  if (tls_ != nullptr) {
    serveTls(*session, fd);
  } else {
    serve(*session, fd);
  }
  session->endLogin();
  session_pool_.release(std::move(session));
  task.setCancel({});
  active_connections_.fetch_sub(1);
  ::close(fd);
}

void Server::serve(Session& session, int fd) {
  net::io::SocketStream stream(fd);
  net::io::BufReader reader(stream, kReadBufferSize);
  logSessionEnd(session.run(stream, reader));
}

void Server::serveTls(Session& session, int fd) {
  auto ssl = net::tls::acceptTls(tls_.get(), fd);
  if (!ssl) {
    utils::log::error(kScope, "TLS handshake failed: %s", utils::log::errorText(ssl.error()));
    return;
  }
  {
    net::io::TlsStream stream(ssl->get());
    net::io::BufReader reader(stream, kReadBufferSize);
    logSessionEnd(session.run(stream, reader));
  }
  net::tls::closeTls(ssl->get());
}

}  // namespace tcp::server
