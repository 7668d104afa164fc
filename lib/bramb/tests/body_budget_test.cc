// The budget of request bodies held at once, alone and in the server's two
// request loops, and the raw loop's replies to oversized requests.

#include "lib/bramb/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/bramb/tests/net_util.h"
#include "lib/utils/tests/wait.h"

namespace bramb::testing {
namespace {

using body_budget::BodyBudget;
using body_budget::BodyReservation;
using std::chrono::milliseconds;

TEST(BodyBudget, ReservesUpToItsCapacityAndWaitsForRoom) {
  BodyBudget budget(100);
  EXPECT_TRUE(budget.reserve(60, milliseconds(0)));
  EXPECT_TRUE(budget.reserve(40, milliseconds(0)));
  EXPECT_FALSE(budget.reserve(1, milliseconds(20)));  // full: refused after the wait
  EXPECT_EQ(budget.reserved(), 100u);

  // A reservation that waits gets the room once it is given back.
  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(50));
    budget.release(60);
  });
  EXPECT_TRUE(budget.reserve(50, std::chrono::seconds(60)));
  giver.join();
  EXPECT_EQ(budget.reserved(), 90u);
  budget.release(40);
  budget.release(50);
  EXPECT_EQ(budget.reserved(), 0u);

  // A body larger than the whole budget passes only alone.
  EXPECT_TRUE(budget.reserve(500, milliseconds(0)));
  EXPECT_FALSE(budget.reserve(1, milliseconds(0)));
  budget.release(500);
  {
    BodyReservation held;
    ASSERT_TRUE(budget.reserve(10, milliseconds(0)));
    held.hold(&budget, 10);
    EXPECT_FALSE(budget.reserve(500, milliseconds(0)));
  }
  EXPECT_EQ(budget.reserved(), 0u);

  BodyBudget unlimited(0);
  EXPECT_TRUE(unlimited.reserve(uint64_t{1} << 40, milliseconds(0)));
}

// A handler that holds its request until the test lets it go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

std::string post(std::string_view path, size_t n) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nContent-Length: " + std::to_string(n) +
         "\r\nConnection: close\r\n\r\n" + std::string(n, 'b');
}

// A server config whose bodies are at most 1000 bytes, `in_flight` of them
// at once, and whose requests wait only briefly for room.
server::Config budgetConfig(uint64_t in_flight) {
  server::Config cfg = testConfig();
  cfg.max_body_size = 1000;
  cfg.max_body_bytes_in_flight = in_flight;
  cfg.body_wait_ms = 20;
  return cfg;
}

const std::string kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
    "Connection: close\r\n\r\nServer busy, retry later";

// Bodies beyond the budget are refused with 503 before they are read, in
// both request loops, while a held body keeps its room; once it is
// answered, the room is free again.
TEST(BodyBudget, ServerRefusesBodiesBeyondTheBudget) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw loop" : "router loop");
    auto srv = server::Server::init(budgetConfig(1500));
    ASSERT_TRUE(srv);
    Gate gate;
    (*srv)->router().post("/hold", [&](const http::Request& req, http::Response& res) {
      gate.wait();
      res.write(std::to_string(req.body.size()));
      return utils::Result<void>{};
    });
    if (raw) {
      (*srv)->setRawHandler([&](std::string_view request) -> utils::Result<std::string> {
        if (request.starts_with("POST /hold")) gate.wait();
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      });
    }
    RunningServer s(std::move(*srv));

    Conn held(s.port());
    held.send(post("/hold", 1000));
    ASSERT_TRUE(utils_test::waitFor([&] { return gate.waiting() == 1; }));
    EXPECT_EQ(s.server().bodyBytesInFlight(), 1000u);

    Conn refused(s.port());
    refused.send(post("/hold", 600));
    EXPECT_EQ(refused.readAll(), kBusyReply);
    // A body that still fits is served meanwhile.
    Conn fits(s.port());
    fits.send(post("/other", 500));
    EXPECT_TRUE(fits.readAll().starts_with(raw ? "HTTP/1.1 200 OK" : "HTTP/1.1 404"));

    gate.open();
    EXPECT_TRUE(held.readAll().starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(utils_test::waitFor([&] { return s.server().bodyBytesInFlight() == 0; }));
    Conn later(s.port());
    later.send(post("/hold", 600));
    EXPECT_TRUE(later.readAll().starts_with("HTTP/1.1 200 OK"));
  }
}

