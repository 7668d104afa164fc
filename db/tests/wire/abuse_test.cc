// The wire server while outsiders abuse it: key guessers, connections that
// never log in, huge frames before login, clients that never read their
// replies, huge user names and floods of failed logins. A well-behaved
// client from another address must keep working throughout.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/wire/flood_util.h"
#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/proto/wire.h"
#include "lib/utils/tests/wait.h"

namespace {

namespace op = proto::operation;
using wire_test::prefixed;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr const char* kOwner = "127.0.0.1";
constexpr const char* kOutsider = "127.0.0.2";
// Four addresses of one outsider.
constexpr const char* kOutsiders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr std::string_view kWrongKey = "d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nd3I=";

// Lines of the session section for tests whose connections stay without
// a login for as long as the test takes.
constexpr const char* kNoLoginTimeLimit = "  login_timeout_ms: 600000\n";

// Starts `server` with the default settings and `session_yaml` (lines of
// the session section).
bool startWith(ServerProcess& server, std::string session_yaml = "") {
  ServerSettings s;
  s.session_yaml = std::move(session_yaml);
  server.writeConfig(s);
  return server.start();
}

// Starts `server` with the default settings, and logs the owner in once
// from its address, which makes that address the owner's.
bool startWithOwnersAddress(ServerProcess& server) {
  if (!startWith(server)) return false;
  auto first = WireClient::connectFrom(server.port(), kOwner);
  return first && first->loginAdmin();
}

// Starts `server` with the default settings over TLS, on a certificate of
// its own.
bool startWithTls(ServerProcess& server) {
  ServerSettings s;
  if (!wire_test::useFreshTlsCertificate(s, server.dir())) return false;
  server.writeConfig(s);
  return server.start();
}

// True when the owner, from its own address, logs in and stores a document
// of `size` bytes.
bool ownerIsServed(const ServerProcess& server, size_t size = 0) {
  auto owner = WireClient::connectFrom(server.port(), kOwner);
  if (!owner || !owner->loginAdmin()) return false;
  auto ins = owner->call(op::Insert{"orders", wire_test::makeDoc("o", 1, size), true});
  return ins && ins->status == op::Status::ok;
}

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

// True when the server has closed `fd` (without waiting; what it sent is
// left unread).
bool closedNow(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A data packet of `size` bytes with tag `tag` and filler after the header.
std::string paddedPacket(uint8_t tag, size_t size) {
  return wire_test::rawPacket(7, tag, std::string(size - proto::wire::kHeaderSize, 'p'));
}

TEST(AbuseTest, BeforeLoginFramesAreSmallAndOnlyLoginsAreDecoded) {
  ServerProcess server;
  ASSERT_TRUE(startWith(server));
  const std::string login = wire_test::dataFrame(op::Authenticate{"nobody", kWrongKey}, 7);
  // The largest frame a connection may send before login.
  const std::string largest_login =
      prefixed(1024, login.substr(4) + std::string(1024 - (login.size() - 4), '\0'));
  // A batch whose count no payload backs: refused by the decoder, were it
  // decoded.
  const std::string bad_batch = wire_test::frame(
      wire_test::rawPacket(7, 4, std::string("\x01\x00\x00\x00s\xff\xff\xff\xff", 9)));
  struct Case {
    const char* what;
    std::string bytes;
    bool answered;
  };
  const Case cases[] = {
      {"a login of the largest size", largest_login, true},
      {"a batch that does not decode", bad_batch, true},
      {"a flush a byte over the bound", wire_test::frame(paddedPacket(102, 1025)), false},
      {"a frame of the full message size", prefixed(16 * 1024 * 1024, std::string(65536, 'p')),
       false},
  };
  for (const Case& k : cases) {
    auto c = WireClient::connectFrom(server.port(), kOutsider);
    ASSERT_TRUE(c) << k.what;
    ASSERT_TRUE(c->sendRaw(k.bytes)) << k.what;
    auto r = c->readReply();
    EXPECT_EQ(r.has_value(), k.answered) << k.what;
    if (r) {
      EXPECT_EQ(r->status, op::Status::err) << k.what;
      EXPECT_EQ(r->packet_id, 7u) << k.what;
    }
  }
  EXPECT_TRUE(server.waitForLog("Message too large before login: 1025 bytes (max 1024)"));
  // A logged-in connection still takes frames up to the message size.
  EXPECT_TRUE(ownerIsServed(server, 64 * 1024));
}

TEST(AbuseTest, HugeFramesBeforeLoginTakeLittleMemory) {
  ServerProcess server;
  // Long enough that connections the server keeps are still open when the
  // memory is read.
  ASSERT_TRUE(startWith(server, "  login_timeout_ms: 120000\n"));
  const uint64_t before_kib = server.residentKiB();
  ASSERT_GT(before_kib, 0u);
  // The whole allowance of connections waiting to log in, each announcing
  // a frame of the full message size and sending a mebibyte of it.
  const std::string huge = prefixed(16 * 1024 * 1024, std::string(1024 * 1024, 'p'));
  std::vector<WireClient> clients;
  for (const char* from : kOutsiders) {
    for (int i = 0; i < 32; ++i) {
      auto c = WireClient::connectFrom(server.port(), from);
      ASSERT_TRUE(c);
      (void)c->sendRaw(huge);  // fails once the server has closed
      clients.push_back(std::move(*c));
    }
  }
  // Until every connection is closed, or the memory passes the bound.
  const uint64_t bound_kib = before_kib + 64 * 1024;
  uint64_t peak_kib = 0;
  const bool all_closed = utils_test::waitFor([&] {
    peak_kib = std::max(peak_kib, server.residentKiB());
    return peak_kib >= bound_kib || std::all_of(clients.begin(), clients.end(), [](auto& c) {
             return closedNow(c.fd());
           });
  });
  EXPECT_TRUE(all_closed);
  EXPECT_LT(peak_kib, bound_kib);
}

TEST(AbuseTest, AFullWaitingRoomStillLetsAPromptLoginIn) {
  ServerProcess server;
  // 128 may wait to log in, 32 per address; none is closed for its time
  // while the rounds' key checks run, however slowly.
  ASSERT_TRUE(startWith(server, kNoLoginTimeLimit));
  std::vector<WireClient> bare;
  for (const char* from : kOutsiders) {
    for (int i = 0; i < 32; ++i) {
      auto c = WireClient::connectFrom(server.port(), from);
      ASSERT_TRUE(c);
      bare.push_back(std::move(*c));
    }
  }
  for (int round = 0; round < 10; ++round) {
    auto owner = WireClient::connectFrom(server.port(), kOwner);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->loginAdmin()) << "round " << round;
    // The outsiders reopen what they lost, so the room is full again.
    for (const char* from : kOutsiders) {
      auto c = WireClient::connectFrom(server.port(), from);
      ASSERT_TRUE(c);
      bare.push_back(std::move(*c));
    }
  }
  // The first to go was the oldest connection of an address holding the
  // most: other addresses hold three quarters of the room together, so the
  // fourth outsider's connections took places of the first three.
  EXPECT_TRUE(bare.front().closedByPeer());
  EXPECT_TRUE(server.waitForLog(
      "Too many connections waiting to log in: closed the oldest of 32 from 127.0.0.2 for one "
      "from 127.0.0.5"));
  EXPECT_TRUE(server.waitForLog(" for one from 127.0.0.1"));
}

// Floods of bare connections, each reopened as soon as it is closed, from
// many addresses with one each or a few with many: the owner, from an
// address it logged in from before, still gets in, and so does a client
// new to the server that retries now and then.
TEST(AbuseTest, FloodsOfBareConnectionsKeepNeitherTheOwnerNorNewcomersOut) {
  ServerProcess server;
  ASSERT_TRUE(startWithOwnersAddress(server));
  struct Case {
    const char* what;
    int addresses;
    int per_address;
    const char* from;
  };
  const Case cases[] = {
      {"128 x 1", 128, 1, "127.1.0.1"},
      {"500 x 1", 500, 1, "127.2.0.1"},
      {"4 x 32", 4, 32, "127.3.0.1"},
  };
  for (const Case& c : cases) {
    wire_test::BareFlood flood(server.port(), c.addresses, c.per_address, c.from);
    flood.start();
    ASSERT_TRUE(utils_test::waitFor([&] { return flood.opened(); })) << c.what;
    int owner_in = 0;
    for (int i = 0; i < 10; ++i) {
      auto owner = WireClient::connectFrom(server.port(), kOwner);
      if (owner && owner->loginAdmin()) ++owner_in;
    }
    EXPECT_GE(owner_in, 9) << c.what;
    // A newcomer backs off between tries, as a client refused would.
    const std::string newcomer = wire_test::loopbackAddress(c.from, 1000);
    const bool newcomer_in = utils_test::waitFor([&] {
      auto n = WireClient::connectFrom(server.port(), newcomer.c_str());
      if (n && n->loginAdmin()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return false;
    });
    EXPECT_TRUE(newcomer_in) << c.what;
    flood.stop();
  }
}

// Crowds of bare connections that retry on a pace a hold would have to
// outlast, or at once, from hundreds of addresses: a client that tries once
// from an address new to the server gets in most of the time, whatever
// the crowd's timing, over TLS too (where a crowd's handshakes, sent or
// not, hold their places as bare sockets do), and the owner does so at once
// after a restart, from an address it logged in from before it.
TEST(AbuseTest, CrowdsOfOneSocketAddressesKeepOutNeitherOneTryClientsNorTheRestartedOwner) {
  constexpr const char* kClientKey = "Y2xpZW50Y2xpZW50Y2xpZW50Y2xpZW50Y2xpZW50Y2w=";
  ServerProcess server;
  ServerProcess tls_server;
  ASSERT_TRUE(startWith(server));
  ASSERT_TRUE(startWithTls(tls_server));
  for (auto [on, tls] : {std::pair{&server, false}, {&tls_server, true}}) {
    auto owner = WireClient::connectFrom(on->port(), kOwner, tls);
    ASSERT_TRUE(owner && owner->loginAdmin());
    auto made = owner->call(op::Create{op::DocType::User, "",
                                       wire_test::userPayload("client", 1, kClientKey), false,
                                       std::nullopt});
    ASSERT_TRUE(made && made->status == op::Status::ok);
  }
  struct Crowd {
    int addresses;
    int per_address;
    const char* from;
    int refused_pause_ms;  // 0: greedy
  };
  // Runs the crowds against `on` until each has been refused a while, so
  // every place is contested, and counts which of `tries` calls of
  // `one_try` made meanwhile succeed.
  auto amid = [](const ServerProcess& on, std::vector<Crowd> crowds, int tries, auto one_try) {
    std::vector<std::unique_ptr<wire_test::BareFlood>> floods;
    for (const Crowd& c : crowds) {
      floods.push_back(std::make_unique<wire_test::BareFlood>(
          on.port(), c.addresses, c.per_address, c.from, c.refused_pause_ms));
      floods.back()->start();
    }
    for (auto& f : floods) {
      EXPECT_TRUE(utils_test::waitFor([&] { return f->opened() && f->refused() >= 50; }));
    }
    int in = 0;
    for (int i = 0; i < tries; ++i) in += one_try() ? 1 : 0;
    for (auto& f : floods) f->stop();
    return in;
  };
  struct Case {
    const char* what;
    std::vector<Crowd> crowds;
    bool tls;
  };
  const Case cases[] = {
      {"100 x 1, paced", {{100, 1, "127.4.0.1", 510}}, false},
      {"300 x 1, paced", {{300, 1, "127.5.0.1", 510}}, false},
      {"500 x 1 and 4 x 32, greedy", {{500, 1, "127.6.0.1", 0}, {4, 32, "127.7.0.1", 0}}, false},
      {"400 x 1, paced, TLS", {{400, 1, "127.11.0.1", 510}}, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    const ServerProcess& on = c.tls ? tls_server : server;
    const int in = amid(on, c.crowds, 10, [&] {
      const std::string fresh = wire_test::loopbackAddress("127.8.0.1", round++);
      auto n = WireClient::connectFrom(on.port(), fresh.c_str(), c.tls);
      if (!n) return false;
      auto r = n->login("client", kClientKey);
      return r && r->status == op::Status::ok;
    });
    EXPECT_GE(in, 5) << c.what;
  }

  // The owner's address outlives a restart, in a file of the server's own.
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitExit(), 0);
  const std::filesystem::path kept = std::filesystem::path(server.dir()) / "_admin_addresses";
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(server.start());
  const int owner_in =
      amid(server, {{500, 1, "127.9.0.1", 510}, {4, 32, "127.10.0.1", 0}}, 5, [&] {
        auto owner = WireClient::connectFrom(server.port(), kOwner);
        return owner && owner->loginAdmin();
      });
  EXPECT_EQ(owner_in, 5);
}

// With the server on 127.0.0.1 every local process shares the owner's
// address. A crowd holding that address's whole quarter of the connections
// waiting to log in and more, and reopening each as soon as it is closed,
// bare, having sent a byte, or trickling a byte every few milliseconds
// without ever finishing a frame or a TLS handshake (so that it never
// looks silent), over plain TCP or TLS, keeps the owner out no more than a
// crowd from elsewhere; the quarter still binds the crowd, so a client
// from another address gets in at its first try.
TEST(AbuseTest, ACrowdOnTheOwnersOwnAddressCannotKeepTheOwnerOut) {
  // A TLS login whose connection the crowd's churn closed fails its write
  // instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  ServerProcess server;
  ServerProcess tls_server;
  ASSERT_TRUE(startWith(server));
  ASSERT_TRUE(startWithTls(tls_server));
  for (auto [on, tls] : {std::pair{&server, false}, {&tls_server, true}}) {
    auto first = WireClient::connectFrom(on->port(), kOwner, tls);
    ASSERT_TRUE(first && first->loginAdmin());
  }
  struct Case {
    const char* what;
    int sockets;                // all from the owner's address
    std::string_view greeting;  // what each sends once open
    int trickle_ms;             // then a byte this often (0: nothing)
    bool tls;
  };
  // A frame of 1,000 bytes (a login's size), and a TLS handshake record of
  // 16 KiB: neither ever arrives whole.
  constexpr std::string_view kFramePrefix("\xe8\x03\x00\x00", 4);
  constexpr std::string_view kRecordHeader("\x16\x03\x01\x40\x00", 5);
  const Case cases[] = {
      {"32 bare", 32, "", 0, false},
      {"48 that sent a byte", 48, "\x01", 0, false},
      {"32 bare, TLS", 32, "", 0, true},
      {"40 trickling a frame, a byte each 10 ms", 40, kFramePrefix, 10, false},
      {"40 trickling a handshake, a byte each 3 ms, TLS", 40, kRecordHeader, 3, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    const ServerProcess& on = c.tls ? tls_server : server;
    wire_test::BareFlood crowd(on.port(), 1, c.sockets, kOwner, 0, std::string(c.greeting),
                               c.trickle_ms);
    crowd.start();
    ASSERT_TRUE(utils_test::waitFor([&] { return crowd.opened(); })) << c.what;
    // A crowd larger than the address's quarter churns through its places
    // before the owner tries: every place is contested.
    if (c.sockets > 32) {
      ASSERT_TRUE(utils_test::waitFor([&] { return crowd.reopened() >= 16; })) << c.what;
    }
    int owner_in = 0;
    for (int i = 0; i < 10; ++i) {
      auto owner = WireClient::connectFrom(on.port(), kOwner, c.tls);
      if (owner && owner->loginAdmin()) ++owner_in;
    }
    EXPECT_GE(owner_in, 8) << c.what;
    const std::string elsewhere = wire_test::loopbackAddress("127.12.0.1", round++);
    auto other = WireClient::connectFrom(on.port(), elsewhere.c_str(), c.tls);
    EXPECT_TRUE(other && other->loginAdmin()) << c.what;
    crowd.stop();
  }
  // The owner's connections took the places of the crowd's own.
  EXPECT_TRUE(server.waitForLog(" from 127.0.0.1 for one from 127.0.0.1"));
}

// Every local process shares the owner's address: its guesses there, key
// texts that are no key at all or well-formed wrong keys, neither lock the
// owner (who has the right key) out nor make the address a stranger's,
// while the guesser is still refused, and slowed once locked out.
TEST(AbuseTest, GuessesFromTheOwnersAddressDoNotLockTheOwnerOut) {
  ServerProcess server;
  ASSERT_TRUE(startWithOwnersAddress(server));
  struct Case {
    const char* what;
    std::string_view key;
    const char* sixth_answer;  // what the sixth guess is told
  };
  const Case cases[] = {
      {"key texts that are no key", "not a key at all", "invalid_credentials"},
      {"wrong keys", kWrongKey, "account_locked"},
  };
  for (const Case& c : cases) {
    std::string answer;
    for (int i = 0; i < 6; ++i) {
      auto guesser = WireClient::connectFrom(server.port(), kOwner);
      ASSERT_TRUE(guesser) << c.what;
      auto r = guesser->login("admin", c.key);
      ASSERT_TRUE(r && r->status == op::Status::err && r->data) << c.what;
      answer = *r->data;
    }
    EXPECT_NE(answer.find(c.sixth_answer), std::string::npos) << c.what << ": " << answer;
    // Once locked out, a guess stays refused.
    if (std::string_view(c.sixth_answer) == "account_locked") {
      auto guesser = WireClient::connectFrom(server.port(), kOwner);
      ASSERT_TRUE(guesser);
      EXPECT_TRUE(isLockedOut(guesser->login("admin", c.key)));
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ownerIsServed(server)) << c.what << " " << i;
  }
  // The address is still the owner's, in the file that outlives a restart.
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitExit(), 0);
  std::ifstream file(std::filesystem::path(server.dir()) / "_admin_addresses");
  const std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("\n127.0.0.1 "), std::string::npos) << kept;
}

// A crowd of local processes, each looping logins as the owner with wrong
// keys on connections of the owner's address, neither keeps the owner out
// nor makes the owner's logins wait behind its key checks: once the name
// is locked out there, the key that logged in before decides at once.
TEST(AbuseTest, AWrongKeyCrowdOnTheOwnersAddressLetsTheOwnerIn) {
  ServerProcess server;
  ASSERT_TRUE(startWithOwnersAddress(server));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.emplace_back([&] {
      while (!stop.load()) {
        auto c = WireClient::connectFrom(server.port(), kOwner);
        if (!c) continue;
        // Until the server closes the connection (displaced, or its login
        // time up), then again on a new one.
        while (!stop.load()) {
          auto r = c->login("admin", kWrongKey);
          if (!r || r->status == op::Status::ok) break;
          refused.fetch_add(1);
        }
      }
    });
  }
  // The crowd has locked the name out there and keeps going.
  EXPECT_TRUE(utils_test::waitFor([&] { return refused.load() >= 200; }));
  // Whether the owner's login skips the crowd's key checks is counted by
  // the security unit tests; here the owner must get in while the crowd
  // goes on, however slowly a loaded machine answers (the times are shown).
  int served = 0;
  std::vector<long long> took_ms;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto owner = WireClient::connectFrom(server.port(), kOwner);
    const bool in = owner && owner->loginAdmin();
    const auto took = std::chrono::steady_clock::now() - start;
    if (in) ++served;
    took_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  const int refused_meanwhile = refused.load();
  EXPECT_TRUE(utils_test::waitFor([&] { return refused.load() > refused_meanwhile; }))
      << "the crowd stopped";
  stop.store(true);
  for (std::thread& t : crowd) t.join();
  std::string times;
  for (long long ms : took_ms) times += std::to_string(ms) + "ms ";
  EXPECT_GE(served, 8) << "logged in: " << served << "; took " << times;
  // The guesses went on being refused as locked out, and never got in.
  auto guesser = WireClient::connectFrom(server.port(), kOwner);
  ASSERT_TRUE(guesser);
  EXPECT_TRUE(isLockedOut(guesser->login("admin", kWrongKey)));
}

