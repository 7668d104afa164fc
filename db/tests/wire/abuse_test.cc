// The wire server while outsiders abuse it: key guessers, connections that
// never log in, clients that never read their replies and huge user names.
// A well-behaved client from another address must keep working throughout.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/utils/tests/wait.h"

namespace {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr const char* kOwner = "127.0.0.1";
constexpr const char* kOutsider = "127.0.0.2";
constexpr std::string_view kWrongKey = "d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nd3I=";

bool isLockedOut(const utils::Result<wire_test::WireReply>& r) {
  return r && r->status == op::Status::err && r->data &&
         r->data->find("account_locked") != std::string::npos;
}

TEST(AbuseTest, GuessedKeysLockOutTheGuesserNotTheOwner) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});
  ASSERT_TRUE(server.start());
  // A connection per guess: one that has not logged in within the login
  // time is closed, and on a loaded machine five key checks may take longer.
  for (int i = 0; i < 5; ++i) {
    auto guesser = WireClient::connectFrom(server.port(), kOutsider);
    ASSERT_TRUE(guesser);
    auto r = guesser->login("admin", kWrongKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::err);
  }
  // The guesser's address is locked out, even with the right key.
  auto guesser = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(guesser);
  EXPECT_TRUE(isLockedOut(guesser->login("admin", wire_test::defaultAdminKey())));
  EXPECT_TRUE(server.waitForLog("User 'admin' from 127.0.0.2 locked out"));
  // The owner, on another address, logs in and works.
  auto owner = WireClient::connectFrom(server.port(), kOwner);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->loginAdmin());
  auto ins = owner->call(op::Insert{"orders", wire_test::makeDoc("o", 1), true});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->status, op::Status::ok);
}

TEST(AbuseTest, ConnectionsThatNeverLogInCannotShutOutUsers) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});  // max_sessions 64
  ASSERT_TRUE(server.start());
  std::vector<WireClient> idle;
  for (int i = 0; i < 70; ++i) {
    auto c = WireClient::connectFrom(server.port(), kOutsider);
    ASSERT_TRUE(c) << i;
    idle.push_back(std::move(*c));
  }
  // One address gets a quarter of the 128 connections waiting to log in.
  EXPECT_TRUE(server.waitForLog(
      "Too many connections waiting to log in (32 from 127.0.0.2), rejecting new connection"));
  auto owner = WireClient::connectFrom(server.port(), kOwner);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->loginAdmin());
  auto ins = owner->call(op::Insert{"orders", wire_test::makeDoc("o", 1), true});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->status, op::Status::ok);
}

TEST(AbuseTest, ConnectionsThatDoNotLogInInTimeAreClosed) {
  ServerProcess server;
  ServerSettings s;
  s.session_yaml = "  login_timeout_ms: 300\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto user = WireClient::connect(server.port());
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->loginAdmin());

  auto silent = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->closedByPeer());
  EXPECT_TRUE(server.waitForLog("Session closed: no login in time"));

  // Trickled bytes of a frame that never completes do not extend the time.
  auto trickler = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(trickler);
  ASSERT_TRUE(trickler->sendRaw(std::string("\x00\x10\x00\x00", 4)));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop.load()) {
      if (::send(trickler->fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(trickler->closedByPeer());
  stop.store(true);
  drip.join();

  // The logged-in client, older than both, is still served.
  auto ins = user->call(op::Insert{"orders", wire_test::makeDoc("o", 1), true});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->status, op::Status::ok);
}

TEST(AbuseTest, AClientThatDoesNotReadItsRepliesLosesItsSession) {
  ServerProcess server;
  ServerSettings s;
  s.session_yaml = "  send_timeout_ms: 300\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto reader = WireClient::connect(server.port());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->loginAdmin());
  auto ins = reader->call(op::Insert{"big", wire_test::makeDoc("b", 1, 900 * 1024), true});
  ASSERT_TRUE(ins && ins->data);
  const auto key = wire_test::parseKeyText(wire_test::keyOfInsertReply(*ins->data));

  auto deaf = WireClient::connect(server.port());
  ASSERT_TRUE(deaf);
  int small = 4096;
  ::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(deaf->loginAdmin());
  // Far more reply bytes than the socket buffers hold, never read.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(deaf->sendRawPacket(op::Read{"big", key}));
  EXPECT_TRUE(server.waitForLog("Session closed: the client does not read its replies"));

  auto again = reader->call(op::Read{"big", key});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, op::Status::ok);
}

TEST(AbuseTest, HugeUserNamesAreRefusedAndNotLoggedWhole) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});
  ASSERT_TRUE(server.start());
  auto outsider = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(outsider);
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(i) + std::string(60'000, 'u');
    auto r = outsider->login(name, kWrongKey);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, op::Status::err);
  }
  // 200 names of 60 KB would be 12 MB of log; each line shows a bounded name.
  EXPECT_LT(server.stderrText().size() + server.logText().size(), 1'000'000u);
  EXPECT_NE(server.stderrText().find("...(60001 bytes)"), std::string::npos);
  auto owner = WireClient::connectFrom(server.port(), kOwner);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->loginAdmin());
}

}  // namespace
