#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "lib/bramb/tests/net_util.h"
#include "lib/utils/tests/descriptor_fill.h"
#include "lib/utils/tests/wait.h"

namespace bramb::testing {
namespace {

using http::Request;
using http::Response;
using Res = utils::Result<void>;

std::unique_ptr<server::Server> makeServer(server::Config cfg = testConfig()) {
  auto s = server::Server::init(cfg);
  EXPECT_TRUE(s);
  http::Router& r = (*s)->router();
  r.get("/ping", [](const Request&, Response& res) -> Res {
    res.write("pong");
    return {};
  });
  r.post("/echo", [](const Request& req, Response& res) -> Res {
    res.write(req.body);
    return {};
  });
  r.get("/fail", [](const Request&, Response& res) -> Res {
    res.write("partial;");
    return utils::fail(utils::Error::IoError);
  });
  r.get("/big", [](const Request& req, Response& res) -> Res {
    size_t n = std::stoul(std::string(req.query_string.value_or("0")));
    for (size_t i = 0; i < n; ++i) res.body.push_back(static_cast<char>('a' + i % 23));
    return {};
  });
  r.get("/stream", [](const Request&, Response& res) -> Res {
    res.streaming_handler = [](const Request&, net::io::Writer& w) -> Res {
      ORV_TRY(w.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstream"));
      return w.flush();
    };
    return {};
  });
  return std::move(*s);
}

// The threads of this process now, as the kernel counts them.
size_t threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

std::string errorReply(std::string_view status_line, std::string_view msg) {
  return std::string(status_line) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(msg.size()) + "\r\nConnection: close\r\n\r\n" + std::string(msg);
}

TEST(Server, PipelinedRequestsAnsweredInOrderOnOneConnection) {
  RunningServer s(makeServer());
  Conn c(s.port());
  // The second request's Content-Length is spelled in lower case: its body
  // must not be taken for a third request.
  c.send("GET /ping HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nhelloGET /ping "
         "HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  // A body longer than a short string's inline room, followed by another
  // request in the same write.
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 20\r\n\r\n01234567890123456789GET /ping "
         "HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  c.send("GET /ping HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");  // 1.0 asking to keep it
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  c.send("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.readAll(),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong");
  // HTTP/1.0 without keep-alive, or a close among other tokens, ends it.
  for (std::string_view head : {"GET /ping HTTP/1.0\r\n\r\n",
                                "GET /ping HTTP/1.1\r\nConnection: TE, close\r\n\r\n"}) {
    Conn once(s.port());
    once.send(std::string(head) + "GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(once.readAll(),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong")
        << head;
  }
}

TEST(Server, MalformedAndOversizedRequestsGetExactRepliesAndClose) {
  server::Config cfg = testConfig();
  cfg.max_body_size = 10;
  cfg.max_header_size = 100000;  // still capped at 8192
  RunningServer s(makeServer(cfg));
  const std::string bad_request = errorReply("HTTP/1.1 400 Bad Request", "Bad Request");
  const std::string too_large = errorReply("HTTP/1.1 413 Entity Too Large", "Headers too large");
  std::string pad_8192 = "GET /ping HTTP/1.1\r\nX: ";
  pad_8192 += std::string(8192 - pad_8192.size() - 4, 'p') + "\r\n\r\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"BREW /pot HTTP/1.1\r\n\r\n", bad_request},
      {"GET\r\n\r\n", bad_request},
      // A bare LF in the target would end the request log line early.
      {"GET /ping\n[ERROR][api_admin]FORGED HTTP/1.1\r\n\r\n", bad_request},
      {"POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       errorReply("HTTP/1.1 400 Bad Request", "Malformed Content-Length")},
      {"POST /echo HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       errorReply("HTTP/1.1 413 Entity Too Large", "Body too large")},
      {"POST /echo HTTP/1.1\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789"},
      {pad_8192.substr(0, pad_8192.size() - 2) + "x\r\n\r\n", too_large},
      {"GET / HTTP/1.1\n\n" + std::string(9000, 'a'), too_large},
      // A body whose end the server cannot tell is refused before any of
      // it is read, and the connection ends: its bytes (here a request of
      // their own) are never taken for the next request.
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nGET /ping HTTP/1.1\r\n\r\n",
       bad_request},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"
       "GET /ping HTTP/1.1\r\n\r\n",
       bad_request},
      {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 26\r\n\r\n"
       "GET /ping HTTP/1.1\r\n\r\n",
       bad_request},
      {"POST /echo HTTP/1.1\r\nContent-Length : 26\r\n\r\nGET /ping HTTP/1.1\r\n\r\n",
       bad_request},
  };
  for (const Case& c : cases) {
    Conn conn(s.port());
    conn.send(c.request);
    EXPECT_EQ(conn.readAll(), c.reply) << c.request.substr(0, 60);
  }
  Conn exact(s.port());
  exact.send(pad_8192);
  EXPECT_EQ(exact.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");

  server::Config zero = testConfig();
  zero.max_header_size = 0;
  RunningServer z(makeServer(zero));
  Conn zc(z.port());
  zc.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(zc.readAll(), too_large);
}

// Both loops read header lines one way: a head that another reader (a
// proxy before the server, the module's own parser) could take for other
// headers is answered 400 and closed before any body byte is read, so its
// body (here a request of its own) is never answered as the next request.
TEST(Server, HeadersTwoReadersCouldReadApartAreRefusedByBothLoops) {
  auto raw = makeServer();
  raw->setRawHandler([](std::string_view req) -> utils::Result<std::string> {
    const std::string body(req.substr(0, req.find(' ')));
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  RunningServer request_loop(makeServer());
  RunningServer raw_loop(std::move(raw));
  const std::string bad_request = errorReply("HTTP/1.1 400 Bad Request", "Bad Request");
  const std::string next = "GET /ping HTTP/1.1\r\n\r\n";
  const std::vector<std::string> lines = {
      "Content-Length\x0b: 22", "Content_Length: 22", "content.length: 22",
      "Content-Length\t: 22",   "Content-Length : 22", " Content-Length: 22",
      "Transfer_Encoding: 22",  "X\xff\"Y: 1",          "X: 1\nContent-Length: 22",
  };
  for (uint16_t port : {request_loop.port(), raw_loop.port()}) {
    for (const std::string& line : lines) {
      Conn c(port);
      c.send("POST /echo HTTP/1.1\r\nConnection: close\r\n" + line + "\r\n\r\n" + next);
      EXPECT_EQ(c.readAll(), bad_request) << port << " " << line;
    }
    // The header these imitate frames the body as usual.
    Conn c(port);
    c.send("POST /echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 22\r\n\r\n" + next);
    const std::string reply = c.readAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
}

TEST(Server, ShortBodyClosesWithoutReply) {
  RunningServer s(makeServer());
  Conn c(s.port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_EQ(c.readAll(), "");
}

// A client that sends "Expect: 100-continue" waits for the interim answer
// before its body; one whose body is refused gets the refusal instead.
TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  server::Config cfg = testConfig();
  cfg.max_body_size = 8;
  RunningServer s(makeServer(cfg));
  Conn c(s.port());
  c.send("POST /echo HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // Nothing to send: no interim answer.
  c.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  c.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n");
  EXPECT_EQ(c.readAll(), errorReply("HTTP/1.1 413 Entity Too Large", "Body too large"));
}

TEST(Server, RequestLimitPerConnection) {
  server::Config cfg = testConfig();
  cfg.max_requests_per_connection = 3;
  RunningServer s(makeServer(cfg));
  Conn c(s.port());
  c.send("GET /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\nGET /ping "
         "HTTP/1.1\r\n\r\n");
  std::string all = c.readAll();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";
  EXPECT_EQ(all, ok + ok + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong");

  cfg.max_requests_per_connection = 0;
  RunningServer none(makeServer(cfg));
  Conn n(none.port());
  n.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(n.readAll(), "");
}

// Places held by requests their handlers are answering (never closed for
// room): a newcomer waits its while, then is told to come back (503 with
// Retry-After, after its request is read, so no reset loses the answer)
// and the refusal is logged.
TEST(Server, ConnectionLimitRefusesAndLogs) {
  LogCapture logs;
  server::Config cfg = testConfig();
  cfg.max_connections = 2;
  auto srv = makeServer(cfg);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  srv->router().get("/hold", [&](const Request&, Response& res) -> Res {
    holding.fetch_add(1);
    released.wait();
    res.write("held");
    return {};
  });
  RunningServer s(std::move(srv));
  Conn a(s.port());
  Conn b(s.port());
  a.send("GET /hold HTTP/1.1\r\n\r\n");
  b.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(utils_test::waitFor([&] { return holding.load() == 2; }));
  Conn over(s.port());
  over.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(over.readAll(),
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: "
            "text/plain\r\nContent-Length: 25\r\nConnection: close\r\n\r\nServer busy, retry "
            "later\n");
  EXPECT_TRUE(logs.contains(" WARN http Connection limit reached: 2/2"));
  release.set_value();
  EXPECT_TRUE(a.readResponse().ends_with("\r\n\r\nheld"));
  EXPECT_TRUE(b.readResponse().ends_with("\r\n\r\nheld"));
  EXPECT_EQ(s.server().evictedConnections(), 0u);
}

// A newcomer that finds every place taken closes the connection that has
// waited longest for a request (one that never sent a byte, or one kept
// alive between requests), never one being answered, however old; the
// newest idle connections stay.
TEST(Server, FullServerClosesTheLongestIdleConnectionForANewcomer) {
  server::Config cfg = testConfig();
  cfg.max_connections = 3;
  auto made = makeServer(cfg);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  made->router().get("/hold", [&](const Request&, Response& res) -> Res {
    released.wait();
    res.write("held");
    return {};
  });
  RunningServer s(std::move(made));
  server::Server& srv = s.server();
  const auto settled = [&](uint32_t active, size_t idle) {
    return utils_test::waitFor(
        [&] { return srv.activeConnections() == active && srv.idleConnections() == idle; });
  };
  Conn busy(s.port());  // the oldest, being answered
  busy.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(settled(1, 0));
  Conn silent(s.port());
  ASSERT_TRUE(settled(2, 1));
  Conn kept(s.port());
  kept.send("GET /ping HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(kept.readResponse().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(settled(3, 2));

  Conn first(s.port());
  EXPECT_TRUE(silent.closedByPeer());
  ASSERT_TRUE(settled(3, 2));
  Conn second(s.port());
  EXPECT_TRUE(kept.closedByPeer());
  ASSERT_TRUE(settled(3, 2));
  EXPECT_EQ(srv.evictedConnections(), 2u);

  release.set_value();
  EXPECT_TRUE(busy.readResponse().starts_with("HTTP/1.1 200 OK"));
  for (Conn* c : {&first, &second}) {
    c->send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c->readResponse().starts_with("HTTP/1.1 200 OK"));
  }
}

TEST(Server, HandlerFailureIs500AndConnectionStaysUsable) {
  LogCapture logs;
  RunningServer s(makeServer());
  Conn c(s.port());
  c.send("GET /fail HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readResponse(),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 29\r\n\r\npartial;Internal "
            "Server Error");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  EXPECT_TRUE(logs.contains("ERROR http Handler error on '/fail': error.IoError"));
  EXPECT_TRUE(logs.contains(" INFO http method=GET path=/ping status=200 elapsed_ms="));
}

TEST(Server, LargeResponsesArriveByteIdentical) {
  RunningServer s(makeServer());
  for (size_t n : {size_t{65000}, size_t{70000}, size_t{5'000'000}}) {
    Conn c(s.port());
    c.send("GET /big?" + std::to_string(n) + " HTTP/1.1\r\n\r\n");
    std::string got = c.readResponse();
    Response want;
    for (size_t i = 0; i < n; ++i) want.body.push_back(static_cast<char>('a' + i % 23));
    std::vector<char> buf(n + 100);
    auto len = want.toBytes(buf);
    ASSERT_TRUE(len);
    EXPECT_TRUE(got == std::string(buf.data(), *len)) << n;
  }
}

TEST(Server, StreamingHandlerOwnsTheConnection) {
  RunningServer s(makeServer());
  Conn c(s.port());
  c.send("GET /stream HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readAll(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstream");
}

TEST(Server, IdleConnectionIsClosed) {
  server::Config cfg = testConfig();
  cfg.idle_timeout_ms = 150;
  RunningServer s(makeServer(cfg));
  Conn silent(s.port());
  Conn partial(s.port());
  partial.send("GET /ping HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_EQ(partial.readAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Within the time-out a kept-alive connection keeps working.
  Conn live(s.port());
  live.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(live.readResponse().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  live.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(live.readResponse().empty());
}

// A head trickled a byte at a time, each well within the idle time-out, is
// cut once the head deadline passes, in both loops, and a connection that
// never sends a byte once that time has passed since it opened; a
// kept-alive connection may still wait longer than that between whole
// requests.
TEST(Server, TrickledHeadIsCutAtItsDeadline) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw loop" : "router loop");
    server::Config cfg = testConfig();
    cfg.idle_timeout_ms = 600000;
    cfg.head_timeout_ms = 300;
    auto srv = makeServer(cfg);
    if (raw) {
      srv->setRawHandler([](std::string_view) -> utils::Result<std::string> {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      });
    }
    RunningServer s(std::move(srv));

    Conn live(s.port());
    live.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(live.readResponse().starts_with("HTTP/1.1 200 OK"));

    Conn trickle(s.port());
    trickle.send("GET /ping HTTP/1.1\r\nX-Slow: ");
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    utils_test::WaitLimits limits;
    limits.idle = std::chrono::seconds(30);
    EXPECT_TRUE(utils_test::waitFor(
        [&] {
          pollfd p{trickle.fd(), POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) return true;
          trickle.send("x");
          ++sent;
          return false;
        },
        limits));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(trickle.readAll(), "") << sent << " bytes trickled";
    Conn silent(s.port());
    EXPECT_TRUE(silent.closedByPeer());

    std::this_thread::sleep_for(std::chrono::milliseconds(2 * cfg.head_timeout_ms));
    live.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(live.readResponse().starts_with("HTTP/1.1 200 OK"));
  }
}

// While no descriptor is free the accept loop says so once (not once per
// try), and serves the waiting connection once descriptors are free again.
TEST(Server, OutOfDescriptorsIsLoggedOnceAndServedAfter) {
  LogCapture logs;
  RunningServer s(makeServer());
  // A connection served first: what serving one needs (the sanitizers'
  // checks included) is ready before descriptors run out.
  // It closes: an idle connection would give its descriptor to the
  // waiting one.
  const size_t threads = threadCount();
  Conn first(s.port());
  first.send("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first.readAll().starts_with("HTTP/1.1 200 OK"));
  // Its thread ends after the client has its answer: the end is awaited
  // too (a sanitizer's first check of a type, there, needs descriptors).
  ASSERT_TRUE(utils_test::waitFor([&] { return threadCount() <= threads; }));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto acceptLines = [&] {
    size_t n = 0;
    for (const std::string& l : logs.lines()) {
      if (l.find("ccept") != std::string::npos || l.find("descriptor") != std::string::npos) ++n;
    }
    return n;
  };
  {
    utils_test::DescriptorFill fill;
    ASSERT_TRUE(fill.ok());
    // The kernel completes the connection; the server takes it with the
    // descriptor its waiting accept already holds, or waits to.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_TRUE(utils_test::waitFor([&] { return acceptLines() != 0; }));
    // Time for a loop that retried without pause to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(acceptLines(), 1u);
  }
  EXPECT_TRUE(logs.contains("ERROR http No file descriptor free (error.TooManyOpenFiles)"));
  const std::string ping = "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, ping.data(), ping.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(ping.size()));
  char buf[256];
  const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
  EXPECT_TRUE(n > 0 &&
              std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK"));
  Conn after(s.port());
  after.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(after.readResponse().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(logs.contains("INFO http Accepting connections again"));
  ::close(client);
}

TEST(Server, StaticFallbackOnlyForGet404) {
  TempDir d;
  d.write("page.html", "<p>static</p>");
  server::Config cfg = testConfig();
  cfg.static_dir = d.path();
  auto srv = makeServer(cfg);
  srv->router().get("/page.html", [](const Request&, Response& res) -> Res {
    res.status = http::Status::not_found;
    (void)res.setHeader("X-Gone", "1");
    return {};
  });
  RunningServer s(std::move(srv));
  Conn c(s.port());
  c.send("GET /page.html HTTP/1.1\r\n\r\nPOST /page.html HTTP/1.1\r\n\r\nHEAD /page.html "
         "HTTP/1.1\r\n\r\n");
  std::string first = c.readResponse();
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(first.find("X-Gone"), std::string::npos);
  EXPECT_TRUE(first.ends_with("<p>static</p>"));
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found");
}

TEST(Server, MissingStaticDirectoryIsAWarning) {
  LogCapture logs;
  server::Config cfg = testConfig();
  cfg.static_dir = "/nonexistent/bramb-static";
  RunningServer s(makeServer(cfg));
  Conn c(s.port());
  c.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(c.readResponse().empty());
  EXPECT_TRUE(logs.contains(
      " WARN http static: directory '/nonexistent/bramb-static' not found, static serving "
      "disabled"));
}

// Hidden names are never published: nor is a hidden folder named as the
// whole tree, with or without a closing slash.
TEST(Server, HiddenStaticDirectoryIsNotServed) {
  TempDir d;
  d.write(".hid/page.html", "<p>hidden</p>");
  d.write(".hid/sub/x.txt", "x");
  // Every spelling that names the hidden folder: by its name, through "."
  // or "..", or through a link of an ordinary name.
  std::filesystem::create_directory_symlink(d.path() + "/.hid", d.path() + "/pub");
  for (const std::string& dir : {d.path() + "/.hid", d.path() + "/.hid/", d.path() + "/.hid/.",
                                 d.path() + "/.hid/sub/..", d.path() + "/pub"}) {
    LogCapture logs;
    server::Config cfg = testConfig();
    cfg.static_dir = dir;
    RunningServer s(makeServer(cfg));
    Conn c(s.port());
    c.send("GET /page.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readResponse(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found");
    EXPECT_TRUE(logs.contains("static: directory '" + dir + "' is hidden")) << dir;
  }
}

TEST(Server, RawLoop) {
  TempDir d;
  d.write("f.txt", "file");
  server::Config cfg = testConfig();
  cfg.static_dir = d.path();
  auto srv = makeServer(cfg);
  srv->setRawHandler([](std::string_view raw) -> utils::Result<std::string> {
    if (raw.starts_with("GET /f.txt")) return utils::fail(utils::Error::NotFound);
    if (raw.starts_with("GET /close")) {
      return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    if (raw.starts_with("GET /late")) {
      return "HTTP/1.1 200 OK\r\nX: " + std::string(600, 'x') +
             "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
    std::string body(raw);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  RunningServer s(std::move(srv));

  Conn c(s.port());
  const std::string lower = "POST /x HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello";
  c.send(lower);
  EXPECT_EQ(c.readResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(lower.size()) + "\r\n\r\n" + lower);
  // The header name in any letter case frames the body: "abc" is not read
  // as the next request.
  const std::string mixed = "POST /y HTTP/1.1\r\nContent-length:3\r\n\r\nabc";
  c.send(mixed);
  EXPECT_EQ(c.readResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mixed.size()) + "\r\n\r\n" + mixed);
  c.send("GET /f.txt?x HTTP/1.1\r\n\r\n");
  std::string file = c.readResponse();
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK")) << file;
  EXPECT_TRUE(file.ends_with("\r\n\r\nfile"));
  c.send("GET /late HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(c.readResponse().empty());
  c.send("GET /close HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readAll(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// A request that asks for the close ends its raw connection right after
// the answer, which then says "Connection: close" as the request loop's
// answers do: the module's own Connection header gives way to it, a
// static file gets it, and a reply without a readable head goes out as it
// is. The last request a connection may carry is answered the same way.
TEST(Server, RawLoopEndsTheConnectionWhenTheRequestAsks) {
  TempDir d;
  d.write("f.txt", "file");
  server::Config cfg = testConfig();
  cfg.static_dir = d.path();
  // Only the request (or the request limit) may end a connection here.
  cfg.idle_timeout_ms = 3600000;
  cfg.max_requests_per_connection = 2;
  auto srv = makeServer(cfg);
  srv->setRawHandler([](std::string_view raw) -> utils::Result<std::string> {
    const std::string_view path = raw.substr(4, raw.find(' ', 4) - 4);
    if (path == "/f.txt") return utils::fail(utils::Error::NotFound);
    if (path == "/keep") {
      return std::string("HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok");
    }
    if (path == "/closes") {
      return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    }
    if (path == "/odd") return std::string("no head at all");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  RunningServer s(std::move(srv));

  const std::string closing_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  struct Case {
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      {"GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n", closing_ok},
      {"GET /plain HTTP/1.1\r\nConnection: keep-alive\r\nConnection: TE,CLOSE\r\n\r\n",
       closing_ok},
      {"GET /plain HTTP/1.0\r\n\r\n", closing_ok},
      {"GET /keep HTTP/1.0\r\nHost: x\r\n\r\n", closing_ok},
      {"GET /closes HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"GET /odd HTTP/1.0\r\n\r\n", "no head at all"},
      // Only the request limit asks for the close of the second answer.
      {"GET /plain HTTP/1.1\r\n\r\nGET /keep HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + closing_ok},
  };
  for (const Case& c : cases) {
    Conn conn(s.port());
    conn.send(c.request + "GET /never HTTP/1.1\r\n\r\n");
    const std::string want = c.reply;
    std::string got;
    while (got.size() < want.size()) {
      std::string r = conn.readResponse();
      if (r.empty()) break;
      got += r;
    }
    EXPECT_EQ(got, want) << c.request;
    EXPECT_TRUE(conn.closedByPeer()) << c.request;
  }
  Conn file(s.port());
  file.send("GET /f.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string served = file.readResponse();
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
  EXPECT_NE(served.find("\r\nConnection: close\r\n"), std::string::npos) << served;
  EXPECT_TRUE(served.ends_with("\r\n\r\nfile")) << served;
  EXPECT_TRUE(file.closedByPeer());
  // Asked for nothing, the connection carries the next request.
  Conn kept(s.port());
  kept.send("GET /keep HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.readResponse(),
            "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok");
  kept.send("GET /plain HTTP/1.1\r\n\r\n");
  EXPECT_EQ(kept.readResponse(), closing_ok);
}

TEST(Server, StopEndsIdleConnectionsAndReturns) {
  auto srv = makeServer();
  server::Server* raw = srv.get();
  auto start = std::chrono::steady_clock::now();
  std::thread t([raw] { EXPECT_TRUE(raw->listen()); });
  while (raw->boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Conn idle(raw->boundPort());
  idle.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(idle.readResponse().empty());
  raw->stop();
  t.join();
  EXPECT_EQ(raw->activeConnections(), 0u);
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// bind() holds the address before serving: no other listener can take it
// meanwhile, a client that connects then is answered once listen() runs,
// and "Listening on" is said only when connections are taken.
TEST(Server, BindHoldsTheAddressUntilListenServesIt) {
  LogCapture logs;
  auto srv = makeServer();
  ASSERT_TRUE(srv->bind());
  const uint16_t port = srv->boundPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(srv->bind()) << "a second bind keeps the first";
  EXPECT_EQ(srv->boundPort(), port);
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("Listening on"), std::string::npos) << line;
  }

  server::Config same = testConfig();
  same.port = port;
  auto rival = server::Server::init(same);
  ASSERT_TRUE(rival);
  auto taken = (*rival)->bind();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), utils::Error::AddressInUse);

  Conn early(port);
  ASSERT_TRUE(early.ok());
  early.send("GET /ping HTTP/1.1\r\n\r\n");
  RunningServer s(std::move(srv));
  EXPECT_EQ(s.port(), port);
  EXPECT_EQ(early.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  EXPECT_TRUE(logs.contains("Listening on :" + std::to_string(port)));
}

// A server bound but never served lets its address go when released.
TEST(Server, BoundServerReleasedFreesItsAddress) {
  uint16_t port = 0;
  {
    auto srv = makeServer();
    ASSERT_TRUE(srv->bind());
    port = srv->boundPort();
  }
  server::Config same = testConfig();
  same.port = port;
  auto again = server::Server::init(same);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->bind());
}

TEST(Server, HostMustBeDottedIpv4) {
  struct Case {
    std::string host;
    utils::Error err;
  };
  for (const Case& c : std::vector<Case>{{"localhost", utils::Error::InvalidCharacter},
                                         {"1.2.3", utils::Error::Incomplete},
                                         {"1.2.3.4.", utils::Error::InvalidEnd},
                                         {"1.2.3.256", utils::Error::Overflow},
                                         {"01.2.3.4", utils::Error::NonCanonical},
                                         {"1..3.4", utils::Error::InvalidCharacter}}) {
    server::Config cfg;
    cfg.host = c.host;
    auto s = server::Server::init(cfg);
    ASSERT_FALSE(s) << c.host;
    EXPECT_EQ(s.error(), c.err) << c.host;
  }
  server::Config empty;
  empty.host = "";
  EXPECT_TRUE(server::Server::init(empty));
}

TEST(Server, TlsWithCurl) {
  TempDir d;
  std::string key = d.path() + "/key.pem";
  std::string cert = d.path() + "/cert.pem";
  int st = -1;
  runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                 key + " -out " + cert +
                 " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null",
             &st);
  ASSERT_EQ(st, 0);
  auto srv = makeServer();
  ASSERT_TRUE(srv->setTlsCertificate(cert, key));
  EXPECT_EQ(srv->setTlsCertificate(key, key).error(), utils::Error::InvalidConfig);
  LogCapture logs;
  RunningServer s(std::move(srv));
  std::string url = "https://127.0.0.1:" + std::to_string(s.port());
  std::string out = runCommand("curl -s --cacert " + cert + " " + url + "/ping " + url +
                                   "/ping -w ' %{http_code} %{num_connects}'",
                               &st);
  EXPECT_EQ(out, "pong 200 1pong 200 0");
  // TLS 1.2 is not offered.
  runCommand("curl -s --cacert " + cert + " --tls-max 1.2 " + url + "/ping", &st);
  EXPECT_NE(st, 0);
  Conn plain(s.port());
  plain.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(plain.readAll().find("pong"), std::string::npos);
  EXPECT_TRUE(logs.contains("ERROR http TLS handshake failed: error.TlsHandshakeFailed"));
}

}  // namespace
}  // namespace bramb::testing
