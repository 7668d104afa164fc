#pragma once
// Byte streams over a connected socket (plain or TLS) and the buffered reader
// and writer the servers and clients put on top of them. None of these
// classes is thread-safe; each belongs to the one thread serving its
// connection. None owns the socket.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/utils/error.h"

namespace net::io {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most n bytes; 0 means the peer ended the stream. Fails with
  // ReadTimeout when a receive time-out set on the socket expires, else with
  // ConnectionReset or IoError.
  [[nodiscard]] virtual utils::Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all n bytes. Fails with WriteTimeout, ConnectionReset or IoError.
  [[nodiscard]] virtual utils::Result<void> writeAll(const char* buf, size_t n) = 0;
};

// A plain TCP socket. Writes never raise SIGPIPE.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  utils::Result<size_t> read(char* buf, size_t n) override;
  utils::Result<void> writeAll(const char* buf, size_t n) override;

 private:
  int fd_;
};

// A TLS connection whose handshake has completed. Does not own the SSL object.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  utils::Result<size_t> read(char* buf, size_t n) override;
  utils::Result<void> writeAll(const char* buf, size_t n) override;

 private:
  SSL* ssl_;
};

// A BIO over the socket `fd` (not owned) that sends with MSG_NOSIGNAL, so a
// peer that has gone away gives an error instead of killing the process with
// SIGPIPE. Returns nullptr when OpenSSL cannot allocate it.
BIO* newSocketBio(int fd);

// Buffered reading with exact-length reads; bytes beyond what a caller takes
// stay buffered for the next call (pipelined requests).
class BufReader {
 public:
  BufReader(Stream& s, size_t capacity);

  // The bytes buffered and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) { begin_ += n; }
  // Reads more bytes into the buffer (after compacting it). Returns false at
  // the end of the stream.
  [[nodiscard]] utils::Result<bool> fill();
  // Fills dst with exactly n bytes, buffered ones first. Fails with
  // ConnectionClosed when the stream ends first.
  [[nodiscard]] utils::Result<void> readExact(char* dst, size_t n);
  // Reads at most n bytes into dst: buffered ones when there are any, else
  // what one read of the stream brings (straight into dst). 0 means the
  // stream ended; fails as the stream's read fails.
  [[nodiscard]] utils::Result<size_t> readSome(char* dst, size_t n);

 private:
  Stream& s_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Buffered writing: small writes collect in the buffer, a write larger than
// the free space flushes the buffer and goes straight to the stream.
class Writer {
 public:
  Writer(Stream& s, size_t capacity);

  [[nodiscard]] utils::Result<void> write(std::string_view bytes);
  // Sends everything buffered.
  [[nodiscard]] utils::Result<void> flush();

 private:
  Stream& s_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t len_ = 0;
};

}  // namespace net::io