TEST(AbuseTest, LateBytesDoNotStretchTheLoginTime) {
  ServerProcess server;
  ASSERT_TRUE(startWith(server, "  login_timeout_ms: 2000\n"));
  const std::string login =
      wire_test::dataFrame(op::Authenticate{"admin", wire_test::defaultAdminKey()}, 1);
  auto c = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(c);
  // A request refused for want of a login: once it is answered, the
  // server's login time is surely running, however late it took the
  // connection up.
  auto refused = c->call(op::Insert{"orders", wire_test::makeDoc("o", 1), true});
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, op::Status::err);
  const auto running = std::chrono::steady_clock::now();
  // One byte shortly before the login time is up, the rest well after it
  // but within a whole login time of the first: a read that waited the
  // full time again would take it and log the client in.
  std::this_thread::sleep_until(running + std::chrono::milliseconds(1500));
  // On a loaded machine the time may be up already and the server gone:
  // the login must fail either way.
  (void)c->sendRaw(login.substr(0, 1));
  std::this_thread::sleep_until(running + std::chrono::milliseconds(2900));
  (void)c->sendRaw(login.substr(1));
  auto r = c->readReply();
  EXPECT_FALSE(r && r->status == op::Status::ok);
  EXPECT_TRUE(server.waitForLog("Session closed: no login in time"));
}

