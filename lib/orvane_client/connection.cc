/*
 * Moves bytes between the client and one database server over a non-blocking socket, either plain
 * or through OpenSSL. A connection starts with open; startTls may then put TLS on the same
 * descriptor, and once ssl_ is set the read, write and staleness checks take their TLS branch.
 * Calls that would block wait in poll for the time left until one absolute deadline, so retries
 * share a single budget. Received bytes beyond what was asked for stay in rbuf_ between rbegin_
 * and rend_, where the next read takes them first and the staleness check treats them as a fault.
 */
#include "lib/orvane_client/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/net/io.h"
#include "lib/net/socket.h"
#include "lib/utils/time.h"

namespace orvane_client::connection {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Also the threshold in readSome: a request for at least this many bytes is received straight into
// the caller's memory.
constexpr size_t kReadBufferBytes = 65'536;

// Offered in this order; OpenSSL leaves out what it does not know.
constexpr const char* kTls13Suites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
    "AES128-SHA256:AES128-SHA";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Milliseconds poll() may wait: -1 without deadline, 0 once it has passed.
int pollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  const int64_t left = *deadline - nowMs();
  if (left <= 0) return 0;
  // poll takes an int, so a longer wait is cut to INT32_MAX ms, about 24.8 days.
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// The deadline's own millisecond already counts as passed, matching pollTimeout, which returns 0
// there.
bool passed(Deadline deadline) { return deadline && nowMs() >= *deadline; }

// Waits for `events` on fd; false when the deadline passed first.
bool pollFd(int fd, short events, Deadline deadline) {
  // The time left is worked out afresh on each call: with a deadline of 5000, a retry at 4200 may
  // wait 800 ms at most.
  return net::socket::waitFor(fd, events, pollTimeout(deadline));
}

Result<void> connectSocket(int fd, uint32_t ipv4, uint16_t port, Deadline deadline) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ipv4);
  return net::socket::connectWithin(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa),
                                    pollTimeout(deadline));
}

// On success the caller owns the context; on failure it is freed here.
Result<SSL_CTX*> newContext(std::string_view ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(Error::OutOfMemory);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  SSL_CTX_set1_groups_list(ctx, kGroups);
  const std::string ca(ca_file);
  const int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  if (loaded != 1) {
    // OpenSSL's error queue belongs to the thread and SSL_get_error consults it, so an entry left
    // behind could make a later call look failed.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return fail(Error::TlsHandshakeFailed);
  }
  // Without SSL_VERIFY_PEER a client handshake would go on even when the certificate does not
  // verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Binds the certificate check to the host: its IP address entries for an
// IP literal, its DNS names otherwise; SNI only for names.
bool setPeerName(SSL* ssl, std::string_view name) {
  const std::string host(name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// What poll() must wait for before an SSL call that returned `r` can be
// retried; nothing when the call failed for good.
std::optional<short> sslRetryEvents(SSL* ssl, int r) {
  // The result must be read before the queue is cleared, because SSL_get_error looks at the queue.
  // The event comes from this result and not from the kind of call, since under TLS a read may
  // need to write and the reverse.
  const int e = SSL_get_error(ssl, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return POLLIN;
  if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return std::nullopt;
}

// SSL_connect resumes where it stopped, so it is simply called again after each wait.
Result<void> handshake(SSL* ssl, int fd, Deadline deadline) {
  while (true) {
    const int r = SSL_connect(ssl);
    if (r == 1) return {};
    const auto events = sslRetryEvents(ssl, r);
    if (!events) return fail(Error::TlsHandshakeFailed);
    if (!pollFd(fd, *events, deadline)) return fail(Error::Timeout);
  }
}

}  // namespace

int64_t nowMs() { return utils::time::monotonicNanos() / 1'000'000; }

Deadline deadlineIn(std::optional<uint32_t> ms) {
  if (!ms) return std::nullopt;
  // A limit of 0 gives a deadline that has already passed, not an unlimited one; 250 at time 10000
  // gives 10250.
  return nowMs() + static_cast<int64_t>(*ms);
}

Connection::Connection(int fd, SSL_CTX* ctx, SSL* ssl)
    : fd_(fd), ctx_(ctx), ssl_(ssl), rbuf_(new char[kReadBufferBytes]) {}

// The TLS shutdown comes before the close because close_notify still has to go out through the
// socket. SSL_shutdown is called once and the peer's answer is not awaited.
Connection::~Connection() {
  if (ssl_ != nullptr) {
    // close_notify is a courtesy; a peer that is gone does not matter here.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Connection>> Connection::open(uint32_t ipv4, uint16_t port,
                                                     Deadline deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::ConnectionFailed);
  // The descriptor gets its owner before the connect, so a failed connect closes it through the
  // destructor.
  std::unique_ptr<Connection> c(new Connection(fd, nullptr, nullptr));
  ORV_TRY(connectSocket(fd, ipv4, port, deadline));
  // Every request waits for its reply: Nagle's delay would only add latency.
  net::socket::setNoDelay(fd);
  return c;
}

Result<void> Connection::startTls(const TlsOptions& tls, Deadline deadline) {
  auto ctx = newContext(tls.ca_file);
  if (!ctx) return fail(ctx.error());
  // Stored at once, so the destructor frees the context if a later step fails.
  ctx_ = *ctx;
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return fail(Error::OutOfMemory);
  BIO* bio = net::io::newSocketBio(fd_);
  if (bio == nullptr) {
    SSL_free(ssl);
    return fail(Error::OutOfMemory);
  }
  // The SSL object owns the BIO from here on, so SSL_free releases both.
  SSL_set_bio(ssl, bio, bio);
  // Must precede the handshake, which is where the certificate is checked against this name.
  if (!setPeerName(ssl, tls.server_name)) {
    SSL_free(ssl);
    return fail(Error::TlsHandshakeFailed);
  }
  auto hs = handshake(ssl, fd_, deadline);
  if (!hs) {
    // No close_notify after a failed handshake.
    SSL_free(ssl);
    return fail(hs.error());
  }
  // Set only after success: until then tls() stays false and the destructor sends no close_notify.
  ssl_ = ssl;
  return {};
}

bool Connection::waitFor(short events, Deadline deadline) const {
  return pollFd(fd_, events, deadline);
}

Result<void> Connection::writeAll(std::span<const uint8_t> bytes, Deadline deadline) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so one call is capped at 1 GiB. After a wait, p and n are
      // unchanged and the retry passes the same arguments, as OpenSSL expects.
      const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      const int r = SSL_write(ssl_, p, chunk);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      const auto events = sslRetryEvents(ssl_, r);
      if (!events) return fail(passed(deadline) ? Error::WriteTimeout : Error::ConnectionReset);
      if (!waitFor(*events, deadline)) return fail(Error::WriteTimeout);
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(POLLOUT, deadline)) return fail(Error::WriteTimeout);
      continue;
    }
    return fail(passed(deadline) ? Error::WriteTimeout : Error::ConnectionReset);
  }
  // A write that completed only after the deadline still counts as late.
  if (passed(deadline)) return fail(Error::WriteTimeout);
  return {};
}

