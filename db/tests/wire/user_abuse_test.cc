// The wire server while the holder of a valid key (a read-only user, not
// the owner) abuses it: floods of refused requests that would rotate the
// other lines out of the log, replies it never reads, and frames it sends
// only in part or a byte at a time.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/net/io.h"
#include "lib/net/tests/hand_tls.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/utils/coding.h"
#include "lib/utils/tests/wait.h"
#include "lib/utils/time.h"

// Named: the test programs are built as unity sources, where the file-local
// names of the other tests are in scope too.
namespace user_abuse_test {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;
using net_test::HandTls;

constexpr const char* kReader = "reader";

// Creates the read-only user kReader through an admin session; its key.
std::string createReader(const ServerProcess& server, bool tls = false) {
  auto admin = WireClient::connect(server.port(), tls);
  if (!admin || !admin->loginAdmin()) return {};
  auto r = admin->call(op::Create{op::DocType::User, "", wire_test::userPayload(kReader, 2)});
  return r && r->status == op::Status::ok && r->data ? *r->data : std::string();
}

// A connection logged in as kReader, or nothing.
std::optional<WireClient> reader(const ServerProcess& server, const std::string& key,
                                 bool tls = false) {
  auto c = WireClient::connect(server.port(), tls);
  if (!c) return std::nullopt;
  auto r = c->login(kReader, key);
  if (!r || r->status != op::Status::ok) return std::nullopt;
  return std::move(*c);
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Sends `n` requests without waiting, then reads their replies; true when
// every one was answered.
bool pipeline(WireClient& c, const op::Operation& request, int n) {
  for (int i = 0; i < n; ++i) {
    if (!c.sendRawPacket(request)) return false;
  }
  for (int i = 0; i < n; ++i) {
    if (!c.readReply()) return false;
  }
  return true;
}

// Refused Inserts, pipelined by a read-only user, write a few lines per
// connection and a bounded number in all, whatever their count; the first
// line of another kind still shows, and a later line tells how many were
// left out.
TEST(UserAbuseTest, LinesThatLoggedInUsersCauseHaveABudget) {
  ServerProcess server;
  ServerSettings s;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  const std::string key = createReader(server);
  ASSERT_FALSE(key.empty());
  const size_t before = server.logText().size();

  const std::string doc = wire_test::makeDoc("x", 1);
  const op::Insert refused{"orders", doc, true};
  {
    auto flood = reader(server, key);
    ASSERT_TRUE(flood);
    for (int round = 0; round < 10; ++round) ASSERT_TRUE(pipeline(*flood, refused, 300));
    // A fault of another kind after the flood.
    auto missing = flood->call(op::Read{"no_such_store", op::u128{}});
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->status, op::Status::ok);
  }
  const std::string flooded = server.logText().substr(before);
  EXPECT_GE(count(flooded, "Error handling operation: error.PermissionDenied"), 1u);
  // 3,000 refusals; a few lines.
  EXPECT_LE(count(flooded, "Error handling operation"), 12u) << flooded.substr(0, 4000);
  EXPECT_LT(flooded.size(), 10'000u);
  EXPECT_EQ(count(flooded, "error.StoreNotFound"), 1u) << flooded.substr(0, 4000);

  // Once the flooding connection has ended, the next line of another one
  // says how many were left out. Each try logs a line: the tries are few.
  int tries = 0;
  ASSERT_TRUE(utils_test::waitFor([&] {
    auto next = reader(server, key);
    if (!next || !next->call(refused)) return false;
    ++tries;
    return tries == 10 || server.logText().find("earlier lines left out)") != std::string::npos;
  }));
  EXPECT_NE(server.logText().find("earlier lines left out)"), std::string::npos);
}

// A user who opens sessions in a loop and never reads their replies
// writes a bounded number of session end lines however often it does so.
TEST(UserAbuseTest, SessionsEndedInALoopHaveABudget) {
  ServerProcess server;
  ServerSettings s;
  // 8 places: the reader may hold 3 at once, so each login it gets after
  // the first three means one of its earlier sessions has ended.
  s.max_sessions = 8;
  constexpr int kReaderPlaces = 3;
  s.session_yaml = "  send_timeout_ms: 100\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto admin = WireClient::connect(server.port());
  ASSERT_TRUE(admin && admin->loginAdmin());
  auto ins = admin->call(op::Insert{"big", wire_test::makeDoc("b", 1, 900 * 1024), true});
  ASSERT_TRUE(ins && ins->data);
  const auto id = wire_test::parseKeyText(wire_test::keyOfInsertReply(*ins->data));
  const std::string key = createReader(server);
  ASSERT_FALSE(key.empty());
  auto nextSession = [&] {
    std::optional<WireClient> c;
    EXPECT_TRUE(utils_test::waitFor([&] { return (c = reader(server, key)).has_value(); }));
    return c;
  };
  constexpr int kSessions = 20;
  std::vector<WireClient> deaf;
  for (int i = 0; i < kSessions; ++i) {
    auto c = nextSession();
    ASSERT_TRUE(c);
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // The server may end the session before all are sent (its send time-out
    // is short): a refused send then is the behaviour under test, not a fault.
    for (int r = 0; r < 64; ++r) {
      if (!c->sendRawPacket(op::Read{"big", id})) break;
    }
    deaf.push_back(std::move(*c));
  }
  // Once the reader holds every place of its own again, every deaf session
  // has ended.
  std::vector<WireClient> held;
  for (int i = 0; i < kReaderPlaces; ++i) {
    auto c = nextSession();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  constexpr std::string_view kClosed = "Session closed: the client does not read its replies";
  EXPECT_GE(count(server.logText(), kClosed), 1u);
  EXPECT_LE(count(server.logText(), kClosed), 12u) << server.logText().substr(0, 4000);
}

// The time stamp of the first log line holding `needle`, or 0.
int64_t loggedAt(const std::string& log, std::string_view needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos) return 0;
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  if (log[start] != '[') return 0;
  int64_t ms = 0;
  const char* first = log.data() + start + 1;
  std::from_chars(first, log.data() + at, ms);
  return ms;
}

// A client that pipelines reads of a large document and never reads the
// replies loses its session within the send time-out of the last bytes the
// server could send it (not a whole time-out after a send that moved a few
// bytes), over plain TCP and TLS alike.
TEST(UserAbuseTest, AClientThatNeverReadsEndsWithinTheSendTimeOut) {
  constexpr int64_t kSendTimeoutMs = 2000;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerProcess server;
    ServerSettings s;
    s.session_yaml = "  send_timeout_ms: " + std::to_string(kSendTimeoutMs) + "\n";
    if (tls) {
      ASSERT_TRUE(wire_test::useFreshTlsCertificate(s, server.dir()));
    }
    server.writeConfig(s);
    ASSERT_TRUE(server.start());

    auto admin = WireClient::connect(server.port(), tls);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->loginAdmin());
    auto ins = admin->call(op::Insert{"big", wire_test::makeDoc("b", 1, 900 * 1024), true});
    ASSERT_TRUE(ins && ins->data);
    const auto id = wire_test::parseKeyText(wire_test::keyOfInsertReply(*ins->data));
    auto created = admin->call(op::Create{op::DocType::User, "",
                                          wire_test::userPayload(kReader, 2)});
    ASSERT_TRUE(created && created->status == op::Status::ok && created->data);

    auto deaf = WireClient::connect(server.port(), tls);
    ASSERT_TRUE(deaf);
    int small = 4096;
    ::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(deaf->login(kReader, *created->data));
    // Far more reply bytes than the socket buffers hold, never read: the
    // server's writes stop making progress about when the last request is
    // in, and the session must end one send time-out later.
    const int64_t sending = utils::time::nowMillis();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(deaf->sendRawPacket(op::Read{"big", id}));
    const int64_t sent = utils::time::nowMillis();
    constexpr std::string_view kClosed = "Session closed: the client does not read its replies";
    ASSERT_TRUE(server.waitForLog(kClosed));
    const int64_t closed = loggedAt(server.logText(), kClosed);
    // Not before the time-out either: the first reply went out after the
    // first request came in.
    EXPECT_GE(closed - sending, kSendTimeoutMs);
    // A send restarted whenever it moved bytes, and a TLS close waiting a
    // time-out of its own, end it at three time-outs or later. The bound
    // leaves a busy machine one and a half time-outs of slack.
    EXPECT_LT(closed - sent, kSendTimeoutMs * 5 / 2) << server.logText();

    auto again = admin->call(op::Read{"big", id});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, op::Status::ok);
  }
}

