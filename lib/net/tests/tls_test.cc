#include "lib/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "lib/net/io.h"
#include "lib/net/tests/hand_tls.h"

namespace {

using utils::Error;

// A self-signed certificate and key in a fresh directory, made with the
// openssl tool; removed at the end.
class CertDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/net_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        key_ + " -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the openssl tool with `args`, quietly.
  void openssl(const std::string& args) {
    ASSERT_EQ(std::system(("openssl " + args + " 2>/dev/null").c_str()), 0) << args;
  }

  std::string dir_, cert_, key_;
};

// The lines a load reported, each led by its level.
struct Heard {
  std::vector<std::string> lines;
  net::tls::Reporter reporter() {
    return [this](utils::log::Level level, const std::string& line) {
      lines.push_back((level == utils::log::Level::error ? "E " : "W ") + line);
    };
  }
};

struct ClientResult {
  bool connected = false;
  std::string cipher;
  std::string echoed;
};

// The client side of a handshake over `fd`, offering `suites` in that order
// and at most `max_version`; on success it writes "hi" and reads the echo.
ClientResult runClient(int fd, const char* suites, int max_version) {
  ClientResult out;
  net::tls::ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  SSL_CTX_set_ciphersuites(ctx.get(), suites);
  net::tls::SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    out.connected = true;
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
    net::io::TlsStream stream(ssl.get());
    char buf[2];
    if (stream.writeAll("hi", 2) && stream.read(buf, 2).value_or(0) == 2) out.echoed.assign(buf, 2);
  }
  ERR_clear_error();
  ::shutdown(fd, SHUT_RDWR);
  return out;
}

TEST_F(CertDir, UnusableFilesAreRefusedByNameAndReason) {
  const std::string junk = dir_ + "/junk.pem", empty = dir_ + "/empty.pem";
  std::ofstream(junk) << "not a key\n";
  std::ofstream{empty};
  const std::string enc8 = dir_ + "/enc8.pem", enc_legacy = dir_ + "/enc_legacy.pem";
  const std::string other = dir_ + "/other.pem";
  openssl("pkey -in " + key_ + " -aes256 -passout pass:secret -out " + enc8);
  openssl("ec -in " + key_ + " -aes256 -passout pass:secret -out " + enc_legacy);
  openssl("genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out " + other);
  struct Case {
    std::string cert, key;
    Error error;
    std::string line;
  };
  const std::string none = dir_ + "/none.pem";
  const Case cases[] = {
      {none, key_, Error::FileNotFound,
       "E TLS certificate file " + none + ": No such file or directory"},
      {cert_, none, Error::FileNotFound, "E TLS key file " + none + ": No such file or directory"},
      {"", key_, Error::FileNotFound, "E TLS certificate file is not set"},
      {cert_, "", Error::FileNotFound, "E TLS key file is not set"},
      {cert_, dir_, Error::IsDir, "E TLS key file " + dir_ + " is a folder"},
      {cert_, "/dev/null", Error::InvalidFormat, "E TLS key file /dev/null is not a regular file"},
      {key_, key_, Error::InvalidFormat, "E TLS certificate file " + key_ + " holds no PEM certificate"},
      {cert_, junk, Error::InvalidFormat, "E TLS key file " + junk + " holds no PEM private key"},
      {cert_, empty, Error::InvalidFormat, "E TLS key file " + empty + " holds no PEM private key"},
      // Refused at once: no passphrase prompt, however the key is wrapped.
      {cert_, enc8, Error::InvalidFormat,
       "E TLS key file " + enc8 +
           " is encrypted with a passphrase; the server needs the key without one"},
      {cert_, enc_legacy, Error::InvalidFormat,
       "E TLS key file " + enc_legacy +
           " is encrypted with a passphrase; the server needs the key without one"},
      {cert_, other, Error::InvalidFormat,
       "E TLS key file " + other + " does not match the certificate in " + cert_},
  };
  for (const Case& c : cases) {
    Heard heard;
    auto ctx = net::tls::newServerContext(c.cert, c.key, heard.reporter());
    ASSERT_FALSE(ctx) << c.line;
    EXPECT_EQ(ctx.error(), c.error) << c.line;
    EXPECT_EQ(heard.lines, std::vector<std::string>{c.line});
  }
}

TEST_F(CertDir, ALoadedContextNeverPromptsAndWarnsOfAKeyOthersMayRead) {
  struct Case {
    mode_t mode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0600, {}},
      {0640, {}},
      {0644, {"W TLS key file " + key_ + " is readable by other users (mode 0644)"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(key_.c_str(), c.mode), 0);
    Heard heard;
    auto ctx = net::tls::newServerContext(cert_, key_, heard.reporter());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(heard.lines, c.lines) << std::oct << c.mode;
    // OpenSSL's own default would ask on the terminal.
    EXPECT_NE(SSL_CTX_get_default_passwd_cb(ctx->get()), nullptr);
  }
}

