#include "lib/net/io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

int bioWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

BIO* newSocketBio(int fd) {
  BIO* b = BIO_new(socketMethod());
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

utils::Result<size_t> SocketStream::read(char* buf, size_t n) {
  while (true) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(sockError(errno, true));
  }
}

utils::Result<void> SocketStream::writeAll(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sockError(errno, false));
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

utils::Result<size_t> TlsStream::read(char* buf, size_t n) {
  int want = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  int r = SSL_read(ssl_, buf, want);
  if (r > 0) return static_cast<size_t>(r);
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  // A socket receive time-out surfaces as a retry request on a blocking
  // socket.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return fail(Error::ReadTimeout);
  if (e == SSL_ERROR_SYSCALL && r == 0) return 0;
  return fail(Error::ConnectionReset);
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
