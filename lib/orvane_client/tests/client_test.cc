// The data client: connection strings, login, framing, limits and time-outs
// against the real server and a scripted stub server.

#include "lib/orvane_client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "lib/orvane_client/tests/test_server_util.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/tests/wait.h"
#include "lib/utils/time.h"

namespace {

using client_test::StubConn;
using client_test::StubServer;
using orvane_client::OrvaneClient;
using orvane_client::parseConnStr;
using orvane_client::parseIpv4;
using utils::Error;
namespace op = proto::operation;

std::string local(uint16_t port, std::string_view rest = "") {
  return "127.0.0.1:" + std::to_string(port) + std::string(rest);
}

// Captures what the log writes to standard error while it lives.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/orv_client_log_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    utils::log::setStderrFdForTesting(fd_);
  }
  ~LogCapture() {
    utils::log::setStderrFdForTesting(-1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
};

TEST(ConnStr, Segments) {
  struct Case {
    std::string text;
    std::string host, uid, key;
    uint16_t port;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7700", "127.0.0.1", "", "", 7700, false},
      {"10.0.0.2:1;uid=ann;key=k;tls=true", "10.0.0.2", "ann", "k", 1, true},
      {"h:+1_0;tls=TRUE", "h", "", "", 10, false},
      {"h:5;tls=1", "h", "", "", 5, false},
      {"h:5;tls=", "h", "", "", 5, false},
      {"h:5;tls=true;tls=false", "h", "", "", 5, false},
      {"h:5;UID=x;other=y;noequals;;uid=u;", "h", "u", "", 5, false},
      {"h:5;key=a=b:c", "h", "", "a=b:c", 5, false},
      {"a:b:65535", "a:b", "", "", 65535, false},
      {":0", "", "", "", 0, false},
  };
  for (const auto& c : cases) {
    auto p = parseConnStr(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->uid, c.uid) << c.text;
    EXPECT_EQ(p->key, c.key) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->tls, c.tls) << c.text;
  }
  for (std::string bad : {"127.0.0.1", "h:", "h:65536", "h:x1", "h:1_", "h:_1", "h:-1", "h:1__2"}) {
    auto p = parseConnStr(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), Error::InvalidConnStr) << bad;
  }
}