TEST(AbuseTest, FailedLoginsNeitherForgeNorFloodTheLog) {
  ServerProcess server;
  // The flood's connections never log in; a slow machine must not see
  // them closed for their time before they are done.
  ASSERT_TRUE(startWith(server, kNoLoginTimeLimit));
  auto forger = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(forger);
  auto r = forger->login("x\n[1767225600000][ERROR][security] FORGED\x1b[2J", kWrongKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, op::Status::err);
  EXPECT_TRUE(server.waitForLog(
      "[ WARN][server] Auth FAILED: uid='x\\n[1767225600000][ERROR][security] FORGED\\x1b[2J' "
      "from 127.0.0.2: error.InvalidCredentials"));
  // A name is shown whole, past a NUL, with its bytes beyond ASCII that
  // could end or forge a line escaped.
  ASSERT_TRUE(forger->login(std::string("admin\0x\xc2\x85\xe2\x80\xa8", 12), kWrongKey));
  EXPECT_TRUE(server.waitForLog("Auth FAILED: uid='admin\\x00x\\u0085\\u2028' from 127.0.0.2"));
  // Nor can a name pass for the text around it: it stays inside its quotes,
  // a quote of its own escaped.
  auto spoofer = WireClient::connectFrom(server.port(), "127.0.0.9");
  ASSERT_TRUE(spoofer);
  ASSERT_TRUE(
      spoofer->login("root from 10.66.6.6: error.InvalidCredentials; uid='admin", kWrongKey));
  EXPECT_TRUE(server.waitForLog(
      "Auth FAILED: uid='root from 10.66.6.6: error.InvalidCredentials; uid=\\'admin' from "
      "127.0.0.9: error.InvalidCredentials"));

  // 16 connections from four addresses, each failing to log in again and
  // again (with keys that are not keys: no key check slows them).
  const size_t before = server.logText().size() + server.stderrText().size();
  std::vector<std::thread> floods;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    floods.emplace_back([&, i] {
      auto c = WireClient::connectFrom(server.port(), kOutsiders[i % 4]);
      if (!c) return;
      for (int n = 0; n < 500; ++n) {
        auto fail = c->login("nobody", "AAAA");
        if (!fail) return;
        answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : floods) t.join();
  EXPECT_EQ(answered.load(), 16 * 500);
  const std::string log = server.logText() + server.stderrText();
  EXPECT_EQ(log.find("FORGED\x1b"), std::string::npos);
  EXPECT_EQ(log.find("\n[1767225600000]"), std::string::npos);
  // 8,000 failed logins; without a budget each wrote lines of its own.
  EXPECT_LT(log.size() - before, 100'000u);
  EXPECT_TRUE(ownerIsServed(server));
}

// Failed logins, the lock-outs they cause and the refusals after them all
// share one budget of 60 lines a minute, however many addresses send them.
TEST(AbuseTest, StrangersFromManyAddressesShareOneLogBudget) {
  ServerProcess server;
  ASSERT_TRUE(startWith(server, kNoLoginTimeLimit));
  const size_t log_before = server.logText().size();
  const size_t stderr_before = server.stderrText().size();
  for (int a = 0; a < 150; ++a) {
    const std::string from = wire_test::loopbackAddress("127.4.0.1", a);
    auto c = WireClient::connectFrom(server.port(), from.c_str());
    ASSERT_TRUE(c) << from;
    // Keys that are not keys for a user (refused, counted towards
    // nothing) and unknown names: no key check, a lock-out per address,
    // and a login refused during it.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(c->login("admin", "AAA")) << from;
      ASSERT_TRUE(c->login("nobody" + std::to_string(i), kWrongKey)) << from;
    }
    ASSERT_TRUE(c->login("nobody", kWrongKey)) << from;
  }
  const std::string log =
      server.logText().substr(log_before) + server.stderrText().substr(stderr_before);
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 60) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 100'000u);
  EXPECT_TRUE(ownerIsServed(server));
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
  // 200 failed logins on one connection, whatever the machine's speed.
  ASSERT_TRUE(startWith(server, kNoLoginTimeLimit));
  auto outsider = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(outsider);
  // Names beyond the longest a user may have, as long as a frame before
  // login may carry.
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(i) + std::string(900, 'u');
    auto r = outsider->login(name, kWrongKey);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, op::Status::err);
  }
  // 200 names of 900 bytes would be 180 KB of log; each line shows a
  // bounded name.
  EXPECT_LT(server.stderrText().size() + server.logText().size(), 100'000u);
  EXPECT_TRUE(server.waitForLog("...(901 bytes)"));
  // A longer one does not even fit the frame a connection may send before
  // it has logged in.
  auto longer = WireClient::connectFrom(server.port(), kOutsider);
  ASSERT_TRUE(longer);
  ASSERT_TRUE(longer->sendRawPacket(op::Authenticate{std::string(60'000, 'u'), kWrongKey}));
  EXPECT_TRUE(longer->closedByPeer());
  auto owner = WireClient::connectFrom(server.port(), kOwner);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->loginAdmin());
}

// Out of descriptors, the accept loop says so once per run of failures (not
// once per try) and takes connections again once some are free. A busy
// machine may free a descriptor for a moment, which ends a run early: the
// test does that on purpose, so a run that ends and starts again is part
// of what it checks rather than a flake.
TEST(AbuseTest, RunningOutOfDescriptorsIsLoggedOncePerRun) {
  ServerProcess server;
  ASSERT_TRUE(startWith(server));
  ASSERT_TRUE(ownerIsServed(server));
  // The accept loop's lines in order: 'F' for a failure reported, 'A' for
  // accepting again.
  const auto acceptLines = [&] {
    const std::string log = server.logText();
    std::string seen;
    size_t at = 0;
    while (at < log.size()) {
      size_t eol = log.find('\n', at);
      if (eol == std::string::npos) eol = log.size();
      const std::string_view line(log.data() + at, eol - at);
      if (line.find("Accept error") != std::string_view::npos ||
          line.find("No file descriptor free") != std::string_view::npos) {
        seen += 'F';
      } else if (line.find("Accepting connections again") != std::string_view::npos) {
        seen += 'A';
      }
      at = eol + 1;
    }
    return seen;
  };
  // One report per run: never two failures without a success between.
  const auto oncePerRun = [](const std::string& seen) {
    return seen.find("FF") == std::string::npos;
  };
  const auto failures = [](const std::string& seen) {
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), 'F'));
  };
  // The descriptors the server has open now.
  const auto openNow = [&] {
    size_t open = 0;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(server.pid()) + "/fd")) {
      (void)e;
      ++open;
    }
    return static_cast<rlim_t>(open);
  };
  rlimit old{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const auto limitTo = [&](rlim_t n) {
    const rlimit low{n, old.rlim_max};
    return ::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr) == 0;
  };
  // The server may keep what it has open, and open nothing more.
  ASSERT_TRUE(limitTo(openNow()));
  // Connections that take what is still free; the loop then runs out.
  std::vector<WireClient> held;
  for (int i = 0; i < 4; ++i) {
    if (auto c = WireClient::connectFrom(server.port(), kOutsider)) held.push_back(std::move(*c));
  }
  ASSERT_TRUE(utils_test::waitFor([&] { return failures(acceptLines()) != 0; }));
  // Time for a loop that retried without pause to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(oncePerRun(acceptLines())) << server.logText();
  EXPECT_TRUE(server.waitForLog("No file descriptor free (error.TooManyOpenFiles)"));

  // One descriptor free for a moment: a waiting connection takes it, which
  // ends the run, and the next one starts a new run with a line of its own.
  const size_t before = failures(acceptLines());
  // More connections waiting than descriptors will be free.
  for (int i = 0; i < 4; ++i) {
    if (auto c = WireClient::connectFrom(server.port(), kOutsider)) held.push_back(std::move(*c));
  }
  // The server's own work may take a descriptor meanwhile: each look frees
  // one more than it has open, until a connection takes one and the next
  // finds none.
  ASSERT_TRUE(utils_test::waitFor([&] {
    if (failures(acceptLines()) > before) return true;
    EXPECT_TRUE(limitTo(openNow() + 1));
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(oncePerRun(acceptLines())) << server.logText();

  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(ownerIsServed(server));
  EXPECT_TRUE(server.waitForLog("Accepting connections again"));
}

}  // namespace
