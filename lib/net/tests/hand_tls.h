#pragma once
// Test helper: the client side of TLS 1.3 over a memory BIO pair, so a test
// decides when and how fast each byte reaches the server: a ClientHello one
// byte at a time, a record trickled, KeyUpdate messages in a burst. Header
// only, for the tests of every folder that serves TLS.
//
// Thread-safety: one object belongs to one thread.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net_test {

class HandTls {
 public:
  HandTls() : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    ssl_ = SSL_new(ctx_);
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, 0, &net_, 0);
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_connect_state(ssl_);
  }
  ~HandTls() {
    SSL_free(ssl_);
    BIO_free(net_);
    SSL_CTX_free(ctx_);
    ERR_clear_error();
  }
  HandTls(const HandTls&) = delete;
  HandTls& operator=(const HandTls&) = delete;

  // The first flight (the ClientHello), not sent anywhere.
  std::string clientHello() {
    SSL_do_handshake(ssl_);
    return take();
  }

  // Runs the whole handshake over the connected socket `fd`; false when it
  // fails or the peer closes.
  bool handshake(int fd) {
    while (true) {
      const int r = SSL_do_handshake(ssl_);
      if (!sendAll(fd, take())) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(net_, buf, static_cast<int>(n));
    }
  }

  // The record carrying `data`, after a completed handshake.
  std::string seal(std::string_view data) {
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    return take();
  }

  // Reads `n` bytes of application data from the socket `fd`, after a
  // completed handshake; false when the peer closes or fails first.
  bool receive(int fd, size_t n, std::string* out) {
    out->clear();
    while (out->size() < n) {
      char buf[4096];
      const int want = static_cast<int>(std::min(sizeof buf, n - out->size()));
      const int r = SSL_read(ssl_, buf, want);
      if (r > 0) {
        out->append(buf, static_cast<size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      BIO_write(net_, buf, static_cast<int>(got));
    }
    return true;
  }

  // The record of one KeyUpdate message, asking the peer for one in return
  // when `ask_back`.
  std::string keyUpdate(bool ask_back = false) {
    SSL_key_update(ssl_, ask_back ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
    SSL_do_handshake(ssl_);
    return take();
  }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // What the client has written and not yet handed out.
  std::string take() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(net_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;
};

// True when the peer of `fd` has closed or reset the connection (without
// waiting, and without reading what it sent).
inline bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends `pieces` one after another, `gap` apart, until the peer goes away;
// how many were sent before it did (all of them when it never did).
inline size_t dripUntilGone(int fd, const std::vector<std::string>& pieces,
                            std::chrono::milliseconds gap) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (peerGone(fd) || !HandTls::sendAll(fd, pieces[i])) return i;
    std::this_thread::sleep_for(gap);
  }
  return pieces.size();
}

// `bytes` one byte a piece.
inline std::vector<std::string> bytewise(std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) out.emplace_back(1, c);
  return out;
}

}  // namespace net_test