TEST(ConnStr, Ipv4Literals) {
  EXPECT_EQ(*parseIpv4("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(*parseIpv4("0.0.0.0"), 0u);
  const std::vector<std::pair<std::string, Error>> bad = {
      {"", Error::Incomplete},          {"1.2.3", Error::Incomplete},
      {"1.2.3.", Error::Incomplete},    {"1.2.3.4.5", Error::InvalidEnd},
      {"localhost", Error::InvalidCharacter}, {"1..2.3", Error::InvalidCharacter},
      {"[::1]", Error::InvalidCharacter}, {"1.2.3.256", Error::Overflow},
      {"1.2.3.04", Error::NonCanonical}, {"00.1.2.3", Error::NonCanonical},
  };
  for (const auto& [text, want] : bad) {
    auto r = parseIpv4(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

TEST(Client, ConnectFailuresAreLoggedAndLeaveNoConnection) {
  LogCapture log;
  OrvaneClient c;
  EXPECT_EQ(c.connect("127.0.0.1").error(), Error::InvalidConnStr);
  EXPECT_EQ(c.connect("localhost:7").error(), Error::InvalidCharacter);
  EXPECT_EQ(c.connect(":7").error(), Error::Incomplete);
  // A port nobody listens on: a stub that is gone.
  uint16_t closed_port;
  {
    StubServer gone([](StubConn&, int) {});
    closed_port = gone.port();
  }
  EXPECT_EQ(c.connect(local(closed_port)).error(), Error::ConnectionRefused);
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.doOperation(op::Logout{}).error(), Error::ConnectionFailed);
  const std::string text = log.text();
  EXPECT_NE(text.find("Invalid connection string: error.InvalidConnStr"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to parse address localhost:7: error.InvalidCharacter"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TCP connection failed to 127.0.0.1:" + std::to_string(closed_port) +
                      ": error.ConnectionRefused"),
            std::string::npos)
      << text;
}

TEST(Client, RealServerLoginOperationsAndRefusedLogin) {
  wire_test::ServerProcess server;
  ASSERT_TRUE(client_test::startServer(server));
  OrvaneClient c;
  auto auth = c.connect(client_test::adminConnStr(server.port()));
  ASSERT_TRUE(auth) << utils::errorName(auth.error());
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.nextPacketId(), 1u);

  auto doc = bson::json_interop::fromJson(R"({"name":"ann","age":41})");
  ASSERT_TRUE(doc);
  auto ins = c.doOperation(op::Insert{"people", *doc, true});
  ASSERT_TRUE(ins);
  const auto* r = std::get_if<op::Reply>(&ins->op);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, op::Status::ok);
  ASSERT_TRUE(r->data);
  const std::string key_json(*r->data);
  const auto key_at = key_json.find("\"key\":\"");
  ASSERT_NE(key_at, std::string::npos) << key_json;
  const std::string hex = key_json.substr(key_at + 7, 32);
  const auto key = (static_cast<utils::coding::u128>(std::stoull(hex.substr(0, 16), nullptr, 16))
                    << 64) |
                   std::stoull(hex.substr(16), nullptr, 16);

  auto read = c.doOperation(op::Read{"people", key});
  ASSERT_TRUE(read);
  r = std::get_if<op::Reply>(&read->op);
  ASSERT_TRUE(r && r->status == op::Status::ok && r->data);
  EXPECT_EQ(*bson::json_interop::toJson(*r->data),
            R"({"key":")" + hex + R"(","name":"ann","age":41})");

  auto stores = c.list(op::DocType::Store);
  ASSERT_TRUE(stores) << utils::errorName(stores.error());
  EXPECT_NE(bson::json_interop::toJson(*stores)->find("people"), std::string::npos);

  // A wrong key: the login is refused and the client stays closed.
  LogCapture log;
  OrvaneClient wrong;
  auto refused = wrong.connect(local(server.port(), ";uid=admin;key=nope"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::InvalidCredentials);
  EXPECT_TRUE(wrong.keyRefused());
  EXPECT_FALSE(wrong.connected());
  EXPECT_EQ(wrong.doOperation(op::Logout{}).error(), Error::ConnectionFailed);
  EXPECT_NE(log.text().find("Authentication failed: error.InvalidCredentials"), std::string::npos);
}

TEST(Client, FramesCarryIdsLengthsAndTime) {
  StubServer stub([](StubConn& c, int) {
    for (int i = 0; i < 3; ++i) {
      auto f = c.readFrame();
      if (!f) return;
      c.writeReply(op::Status::ok, std::string(32, 't'));
    }
    c.drain();
  });
  // Frames are checked here, on the client's side of the socket pair: the
  // stub echoes nothing, so read them through a second stub that records.
  std::vector<std::string> seen;
  std::mutex mu;
  StubServer recorder([&](StubConn& c, int) {
    while (true) {
      std::string raw;
      auto p = c.readPacket(&raw);
      if (!p) return;
      {
        std::lock_guard lock(mu);
        seen.push_back(raw);
      }
      c.writeReply(op::Status::ok, std::string(32, 't'));
    }
  });
  OrvaneClient c;
  const int64_t before = utils::time::nowMillis();
  ASSERT_TRUE(c.connect(local(recorder.port(), ";uid=u;key=k")));
  ASSERT_TRUE(c.doOperation(op::Query{"s", "{}"}));
  ASSERT_TRUE(c.doOperation(op::Logout{}));
  c.disconnect();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (uint32_t i = 0; i < seen.size(); ++i) {
    auto p = proto::packet::Packet::deserialize(seen[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->packet_id, i);
    EXPECT_EQ(p->checksum, 0u);
    EXPECT_EQ(p->packet_length, 0u);
    EXPECT_GE(p->timestamp, before);
    EXPECT_LE(p->timestamp, utils::time::nowMillis());
  }
  auto login = proto::packet::Packet::deserialize(seen[0]);
  const auto& a = std::get<op::Authenticate>(login->op);
  EXPECT_EQ(a.uid, "u");
  EXPECT_EQ(a.key, "k");
}

TEST(Client, LoginReplyShapes) {
  struct Case {
    op::Status status;
    std::optional<std::string> data;
    bool ok;
    std::optional<std::string> new_key;
    Error error = Error::InvalidResponse;
  };
  const std::vector<Case> cases = {
      {op::Status::ok, std::string(32, 'a'), true, std::nullopt},
      {op::Status::ok, std::string(32, 'a') + "newkey-8", true, std::string("newkey-8")},
      {op::Status::ok, std::string(31, 'a'), false, std::nullopt},
      {op::Status::ok, std::nullopt, false, std::nullopt},
      {op::Status::err, std::string(32, 'a'), false, std::nullopt},
      // A lock-out is told apart from a wrong key.
      {op::Status::err, op::formatError(op::ErrorCode::account_locked, "account_locked"), false,
       std::nullopt, Error::AccountLockedOut},
      {op::Status::err, op::formatError(op::ErrorCode::invalid_credentials, "x"), false,
       std::nullopt, Error::InvalidCredentials},
      {op::Status::err, op::formatError(op::ErrorCode::unauthorized, "too many sessions"), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    StubServer stub([&](StubConn& s, int) {
      if (!s.readFrame()) return;
      s.writeReply(c.status, c.data);
      s.drain();
    });
    OrvaneClient client;
    auto auth = client.connect(local(stub.port()));
    ASSERT_EQ(auth.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(auth->new_key, c.new_key);
      EXPECT_EQ(auth->token[0], 'a');
    } else {
      EXPECT_EQ(auth.error(), c.error);
      EXPECT_FALSE(client.connected());
    }
  }
}

// A reply announced longer than 256 MiB is refused from its prefix alone;
// the connection is closed and the next request runs on a new one.
TEST(Client, OversizedReplyRefusedAndNextRequestReconnects) {
  StubServer stub([](StubConn& c, int n) {
    if (!c.answerLogin()) return;
    if (!c.readFrame()) return;
    if (n == 1) {
      std::string prefix(4, '\0');
      utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(prefix.data()),
                                           orvane_client::kMaxReplyBytes + 1);
      c.writeRaw(prefix);
    } else {
      c.writeReply(op::Status::ok, "second");
    }
    c.drain();
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  auto first = c.doOperation(op::Logout{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error::InvalidResponse);
  EXPECT_FALSE(c.connected());
  auto second = c.doOperation(op::Logout{});
  ASSERT_TRUE(second) << utils::errorName(second.error());
  EXPECT_EQ(std::get<op::Reply>(second->op).data, "second");
  EXPECT_EQ(stub.connections(), 2);
}

// The server's side of a first connection that logs in and is then ended
// (as a server restart ends it), so the client's next request reconnects;
// false for any later connection.
bool endedAfterLogin(StubConn& c, int n, std::atomic<bool>& ended) {
  if (n != 1) return false;
  if (c.answerLogin()) {
    ::shutdown(c.fd(), SHUT_RDWR);
    ended = true;
  }
  return true;
}

// The server restarted with other keys (data restored from a backup): the
// reconnect's login is refused as a wrong key, and that key is not sent
// again, as each try would count towards the server's lock-out.
TEST(Client, KeyRefusedOnReconnectIsNotSentAgain) {
  std::atomic<bool> ended{false};
  StubServer stub([&](StubConn& c, int n) {
    if (endedAfterLogin(c, n, ended)) return;
    if (!c.readFrame()) return;
    c.writeReply(op::Status::err, op::formatError(op::ErrorCode::invalid_credentials, "x"));
    c.drain();
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  EXPECT_FALSE(c.keyRefused());
  ASSERT_TRUE(utils_test::waitFor([&] { return ended.load(); }));
  auto first = c.doOperation(op::Logout{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error::InvalidCredentials);
  EXPECT_TRUE(c.keyRefused());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.doOperation(op::Logout{}).error(), Error::ConnectionFailed);
  EXPECT_EQ(stub.connections(), 2);
}

// An operation that must reconnect first ends by its one deadline, the
// reconnect and its login included: a server that answers the new login
// late has the request's answer refused, though it comes well within a
// time-out of the request. The answer waits for the client to go, or for
// far longer than the deadline leaves, so the outcome, not a measured
// time, tells the two apart.
TEST(Client, ReconnectCountsTowardsTheOperationTimeout) {
  constexpr int kTimeoutMs = 8000, kLoginDelayMs = 7500, kAnswerDelayMs = 6000;
  std::atomic<bool> ended{false};
  StubServer stub([&](StubConn& c, int n) {
    if (endedAfterLogin(c, n, ended)) return;
    if (!c.readFrame()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLoginDelayMs));
    c.writeReply(op::Status::ok, std::string(32, 't'));
    if (!c.readFrame()) return;
    // A client whose deadline passed closes the connection meanwhile.
    pollfd gone{c.fd(), POLLIN, 0};
    if (::poll(&gone, 1, kAnswerDelayMs) == 0) c.writeReply(op::Status::ok, std::nullopt);
    c.drain();
  });
  OrvaneClient c;
  orvane_client::TimeoutConfig t;
  t.operation_timeout_ms = kTimeoutMs;
  c.setTimeoutConfig(t);
  ASSERT_TRUE(c.connect(local(stub.port())));
  ASSERT_TRUE(utils_test::waitFor([&] { return ended.load(); }));
  auto r = c.doOperation(op::Logout{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ReadTimeout);
  EXPECT_EQ(stub.connections(), 2);
}

// A connection the server ended between two requests (closed, reset, or
// left holding bytes nobody asked for) is never used for the next request:
// that request goes on a fresh connection and gets its own answer.
TEST(Client, ConnectionEndedBetweenRequestsIsReplacedFirst) {
  enum class End { close, reset, stray_bytes };
  const std::pair<End, const char*> cases[] = {
      {End::close, "close"}, {End::reset, "reset"}, {End::stray_bytes, "stray bytes"}};
  for (const auto& [end, what] : cases) {
    std::atomic<bool> ended{false};
    StubServer stub([&, end = end](StubConn& c, int n) {
      if (!c.answerLogin()) return;
      if (n == 1) {
        if (end == End::stray_bytes) {
          c.writeRaw("junk");
          ended = true;
          c.drain();
          return;
        }
        if (end == End::reset) {
          const linger hard{1, 0};
          ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        ::shutdown(c.fd(), SHUT_RDWR);
        ended = true;
        return;
      }
      if (!c.readFrame()) return;
      c.writeReply(op::Status::ok, "fresh");
      c.drain();
    });
    OrvaneClient c;
    ASSERT_TRUE(c.connect(local(stub.port()))) << what;
    ASSERT_TRUE(utils_test::waitFor([&] { return ended.load(); })) << what;
    auto r = c.doOperation(op::Logout{});
    ASSERT_TRUE(r) << what << ": " << utils::errorName(r.error());
    EXPECT_EQ(std::get<op::Reply>(r->op).data, "fresh") << what;
    EXPECT_EQ(stub.connections(), 2) << what;
  }
}

// The connection breaks while a large request is still being written: the
// server ran none of it, so it goes once more on a fresh connection. The
// stub's small receive buffer keeps most of the request in the client
// until the stub resets the connection.
TEST(Client, RequestCutOffWhileWrittenIsSentAgainOnce) {
  const std::string filter(4'000'000, 'x');
  StubServer stub([&](StubConn& c, int n) {
    if (!c.answerLogin()) return;
    if (n == 1) {
      char prefix[4];
      if (::recv(c.fd(), prefix, sizeof(prefix), MSG_WAITALL) != 4) return;
      const linger hard{1, 0};
      ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      return;
    }
    auto p = c.readPacket();
    const auto* q = p ? std::get_if<op::Query>(&p->op) : nullptr;
    c.writeReply(op::Status::ok, q != nullptr && q->query_json == filter ? "whole" : "damaged");
    c.drain();
  }, /*rcvbuf=*/4096);
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  auto r = c.doOperation(op::Query{"s", filter});
  ASSERT_TRUE(r) << utils::errorName(r.error());
  EXPECT_EQ(std::get<op::Reply>(r->op).data, "whole");
  EXPECT_EQ(stub.connections(), 2);
}

// A real server ends sessions idle past session.idle_timeout_ms: a client
// left idle past it serves its next request, again and again.
TEST(Client, RequestAfterServerIdleTimeoutSucceeds) {
  wire_test::ServerProcess server;
  wire_test::ServerSettings s;
  s.idle_timeout_ms = 300;
  ASSERT_TRUE(client_test::startServer(server, s));
  OrvaneClient c;
  ASSERT_TRUE(c.connect(client_test::adminConnStr(server.port())));
  auto idleEnds = [&] {
    const std::string log = server.logText();
    size_t n = 0;
    for (size_t at = log.find("Session closed: idle time-out"); at != std::string::npos;
         at = log.find("Session closed: idle time-out", at + 1)) {
      ++n;
    }
    return n;
  };
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(utils_test::waitFor([&] { return idleEnds() >= round; })) << server.logText();
    auto stores = c.list(op::DocType::Store);
    EXPECT_TRUE(stores) << round << ": " << utils::errorName(stores.error());
  }
}

// A reply that comes after the deadline ends the exchange with ReadTimeout;
// it arrives on a connection the client has closed, so it can never be
// taken as the answer to the next request.
TEST(Client, LateReplyIsNeverTheNextAnswer) {
  // The stub answers the first request only once the client has given up
  // on it, so only the time-out can have ended the exchange.
  std::atomic<bool> gave_up{false};
  std::atomic<bool> late_sent{false};
  StubServer stub([&](StubConn& c, int n) {
    if (!c.answerLogin()) return;
    auto req = c.readFrame();
    if (!req) return;
    if (n == 1) {
      (void)utils_test::waitFor([&] { return gave_up.load(); });
      c.writeReply(op::Status::ok, "late answer to the first request");
      late_sent = true;
    } else {
      c.writeReply(op::Status::ok, "answer to the second request");
    }
    c.drain();
  });
  OrvaneClient c;
  orvane_client::TimeoutConfig t;
  t.operation_timeout_ms = 250;
  c.setTimeoutConfig(t);
  ASSERT_TRUE(c.connect(local(stub.port())));
  auto first = c.doOperation(op::Query{"s", "{\"first\":1}"});
  gave_up = true;
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error::ReadTimeout);
  ASSERT_TRUE(utils_test::waitFor([&] { return late_sent.load(); }));
  // However slowly a loaded machine answers, the second exchange waits.
  t.operation_timeout_ms = 600'000;
  c.setTimeoutConfig(t);
  auto second = c.doOperation(op::Query{"s", "{\"second\":1}"});
  ASSERT_TRUE(second) << utils::errorName(second.error());
  EXPECT_EQ(std::get<op::Reply>(second->op).data, "answer to the second request");
}

TEST(Client, ZeroTimeoutSendsNothing) {
  StubServer stub([](StubConn& c, int) {
    if (!c.answerLogin()) return;
    c.drain();
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  orvane_client::TimeoutConfig t;
  t.operation_timeout_ms = 0;
  c.setTimeoutConfig(t);
  EXPECT_EQ(c.doOperation(op::Logout{}).error(), Error::Timeout);
  EXPECT_EQ(c.nextPacketId(), 1u);  // only the login went out
  EXPECT_TRUE(c.connected());
}

TEST(Client, ListReplyRules) {
  StubServer stub([](StubConn& c, int) {
    if (!c.answerLogin()) return;
    if (!c.readFrame()) return;
    c.writeReply(op::Status::not_found, "missing");
    if (!c.readFrame()) return;
    c.writeReply(op::Status::ok, std::nullopt);
    if (!c.readFrame()) return;
    c.writeReply(op::Status::ok, std::string_view("\x05\x00\x00\x00\x00", 5));
    c.drain();
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  EXPECT_EQ(c.list(op::DocType::Store).error(), Error::InvalidResponse);
  EXPECT_EQ(c.list(op::DocType::Index, "people").error(), Error::NoData);
  EXPECT_EQ(*c.list(op::DocType::User), std::string("\x05\x00\x00\x00\x00", 5));
}

TEST(Client, LargeReplyBufferIsCutBack) {
  StubServer stub([](StubConn& c, int) {
    if (!c.answerLogin()) return;
    if (!c.readFrame()) return;
    c.writeReply(op::Status::ok, std::string(100'000, 'x'));
    if (!c.readFrame()) return;
    c.writeReply(op::Status::ok, "small");
    c.drain();
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  auto big = c.doOperation(op::Logout{});
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<op::Reply>(big->op).data->size(), 100'000u);
  EXPECT_GT(c.recvBufferCapacity(), orvane_client::kRecvKeepBytes);
  auto small = c.doOperation(op::Logout{});
  ASSERT_TRUE(small);
  EXPECT_EQ(std::get<op::Reply>(small->op).data, "small");
  EXPECT_LE(c.recvBufferCapacity(), orvane_client::kRecvKeepBytes);
}

TEST(Client, SendOpAndDisconnect) {
  StubServer stub([](StubConn& c, int) {
    if (!c.answerLogin()) return;
    if (!c.readFrame()) return;
    c.writeFrame("raw reply bytes");
    c.drain();
  });
  OrvaneClient c;
  EXPECT_EQ(c.sendOp("x").error(), Error::ConnectionFailed);
  ASSERT_TRUE(c.connect(local(stub.port())));
  auto r = c.sendOp("any packet");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "raw reply bytes");
  c.disconnect();
  c.disconnect();
  EXPECT_EQ(c.doOperation(op::Logout{}).error(), Error::ConnectionFailed);
  EXPECT_EQ(c.sendOp("x").error(), Error::ConnectionFailed);
}

// A raw exchange whose reply breaks off is also reported on standard error,
// tagged by the step that failed; data exchanges are not.
TEST(Client, SendOpReportsFailedReadsOnStderr) {
  StubServer stub([](StubConn& c, int n) {
    if (!c.answerLogin()) return;
    if (!c.readFrame()) return;
    // 1: closed before the reply length; 2: closed inside the reply;
    // 3: a data exchange closed before the reply length.
    if (n == 2) c.writeRaw(std::string_view("\x10\x00\x00\x00short", 9));
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  testing::internal::CaptureStderr();
  auto no_length = c.sendOp("packet");
  auto short_reply = c.sendOp("packet");
  auto data = c.doOperation(op::Logout{});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_length);
  EXPECT_EQ(no_length.error(), Error::ConnectionReset);
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error(), Error::ConnectionReset);
  ASSERT_FALSE(data);
  EXPECT_NE(err.find("[sendOp:527]: Error: ConnectionReset\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[sendOp:538]: Error: ConnectionReset\n"), std::string::npos) << err;
  size_t lines = 0;
  for (size_t at = err.find("[sendOp:"); at != std::string::npos; at = err.find("[sendOp:", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_EQ(stub.connections(), 3);
}

TEST(Client, RequestLargerThanBufferFailsBeforeSending) {
  StubServer stub([](StubConn& c, int) {
    if (!c.answerLogin()) return;
    c.drain();
  });
  OrvaneClient c;
  ASSERT_TRUE(c.connect(local(stub.port())));
  const std::string huge(orvane_client::kRequestBufferBytes, 'x');
  EXPECT_EQ(c.doOperation(op::Insert{"s", huge, true}).error(), Error::OutOfMemory);
  EXPECT_TRUE(c.connected());
}

// A server that accepts but never answers the TLS handshake cannot hold
// connect past the connect time-out.
TEST(Client, HandshakeBoundedByConnectTimeout) {
  StubServer stub([](StubConn& c, int) { c.drain(); });
  LogCapture log;
  OrvaneClient c;
  orvane_client::TimeoutConfig t;
  t.connect_timeout_ms = 300;
  c.setTimeoutConfig(t);
  auto r = c.connect(local(stub.port(), ";tls=true"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Timeout);
  EXPECT_FALSE(c.connected());
  EXPECT_NE(log.text().find("TLS handshake failed: error.Timeout"), std::string::npos);
}

// A server that took the request and never answers (a stopped process)
// holds the exchange only until interrupt(), whether the client is
// interrupted itself or through its group: the exchange fails at once with
// Canceled, long before its time limit, and the client reconnects no more.
TEST(Client, InterruptEndsABlockedExchangeForGood) {
  for (const bool through_group : {false, true}) {
    SCOPED_TRACE(through_group ? "group" : "client");
    std::atomic<bool> asked{false};
    StubServer stub([&](StubConn& c, int) {
      if (!c.answerLogin() || !c.readFrame()) return;
      asked = true;
      c.drain();
    });
    auto group = std::make_shared<orvane_client::InterruptGroup>();
    OrvaneClient c;
    orvane_client::TimeoutConfig t;
    t.operation_timeout_ms = 4 * 3'600'000;
    c.setTimeoutConfig(t);
    c.setInterruptGroup(group);
    ASSERT_TRUE(c.connect(local(stub.port())));
    auto pending = std::async(std::launch::async, [&] { return c.doOperation(op::Logout{}); });
    ASSERT_TRUE(utils_test::waitFor([&] { return asked.load(); }));
    if (through_group) {
      group->interruptAll();
    } else {
      c.interrupt();
    }
    ASSERT_TRUE(utils_test::waitForReady(pending));
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Canceled);
    EXPECT_TRUE(c.interrupted());
    EXPECT_EQ(c.doOperation(op::Logout{}).error(), Error::Canceled);
    EXPECT_EQ(c.sendOp("x").error(), Error::Canceled);
    EXPECT_EQ(c.connect(local(stub.port())).error(), Error::Canceled);
    if (through_group) {
      // A client joining a group interrupted before never connects.
      OrvaneClient late;
      late.setInterruptGroup(group);
      EXPECT_EQ(late.connect(local(stub.port())).error(), Error::Canceled);
    }
    EXPECT_EQ(stub.connections(), 1);
  }
}

// A TLS handshake the server never answers ends at interrupt() too, not at
// the connect time-out.
TEST(Client, InterruptEndsAHandshake) {
  StubServer stub([](StubConn& c, int) { c.drain(); });
  OrvaneClient c;
  orvane_client::TimeoutConfig t;
  t.connect_timeout_ms = 4 * 3'600'000;
  c.setTimeoutConfig(t);
  auto pending = std::async(std::launch::async,
                            [&] { return c.connect(local(stub.port(), ";tls=true")); });
  ASSERT_TRUE(utils_test::waitFor([&] { return stub.connections() == 1; }));
  c.interrupt();
  ASSERT_TRUE(utils_test::waitForReady(pending));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Canceled);
  EXPECT_FALSE(c.connected());
}

}  // namespace
