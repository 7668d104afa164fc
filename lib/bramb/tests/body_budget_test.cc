// The budget of request bodies held at once, alone and in the server's two
// request loops, and the raw loop's replies to oversized requests.

#include "lib/bramb/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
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

// Sizes in units just above a small body, which the budget never refuses.
constexpr uint64_t kUnit = body_budget::kSmallBody + 1;

TEST(BodyBudget, ReservesUpToItsCapacityAndWaitsForRoom) {
  BodyBudget budget(100 * kUnit);
  EXPECT_TRUE(budget.reserve(60 * kUnit, milliseconds(0)));
  EXPECT_TRUE(budget.reserve(40 * kUnit, milliseconds(0)));
  EXPECT_FALSE(budget.reserve(kUnit, milliseconds(20)));  // full: refused after the wait
  EXPECT_EQ(budget.reserved(), 100 * kUnit);

  // A reservation that waits gets the room once it is given back.
  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(50));
    budget.release(60 * kUnit);
  });
  EXPECT_TRUE(budget.reserve(50 * kUnit, std::chrono::seconds(60)));
  giver.join();
  EXPECT_EQ(budget.reserved(), 90 * kUnit);
  budget.release(40 * kUnit);
  budget.release(50 * kUnit);
  EXPECT_EQ(budget.reserved(), 0u);

  // A body larger than the whole budget passes only alone.
  EXPECT_TRUE(budget.reserve(500 * kUnit, milliseconds(0)));
  EXPECT_FALSE(budget.reserve(kUnit, milliseconds(0)));
  budget.release(500 * kUnit);
  {
    BodyReservation held;
    ASSERT_TRUE(budget.reserve(10 * kUnit, milliseconds(0)));
    held.hold(&budget, 10 * kUnit);
    EXPECT_FALSE(budget.reserve(500 * kUnit, milliseconds(0)));
  }
  EXPECT_EQ(budget.reserved(), 0u);

  BodyBudget unlimited(0);
  EXPECT_TRUE(unlimited.reserve(uint64_t{1} << 40, milliseconds(0)));
}