// Each way a client can drip what it sends: the server's wait ends at its
// deadline, long before the client is done.
TEST_F(CertDir, HandshakeAndReadsEndAtTheDeadlineHoweverTheClientTrickles) {
  auto ctx = net::tls::newServerContext(cert_, key_);
  ASSERT_TRUE(ctx);
  constexpr int64_t kDeadlineMs = 300;
  const auto gap = std::chrono::milliseconds(20);
  struct Case {
    const char* name;
    bool handshake_first;  // else the ClientHello is what trickles
    // What the client sends once the handshake is done (or for it).
    std::function<std::vector<std::string>(net_test::HandTls&)> pieces;
  };
  const Case cases[] = {
      {"trickled ClientHello", false,
       [](net_test::HandTls& t) { return net_test::bytewise(t.clientHello()); }},
      {"trickled record", true,
       [](net_test::HandTls& t) { return net_test::bytewise(t.seal(std::string(200, 'a'))); }},
      {"KeyUpdates without data", true,
       [](net_test::HandTls& t) {
         std::vector<std::string> updates;
         for (int i = 0; i < 30; ++i) updates.push_back(t.keyUpdate());
         return updates;
       }},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    size_t sent = 0, total = 0;
    std::thread client([&] {
      net_test::HandTls t;
      if (c.handshake_first && !t.handshake(fds[1])) return;
      const auto pieces = c.pieces(t);
      total = pieces.size();
      sent = net_test::dripUntilGone(fds[1], pieces, gap);
      // A server still waiting sees the end, rather than waiting for ever.
      ::shutdown(fds[1], SHUT_RDWR);
    });
    std::optional<Error> end;
    const int64_t deadline = net::io::monotonicMillis() + kDeadlineMs;
    // The handshake under the deadline, or without one while the client
    // completes it first.
    auto ssl = net::tls::acceptTls(ctx->get(), fds[0], c.handshake_first ? 0 : deadline);
    if (!ssl) {
      end = ssl.error();
    } else {
      net::io::TlsStream stream(ssl->get());
      stream.setDeadline(deadline);
      char buf[512];
      auto r = stream.read(buf, sizeof buf);
      if (!r) end = r.error();
    }
    ::shutdown(fds[0], SHUT_RDWR);
    client.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(end, c.handshake_first ? Error::ReadTimeout : Error::Timeout) << c.name;
    EXPECT_LT(sent, total) << c.name;
  }
}

TEST_F(CertDir, ABurstOfKeyUpdatesIsRefused) {
  auto ctx = net::tls::newServerContext(cert_, key_);
  ASSERT_TRUE(ctx);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread client([&] {
    net_test::HandTls t;
    if (!t.handshake(fds[1])) return;
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += t.keyUpdate();
    // Data after the burst: a server that let the burst through reads it.
    burst += t.seal("x");
    (void)net_test::HandTls::sendAll(fds[1], burst);
  });
  auto ssl = net::tls::acceptTls(ctx->get(), fds[0]);
  ASSERT_TRUE(ssl);
  net::io::TlsStream stream(ssl->get());
  char buf[8];
  auto r = stream.read(buf, sizeof buf);
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ConnectionReset);
}

// A client that keeps asking for KeyUpdates and never reads: the answers
// the server's reads must send pile up until one takes nothing for the
// stall limit, and the read then fails as a stalled write does (not as a
// quiet peer, which would be read from again for ever).
TEST_F(CertDir, AReadWhoseKeyUpdateAnswerStallsIsAWriteTimeout) {
  auto ctx = net::tls::newServerContext(cert_, key_);
  ASSERT_TRUE(ctx);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::thread client([&] {
    net_test::HandTls t;
    if (!t.handshake(fds[1])) return;
    // As many KeyUpdates as the server takes between data, then a byte of
    // data, over and over, until the server goes away.
    for (int round = 0; round < 100'000; ++round) {
      std::string burst;
      for (uint32_t i = 0; i + 1 < net::io::kMaxKeyUpdatesWithoutData; ++i) {
        burst += t.keyUpdate(/*ask_back=*/true);
      }
      burst += t.seal("x");
      if (!net_test::HandTls::sendAll(fds[1], burst)) return;
    }
  });
  auto ssl = net::tls::acceptTls(ctx->get(), fds[0]);
  ASSERT_TRUE(ssl);
  net::io::TlsStream stream(ssl->get());
  stream.setWriteStallLimit(200);
  std::optional<Error> end;
  char buf[64];
  while (!end) {
    auto r = stream.read(buf, sizeof buf);
    if (!r || *r == 0) end = r ? Error::EndOfStream : r.error();
  }
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(end, Error::WriteTimeout);
}

TEST_F(CertDir, ServerPicksItsOwnCipherOrderOverTls13Only) {
  auto ctx = net::tls::newServerContext(cert_, key_);
  ASSERT_TRUE(ctx);
  struct Case {
    const char* client_suites;
    int max_version;
    bool connects;
    const char* cipher;
  };
  const Case cases[] = {
      // The client prefers AES-256, the server's order wins.
      {"TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION,
       true, "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_256_GCM_SHA384", TLS1_3_VERSION, true, "TLS_AES_256_GCM_SHA384"},
      // TLS 1.2 is not offered.
      {"TLS_AES_128_GCM_SHA256", TLS1_2_VERSION, false, ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ClientResult client;
    std::thread t([&] { client = runClient(fds[1], c.client_suites, c.max_version); });
    auto ssl = net::tls::acceptTls(ctx->get(), fds[0]);
    if (ssl) {
      net::io::TlsStream stream(ssl->get());
      char buf[2];
      if (stream.read(buf, 2).value_or(0) == 2) (void)stream.writeAll(buf, 2);
    }
    t.join();
    if (ssl) net::tls::closeTls(ssl->get());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(ssl.has_value(), c.connects) << c.client_suites;
    if (!c.connects) {
      EXPECT_EQ(ssl.error(), Error::TlsHandshakeFailed);
      continue;
    }
    EXPECT_TRUE(client.connected);
    EXPECT_EQ(client.cipher, c.cipher);
    EXPECT_EQ(client.echoed, "hi");
  }
}

}  // namespace