// A request the guard refuses, or one no route takes, is answered from its
// head: its body gets no room, so such requests cannot starve the others,
// and what it then sends is drained before the connection ends.
TEST(BodyBudget, RefusedRequestsHoldNoRoom) {
  server::Config cfg = budgetConfig(1000);
  // However long the test takes to send the rest, the drain waits for it.
  cfg.body_grace_ms = 600000;
  cfg.idle_timeout_ms = 600000;
  auto srv = server::Server::init(cfg);
  ASSERT_TRUE(srv);
  (*srv)->router().post("/up", [](const http::Request& req, http::Response& res) {
    res.write(std::to_string(req.body.size()));
    return utils::Result<void>{};
  });
  (*srv)->router().guard = [](const http::Request& req, http::Response& res) -> utils::Result<bool> {
    if (!req.getHeader("Origin")) return true;
    res.status = http::Status::forbidden;
    res.write("refused");
    return false;
  };
  RunningServer s(std::move(*srv));
  struct Case {
    std::string head;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"POST /up HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 403 "},
      {"POST /nowhere HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Conn refused(s.port());
    refused.send(c.head);  // the body never comes
    const std::string reply = refused.readResponse();
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_EQ(s.server().bodyBytesInFlight(), 0u);
    // The whole budget is there for an admitted body meanwhile.
    Conn fits(s.port());
    fits.send(post("/up", 1000));
    EXPECT_EQ(fits.readAll().substr(0, 15), "HTTP/1.1 200 OK");
    refused.send(std::string(1000, 'b'));
    EXPECT_TRUE(refused.closedByPeer());
  }
}

// A body that falls behind the minimum rate once the grace has passed is
// dropped with its connection, in both loops, and its room is free again
// long before the idle time-out would have ended it.
TEST(BodyBudget, SlowBodiesAreDroppedAndTheirRoomFreed) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw loop" : "router loop");
    server::Config cfg = budgetConfig(1000);
    cfg.min_body_rate = 1000;
    cfg.body_grace_ms = 200;
    cfg.idle_timeout_ms = 600000;
    auto srv = server::Server::init(cfg);
    ASSERT_TRUE(srv);
    (*srv)->router().post("/up", [](const http::Request&, http::Response& res) {
      res.write("ok");
      return utils::Result<void>{};
    });
    if (raw) {
      (*srv)->setRawHandler([](std::string_view) -> utils::Result<std::string> {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      });
    }
    RunningServer s(std::move(*srv));
    Conn slow(s.port());
    slow.send("POST /up HTTP/1.1\r\nContent-Length: 1000\r\n\r\nb");
    // The room is given back before the connection is closed.
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_EQ(s.server().bodyBytesInFlight(), 0u);
    Conn next(s.port());
    next.send(post("/up", 1000));
    EXPECT_EQ(next.readAll().substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// The raw loop (the WebAssembly front) answers an oversized head or body
// with 413 instead of closing without a word.
TEST(BodyBudget, RawLoopAnswersOversizedRequestsWith413) {
  server::Config cfg = testConfig();
  cfg.max_body_size = 10;
  cfg.max_header_size = 200;
  auto srv = server::Server::init(cfg);
  ASSERT_TRUE(srv);
  (*srv)->setRawHandler([](std::string_view) -> utils::Result<std::string> {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  RunningServer s(std::move(*srv));
  auto reply = [](std::string_view msg) {
    return "HTTP/1.1 413 Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(msg.size()) + "\r\nConnection: close\r\n\r\n" + std::string(msg);
  };
  Conn body(s.port());
  body.send("POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(body.readAll(), reply("Body too large"));
  Conn head(s.port());
  head.send("GET /x HTTP/1.1\r\nX: " + std::string(300, 'h') + "\r\n\r\n");
  EXPECT_EQ(head.readAll(), reply("Headers too large"));
}

}  // namespace
}  // namespace bramb::testing