// A small body gets room even from a full budget; a reservation grows
// within the room left, or past the budget only while it is alone.
TEST(BodyBudget, SmallBodiesAlwaysPassAndReservationsGrow) {
  BodyBudget budget(4 * kUnit);
  BodyReservation big;
  ASSERT_TRUE(budget.reserve(2 * kUnit, milliseconds(0)));
  big.hold(&budget, 2 * kUnit);
  ASSERT_TRUE(big.grow(2 * kUnit, milliseconds(0)));
  EXPECT_EQ(big.held(), 4 * kUnit);
  EXPECT_FALSE(budget.reserve(kUnit, milliseconds(0)));
  {
    // Full, yet a small body passes, and counts.
    BodyReservation small;
    ASSERT_TRUE(budget.reserve(body_budget::kSmallBody, milliseconds(0)));
    small.hold(&budget, body_budget::kSmallBody);
    EXPECT_EQ(budget.reserved(), 4 * kUnit + body_budget::kSmallBody);
    // Not alone: no growth past the budget, and nothing changes.
    EXPECT_FALSE(big.grow(kUnit, milliseconds(20)));
    EXPECT_EQ(big.held(), 4 * kUnit);
  }
  // Alone again: it grows past the budget.
  EXPECT_TRUE(big.grow(kUnit, milliseconds(0)));
  EXPECT_EQ(budget.reserved(), 5 * kUnit);
  big.hold(nullptr, 0);
  EXPECT_EQ(budget.reserved(), 0u);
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

// A body larger than a small one, taken in one step.
constexpr size_t kBody = 40000;
static_assert(kBody > body_budget::kSmallBody && kBody <= body_budget::kBodyStep);

// A server config whose bodies are at most 100,000 bytes, `in_flight` of
// them at once, and whose requests wait only briefly for room.
server::Config budgetConfig(uint64_t in_flight) {
  server::Config cfg = testConfig();
  cfg.max_body_size = 100000;
  cfg.max_body_bytes_in_flight = in_flight;
  cfg.body_wait_ms = 20;
  return cfg;
}

// A server of `cfg` whose "POST /up" answers with its body's size; with
// `raw`, every request goes to a raw handler answering "ok" instead.
std::unique_ptr<server::Server> upServer(const server::Config& cfg, bool raw) {
  auto srv = server::Server::init(cfg);
  EXPECT_TRUE(srv);
  (*srv)->router().post("/up", [](const http::Request& req, http::Response& res) {
    res.write(std::to_string(req.body.size()));
    return utils::Result<void>{};
  });
  if (raw) {
    (*srv)->setRawHandler([](std::string_view) -> utils::Result<std::string> {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
  }
  return std::move(*srv);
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
    auto srv = server::Server::init(budgetConfig(150000));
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
    held.send(post("/hold", 100000));
    ASSERT_TRUE(utils_test::waitFor([&] { return gate.waiting() == 1; }));
    EXPECT_EQ(s.server().bodyBytesInFlight(), 100000u);

    Conn refused(s.port());
    refused.send(post("/hold", 60000));
    EXPECT_EQ(refused.readAll(), kBusyReply);
    // A body that still fits is served meanwhile.
    Conn fits(s.port());
    fits.send(post("/other", 50000));
    EXPECT_TRUE(fits.readAll().starts_with(raw ? "HTTP/1.1 200 OK" : "HTTP/1.1 404"));

    gate.open();
    EXPECT_TRUE(held.readAll().starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(utils_test::waitFor([&] { return s.server().bodyBytesInFlight() == 0; }));
    Conn later(s.port());
    later.send(post("/hold", 60000));
    EXPECT_TRUE(later.readAll().starts_with("HTTP/1.1 200 OK"));
  }
}

// A request the guard refuses, or one no route takes, is answered from its
// head: its body gets no room, so such requests cannot starve the others,
// and what it then sends is drained before the connection ends.
TEST(BodyBudget, RefusedRequestsHoldNoRoom) {
  server::Config cfg = budgetConfig(kBody);
  // However long the test takes to send the rest, the drain waits for it.
  cfg.body_grace_ms = 600000;
  cfg.idle_timeout_ms = 600000;
  auto srv = upServer(cfg, false);
  srv->router().guard = [](const http::Request& req, http::Response& res) -> utils::Result<bool> {
    if (!req.getHeader("Origin")) return true;
    res.status = http::Status::forbidden;
    res.write("refused");
    return false;
  };
  RunningServer s(std::move(srv));
  struct Case {
    std::string head;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"POST /up HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 40000\r\n\r\n",
       "HTTP/1.1 403 "},
      {"POST /nowhere HTTP/1.1\r\nContent-Length: 40000\r\n\r\n", "HTTP/1.1 404 "},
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
    fits.send(post("/up", kBody));
    EXPECT_EQ(fits.readAll().substr(0, 15), "HTTP/1.1 200 OK");
    refused.send(std::string(kBody, 'b'));
    EXPECT_TRUE(refused.closedByPeer());
  }
}

// A body that falls behind the minimum rate once the grace has passed is
// dropped with its connection, in both loops, and its room is free again
// long before the idle time-out would have ended it.
TEST(BodyBudget, SlowBodiesAreDroppedAndTheirRoomFreed) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw loop" : "router loop");
    server::Config cfg = budgetConfig(kBody);
    cfg.min_body_rate = 1000;
    cfg.body_grace_ms = 200;
    cfg.idle_timeout_ms = 600000;
    RunningServer s(upServer(cfg, raw));
    Conn slow(s.port());
    slow.send("POST /up HTTP/1.1\r\nContent-Length: 40000\r\n\r\nb");
    // The room is given back before the connection is closed.
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_EQ(s.server().bodyBytesInFlight(), 0u);
    Conn next(s.port());
    next.send(post("/up", kBody));
    EXPECT_EQ(next.readAll().substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// Bodies declared large but sent slowly (yet above the minimum rate) hold
// only a step of room beyond what has arrived, not their declared length:
// meanwhile small and mid-sized requests are answered, and the slow bodies
// still finish once their bytes come, in both loops.
TEST(BodyBudget, SlowLargeBodiesHoldOnlyWhatArrived) {
  using body_budget::kBodyStep;
  const std::vector<size_t> declared = {100 * 1024, 100 * 1024, 56 * 1024};
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw loop" : "router loop");
    server::Config cfg = budgetConfig(256 * 1024);
    cfg.max_body_size = 1 << 20;
    cfg.body_grace_ms = 600000;
    cfg.idle_timeout_ms = 600000;
    RunningServer s(upServer(cfg, raw));

    std::vector<std::unique_ptr<Conn>> slow;
    uint64_t first_steps = 0;
    for (size_t n : declared) {
      slow.push_back(std::make_unique<Conn>(s.port()));
      slow.back()->send("POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(n) +
                        "\r\nConnection: close\r\n\r\n" + std::string(1000, 'b'));
      first_steps += std::min<uint64_t>(n, kBodyStep);
    }
    ASSERT_TRUE(utils_test::waitFor([&] { return s.server().bodyBytesInFlight() >= first_steps; }));
    EXPECT_EQ(s.server().bodyBytesInFlight(), first_steps);

    for (size_t n : {size_t{46}, kBody}) {
      SCOPED_TRACE(n);
      Conn owner(s.port());
      owner.send(post("/up", n));
      EXPECT_EQ(owner.readAll().substr(0, 15), "HTTP/1.1 200 OK");
    }

    for (size_t i = 0; i < slow.size(); ++i) {
      slow[i]->send(std::string(declared[i] - 1000, 'b'));
    }
    for (auto& c : slow) EXPECT_EQ(c->readAll().substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(utils_test::waitFor([&] { return s.server().bodyBytesInFlight() == 0; }));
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
