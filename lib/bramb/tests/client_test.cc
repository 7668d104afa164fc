/*
 * Exercises the HTTP client against real loopback sockets: URL and host checks, request bytes,
 * response framing, time limits and certificate verification. Except in the last test, the other
 * end is a scripted peer that sends canned bytes whatever it was asked, so malformed and truncated
 * replies can be played exactly. The last test instead runs two real TLS servers whose
 * certificates differ only in who signed them. Its order matters: the certificate files and the
 * root override must exist before the first verified HTTPS call of the process.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "lib/bramb/client.h"
#include "lib/bramb/tests/net_util.h"

namespace bramb::testing {
namespace {

using client::Client;
using client::RequestOptions;
using utils::Error;

// A one-shot server: accepts one connection, records the request head, sends
// `reply` and closes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string reply, int delay_ms = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves the port at 0, so the kernel picks a free one at bind; getsockname
    // then writes it back into the same struct.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(fd_, 4);
    socklen_t sl = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    // Started last, once the socket is listening and the port is known, so a client may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this, reply = std::move(reply), delay_ms] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      // Stops at the blank line that ends the head, so body bytes are recorded only if they arrive
      // along with it. A peer that closes early ends the loop too, and the reply is still
      // attempted.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting the listener down first wakes an accept that no client ever reached, which would
  // otherwise block the join. The descriptor is closed only after the join, while nothing else can
  // be using it.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Blocks until the one connection has been served, so the recorded head is complete and no
  // longer being written.
  const std::string& request() {
    thread_.join();
    // Leaves a joinable thread behind, because the destructor joins again and joining a finished,
    // already joined thread throws.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::string request_;
};

TEST(ClientUrl, Checks) {
  struct Case {
    std::string url;
    // Empty means the URL must parse; only then are the host, path and port compared.
    std::optional<Error> err;
    std::string host, path;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"ftp://x", Error::InvalidUrl, "", "", 0},
      {"HTTP://x", Error::InvalidUrl, "", "", 0},
      {"http://x:99999/", Error::InvalidUrl, "", "", 0},
      {"http://x:8a/", Error::InvalidUrl, "", "", 0},
      {"http://host", std::nullopt, "host", "/", 80},
      {"https://h.example:8443/a?b=1", std::nullopt, "h.example", "/a?b=1", 8443},
  };
  for (const Case& c : cases) {
    auto u = client::parseUrl(c.url);
    if (c.err) {
      EXPECT_EQ(u.error(), *c.err) << c.url;
      continue;
    }
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->port, c.port);
  }
  // An underscore, a leading hyphen and a label of 64 characters, one over the DNS limit of 63.
  // These go through a whole request and must fail as a bad host.
  for (std::string host : {std::string("bad_host"), std::string("-a.com"), std::string(64, 'a') + ".com"}) {
    RequestOptions o;
    std::string url = "http://" + host + "/";
    o.url = url;
    EXPECT_EQ(Client::request(o).error(), Error::InvalidHost) << host;
  }
}

TEST(Client, RequestHeadAndFraming) {
  struct Case {
    std::string reply;
    std::optional<Error> err;
    uint16_t status;
    std::string body;
  };
  // Chunked coding wins over Content-Length: the case declaring 99 still yields the 4 bytes of its
  // chunk. Chunk sizes are hexadecimal, so "10" promises 16 bytes and the 4 that arrive count as a
  // cut connection. A reply with neither header gives an empty body.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", std::nullopt, 200, "hello"},
      {"HTTP/1.1 201\r\nContent-Length: 2\r\n\r\nhi", std::nullopt, 201, "hi"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", Error::ConnectionClosed, 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\nignored until close", std::nullopt, 200, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
       "4;ext=1\r\nabcd\r\n0\r\nTrailer: x\r\n\r\n",
       std::nullopt, 200, "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n", std::nullopt,
       200, "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcd", Error::ConnectionClosed,
       0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Error::InvalidResponse, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(70, '0') + "\r\n",
       Error::ConnectionClosed, 0, ""},
      {"HTTP/1.1\r\n\r\n", Error::InvalidResponse, 0, ""},
      {"HTTP/1.1 99999 X\r\n\r\n", Error::InvalidResponse, 0, ""},
      {"", Error::ConnectionClosed, 0, ""},
      // A declared length far beyond what arrives must not be allocated up
      // front.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nabc", Error::ConnectionClosed,
       0, ""},
  };
  for (const Case& c : cases) {
    // A fresh peer per case, since one serves a single connection.
    ScriptedPeer peer(c.reply);
    RequestOptions o;
    std::string url = peer.url();
    o.url = url;
    auto r = Client::request(o);
    if (c.err) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), *c.err) << c.reply;
    } else {
      ASSERT_TRUE(r) << c.reply << " " << utils::errorName(r.error());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }

  // Repeated header names stay separate entries, and only the outer blanks of a value are trimmed.
  ScriptedPeer peer("HTTP/1.1 204 No Content\r\nX-A:  a b  \r\nX-A: c\r\n\r\n");
  RequestOptions o;
  std::string url = peer.url("/a?b=1");
  o.url = url;
  o.method = "POST";
  // A POST with an empty body must still announce a length of 0, as the expected head below shows.
  o.body = "";
  o.request_id = "rid";
  o.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto r = Client::request(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0].value, "a b");
  // Compares the exact bytes, so header order is fixed as well: the caller's own headers come
  // last, and Host carries no port.
  EXPECT_EQ(peer.request(),
            "POST /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: "
            "close\r\nX-Request-Id: rid\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
}

TEST(Client, TimeoutBoundsReads) {
  // The reply comes 3000 ms after the head, so returning within 2500 ms proves that the 200 ms
  // limit ended the wait.
  ScriptedPeer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 3000);
  RequestOptions o;
  std::string url = slow.url();
  o.url = url;
  o.timeout_ms = 200;
  auto start = std::chrono::steady_clock::now();
  auto r = Client::request(o);
  EXPECT_EQ(utils::errorName(r.error()), "ReadTimeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // A TLS peer that never answers the handshake.
  ScriptedPeer mute("", 3000);
  std::string tls_url = "https://127.0.0.1:" + mute.url().substr(17);
  o.url = tls_url;
  o.insecure = true;  // leaves the process's root certificates unread
  start = std::chrono::steady_clock::now();
  // The 200 ms limit set above still applies; running out during the handshake gives a different
  // error from a late reply.
  EXPECT_EQ(Client::request(o).error(), Error::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(Client, HttpsVerifiesAgainstTrustedRoots) {
  TempDir d;
  const std::string& p = d.path();
  int st = -1;
  // A test CA, a server certificate it signs for 127.0.0.1, and an unrelated
  // self-signed certificate.
  runCommand("cd " + p +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout ca.key -out ca.pem -days 2 -subj /CN=bramb-test-ca 2>/dev/null"
                 " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null"
                 " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                 " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-out srv.pem -days 2 -extfile ext.cnf 2>/dev/null"
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 -addext "
                 "subjectAltName=IP:127.0.0.1 2>/dev/null",
             &st);
  // The commands are chained with &&, so one failing step shows up here.
  ASSERT_EQ(st, 0);
  // The system roots are read once per process; point them at the test CA
  // before the first HTTPS call of this process.
  ::setenv("SSL_CERT_FILE", (p + "/ca.pem").c_str(), 1);

  auto serve = [](const std::string& cert, const std::string& key) {
    auto s = server::Server::init(testConfig());
    (*s)->router().get("/hello", [](const http::Request&, http::Response& res) -> utils::Result<void> {
      res.write("secure");
      return {};
    });
    EXPECT_TRUE((*s)->setTlsCertificate(cert, key));
    return std::make_unique<RunningServer>(std::move(*s));
  };
  auto good = serve(p + "/srv.pem", p + "/srv.key");
  // This certificate names the right address, so a refusal can only come from its unknown signer.
  auto self = serve(p + "/self.pem", p + "/self.key");
  auto call = [](uint16_t port, bool insecure) {
    RequestOptions o;
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";
    o.url = url;
    o.insecure = insecure;
    o.timeout_ms = 5000;
    return Client::request(o);
  };
  auto ok = call(good->port(), false);
  ASSERT_TRUE(ok) << utils::errorName(ok.error());
  EXPECT_EQ(ok->body, "secure");
  EXPECT_EQ(call(self->port(), false).error(), Error::TlsHandshakeFailed);
  // The same server answers once verification is off, which shows that the failure above came from
  // the certificate check and not from the server.
  auto forced = call(self->port(), true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->body, "secure");
}

}  // namespace
}  // namespace bramb::testing
