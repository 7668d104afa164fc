// TLS to the real server: the server's certificate must chain to the CA the
// connection string names (or the system's roots) and carry the address
// dialled. The certificates are made here with the openssl tool.

#include <gtest/gtest.h>

#include <string>

#include "lib/orvane_client/client.h"
#include "lib/orvane_client/tests/test_server_util.h"

namespace {

using client_test::shell;
using orvane_client::OrvaneClient;
using utils::Error;
namespace op = proto::operation;

// A CA, and a server key with a certificate signed by it for `san`.
struct TestPki {
  std::string dir;
  std::string ca, server_cert, server_key;

  bool make(const std::string& d, const std::string& name, const std::string& san) {
    dir = d;
    ca = dir + "/" + name + "-ca.pem";
    server_cert = dir + "/" + name + "-server.pem";
    server_key = dir + "/" + name + "-server.key";
    const std::string ca_key = dir + "/" + name + "-ca.key";
    const std::string csr = dir + "/" + name + ".csr";
    const std::string ext = dir + "/" + name + ".ext";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string out;
    return shell("openssl req -x509 " + ec + " -days 2 -subj /CN=" + name + "-test-ca -keyout " +
                 ca_key + " -out " + ca, &out) == 0 &&
           shell("openssl req " + ec + " -subj /CN=" + name + "-server -keyout " + server_key +
                 " -out " + csr, &out) == 0 &&
           shell("printf 'subjectAltName=" + san + "\\nbasicConstraints=CA:FALSE\\n' > " + ext,
                 &out) == 0 &&
           shell("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
                 " -CAcreateserial -days 2 -extfile " + ext + " -out " + server_cert, &out) == 0;
  }
};

bool startTlsServer(wire_test::ServerProcess& server, const TestPki& pki) {
  wire_test::ServerSettings s;
  s.tls = true;
  s.cert_file = pki.server_cert;
  s.key_file = pki.server_key;
  return client_test::startServer(server, s);
}

TEST(ClientTls, VerifiesTheServerCertificate) {
  wire_test::ServerProcess server;
  TestPki good, other;
  ASSERT_TRUE(good.make(server.dir(), "good", "IP:127.0.0.1"));
  ASSERT_TRUE(other.make(server.dir(), "other", "IP:127.0.0.1"));
  ASSERT_TRUE(startTlsServer(server, good));
  const uint16_t port = server.port();

  OrvaneClient ok;
  auto auth = ok.connect(client_test::adminConnStr(port, ";tls=true;ca=" + good.ca));
  ASSERT_TRUE(auth) << utils::errorName(auth.error());
  auto reply = ok.doOperation(op::Insert{"secure", std::string("\x05\x00\x00\x00\x00", 5), true});
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<op::Reply>(reply->op).status, op::Status::ok);

  // A certificate from another CA, or checked against the system's roots,
  // is refused before any credential is sent.
  for (const std::string& extra : {";tls=true;ca=" + other.ca, std::string(";tls=true")}) {
    OrvaneClient refused;
    auto r = refused.connect(client_test::adminConnStr(port, extra));
    ASSERT_FALSE(r) << extra;
    EXPECT_EQ(r.error(), Error::TlsHandshakeFailed) << extra;
    EXPECT_FALSE(refused.connected());
  }
  // An unreadable CA file is a failed handshake too, not an unchecked one.
  OrvaneClient missing;
  EXPECT_EQ(missing.connect(client_test::adminConnStr(port, ";tls=true;ca=/nonexistent.pem"))
                .error(),
            Error::TlsHandshakeFailed);
  // Plain TCP to a TLS server does not get a reply it could take for one.
  OrvaneClient plain;
  orvane_client::TimeoutConfig t;
  t.operation_timeout_ms = 2000;
  plain.setTimeoutConfig(t);
  EXPECT_FALSE(plain.connect(client_test::adminConnStr(port)));
}

// A certificate that names a host but not the address dialled is refused.
TEST(ClientTls, CertificateMustNameTheAddress) {
  wire_test::ServerProcess server;
  TestPki pki;
  ASSERT_TRUE(pki.make(server.dir(), "named", "DNS:localhost"));
  ASSERT_TRUE(startTlsServer(server, pki));
  OrvaneClient c;
  auto r = c.connect(client_test::adminConnStr(server.port(), ";tls=true;ca=" + pki.ca));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::TlsHandshakeFailed);
}

}  // namespace
