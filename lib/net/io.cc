#include "lib/net/io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "lib/net/socket.h"
#include "lib/utils/time.h"

namespace net::io {

using utils::Error;
using utils::fail;

namespace {

Error sockError(int e, bool reading) {
  switch (e) {
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
      return reading ? Error::ReadTimeout : Error::WriteTimeout;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
      return Error::ConnectionReset;
    default:
      return Error::IoError;
  }
}

// Waits until `fd` is ready for `events` or `deadline_ms` has passed (false).
// Without a deadline there is nothing to wait for here: the blocking call
// that follows waits, bounded by the socket's own time-out.
bool readyBy(int fd, short events, int64_t deadline_ms) {
  if (deadline_ms == kNoDeadline) return true;
  while (true) {
    const int64_t left = deadline_ms - monotonicMillis();
    if (left <= 0) return false;
    if (net::socket::waitFor(fd, events, left > INT_MAX ? INT_MAX : static_cast<int>(left))) {
      return true;
    }
  }
}

// Under a deadline the call itself must not block: readiness may be gone
// by then, and a blocking send waits until all of a large buffer fits.
int ioFlags(int64_t deadline_ms) { return deadline_ms == kNoDeadline ? 0 : MSG_DONTWAIT; }

// One receive or send on `fd` that ends by `deadline_ms`; -1 with errno
// EAGAIN when the deadline passed first.
ssize_t recvBy(int fd, char* data, size_t len, int64_t deadline_ms) {
  while (true) {
    if (!readyBy(fd, POLLIN, deadline_ms)) {
      errno = EAGAIN;
      return -1;
    }
    const ssize_t n = ::recv(fd, data, len, ioFlags(deadline_ms));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Readable, but the bytes were gone: wait again, within the deadline.
    if (deadline_ms != kNoDeadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

ssize_t sendBy(int fd, const char* data, size_t len, int64_t deadline_ms) {
  while (true) {
    if (!readyBy(fd, POLLOUT, deadline_ms)) {
      errno = EAGAIN;
      return -1;
    }
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | ioFlags(deadline_ms));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (deadline_ms != kNoDeadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

// The deadline of one send: `deadline_ms`, or `stall_ms` from now when that
// is sooner. Every send that moves bytes returns, and the next one starts
// its own wait: a write ends within `stall_ms` of its last progress.
int64_t sendDeadline(int64_t deadline_ms, uint64_t stall_ms) {
  if (stall_ms == 0) return deadline_ms;
  const uint64_t cap = std::min<uint64_t>(stall_ms, INT64_MAX / 4);
  const int64_t stalled = monotonicMillis() + static_cast<int64_t>(cap);
  return deadline_ms == kNoDeadline ? stalled : std::min(deadline_ms, stalled);
}

// What a socket BIO keeps: its socket, its deadline and write stall limit,
// whether its last write stalled, and the KeyUpdate messages received
// since the last application data.
struct BioState {
  int fd;
  int64_t deadline_ms = kNoDeadline;
  uint64_t write_stall_ms = 0;
  // The last write took nothing for the stall limit or the socket's send
  // time-out (rather than meeting the deadline).
  bool write_stalled = false;
  uint32_t key_updates = 0;
  SendObserver* observer = nullptr;
};

BioState* stateOf(BIO* b) { return static_cast<BioState*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, int len) {
  BioState* st = stateOf(b);
  BIO_clear_retry_flags(b);
  const int64_t deadline = sendDeadline(st->deadline_ms, st->write_stall_ms);
  const ssize_t n = sendBy(st->fd, data, static_cast<size_t>(len), deadline);
  st->write_stalled = false;
  if (n > 0 && st->observer != nullptr) st->observer->sent(static_cast<size_t>(n));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_write(b);
    st->write_stalled = st->deadline_ms == kNoDeadline || deadline != st->deadline_ms;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BioState* st = stateOf(b);
  BIO_clear_retry_flags(b);
  if (st->key_updates > kMaxKeyUpdatesWithoutData) {
    errno = ECONNRESET;
    return -1;
  }
  const ssize_t n = recvBy(st->fd, data, static_cast<size_t>(len), st->deadline_ms);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  delete stateOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

// The type of socket BIOs, which tells them from others.
int socketType() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(socketType(), "orvane socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// The state of `b` when it is a socket BIO, else nullptr.
BioState* socketStateOf(BIO* b) {
  if (b == nullptr || BIO_method_type(b) != socketType()) return nullptr;
  return stateOf(b);
}

}  // namespace

int64_t monotonicMillis() { return utils::time::monotonicMillis(); }

BIO* newSocketBio(int fd) {
  BIO* b = BIO_new(socketMethod());
  if (b == nullptr) return nullptr;
  auto* st = new (std::nothrow) BioState{fd};
  if (st == nullptr) {
    BIO_free(b);
    return nullptr;
  }
  BIO_set_data(b, st);
  return b;
}

void setBioDeadline(BIO* b, int64_t deadline_ms) {
  if (BioState* st = socketStateOf(b)) st->deadline_ms = deadline_ms;
}

void setBioWriteStallLimit(BIO* b, uint64_t ms) {
  if (BioState* st = socketStateOf(b)) st->write_stall_ms = ms;
}

void setBioSendObserver(BIO* b, SendObserver* observer) {
  if (BioState* st = socketStateOf(b)) st->observer = observer;
}

void noteKeyUpdate(BIO* b) {
  if (BioState* st = socketStateOf(b)) ++st->key_updates;
}

utils::Result<size_t> SocketStream::read(char* buf, size_t n) {
  const ssize_t r = recvBy(fd_, buf, n, deadline_ms_);
  if (r >= 0) return static_cast<size_t>(r);
  return fail(sockError(errno, true));
}

utils::Result<void> SocketStream::writeAll(const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = sendBy(fd_, buf, n, sendDeadline(deadline_ms_, stall_ms_));
    if (r < 0) return fail(sockError(errno, false));
    if (r > 0 && observer_ != nullptr) observer_->sent(static_cast<size_t>(r));
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

utils::Result<size_t> TlsStream::read(char* buf, size_t n) {
  int want = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  int r = SSL_read(ssl_, buf, want);
  if (r > 0) {
    if (BioState* st = socketStateOf(SSL_get_rbio(ssl_))) st->key_updates = 0;
    return static_cast<size_t>(r);
  }
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  // A read may have to write first (the answer to a KeyUpdate that asks
  // for one): when that write stalls, the peer is not reading, which is
  // a write's time-out whichever call ran into it.
  if (e == SSL_ERROR_WANT_WRITE) {
    const BioState* st = socketStateOf(SSL_get_wbio(ssl_));
    if (st != nullptr && st->write_stalled) return fail(Error::WriteTimeout);
  }
  // The deadline or a socket receive time-out surfaces as a retry request
  // on a blocking socket.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return fail(Error::ReadTimeout);
  if (e == SSL_ERROR_SYSCALL && r == 0) return 0;
  return fail(Error::ConnectionReset);
}

void TlsStream::setDeadline(int64_t deadline_ms) {
  setBioDeadline(SSL_get_rbio(ssl_), deadline_ms);
  setBioDeadline(SSL_get_wbio(ssl_), deadline_ms);
}

void TlsStream::setWriteStallLimit(uint64_t ms) {
  setBioWriteStallLimit(SSL_get_wbio(ssl_), ms);
}

void TlsStream::setSendObserver(SendObserver* observer) {
  setBioSendObserver(SSL_get_wbio(ssl_), observer);
}

utils::Result<void> TlsStream::writeAll(const char* buf, size_t n) {
  while (n > 0) {
    int chunk = n > (1 << 30) ? (1 << 30) : static_cast<int>(n);
    int r = SSL_write(ssl_, buf, chunk);
    if (r <= 0) {
      int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return fail(Error::WriteTimeout);
      return fail(Error::ConnectionReset);
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

BufReader::BufReader(Stream& s, size_t capacity)
    : s_(s), buf_(new char[capacity]), cap_(capacity) {}

utils::Result<bool> BufReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cap_) return true;
  auto n = s_.read(buf_.get() + end_, cap_ - end_);
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return *n > 0;
}

utils::Result<void> BufReader::readExact(char* dst, size_t n) {
  size_t take = std::min(n, end_ - begin_);
  std::memcpy(dst, buf_.get() + begin_, take);
  begin_ += take;
  dst += take;
  n -= take;
  // Large remainders go straight into the destination.
  while (n > 0) {
    auto r = s_.read(dst, n);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return fail(Error::ConnectionClosed);
    dst += *r;
    n -= *r;
  }
  return {};
}

utils::Result<size_t> BufReader::readSome(char* dst, size_t n) {
  if (begin_ < end_) {
    const size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_.get() + begin_, take);
    begin_ += take;
    return take;
  }
  return s_.read(dst, n);
}

Writer::Writer(Stream& s, size_t capacity) : s_(s), buf_(new char[capacity]), cap_(capacity) {}

utils::Result<void> Writer::write(std::string_view bytes) {
  if (bytes.size() <= cap_ - len_) {
    std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
  }
  ORV_TRY(flush());
  if (bytes.size() <= cap_) {
    std::memcpy(buf_.get(), bytes.data(), bytes.size());
    len_ = bytes.size();
    return {};
  }
  return s_.writeAll(bytes.data(), bytes.size());
}

utils::Result<void> Writer::flush() {
  if (len_ == 0) return {};
  size_t n = len_;
  len_ = 0;
  return s_.writeAll(buf_.get(), n);
}

}  // namespace net::io
