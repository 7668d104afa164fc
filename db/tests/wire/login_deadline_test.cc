// The login time of the wire server against clients that stretch it: bytes
// of a TLS handshake or record trickled one at a time, KeyUpdate messages
// that carry no data, replies never read. Whatever they do, a connection
// that has not logged in ends with its login time, and the owner gets in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/net/tests/hand_tls.h"
#include "lib/proto/operation.h"
#include "lib/utils/tests/wait.h"

// Named: the test programs are built as unity sources, where the file-local
// names of the other tests are in scope too.
namespace login_deadline_test {

namespace op = proto::operation;
using net_test::HandTls;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr const char* kOwner = "127.0.0.1";
constexpr const char* kOutsider = "127.0.0.2";
// Room for a handshake on a loaded machine; every trickle below lasts
// several times as long.
constexpr const char* kLoginTime = "  login_timeout_ms: 3000\n";
constexpr const char* kClosedInTime = "Session closed: no login in time";

// Starts `server` with TLS (a fresh self-signed certificate) and
// `session_yaml` (lines of the session section).
bool startTls(ServerProcess& server, std::string session_yaml) {
  ServerSettings s;
  if (!wire_test::useFreshTlsCertificate(s, server.dir())) return false;
  s.session_yaml = std::move(session_yaml);
  server.writeConfig(s);
  return server.start();
}

TEST(LoginDeadlineTest, TlsConnectionsEndAtTheLoginTimeHoweverTheyTrickle) {
  ServerProcess server;
  ASSERT_TRUE(startTls(server, kLoginTime));
  struct Case {
    const char* name;
    bool handshake_first;  // else the ClientHello is what trickles
    std::chrono::milliseconds gap;
    std::function<std::vector<std::string>(HandTls&)> pieces;
  };
  const Case cases[] = {
      {"trickled ClientHello", false, std::chrono::milliseconds(100),
       [](HandTls& t) { return net_test::bytewise(t.clientHello()); }},
      {"trickled Authenticate record", true, std::chrono::milliseconds(100),
       [](HandTls& t) {
         return net_test::bytewise(t.seal(wire_test::dataFrame(
             op::Authenticate{"admin", std::string(wire_test::defaultAdminKey())}, 1)));
       }},
      {"KeyUpdates without data", true, std::chrono::milliseconds(250),
       [](HandTls& t) {
         std::vector<std::string> updates;
         for (int i = 0; i < 30; ++i) updates.push_back(t.keyUpdate());
         return updates;
       }},
  };
  for (const Case& c : cases) {
    auto conn = WireClient::connectFrom(server.port(), kOutsider);
    ASSERT_TRUE(conn) << c.name;
    HandTls t;
    if (c.handshake_first) {
      ASSERT_TRUE(t.handshake(conn->fd())) << c.name;
    }
    const auto pieces = c.pieces(t);
    // Had the server waited for them all, each piece would have come in
    // well within the login time of the one before.
    EXPECT_LT(net_test::dripUntilGone(conn->fd(), pieces, c.gap), pieces.size()) << c.name;
  }
  EXPECT_TRUE(server.waitForLog(kClosedInTime));
}

TEST(LoginDeadlineTest, AClientThatNeverReadsEndsAtTheLoginTime) {
  ServerProcess server;
  ServerSettings s;
  // Without the login time on writes the send time-out would hold the
  // connection for ten minutes.
  s.session_yaml = std::string(kLoginTime) + "  send_timeout_ms: 600000\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto deaf = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(deaf);
  int small = 4096;
  ::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // Requests refused for want of a login, pipelined until the server
  // stops taking them and ends the connection; their replies are never
  // read.
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    burst += wire_test::frame(
        wire_test::rawPacket(i, static_cast<uint8_t>(op::OperationTag::Insert)));
  }
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    while (HandTls::sendAll(deaf->fd(), burst)) {
    }
    ended.store(true);
  });
  EXPECT_TRUE(utils_test::waitFor([&] { return ended.load(); }));
  ::shutdown(deaf->fd(), SHUT_RDWR);
  sender.join();
  EXPECT_EQ(server.logText().find("does not read its replies"), std::string::npos);
}

TEST(LoginDeadlineTest, TheOwnerGetsInUnderAFloodOfTrickledClientHellos) {
  // The owner's TLS client writes with write(): one refused at the door
  // must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ServerProcess server;
  ASSERT_TRUE(startTls(server, std::string(kLoginTime) + "  max_unauthenticated: 16\n"));
  // Sixteen addresses fill the room, one trickled ClientHello each, and
  // open another as soon as one is closed.
  std::atomic<bool> stop{false};
  std::atomic<bool> outlasted{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&, i] {
      const std::string from = "127.0.0." + std::to_string(10 + i);
      while (!stop.load()) {
        auto conn = WireClient::connectFrom(server.port(), from.c_str());
        if (!conn) continue;
        HandTls t;
        const auto hello = net_test::bytewise(t.clientHello());
        if (net_test::dripUntilGone(conn->fd(), hello, std::chrono::milliseconds(100)) ==
            hello.size()) {
          outlasted.store(true);
        }
      }
    });
  }
  bool served = false;
  utils_test::waitFor([&] {
    auto owner = WireClient::connectFrom(server.port(), kOwner, /*tls=*/true);
    if (owner && owner->loginAdmin()) {
      auto ins = owner->call(op::Insert{"orders", wire_test::makeDoc("o", 1), true});
      served = ins && ins->status == op::Status::ok;
    }
    // A trickled hello that lasts 22 s has outlasted many login times.
    return served || outlasted.load();
  });
  stop.store(true);
  for (std::thread& t : flood) t.join();
  EXPECT_TRUE(served);
  EXPECT_FALSE(outlasted.load());
}

}  // namespace login_deadline_test