// Sessions of a read-only user that each announce a frame of the largest
// size and send all of it but its last byte hold, together, what the
// server's frame budget allows, not a frame each: the sessions that find
// no room are closed, the server's memory stays bounded, and the owner's
// large frames are served meanwhile.
TEST(UserAbuseTest, PartlySentFramesOfAUserHoldBoundedMemory) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});
  ASSERT_TRUE(server.start());
  const std::string key = createReader(server);
  ASSERT_FALSE(key.empty());
  // Three times the budget (64 MiB) in frames, were each one held.
  constexpr int kSessions = 12;
  std::vector<WireClient> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto c = reader(server, key);
    ASSERT_TRUE(c) << i;
    sessions.push_back(std::move(*c));
  }
  const uint64_t before_kib = server.residentKiB();
  ASSERT_GT(before_kib, 0u);

  constexpr uint32_t kFrame = 16 * 1024 * 1024 - 1;
  const std::string all_but_last = wire_test::prefixed(kFrame, std::string(kFrame - 1, 'p'));
  std::atomic<int> sent{0}, cut_off{0};
  std::vector<std::thread> senders;
  for (WireClient& c : sessions) {
    senders.emplace_back([&c, &all_but_last, &sent, &cut_off] {
      ++(c.sendRaw(all_but_last) ? sent : cut_off);
    });
  }
  uint64_t peak_kib = 0;
  const bool done = utils_test::waitFor([&] {
    peak_kib = std::max(peak_kib, server.residentKiB());
    return sent.load() + cut_off.load() == kSessions;
  });
  EXPECT_TRUE(done);

  // The owner's frames take no room from the budget: a large one is served
  // while the user's partly sent frames hold all of it.
  auto admin = WireClient::connect(server.port());
  ASSERT_TRUE(admin && admin->loginAdmin());
  auto ins = admin->call(op::Insert{"big", wire_test::makeDoc("b", 1, 900 * 1024), true});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->status, op::Status::ok);
  peak_kib = std::max(peak_kib, server.residentKiB());

  std::printf("resident memory growth under %d partly sent frames: %llu KiB\n", kSessions,
              static_cast<unsigned long long>(peak_kib - before_kib));
  EXPECT_GT(cut_off.load(), 0);
  EXPECT_NE(server.logText().find("Frames in flight at their limit"), std::string::npos);
  // The budget, the owner's frame and the sanitizer's shadow of both, with
  // room to spare; far below the 192 MiB the frames would take whole.
  EXPECT_LT(peak_kib - before_kib, 140u * 1024) << "resident before: " << before_kib << " KiB";

  for (WireClient& c : sessions) ::shutdown(c.fd(), SHUT_RDWR);
  for (std::thread& t : senders) t.join();
}

