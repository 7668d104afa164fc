#include "lib/bramb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/bramb/http/ascii.h"
#include "lib/bramb/http/head_reader.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/log.h"
#include "lib/net/accept_backoff.h"
#include "lib/net/socket.h"
#include "lib/net/tls.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/time.h"

namespace bramb::server {

using utils::Error;
using utils::fail;

namespace {

constexpr std::string_view kScope = "http";
constexpr size_t kHeadBufferSize = 8192;
constexpr size_t kPlainBufferSize = 4096;
constexpr size_t kRawCloseWindow = 512;
// The receive time-out a connection without an idle time-out gets back
// after its body was read under the minimum rate (a day).
constexpr uint64_t kNoIdleTimeoutMs = 86400000;
// Body pieces of a response too large for the response buffer.
constexpr size_t kStreamPiece = 65536;
// Connections shut down to make room still hold their descriptors until
// their threads close them: admission goes past the cap by at most this
// many meanwhile (inside the reserve below the descriptor limit).
constexpr size_t kEvictingSlack = kReservedDescriptors / 4;
// The pause before accepting again after a connection was closed to free
// a descriptor: long enough for its thread to close it.
constexpr auto kEvictedPause = std::chrono::milliseconds(1);
// The longest a newcomer that finds every place taken waits for one (a
// connection that may be closed for room, or one closed for room to be
// gone), and how often meanwhile it looks again for one that may now be
// closed, having done too little for long enough.
constexpr auto kAdmitWait = std::chrono::milliseconds(2000);
constexpr auto kAdmitRecheck = std::chrono::milliseconds(50);
// Reads of what a newcomer refused for want of a place sent, at most,
// before its answer and after.
constexpr size_t kNoRoomDrops = 16;
// At most this much of a refused request's body is read and dropped after
// its answer.
constexpr uint64_t kRefusedDrainBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;
using conn_progress::Phase;
using conn_progress::Progress;

void logf(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(LogLevel level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogPrintf(level, kScope, fmt, ap);
  va_end(ap);
}

// The framework's own error reply; the connection ends after it.
void sendError(net::io::Writer& w, http::Status s, std::string_view msg) {
  char buf[512];
  int n = std::snprintf(buf, sizeof(buf),
                        "HTTP/1.1 %u %.*s\r\nContent-Type: text/plain\r\nContent-Length: "
                        "%zu\r\nConnection: close\r\n\r\n%.*s",
                        static_cast<unsigned>(http::statusCode(s)),
                        static_cast<int>(http::statusToString(s).size()),
                        http::statusToString(s).data(), msg.size(), static_cast<int>(msg.size()),
                        msg.data());
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return;
  if (w.write(std::string_view(buf, static_cast<size_t>(n)))) (void)w.flush();
}

// Tells a newcomer refused for want of a place to come back later, where
// a bare close would reset its connection. Never waits (the accept loop
// calls it): what the client has sent so far is read and dropped first,
// around the answer, as a close with unread bytes resets the connection
// before the client has read what came.
void answerNoRoom(int fd) {
  static constexpr std::string_view kNoRoom =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 25\r\nConnection: close\r\n\r\nServer busy, retry later\n";
  const auto drop = [fd] {
    char scratch[kPlainBufferSize];
    for (size_t i = 0; i < kNoRoomDrops; ++i) {
      if (::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) return;
    }
  };
  drop();
  (void)::send(fd, kNoRoom.data(), kNoRoom.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  drop();
}

// The path of a raw head: after the first space, up to a space, "?" or CR.
std::optional<std::string_view> scanPath(std::string_view head) {
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(sp + 1);
  size_t end = rest.find_first_of(" ?\r");
  std::string_view p = rest.substr(0, end);
  if (p.empty()) return std::nullopt;
  return p;
}

// Lets the next reads of `sock` wait `ms` at most, never past the idle
// time-out.
void limitReceiveWait(int sock, uint64_t ms, uint32_t idle_timeout_ms) {
  if (idle_timeout_ms != 0) ms = std::min<uint64_t>(ms, idle_timeout_ms);
  net::socket::setReceiveTimeout(sock, ms);
}

// Gives `sock` back its idle time-out (without one, a wait no client
// outlasts).
void restoreIdleWait(int sock, uint32_t idle_timeout_ms) {
  net::socket::setReceiveTimeout(sock, idle_timeout_ms != 0 ? idle_timeout_ms : kNoIdleTimeoutMs);
}

// Calls `fn`, when set, as it goes.
struct CallOnExit {
  const std::function<void()>& fn;
  ~CallOnExit() {
    if (fn) fn();
  }
};

// The head of the handler's reply as the connection's last answer: its
// Connection headers give way to "Connection: close", as a handler's do in
// the request loop, so the client knows the close is coming. The body,
// which may be as large as the module's memory, is not copied: it goes
// out from the reply itself, from `body_at`.
struct ClosingHead {
  std::string head;
  size_t body_at = 0;
};

// nullopt when the reply goes out as it is: its head already says close
// alone, or does not read (the module's own bytes may be anything; the
// close still follows).
std::optional<ClosingHead> closingHead(std::string_view reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || !reply.starts_with("HTTP/")) return std::nullopt;
  const std::string_view head = reply.substr(0, head_end + 4);
  auto headers = http::readHeaderLines(head);
  if (!headers) return std::nullopt;
  size_t named = 0;
  bool says_close = false;
  for (const http::Header& h : *headers) {
    if (!http::equalsIgnoreCase(h.name, "Connection")) continue;
    ++named;
    says_close = http::equalsIgnoreCase(h.value, "close");
  }
  if (named == 1 && says_close) return std::nullopt;
  ClosingHead out;
  out.body_at = head_end + 4;
  out.head.reserve(head.size() + 19);
  size_t at = head.find("\r\n") + 2;
  out.head.append(head.substr(0, at));
  // The lines the header reader accepted: a name is the bytes before the
  // first colon, nothing around it.
  while (at < head_end) {
    const size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end + 2 - at);
    if (!http::equalsIgnoreCase(line.substr(0, line.find(':')), "Connection")) {
      out.head.append(line);
    }
    at = end + 2;
  }
  out.head.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace

uint64_t parseLastEventId(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view v = http::trim(*value, " \t");
  if (v.empty()) return 0;
  return http::parseDecimalU64(v).value_or(0);
}

uint64_t scanLastEventId(std::string_view head) {
  auto headers = http::readHeaderLines(head);
  if (!headers) return 0;
  return parseLastEventId(http::findHeader(*headers, "Last-Event-ID"));
}

RawFraming scanRawFraming(std::string_view head) {
  auto headers = http::readHeaderLines(head);
  if (!headers) return RawFraming{false, 0, false};
  // The head goes on to the module's own parser, which may not read a "+"
  // or "_" the way the framework does: only plain digits frame a body here,
  // so both sides always agree where it ends.
  auto length = http::framedBodyLength(*headers, http::LengthReading::plain_digits);
  if (!length) return RawFraming{false, 0, false};
  return RawFraming{true, *length, http::keepsAlive(head.substr(0, head.find("\r\n")), *headers)};
}

utils::Result<std::unique_ptr<Server>> Server::init(const Config& config) {
  return initWithRouter(http::Router(), config);
}

utils::Result<std::unique_ptr<Server>> Server::initWithRouter(http::Router router,
                                                              const Config& config) {
  auto addr =
      net::socket::parseIp4(config.host.empty() ? std::string_view("0.0.0.0") : config.host);
  if (!addr) return std::unexpected(addr.error());
  return std::unique_ptr<Server>(new Server(std::move(router), config, *addr));
}

Server::Server(http::Router router, const Config& config, uint32_t addr)
    : router_(std::move(router)),
      config_(config),
      addr_(addr),
      floors_(conn_progress::floorsFor(config.min_body_rate)),
      body_budget_(config.max_body_bytes_in_flight) {}

Server::~Server() {
  // Bound by bind() but never served.
  utils::sync::MutexLock lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

utils::Result<void> Server::setTlsCertificate(const std::string& cert_path,
                                              const std::string& key_path) {
  auto ctx = net::tls::newServerContext(cert_path, key_path);
  if (!ctx) return fail(ctx.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                          : Error::InvalidConfig);
  tls_ctx_ = std::move(*ctx);
  return {};
}

utils::Result<void> Server::loadStatic() {
  if (!config_.static_dir) return {};
  // Judged and loaded by its real path: a spelling ending in "/." or
  // "/..", or a link, names the folder it resolves to, and the name judged
  // is the one served. A path that does not resolve is loaded as written,
  // so a missing folder is reported as before.
  const std::string dir = utils::path::realPath(*config_.static_dir).value_or(*config_.static_dir);
  // Hidden names are never published (the walk passes them over): nor is
  // a hidden folder named as the whole tree.
  std::string_view last(dir);
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  last.remove_prefix(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
  if (last.starts_with('.') && last != "." && last != "..") {
    logf(LogLevel::warn, "static: directory '%s' is hidden, static serving disabled",
         config_.static_dir->c_str());
    return {};
  }
  auto store = std::make_unique<http::StaticContentStore>(dir, config_.static_limits);
  auto n = store->loadDirectory();
  for (const http::StaticSkip& s : store->skipped()) {
    logf(LogLevel::warn, "static: '%s' not served: %s", s.path.c_str(), s.why.c_str());
  }
  if (store->skippedCount() > store->skipped().size()) {
    logf(LogLevel::warn, "static: %zu more file(s) or folder(s) past the bounds not served",
         store->skippedCount() - store->skipped().size());
  }
  if (n) {
    static_store_ = std::move(store);
    logf(LogLevel::info, "static: pre-loaded %zu file(s) from %s", *n, dir.c_str());
    return {};
  }
  // A path that runs through a file names no directory either.
  if (n.error() == Error::FileNotFound || n.error() == Error::NotDir) {
    logf(LogLevel::warn, "static: directory '%s' not found, static serving disabled",
         dir.c_str());
    return {};
  }
  logf(LogLevel::err, "static: failed to load %s: %s", dir.c_str(), utils::errorText(n.error()));
  return fail(n.error());
}

utils::Result<void> Server::bind() {
  {
    utils::sync::MutexLock lock(mu_);
    if (listen_fd_ >= 0) return {};
  }
  ORV_TRY(loadStatic());

  auto listener = net::socket::listenIp4(addr_, config_.port);
  if (!listener) return fail(listener.error());
  const int fd = *listener;
  const uint16_t port = net::socket::localPort(fd);
  {
    utils::sync::MutexLock lock(mu_);
    listen_fd_ = fd;
  }
  bound_port_.store(port);
  return {};
}

utils::Result<void> Server::listen() {
  ORV_TRY(bind());
  // Said only now: from here on connections are taken.
  logf(LogLevel::info, "Listening on :%u%s", static_cast<unsigned>(bound_port_.load()),
       tls_ctx_ != nullptr ? " (TLS)" : "");

  acceptLoop();

  utils::sync::MutexLock lock(mu_);
  if (config_.drain_timeout_ms != 0) {
    lock.unlock();
    logf(LogLevel::info, "draining %ums for in-flight handlers to finish\u2026",
         config_.drain_timeout_ms);
    lock.lock();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(config_.drain_timeout_ms);
    while (threads_ != 0 && !cancel_requested_ && threads_done_.waitUntil(mu_, deadline)) {
    }
  }
  if (threads_ != 0 && on_abandon_) {
    lock.unlock();
    on_abandon_();
    lock.lock();
  }
  // Whatever still runs is waiting on its socket (or finishing a handler):
  // shutting the sockets down wakes every blocked read and write.
  for (const auto& [cfd, slot] : conns_) ::shutdown(cfd, SHUT_RDWR);
  while (threads_ != 0) threads_done_.wait(mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  bound_port_.store(0);
  lock.unlock();
  logf(LogLevel::info, "Server shutdown complete");
  return {};
}

void Server::stop() {
  shutdown_requested_.store(true);
  if (event_bus_ != nullptr) event_bus_->shutdown();
  utils::sync::MutexLock lock(mu_);
  // shutdown() (unlike close()) wakes a thread blocked in accept().
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void Server::cancel() {
  utils::sync::MutexLock lock(mu_);
  cancel_requested_ = true;
  threads_done_.notifyAll();
}

void Server::acceptLoop() {
  int lfd;
  {
    utils::sync::MutexLock lock(mu_);
    lfd = listen_fd_;
  }
  net::accept_backoff::AcceptBackoff backoff;
  while (!shutdown_requested_.load()) {
    auto accepted = net::socket::acceptConnection(lfd);
    if (!accepted) {
      if (shutdown_requested_.load()) break;
      const auto step = backoff.failed(accepted.error());
      if (step.report) {
        logf(LogLevel::err, "%s", net::accept_backoff::failureText(accepted.error()));
      }
      // Out of descriptors, a connection waiting for nothing gives its own
      // to one waiting to be accepted. (accept() fails so whether or not
      // one waits: without one, nobody needs the room.)
      bool freed = false;
      if (accepted.error() == Error::TooManyOpenFiles && net::socket::waitFor(lfd, POLLIN, 0)) {
        utils::sync::MutexLock lock(mu_);
        freed = evictStalledLocked();
      }
      std::this_thread::sleep_for(freed ? kEvictedPause : step.pause);
      continue;
    }
    if (const uint64_t failed = backoff.succeeded(); failed != 0) {
      logf(LogLevel::info, "Accepting connections again (%llu tries failed)",
           static_cast<unsigned long long>(failed));
    }
    const int cfd = *accepted;
    if (admit(cfd)) {
      active_connections_.fetch_add(1);
      startConnection(cfd);
    } else {
      clientLog(cfd).printf(LogLevel::warn, kScope, "connection limit",
                            "Connection limit reached: %u/%u", active_connections_.load(),
                            connectionCap());
      if (tls_ctx_ == nullptr) answerNoRoom(cfd);
      ::close(cfd);
    }
  }
}

uint32_t Server::connectionCap() const {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return config_.max_connections;
  }
  const uint64_t soft = lim.rlim_cur;
  const uint64_t reserve = std::max<uint64_t>(kReservedDescriptors, soft / 4);
  const uint64_t room = soft > reserve ? soft - reserve : 1;
  return static_cast<uint32_t>(std::min<uint64_t>(config_.max_connections, room));
}

bool Server::admit(int fd) {
  const size_t cap = connectionCap();
  utils::sync::MutexLock lock(mu_);
  // Connections closed for room count as gone; their descriptors take at
  // most kEvictingSlack beyond the cap until their threads close them.
  // The newcomer waits (in the listener's queue the others wait behind it)
  // rather than being refused at once: a crowd that reconnects at once
  // would otherwise take every place freed before it.
  const auto until = Clock::now() + kAdmitWait;
  while (conns_.size() - evicting_ >= cap) {
    if (shutdown_requested_.load()) return false;
    if (conns_.size() < cap + kEvictingSlack && evictStalledLocked()) continue;
    const auto now = Clock::now();
    if (now >= until) return false;
    (void)conn_done_.waitUntil(mu_, std::min(until, now + kAdmitRecheck));
  }
  conns_.try_emplace(fd);
  ++threads_;
  return true;
}

bool Server::evictStalledLocked() {
  const auto now = Clock::now();
  std::vector<std::pair<conn_progress::Rank, int>> closable;
  for (const auto& [fd, slot] : conns_) {
    if (slot.evicted) continue;
    const auto requests_waiting = [fd] { return net::socket::hasUnreadBytes(fd); };
    if (auto rank = conn_progress::rankForRoom(slot.progress.load(), now, floors_,
                                               requests_waiting)) {
      closable.emplace_back(*rank, fd);
    }
  }
  // Usually the first one goes: sorting them all would cost more than
  // looking for the least again after a rare skip.
  while (!closable.empty()) {
    auto least = std::min_element(closable.begin(), closable.end());
    const int fd = least->second;
    *least = closable.back();
    closable.pop_back();
    Slot& slot = conns_.find(fd)->second;
    // Bytes waiting mean a request is beginning: its thread has yet to
    // notice. (A peer that closed has none waiting: it goes first.)
    if (slot.progress.load().phase == Phase::waiting && net::socket::hasUnreadBytes(fd)) continue;
    slot.evicted = true;
    ++evicting_;
    evicted_.fetch_add(1);
    // Wakes its thread's blocked read or write; the thread closes the
    // socket.
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

size_t Server::idleConnections() {
  utils::sync::MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
    return c.second.progress.load().phase == Phase::waiting && !c.second.evicted;
  }));
}

bool Server::beginStream() {
  const size_t most = std::max<size_t>(1, connectionCap() / 2);
  utils::sync::MutexLock lock(mu_);
  if (streams_ >= most) return false;
  ++streams_;
  return true;
}

void Server::endStream() {
  utils::sync::MutexLock lock(mu_);
  --streams_;
}

void Server::startConnection(int fd) {
  Progress* progress;
  {
    utils::sync::MutexLock lock(mu_);
    // Entries stay put in the map until their own thread erases them.
    progress = &conns_.find(fd)->second.progress;
  }
  try {
    std::thread([this, fd, progress] {
      handleConnection(fd, *progress);
      finishConnection(fd);
    }).detach();
  } catch (const std::system_error&) {
    logf(LogLevel::err, "Accept error: %s", utils::errorText(Error::OutOfMemory));
    finishConnection(fd);
  }
}

void Server::finishConnection(int fd) {
  uint32_t now = active_connections_.fetch_sub(1) - 1;
  metrics_.gauge("http_active_connections", now);
  utils::sync::MutexLock lock(mu_);
  if (auto it = conns_.find(fd); it != conns_.end()) {
    if (it->second.evicted) --evicting_;
    conns_.erase(it);
  }
  conn_done_.notifyAll();
  ::close(fd);
  // Nothing of the server is touched after this: listen() may return and the
  // server be destroyed as soon as the count reaches zero.
  if (--threads_ == 0) threads_done_.notifyAll();
}

ClientLog Server::clientLog(int fd) const {
  if (client_lines_ == nullptr) return ClientLog();
  return ClientLog(client_lines_, net::socket::peerAddress(fd));
}

void Server::handleConnection(int fd, Progress& progress) {
  metrics_.gauge("http_active_connections", active_connections_.load());
  const ClientLog lines = clientLog(fd);
  net::socket::setNoDelay(fd);
  net::socket::setKeepAlive(fd);
  // A peer that sends nothing for this long loses its connection (and its
  // place under max_connections).
  net::socket::setReceiveTimeout(fd, config_.idle_timeout_ms);
  const Clock::time_point opened = Clock::now();

  if (tls_ctx_ == nullptr) {
    net::io::SocketStream socket_stream(fd);
    socket_stream.setWriteStallLimit(config_.write_timeout_ms);
    conn_progress::TrackedStream stream(socket_stream, progress);
    net::io::BufReader reader(stream, kPlainBufferSize);
    net::io::Writer writer(stream, kPlainBufferSize);
    if (raw_handler_) {
      runRequestLoopRaw(stream, fd, fd, reader, writer, lines, opened, progress);
    } else {
      runRequestLoop(stream, fd, fd, reader, writer, lines, opened, progress);
    }
    return;
  }

  // OpenSSL keeps per-thread state (its error queue) that it frees only at
  // thread exit; free it before this connection counts as finished, so a
  // server that stops right after leaves nothing behind.
  struct ThreadStateRelease {
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
  } release_thread_state;
  // A client that connects and sends nothing is bound by the head's time,
  // the handshake being the first part of its first request. Until its
  // first byte it is waiting for a request (and may be closed for room);
  // the handshake itself is read as a head is.
  const uint32_t first_byte_ms =
      config_.head_timeout_ms != 0 ? config_.head_timeout_ms : config_.idle_timeout_ms;
  const int first_byte_wait =
      first_byte_ms != 0 ? static_cast<int>(std::min<uint32_t>(first_byte_ms, INT_MAX)) : -1;
  if (!net::socket::waitFor(fd, POLLIN, first_byte_wait) ||
      !net::socket::hasUnreadBytes(fd)) {
    return;  // nothing came, the client left, or the connection was closed for room
  }
  progress.set(Phase::head);
  if (config_.head_timeout_ms != 0) {
    limitReceiveWait(fd, config_.head_timeout_ms, config_.idle_timeout_ms);
  }
  auto ssl = net::tls::acceptTls(tls_ctx_.get(), fd);
  if (config_.head_timeout_ms != 0) restoreIdleWait(fd, config_.idle_timeout_ms);
  if (!ssl) {
    lines.printf(LogLevel::err, kScope, "tls handshake", "TLS handshake failed: %s",
                 utils::errorText(ssl.error()));
    return;
  }
  // Done with the handshake, it waits for its first request as a plain
  // connection does.
  progress.set(Phase::waiting);
  {
    net::io::TlsStream tls_stream(ssl->get());
    tls_stream.setWriteStallLimit(config_.write_timeout_ms);
    conn_progress::TrackedStream stream(tls_stream, progress);
    net::io::BufReader reader(stream, net::tls::kReadBufferSize);
    net::io::Writer writer(stream, net::tls::kWriteBufferSize);
    // A TLS stream cannot be read and written from two threads: it gets
    // no reader thread (fd -1) and notices a gone client on its next write.
    if (raw_handler_) {
      runRequestLoopRaw(stream, fd, -1, reader, writer, lines, opened, progress);
    } else {
      runRequestLoop(stream, fd, -1, reader, writer, lines, opened, progress);
    }
  }
  net::tls::closeTls(ssl->get());
}

bool Server::writeResponse(const http::Response& res, net::io::Writer& writer) {
  // Held only while an answer is written: a connection kept alive between
  // requests holds none. Its bytes are left as they come (the answer
  // overwrites what it uses).
  std::string buf;
  const size_t size = config_.response_buffer_size;
  buf.resize_and_overwrite(size, [size](char*, size_t) { return size; });
  auto n = res.toBytes(std::span<char>(buf.data(), buf.size()));
  if (n) {
    if (!writer.write(std::string_view(buf.data(), *n))) return false;
    return static_cast<bool>(writer.flush());
  }
  // Too large for the buffer: the same bytes, written in pieces.
  std::string head = http::formatStatusLine(res.status) + http::formatLengthLine(res.body.size());
  for (const http::Response::Header& h : res.headers) {
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  head.append("\r\n");
  if (!writer.write(head) || !writer.flush()) return false;
  std::string_view body = res.body;
  for (size_t off = 0; off < body.size(); off += kStreamPiece) {
    if (!writer.write(body.substr(off, kStreamPiece)) || !writer.flush()) return false;
  }
  return true;
}

bool Server::reserveBody(uint64_t total, net::io::Writer& writer,
                         body_budget::BodyReservation& room, const ClientLog& lines) {
  const uint64_t held = room.held();
  const uint64_t step = std::min(total - held, body_budget::kBodyStep);
  const auto wait = std::chrono::milliseconds(config_.body_wait_ms);
  bool ok;
  if (held == 0) {
    // A small body is taken whole (the budget never refuses it); a larger
    // one a step at a time as its bytes arrive.
    const uint64_t first = total <= body_budget::kSmallBody ? total : step;
    ok = body_budget_.reserve(first, wait);
    if (ok) room.hold(&body_budget_, first);
  } else {
    ok = room.grow(step, wait);
  }
  if (!ok) {
    lines.printf(LogLevel::warn, kScope, "bodies at limit",
                 "Request bodies in flight at their limit (%llu bytes), refusing a body of %llu "
                 "bytes (%llu read)",
                 static_cast<unsigned long long>(config_.max_body_bytes_in_flight),
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(held));
    sendError(writer, http::Status::service_unavailable, "Server busy, retry later");
  }
  return ok;
}

bool Server::readBody(net::io::BufReader& reader, int sock, uint64_t n, char* dst, size_t room,
                      std::string_view path, const ClientLog& lines, BodyRoom* budget) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const bool keep = room >= n;
  uint64_t got = 0;
  bool ok = true;
  bool too_slow = false;
  bool no_room = false;
  while (ok && got < n) {
    // The body's room grows ahead of its bytes (refused: answered 503).
    if (budget != nullptr && got == budget->room.held() &&
        !reserveBody(n, budget->writer, budget->room, lines)) {
      ok = false;
      no_room = true;
      break;
    }
    if (config_.min_body_rate != 0 && sock >= 0) {
      // The body may lag the minimum rate by the grace period: the bytes
      // read so far cover the time up to this deadline.
      const auto deadline = start + std::chrono::milliseconds(config_.body_grace_ms) +
                            std::chrono::milliseconds(got * 1000 / config_.min_body_rate);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // When this thread ran late, bytes sent in time may still wait in the
      // socket: only a body with nothing waiting past its deadline is slow.
      if (left <= 0 && reader.buffered().empty() && !net::socket::waitFor(sock, POLLIN, 0)) {
        too_slow = true;
        break;
      }
      limitReceiveWait(sock, left <= 0 ? 1 : static_cast<uint64_t>(left), config_.idle_timeout_ms);
    }
    char* at = keep ? dst + got : dst;
    uint64_t want = std::min<uint64_t>(n - got, keep ? n - got : room);
    if (budget != nullptr) want = std::min<uint64_t>(want, budget->room.held() - got);
    auto r = reader.readSome(at, static_cast<size_t>(want));
    ok = r && *r > 0;
    if (ok) got += *r;
  }
  if (config_.min_body_rate != 0 && sock >= 0) {
    restoreIdleWait(sock, config_.idle_timeout_ms);
    if (!ok && got < n && !no_room) {
      const auto elapsed = Clock::now() - start;
      too_slow = too_slow || elapsed >= std::chrono::milliseconds(config_.body_grace_ms) +
                                              std::chrono::milliseconds(got * 1000 / config_.min_body_rate);
    }
  }
  if (too_slow) {
    lines.printf(LogLevel::warn, kScope, "slow body",
                 "Body of %s arrived slower than %u bytes/s (%llu of %llu bytes), dropping the "
                 "connection",
                 utils::log::quoted(path).c_str(), config_.min_body_rate,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(n));
    return false;
  }
  return ok;
}

void Server::drainRefusedBody(net::io::BufReader& reader, int sock, uint64_t n) {
  const auto until = Clock::now() + std::chrono::milliseconds(config_.body_grace_ms);
  uint64_t left = std::min(n, kRefusedDrainBytes);
  char scratch[kPlainBufferSize];
  while (left > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (ms <= 0) return;
    limitReceiveWait(sock, static_cast<uint64_t>(ms), config_.idle_timeout_ms);
    auto got = reader.readSome(scratch, static_cast<size_t>(std::min<uint64_t>(left, sizeof(scratch))));
    if (!got || *got == 0) return;
    left -= *got;
  }
}

http::HeadResult Server::readRequestHead(net::io::BufReader& reader, int sock, char* head,
                                         size_t limit, size_t& len,
                                         std::optional<Clock::time_point> opened,
                                         Progress& progress) {
  // A head already (partly) read with the last request is no wait, and
  // began when those bytes arrived: its time runs from then, so a client
  // sending the next head's first byte with each request gains nothing. A
  // new connection starts waiting (or, over TLS, reading its handshake as
  // a head).
  const auto timeout = std::chrono::milliseconds(config_.head_timeout_ms);
  std::optional<Clock::time_point> deadline;
  bool reading = !reader.buffered().empty();
  if (reading) {
    deadline = progress.lastReceived() + timeout;
    progress.beginHead(progress.lastReceived());
  } else if (!opened) {
    progress.set(Phase::waiting);
  }
  bool shortened = false;
  // Each read waits only for what is left of the head's time, so a client
  // that trickles bytes cannot keep the connection (and its thread) for
  // longer than a whole head may take.
  const auto before_read = [&](size_t taken) {
    if (taken != 0 && !reading) {
      const Clock::time_point start = progress.lastReceived();
      progress.beginHead(start);
      reading = true;
      if (!deadline) deadline = start + timeout;
    }
    if (config_.head_timeout_ms == 0) return true;
    // Waiting for a further request to begin is the idle time-out's
    // business; waiting for the first is the head's.
    if (taken == 0 && !opened) return true;
    const auto now = Clock::now();
    if (!deadline) deadline = *opened + timeout;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
    if (left <= 0) return false;
    limitReceiveWait(sock, static_cast<uint64_t>(left), config_.idle_timeout_ms);
    shortened = true;
    return true;
  };
  const http::HeadResult hr = http::readHead(reader, head, limit, len, nullptr, before_read);
  progress.set(Phase::busy);
  if (shortened) restoreIdleWait(sock, config_.idle_timeout_ms);
  return hr;
}

void Server::serveSse(net::io::Stream& stream, int fd, net::io::Writer& writer,
                      std::string_view path, std::string_view topic, uint64_t last_event_id,
                      bool raw, const ClientLog& lines, Progress& progress) {
  sse::EventBus& bus = *event_bus_;
  // A stream is never closed to make room: streams may not take every
  // place.
  if (!bus.canAcceptSubscriber() || !beginStream()) {
    sendError(writer, http::Status::service_unavailable, "SSE subscriber cap reached");
    return;
  }
  struct StreamPlace {
    Server* server;
    ~StreamPlace() { server->endStream(); }
  } place{this};
  progress.set(Phase::stream);
  const sse::BusSettings& bs = bus.settings();
  if (bs.write_timeout_ms != 0) {
    // A subscriber that stops reading fails its writes after this long and
    // is dropped, instead of holding its thread for good.
    stream.setWriteStallLimit(bs.write_timeout_ms);
  }
  auto conn = std::make_shared<sse::SseConnection>(stream, bs.subscriber_queue_size, fd, lines);
  if (!conn->writeHead(bs.retry_ms)) return;
  lines.printf(LogLevel::info, kScope, "sse connected", "SSE %s connected (%stopic='%.*s')",
               utils::log::quoted(path).c_str(), raw ? "raw mode, " : "",
               static_cast<int>(topic.size()), topic.data());
  if (auto sub = bus.subscribe(topic, conn, sse::SubscribeOptions{last_event_id, {}}); !sub) {
    lines.printf(LogLevel::warn, kScope, "sse subscribe failed", "sse: subscribe(%.*s) failed%s: %s",
                 static_cast<int>(topic.size()), topic.data(), raw ? " (raw mode)" : "",
                 utils::errorText(sub.error()));
    conn->detach();
    conn->close();
    return;
  }
  std::thread reader;
  if (fd >= 0) {
    try {
      reader = std::thread([&conn, &stream] { conn->runReader(stream); });
    } catch (const std::system_error&) {
      // Without a reader the writer still notices a gone client on its
      // next write (at the latest the next heartbeat).
    }
  }
  conn->runWriter();
  // Publishers write to the socket no more: it closes once this returns.
  conn->detach();
  if (reader.joinable()) {
    // Wakes the reader's blocked receive; the connection closes anyway.
    ::shutdown(fd, SHUT_RD);
    reader.join();
  }
  bus.unsubscribe(topic, conn.get());
  conn->close();
}

void Server::runRequestLoop(net::io::Stream& stream, int sock, int fd,
                            net::io::BufReader& reader, net::io::Writer& writer,
                            const ClientLog& lines, Clock::time_point opened,
                            Progress& progress) {
  char head[kHeadBufferSize];
  uint32_t served = 0;
  while (true) {
    if (shutdown_requested_.load() || served >= config_.max_requests_per_connection) return;
    int64_t start_ms = utils::time::monotonicMillis();
    size_t limit = std::min<size_t>(config_.max_header_size, kHeadBufferSize);
    if (limit == 0) {
      sendError(writer, http::Status::entity_too_large, "Headers too large");
      return;
    }
    size_t head_len = 0;
    http::HeadResult hr = readRequestHead(reader, sock, head, limit, head_len,
                                          served == 0 ? std::optional(opened) : std::nullopt,
                                          progress);
    if (hr == http::HeadResult::closed || hr == http::HeadResult::timed_out) return;
    if (hr == http::HeadResult::too_large) {
      sendError(writer, http::Status::entity_too_large, "Headers too large");
      return;
    }

    http::Request req;
    if (!req.parse(std::string_view(head, head_len))) {
      sendError(writer, http::Status::bad_request, "Bad Request");
      return;
    }
    // A body whose end the loop cannot tell would be read as the next
    // request: such a request is refused.
    auto len = req.contentLength();
    if (!len) {
      sendError(writer, http::Status::bad_request,
                len.error() == Error::MalformedContentLength ? "Malformed Content-Length"
                                                             : "Bad Request");
      return;
    }
    // The guard and the route are asked from the head alone: a request they
    // refuse, or whose body no route would take, is answered without its
    // body ever getting room, so refused requests cannot hold the budget.
    http::Response res;
    auto admitted = router_.admit(req, res);
    const bool from_head = !admitted || !*admitted || (*len > 0 && !router_.takes(req));
    const bool expects_continue = *len > 0 && [&] {
      auto expect = req.getHeader("Expect");
      return expect && http::equalsIgnoreCase(*expect, "100-continue");
    }();
    // Held until the request has been answered: the body lives that long.
    body_budget::BodyReservation body_room;
    if (*len > 0 && !from_head) {
      if (*len > config_.max_body_size) {
        sendError(writer, http::Status::entity_too_large, "Body too large");
        return;
      }
      if (!reserveBody(*len, writer, body_room, lines)) return;
      // A client that asked whether to send its body (curl does for large
      // uploads) would otherwise wait a while before sending it anyway.
      if (expects_continue) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!writer.write(kContinue) || !writer.flush()) return;
      }
      // resize_and_overwrite leaves the bytes uninitialised, so a large
      // declared length costs no page touching before the bytes arrive. The
      // size is taken from `want`, not from the callback's argument: this
      // library version may pass the grown capacity there instead.
      bool ok = true;
      size_t want = *len;
      BodyRoom grow{body_room, writer};
      progress.set(Phase::body);
      req.body.resize_and_overwrite(want, [&](char* p, size_t) {
        ok = readBody(reader, sock, want, p, want, req.path, lines, &grow);
        return ok ? want : 0;
      });
      if (!ok) return;
      progress.set(Phase::busy);
    }

    if (event_bus_ != nullptr && !from_head) {
      if (auto topic = router_.sseTopic(req.path)) {
        serveSse(stream, fd, writer, req.path, *topic,
                 parseLastEventId(req.getHeader("Last-Event-ID")), false, lines, progress);
        return;
      }
    }

    auto handled = admitted ? (*admitted ? router_.dispatch(req, res) : utils::Result<void>{})
                            : utils::Result<void>(std::unexpected(admitted.error()));
    if (!handled) {
      lines.printf(LogLevel::err, kScope, "handler error", "Handler error on %s: %s",
                   utils::log::quoted(req.path).c_str(), utils::errorText(handled.error()));
      res.status = http::Status::internal_server_error;
      res.write("Internal Server Error");
    }

    if (res.streaming_handler) {
      auto streamed = res.streaming_handler(req, writer);
      if (!streamed) {
        lines.printf(LogLevel::err, kScope, "streaming handler error",
                     "Streaming handler error on %s: %s", utils::log::quoted(req.path).c_str(),
                     utils::errorText(streamed.error()));
      }
      return;
    }

    if (res.status == http::Status::not_found && static_store_ != nullptr &&
        req.method == http::Method::get) {
      http::serveStatic(static_store_.get(), req, res);
    }

    // An unread body ends the connection: it is drained after the answer
    // (a close with unread bytes would reset the connection before the
    // client read the answer), unless the client waits to be asked for it.
    const bool unread_body = from_head && *len > 0;
    if (!req.keep_alive || unread_body || served + 1 >= config_.max_requests_per_connection) {
      (void)res.setHeader("Connection", "close");
    }
    if (!writeResponse(res, writer)) return;

    int64_t elapsed = std::max<int64_t>(0, utils::time::monotonicMillis() - start_ms);
    std::string_view m = http::methodToString(req.method);
    lines.printf(LogLevel::info, kScope, "request",
                 "method=%.*s path=%.*s status=%u elapsed_ms=%lld request_id=%.*s",
                 static_cast<int>(m.size()), m.data(), static_cast<int>(req.path.size()),
                 req.path.data(), static_cast<unsigned>(http::statusCode(res.status)),
                 static_cast<long long>(elapsed), static_cast<int>(req.request_id.size()),
                 req.request_id.data());
    if (on_request_complete_) {
      on_request_complete_(m, http::statusCode(res.status), static_cast<uint64_t>(elapsed) * 1000);
    }
    if (unread_body) {
      if (!expects_continue && *len <= config_.max_body_size) {
        progress.set(Phase::draining);
        drainRefusedBody(reader, sock, *len);
      }
      return;
    }
    if (!req.keep_alive) return;
    ++served;
  }
}

void Server::runRequestLoopRaw(net::io::Stream& stream, int sock, int fd,
                               net::io::BufReader& reader, net::io::Writer& writer,
                               const ClientLog& lines, Clock::time_point opened,
                               Progress& progress) {
  if (!raw_handler_) return;
  char head[kHeadBufferSize];
  uint32_t served = 0;
  while (true) {
    if (shutdown_requested_.load() || served >= config_.max_requests_per_connection) return;
    size_t limit = std::min<size_t>(config_.max_header_size, kHeadBufferSize);
    if (limit == 0) {
      sendError(writer, http::Status::entity_too_large, "Headers too large");
      return;
    }
    size_t head_len = 0;
    const http::HeadResult hr =
        readRequestHead(reader, sock, head, limit, head_len,
                        served == 0 ? std::optional(opened) : std::nullopt, progress);
    if (hr == http::HeadResult::too_large) {
      sendError(writer, http::Status::entity_too_large, "Headers too large");
      return;
    }
    if (hr != http::HeadResult::ok) return;
    std::string_view head_view(head, head_len);

    // A head whose headers two readers could read apart, or whose body's
    // end the loop cannot tell (it would be read as the next request), is
    // refused, an event stream's as well.
    RawFraming framing = scanRawFraming(head_view);
    if (!framing.ok) {
      sendError(writer, http::Status::bad_request, "Bad Request");
      return;
    }

    if (event_bus_ != nullptr) {
      auto path = scanPath(head_view);
      if (auto topic = path ? router_.sseTopic(*path) : std::nullopt) {
        serveSse(stream, fd, writer, *path, *topic, scanLastEventId(head_view), true, lines,
                 progress);
        return;
      }
    }

    uint64_t body_len = framing.body_len;
    if (body_len > config_.max_body_size) {
      sendError(writer, http::Status::entity_too_large, "Body too large");
      return;
    }
    body_budget::BodyReservation body_room;
    if (!reserveBody(body_len, writer, body_room, lines)) return;
    std::string raw;
    bool ok = true;
    size_t total = head_len + body_len;
    BodyRoom grow{body_room, writer};
    if (body_len > 0) progress.set(Phase::body);
    raw.resize_and_overwrite(total, [&](char* p, size_t) {
      std::memcpy(p, head, head_len);
      ok = readBody(reader, sock, body_len, p + head_len, body_len,
                    scanPath(head_view).value_or(""), lines, &grow);
      return ok ? total : 0;
    });
    if (!ok) return;
    progress.set(Phase::busy);

    // The client's wish, or the request limit, makes this answer the last.
    const bool last = !framing.keep_alive || served + 1 >= config_.max_requests_per_connection;
    // Declared first, so it runs once the reply is gone.
    const CallOnExit reply_done{on_raw_reply_done_};
    auto reply = raw_handler_(raw);
    if (reply) {
      std::string_view rest = *reply;
      if (auto closing = last ? closingHead(rest) : std::nullopt) {
        if (!writer.write(closing->head)) return;
        rest.remove_prefix(closing->body_at);
      }
      if (!writer.write(rest) || !writer.flush()) return;
      if (last) return;
      std::string_view window = std::string_view(*reply).substr(0, kRawCloseWindow);
      if (window.find("Connection: close") != std::string_view::npos) return;
      ++served;
      continue;
    }

    // The handler could not answer: a static file of that path may.
    auto path = scanPath(head_view);
    if (static_store_ == nullptr || !path) return;
    http::Request req;
    req.path = *path;
    http::Response res;
    http::serveStatic(static_store_.get(), req, res);
    // Only a served file carries headers; anything else ends the connection.
    if (res.status != http::Status::ok || res.headers.empty()) return;
    if (last) (void)res.setHeader("Connection", "close");
    if (!writeResponse(res, writer)) return;
    if (last) return;
    ++served;
  }
}

}  // namespace bramb::server
