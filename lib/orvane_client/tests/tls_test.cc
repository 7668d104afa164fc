// TLS to the real server: the server's certificate must chain to the CA the
// connection string names (or the system's roots) and carry the address
// dialled. The certificates are made here with the openssl tool.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>

#include "lib/orvane_client/client.h"
#include "lib/orvane_client/tests/test_server_util.h"
#include "lib/utils/tests/wait.h"

namespace {

using client_test::TestPki;
using orvane_client::OrvaneClient;
using utils::Error;
namespace op = proto::operation;

TEST(ClientTls, VerifiesTheServerCertificate) {
  wire_test::ServerProcess server;
  TestPki good, other;
  ASSERT_TRUE(good.make(server.dir(), "good", "IP:127.0.0.1"));
  ASSERT_TRUE(other.make(server.dir(), "other", "IP:127.0.0.1"));
  ASSERT_TRUE(client_test::startTlsServer(server, good));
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
  ASSERT_TRUE(client_test::startTlsServer(server, pki));
  OrvaneClient c;
  auto r = c.connect(client_test::adminConnStr(server.port(), ";tls=true;ca=" + pki.ca));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::TlsHandshakeFailed);
}

// Whether bytes wait unread on a connection the server accepted on `port`
// (from /proc/net/tcp: local address, then "tx_queue:rx_queue").
bool bytesWaitAtServer(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned{port});
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, addr, remote, state, queues;
    fields >> slot >> addr >> remote >> state >> queues;
    if (addr == local && state == "01" && queues.substr(queues.find(':') + 1) != "00000000") {
      return true;
    }
  }
  return false;
}

// The state letter of process `pid` (/proc/PID/stat), 0 when unknown.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// An exchange over TLS with a server stopped by SIGSTOP (its socket still
// takes the request) ends at interrupt() with Canceled.
TEST(ClientTls, InterruptEndsAnExchangeWithAStoppedServer) {
  wire_test::ServerProcess server;
  TestPki pki;
  ASSERT_TRUE(pki.make(server.dir(), "stopped", "IP:127.0.0.1"));
  ASSERT_TRUE(client_test::startTlsServer(server, pki));
  OrvaneClient c;
  orvane_client::TimeoutConfig t;
  t.operation_timeout_ms = 4 * 3'600'000;
  c.setTimeoutConfig(t);
  ASSERT_TRUE(c.connect(client_test::adminConnStr(server.port(), ";tls=true;ca=" + pki.ca)));
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  // Stopped for good before the request goes, so it cannot read it.
  ASSERT_TRUE(utils_test::waitFor([&] { return processState(server.pid()) == 'T'; }));
  auto pending = std::async(std::launch::async, [&] {
    return c.doOperation(op::Insert{"paused", std::string("\x05\x00\x00\x00\x00", 5), true});
  });
  // The request sits unread at the stopped server: the client waits for
  // the reply.
  const bool sent = utils_test::waitFor([&] { return bytesWaitAtServer(server.port()); });
  c.interrupt();
  const bool ended = utils_test::waitForReady(pending);
  ::kill(server.pid(), SIGCONT);
  EXPECT_TRUE(sent);
  ASSERT_TRUE(ended);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Canceled);
}

}  // namespace
