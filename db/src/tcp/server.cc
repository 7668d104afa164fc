#include "db/src/tcp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "db/src/engine/engine.h"
#include "db/src/tcp/session.h"
#include "db/src/security/user_source.h"
#include "lib/bramb/io.h"
#include "lib/bramb/server.h"
#include "lib/utils/log.h"

namespace tcp::server {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr std::string_view kScope = "server";
constexpr int kBacklog = 128;
// Buffer of each connection's reader: a whole small request, or a run of
// pipelined ones (dozens of 1 KiB inserts), arrives with one receive.
constexpr size_t kReadBufferSize = 64 * 1024;
// Pause after an accept failure caused by exhausted resources, so the loop
// does not spin while descriptors or memory are short.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
// Preference order of the TLS 1.3 cipher suites.
constexpr const char* kCipherSuites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The TLS context for the server side; FileNotFound or InvalidFormat.
Result<SSL_CTX*> loadTls(const std::string& cert_file, const std::string& key_file) {
  if (!fileExists(cert_file) || !fileExists(key_file)) return fail(Error::FileNotFound);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fail(Error::OutOfMemory);
  const bool ok =
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_ciphersuites(ctx, kCipherSuites) == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return fail(Error::InvalidFormat);
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Idle connections give their TLS record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

Error listenError(int e) {
  switch (e) {
    case EADDRINUSE:
      return Error::AddressInUse;
    case EACCES:
    case EPERM:
      return Error::PermissionDenied;
    default:
      return Error::IoError;
  }
}

void setTcpNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A receive time-out equal to the idle time-out: a read then fails instead
// of waiting for ever, and the session decides whether it idled out.
void setReceiveTimeout(int fd, uint64_t ms) {
  if (ms == 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void logSessionEnd(const Result<void>& r) {
  if (!r && r.error() != Error::Canceled) {
    utils::log::error(kScope, "Session error: %s", utils::log::errorText(r.error()));
  }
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
  auto address = bramb::server::parseIp4(config.address);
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
    auto ctx = loadTls(config.tls.cert_file, config.tls.key_file);
    if (!ctx) {
      utils::log::error(kScope, "Failed to load TLS certificate/key: %s",
                        utils::log::errorText(ctx.error()));
      return fail(ctx.error());
    }
    server->tls_ = *ctx;
    utils::log::info(kScope, "TLS 1.3 enabled with cert=%s key=%s", config.tls.cert_file.c_str(),
                     config.tls.key_file.c_str());
  }
  return server;
}

Server::~Server() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

Limits Server::limits() const {
  std::shared_lock lock(config_mutex_);
  return {config_.limits.max_message_size, config_.limits.max_batch_size,
          config_.session.idle_timeout_ms};
}

// ---- accept loop --------------------------------------------------------------

Result<int> Server::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::IoError);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(config_.port);
  sa.sin_addr.s_addr = address_;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(listenError(e));
  }
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    bound_port_.store(ntohs(sa.sin_port), std::memory_order_release);
  }
  return fd;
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
    const int conn = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int e = errno;
      if (stopRequested()) break;
      if (e == EINTR) continue;
      utils::log::error(kScope, "Accept error: %s", std::strerror(e));
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    admit(conn);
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
  setTcpNoDelay(fd);
  setReceiveTimeout(fd, limits().idle_timeout_ms);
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
  bramb::io::SocketStream stream(fd);
  bramb::io::BufReader reader(stream, kReadBufferSize);
  logSessionEnd(session.run(stream, reader));
}

void Server::serveTls(Session& session, int fd) {
  SSL* ssl = SSL_new(tls_);
  BIO* bio = ssl != nullptr ? bramb::io::newSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    utils::log::error(kScope, "TLS handshake failed: %s",
                      utils::log::errorText(Error::OutOfMemory));
    return;
  }
  SSL_set_bio(ssl, bio, bio);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    utils::log::error(kScope, "TLS handshake failed: %s",
                      utils::log::errorText(Error::TlsHandshakeFailed));
    return;
  }
  {
    bramb::io::TlsStream stream(ssl);
    bramb::io::BufReader reader(stream, kReadBufferSize);
    logSessionEnd(session.run(stream, reader));
  }
  // close_notify, unless the peer's side is already gone.
  if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace tcp::server
