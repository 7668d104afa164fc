#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lib/bramb/tests/net_util.h"

namespace bramb::testing {
namespace {

// 64 keep-alive clients hammer the probe for a few seconds; afterwards the
// probe must be back to its idle descriptors and threads, and must exit
// cleanly (under the sanitizers that includes the leak check).
TEST(Load, ConcurrentKeepAliveClientsLeaveNothingBehind) {
  Probe p;
  ASSERT_NE(p.port(), 0);
  {
    Conn warm(p.port());
    warm.send("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    warm.readAll();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t fds_before = countFds(p.pid());
  size_t threads_before = countThreads(p.pid());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      auto c = std::make_unique<Conn>(p.port());
      const std::string req = i % 2 == 0 ? "GET /ping HTTP/1.1\r\n\r\n"
                                         : "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
      const std::string want = i % 2 == 0 ? "{\"ok\":true}" : "abc";
      while (!stop.load()) {
        c->send(req);
        std::string r = c->readResponse();
        if (r.ends_with("\r\n\r\n" + want)) {
          ok++;
        } else if (bad++ == 0) {
          ADD_FAILURE() << "unexpected reply [" << r << "]";
        }
        // The server ends a connection after its request limit.
        if (r.find("\r\nConnection: close\r\n") != std::string::npos) {
          c = std::make_unique<Conn>(p.port());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_GE(countThreads(p.pid()), threads_before + 32);
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_GT(ok.load(), 1000u);
  EXPECT_EQ(bad.load(), 0u);

  size_t fds = 0;
  size_t threads = 0;
  for (int i = 0; i < 200; ++i) {
    fds = countFds(p.pid());
    threads = countThreads(p.pid());
    if (fds <= fds_before && threads <= threads_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_LE(fds, fds_before);
  EXPECT_LE(threads, threads_before);
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace bramb::testing
