#pragma once
// One client connection to a database server: a non-blocking TCP socket,
// optionally under TLS, whose every wait is bounded by a deadline (poll),
// so no connect, handshake, read or write can hang past it.
//
// TLS: TLS 1.2 or newer; the server's certificate is verified against the
// given CA file (PEM) or, without one, the system's root certificates, and
// must name the host (IP address entry for an IP literal, DNS name
// otherwise).
//
// Deadlines are monotonic milliseconds (utils::time::monotonicNanos / 1e6);
// nullopt waits without limit.
//
// Thread-safety: none; the owner serialises use.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace orvane_client::connection {

using Deadline = std::optional<int64_t>;

// Monotonic clock in milliseconds.
int64_t nowMs();
// The deadline `ms` from now, or none.
Deadline deadlineIn(std::optional<uint32_t> ms);

struct TlsOptions {
  // The name checked against the certificate (an IP literal or a host).
  std::string_view server_name;
  // PEM file of the trusted CA; empty for the system's root certificates.
  std::string_view ca_file;
};

class Connection {
 public:
  // Connects to `ipv4` (host byte order):`port` before `deadline`. Fails
  // with ConnectionRefused, ConnectionFailed or Timeout.
  [[nodiscard]] static utils::Result<std::unique_ptr<Connection>> open(uint32_t ipv4, uint16_t port,
                                                                       Deadline deadline);
  // Runs the TLS client handshake before `deadline`; afterwards all I/O
  // goes through TLS. Fails with Timeout or TlsHandshakeFailed (handshake
  // failure, certificate not trusted or not for this host, CA file
  // unreadable); the connection is unusable then.
  [[nodiscard]] utils::Result<void> startTls(const TlsOptions& tls, Deadline deadline);
  // Sends close_notify (with TLS) and closes the socket.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes every byte. Fails with WriteTimeout when the deadline passes
  // first, ConnectionReset when the connection fails.
  [[nodiscard]] utils::Result<void> writeAll(std::span<const uint8_t> bytes, Deadline deadline);
  // Reads exactly n bytes into dst. Fails with ReadTimeout when the
  // deadline passes first, ConnectionReset when the stream ends or fails.
  [[nodiscard]] utils::Result<void> readExact(char* dst, size_t n, Deadline deadline);

  bool tls() const { return ssl_ != nullptr; }
  // The socket, open until the connection is destroyed; shutting it down
  // (from any thread) ends every wait on it at once.
  int fd() const { return fd_; }

  // Whether a connection between exchanges can no longer carry a request:
  // the peer has closed or reset it (a server ends a session idle past its
  // limit), or sent bytes nobody asked for. Never waits.
  [[nodiscard]] bool staleBetweenExchanges();

 private:
  Connection(int fd, SSL_CTX* ctx, SSL* ssl);
  // Waits until fd is ready for `events`; false when the deadline passed.
  [[nodiscard]] bool waitFor(short events, Deadline deadline) const;
  // One read of at most n bytes (from the buffer first); 0 = end of stream.
  [[nodiscard]] utils::Result<size_t> readSome(char* dst, size_t n, Deadline deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received ahead of what the caller asked for, so that a reply's
  // length prefix and body usually come in one receive.
  std::unique_ptr<char[]> rbuf_;
  size_t rbegin_ = 0;
  size_t rend_ = 0;
};

}  // namespace orvane_client::connection