// Requests of a read-only user whose whole answers would pass
// limits.max_message_size many times over, sent at once on several
// sessions: each is refused by name as today, and the server never holds
// more than about a reply's limit per session, for an aggregation with
// large group keys and a sorted query, a query and a scan without a limit.
TEST(UserAbuseTest, TooLargeRepliesAreRefusedBeforeTheyAreBuilt) {
  constexpr uint64_t kMaxMessage = 64 * 1024;
  ServerProcess server;
  ServerSettings s;
  s.max_message_size = kMaxMessage;
  server.writeConfig(s);
  ASSERT_TRUE(server.startFreeingAtOnce());
  const std::string key = createReader(server);
  ASSERT_FALSE(key.empty());
  {
    auto admin = WireClient::connect(server.port());
    ASSERT_TRUE(admin && admin->loginAdmin());
    auto store = admin->call(op::Create{op::DocType::Store, "big", ""});
    ASSERT_TRUE(store && store->status == op::Status::ok);
    auto index = admin->call(op::Create{op::DocType::Index, "big.by_n",
                                   wire_test::indexPayload("n", op::FieldType::I32)});
    ASSERT_TRUE(index && index->status == op::Status::ok) << index->data.value_or("");
    // 8 MiB of documents of 1 KiB: every one its own group of a 1 KiB key.
    constexpr int kDocs = 8192;
    constexpr int kBatch = 32;
    for (int i = 0; i < kDocs; i += kBatch) {
      std::vector<std::string> docs;
      for (int j = i; j < i + kBatch; ++j) {
        docs.push_back(wire_test::makeDoc("d" + std::to_string(j), j, 1024));
      }
      const std::vector<std::string_view> views(docs.begin(), docs.end());
      auto batch = admin->call(op::BatchInsert{"big", views});
      ASSERT_TRUE(batch && batch->status == op::Status::ok) << i;
    }
  }
  const std::vector<op::Operation> requests = {
      op::Aggregate{"big", R"({"group_by":["name","pad"],"aggregate":{"c":{"$count":"n"}}})"},
      op::Query{"big", R"({"sort":{"n":1}})"},
      op::Query{"big", "{}"},
      op::Scan{.store_ns = "big", .limit = 100000},
  };
  constexpr int kSessions = 8;
  std::vector<WireClient> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto c = reader(server, key);
    ASSERT_TRUE(c) << i;
    sessions.push_back(std::move(*c));
  }
  ASSERT_TRUE(server.resetPeak());
  const uint64_t before_kib = server.residentKiB();
  ASSERT_GT(before_kib, 0u);

  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (WireClient& c : sessions) {
    senders.emplace_back([&c, &requests, &refused] {
      for (const op::Operation& request : requests) {
        auto r = c.call(request);
        if (r && r->status == op::Status::invalid_request &&
            r->data.value_or("").find("is larger than limits.max_message_size (65536 bytes)") !=
                std::string::npos) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), kSessions * static_cast<int>(requests.size()))
      << server.logText();
  const uint64_t peak_kib = server.peakKiB();
  std::printf("peak resident memory growth under %d sessions of too large replies: %llu KiB\n",
              kSessions, static_cast<unsigned long long>(peak_kib - before_kib));
  // A few replies' worth per session with the walks' few bytes per stored
  // document (index entries, keys seen) and the sanitizer's shadow of
  // them, and room for the caches the walks fill; whole answers (8 MiB
  // each, and their copies) would take hundreds of MiB.
  EXPECT_LT(peak_kib - before_kib, kSessions * 16 * kMaxMessage / 1024 + 8 * 1024)
      << "resident before: " << before_kib << " KiB";

  // A reply within the limit is still served.
  auto one = sessions.front().call(op::Query{"big", R"({"sort":{"n":1},"limit":3})"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, op::Status::ok);
}

// A user's frame that arrives slower than the minimum rate ends its
// session once the grace period is over, though each byte trickled keeps
// the connection from idling out.
TEST(UserAbuseTest, FramesSlowerThanTheMinimumRateEndTheirSession) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});
  ASSERT_TRUE(server.start());
  const std::string key = createReader(server);
  ASSERT_FALSE(key.empty());
  struct Case {
    const char* name;
    uint32_t announced;
    size_t first;  // bytes sent with the length
    bool trickle;  // then a byte at every poll
  };
  const Case cases[] = {
      {"a large frame, then nothing", 8 * 1024 * 1024, 0, false},
      {"a large frame, then a byte now and then", 8 * 1024 * 1024, 16 * 1024, true},
      {"a small frame, then a byte now and then", 1024, 25, true},
  };
  std::vector<WireClient> sessions;
  for (const Case& c : cases) {
    auto session = reader(server, key);
    ASSERT_TRUE(session) << c.name;
    ASSERT_TRUE(session->sendRaw(wire_test::prefixed(c.announced, std::string(c.first, 'p'))));
    sessions.push_back(std::move(*session));
  }
  std::vector<bool> closed(sessions.size(), false);
  EXPECT_TRUE(utils_test::waitFor([&] {
    bool all = true;
    for (size_t i = 0; i < sessions.size(); ++i) {
      closed[i] = closed[i] || net_test::peerGone(sessions[i].fd());
      if (!closed[i] && cases[i].trickle) (void)sessions[i].sendRaw("p");
      all = all && closed[i];
    }
    return all;
  }));
  for (size_t i = 0; i < sessions.size(); ++i) EXPECT_TRUE(closed[i]) << cases[i].name;
  EXPECT_NE(server.logText().find("arrived slower than 16384 bytes/s"), std::string::npos);
}