bool Connection::staleBetweenExchanges() {
  // Bytes left over from the last exchange would be read as the start of the next reply.
  if (rend_ != rbegin_) return true;
  // Bytes OpenSSL has already taken from the socket are invisible to poll, so they are asked for
  // separately.
  const bool tls_buffered = ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
  if (!tls_buffered && !net::socket::waitFor(fd_, POLLIN, 0)) return false;
  char b;
  if (ssl_ != nullptr) {
    // Records that carry no data (a session ticket) are consumed here and
    // leave the connection usable; data, close_notify or a failure do not.
    const int r = SSL_peek(ssl_, &b, 1);
    if (r > 0) return true;
    const int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
  }
  // MSG_PEEK leaves the byte in place, so the check itself takes nothing from the stream.
  const ssize_t r = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r >= 0) return true;  // 0: end of stream; more: bytes out of step
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Returns as soon as some bytes are there, possibly fewer than n. Asked for 4 bytes while 104 have
// arrived, it receives all 104 into rbuf_, hands out 4 and keeps 100 for the next call, which then
// needs no receive.
Result<size_t> Connection::readSome(char* dst, size_t n, Deadline deadline) {
  if (rend_ == rbegin_) {
    rbegin_ = rend_ = 0;
    // Large reads bypass the buffer.
    char* target = n >= kReadBufferBytes ? dst : rbuf_.get();
    const size_t want = n >= kReadBufferBytes ? n : kReadBufferBytes;
    size_t got = 0;
    while (true) {
      if (ssl_ != nullptr) {
        const int chunk = want > (1u << 30) ? (1 << 30) : static_cast<int>(want);
        // Read before polling, unlike the plain path: OpenSSL may already hold data for which the
        // socket would never become readable.
        const int r = SSL_read(ssl_, target, chunk);
        if (r > 0) {
          got = static_cast<size_t>(r);
          break;
        }
        // The peer's close_notify is an orderly end of stream, reported as 0 like a plain receive
        // of 0.
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) {
          ERR_clear_error();
          return 0;
        }
        const auto events = sslRetryEvents(ssl_, r);
        if (!events) return fail(passed(deadline) ? Error::ReadTimeout : Error::ConnectionReset);
        if (!waitFor(*events, deadline)) return fail(Error::ReadTimeout);
        continue;
      }
      // The reply is rarely there yet: waiting first saves a receive that
      // would only report that nothing has arrived.
      if (!waitFor(POLLIN, deadline)) return fail(Error::ReadTimeout);
      const ssize_t r = ::recv(fd_, target, want, 0);
      if (r > 0) {
        got = static_cast<size_t>(r);
        break;
      }
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(passed(deadline) ? Error::ReadTimeout : Error::ConnectionReset);
    }
    // A direct read is already in place, and the buffer stays empty.
    if (target == dst) return got;
    rend_ = got;
  }
  const size_t take = std::min(n, rend_ - rbegin_);
  std::memcpy(dst, rbuf_.get() + rbegin_, take);
  rbegin_ += take;
  return take;
}

Result<void> Connection::readExact(char* dst, size_t n, Deadline deadline) {
  while (n > 0) {
    auto r = readSome(dst, n, deadline);
    if (!r) return fail(r.error());
    // An end of stream before n bytes is an error here, even when part of them has already been
    // written to dst.
    if (*r == 0) return fail(Error::ConnectionReset);
    dst += *r;
    n -= *r;
  }
  return {};
}

}  // namespace orvane_client::connection
