#pragma once
// Byte streams over a connected socket (plain or TLS) and the buffered reader
// and writer the servers and clients put on top of them. None of these
// classes is thread-safe; each belongs to the one thread serving its
// connection. None owns the socket.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/utils/error.h"

namespace net::io {

// A deadline is a point of the monotonic clock in milliseconds (see
// monotonicMillis); kNoDeadline means none.
inline constexpr int64_t kNoDeadline = 0;
int64_t monotonicMillis();

// Told of every piece of a write the kernel takes (a send that moved
// bytes), as it happens: a write blocked on a slow reader shows each step.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  virtual void sent(size_t n) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most n bytes; 0 means the peer ended the stream. Fails with
  // ReadTimeout when the deadline or a receive time-out set on the socket
  // expires; with WriteTimeout when the read must write first (TLS answers
  // a KeyUpdate that asks for one) and that write takes nothing for the
  // write stall limit or the socket's send time-out; else with
  // ConnectionReset or IoError.
  [[nodiscard]] virtual utils::Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all n bytes. Fails with WriteTimeout (the deadline or the
  // socket's send time-out), ConnectionReset or IoError.
  [[nodiscard]] virtual utils::Result<void> writeAll(const char* buf, size_t n) = 0;
  // From now on no read or write waits past `deadline_ms`, however the
  // peer trickles its bytes: one call may make many system calls, and all
  // of them together end by then. kNoDeadline lifts it; then only the
  // socket's own time-outs bound each wait. A stream without a socket
  // ignores it.
  virtual void setDeadline(int64_t deadline_ms) { (void)deadline_ms; }
  // From now on a write fails with WriteTimeout once `ms` have passed
  // without any of its bytes being taken (0 lifts the limit). Unlike a
  // socket's send time-out, which a send restarts whenever it has moved a
  // few bytes and then waits out in full again, this ends the write within
  // `ms` of its last progress. The deadline, when earlier, still holds.
  virtual void setWriteStallLimit(uint64_t ms) { (void)ms; }
  // From now on every send of this stream's writes that moves bytes is
  // reported to `observer` (nullptr: none). REQUIRES: it outlives the
  // stream's writes.
  virtual void setSendObserver(SendObserver* observer) { (void)observer; }
};

// A plain TCP socket. Writes never raise SIGPIPE.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  utils::Result<size_t> read(char* buf, size_t n) override;
  utils::Result<void> writeAll(const char* buf, size_t n) override;
  void setDeadline(int64_t deadline_ms) override { deadline_ms_ = deadline_ms; }
  void setWriteStallLimit(uint64_t ms) override { stall_ms_ = ms; }
  void setSendObserver(SendObserver* observer) override { observer_ = observer; }

 private:
  int fd_;
  int64_t deadline_ms_ = kNoDeadline;
  uint64_t stall_ms_ = 0;
  SendObserver* observer_ = nullptr;
};

// A TLS connection whose handshake has completed, over a BIO made by
// newSocketBio (the deadline is kept there). Does not own the SSL object.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  utils::Result<size_t> read(char* buf, size_t n) override;
  utils::Result<void> writeAll(const char* buf, size_t n) override;
  void setDeadline(int64_t deadline_ms) override;
  void setWriteStallLimit(uint64_t ms) override;
  void setSendObserver(SendObserver* observer) override;

 private:
  SSL* ssl_;
};

// Most KeyUpdate messages a peer may send in a row without application
// data between them; past that the connection reads nothing more. They
// carry no data and cost a key derivation each, so a peer could otherwise
// keep a read busy for as long as it likes.
inline constexpr uint32_t kMaxKeyUpdatesWithoutData = 32;

// A BIO over the socket `fd` (not owned) that sends with MSG_NOSIGNAL, so a
// peer that has gone away gives an error instead of killing the process with
// SIGPIPE. Its reads and writes end at its deadline (setBioDeadline) with
// a retry request, which a blocking SSL call reports as SSL_ERROR_WANT_READ
// or SSL_ERROR_WANT_WRITE. Returns nullptr when OpenSSL cannot allocate it.
BIO* newSocketBio(int fd);
// Sets the deadline of a BIO made by newSocketBio; other BIOs are left
// alone.
void setBioDeadline(BIO* b, int64_t deadline_ms);
// Sets the write stall limit (Stream::setWriteStallLimit) of a BIO made by
// newSocketBio; other BIOs are left alone.
void setBioWriteStallLimit(BIO* b, uint64_t ms);
// Sets the send observer (Stream::setSendObserver) of a BIO made by
// newSocketBio; other BIOs are left alone.
void setBioSendObserver(BIO* b, SendObserver* observer);
// Counts a KeyUpdate received on a BIO made by newSocketBio (from the
// context's message callback); once more than kMaxKeyUpdatesWithoutData
// have come since the last application data, the BIO fails every read.
void noteKeyUpdate(BIO* b);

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