// A TLS client that keeps asking for KeyUpdates and never reads fills the
// server's send queue with the answers, which the server's reads write: its
// session ends a send time-out after they stopped going out, as one whose
// replies stall does, even with no idle time-out. The owner plays the
// client, as its frames alone may arrive as slowly as it likes: only the
// send time-out can end its session.
TEST(UserAbuseTest, ATlsClientThatAsksForKeyUpdatesAndNeverReadsEndsAtTheSendTimeOut) {
  constexpr int64_t kSendTimeoutMs = 2000;
  ServerProcess server;
  ServerSettings s;
  ASSERT_TRUE(wire_test::useFreshTlsCertificate(s, server.dir()));
  s.session_yaml = "  send_timeout_ms: " + std::to_string(kSendTimeoutMs) + "\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());

  // The client's receive buffer keeps its default size: one shrunk to a
  // few KiB fills with the small records past what it announced, drops
  // the server's segments, and then ignores the server's window updates as
  // out of its window, so the kernel stalls the client's bursts for
  // minutes while the server waits for them.
  auto conn = WireClient::connectFrom(server.port(), "127.0.0.1");
  ASSERT_TRUE(conn);
  const int fd = conn->fd();
  HandTls t;
  ASSERT_TRUE(t.handshake(fd));
  ASSERT_TRUE(HandTls::sendAll(
      fd, t.seal(wire_test::dataFrame(
              op::Authenticate{"admin", std::string(wire_test::defaultAdminKey())}, 1))));
  std::string reply;
  ASSERT_TRUE(t.receive(fd, 4, &reply));
  const uint32_t n = utils::coding::decodeFixed<uint32_t>(
      reinterpret_cast<const uint8_t*>(reply.data()));
  ASSERT_TRUE(t.receive(fd, n, &reply));
  auto login = proto::packet::Packet::deserialize(reply);
  ASSERT_TRUE(login);
  const auto* answer = std::get_if<op::Reply>(&login->op);
  ASSERT_TRUE(answer && answer->status == op::Status::ok);

  // As many KeyUpdates as the server takes between data, each asking for
  // one back, then a byte of a large frame, over and over.
  const int64_t start = utils::time::nowMillis();
  std::atomic<bool> stop{false};
  std::atomic<int> bursts{0};
  std::thread attacker([&] {
    const std::string announce = wire_test::prefixed(1024 * 1024, "");
    for (size_t i = 0; !stop.load(); ++i) {
      std::string burst;
      for (uint32_t k = 0; k + 1 < net::io::kMaxKeyUpdatesWithoutData; ++k) {
        burst += t.keyUpdate(/*ask_back=*/true);
      }
      burst += t.seal(i < announce.size() ? announce.substr(i, 1) : "p");
      if (!HandTls::sendAll(fd, burst)) return;
      ++bursts;
    }
  });
  constexpr std::string_view kClosed = "Session closed: the client does not read its replies";
  // The server's answers fill its send buffer only after some hundred
  // thousand KeyUpdates, which a loaded machine sends slowly: the wait goes
  // on while the bursts go in.
  const bool ended = utils_test::waitFor(
      [&] { return server.logText().find(kClosed) != std::string::npos; },
      [&] { return std::to_string(bursts.load()); });
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);
  attacker.join();
  ASSERT_TRUE(ended) << bursts.load() << " bursts sent\n" << server.logText();
  // The line names the send time-out as the cause, so no upper bound on
  // the time is needed to tell it from other limits; a busy machine can
  // only make the session end later.
  const int64_t closed = loggedAt(server.logText(), kClosed);
  EXPECT_GE(closed - start, kSendTimeoutMs);
}

}  // namespace user_abuse_test
