#include "lib/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/net/io.h"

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

  std::string dir_, cert_, key_;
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

TEST_F(CertDir, MissingOrUnloadableFilesAreRefused) {
  EXPECT_EQ(net::tls::newServerContext(dir_ + "/none.pem", key_).error(), Error::FileNotFound);
  EXPECT_EQ(net::tls::newServerContext(cert_, dir_ + "/none.pem").error(), Error::FileNotFound);
  // Files that exist but hold the wrong thing.
  EXPECT_EQ(net::tls::newServerContext(key_, key_).error(), Error::InvalidFormat);
  std::ofstream(dir_ + "/junk.pem") << "not a key\n";
  EXPECT_EQ(net::tls::newServerContext(cert_, dir_ + "/junk.pem").error(), Error::InvalidFormat);
  EXPECT_TRUE(net::tls::newServerContext(cert_, key_));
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
