// Concurrent API calls on one in-process workbench (so ThreadSanitizer sees
// every thread): system-database connects replacing the records store while
// other requests list services, connect and disconnect them, read the left
// pane and query.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/bramb/client.h"
#include "lib/utils/json.h"
#include "wb/tests/core/harness_util.h"

namespace {

using Reply = wb_test::HttpReply;

// A request that gets no reply comes back as an empty Reply, which fails the callers' checks for a
// success body or a status of 200. Reply headers are dropped, as no check here uses them.
Reply call(uint16_t port, std::string_view method, std::string_view path,
           std::optional<std::string_view> form = std::nullopt) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  bramb::client::RequestOptions o;
  o.method = method;
  o.url = url;
  o.body = form;
  o.timeout_ms = 60000;
  if (form) o.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto r = bramb::client::Client::request(o);
  if (!r) return {};
  return {r->status, r->body, {}};
}

TEST(WbConcurrency, ConcurrentApiCalls) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  wb_test::InProcessWorkbench wb(db.port());
  ASSERT_TRUE(wb.ok());
  const uint16_t port = wb.port();

  const std::string login = "uid=admin&key=" + wb_test::formEncode(wb_test::adminKey());
  ASSERT_NE(call(port, "POST", "/api/system-db/connect", login).body.find("\"success\":true"),
            std::string::npos);
  // The last thread inserts into this store, so it has to exist before the threads start.
  ASSERT_NE(call(port, "POST", "/api/schema",
                 "action=create-store&ns=items&service=systemdb")
                .body.find("\"success\":true"),
            std::string::npos);

  std::atomic<int> bad{0};
  // Only the form of a reply is judged: a 200 whose JSON says success is false still passes,
  // because what a request finds depends on how the threads interleave. The threads share the
  // counter, hence the atomic.
  auto expectJson = [&](const Reply& r) {
    if (r.status != 200 || !utils::json::parse(r.body)) ++bad;
  };
  const std::string insert =
      "service=systemdb&query=" + wb_test::formEncode("items.insert({\"a\": 1})");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 6; ++i) expectJson(call(port, "POST", "/api/system-db/connect", login));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      expectJson(call(port, "GET", "/api/databases"));
      expectJson(call(port, "GET", "/api/health"));
    }
  });
  // This takes away and restores the service that the next thread reads and queries, so those
  // requests can meet it in either state.
  threads.emplace_back([&] {
    for (int i = 0; i < 8; ++i) {
      expectJson(call(port, "POST", "/api/connect", "db=0"));
      expectJson(call(port, "POST", "/api/disconnect", "service=systemdb"));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      expectJson(call(port, "GET", "/api/left-pane?service=systemdb"));
      expectJson(call(port, "POST", "/api/query", insert));
    }
  });
  // The lambdas hold references to locals of this test, so every thread must end before the test
  // returns. The count is also final only now, after 6 + 40 + 16 + 20 = 82 replies.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(wb.connected().load());
  EXPECT_TRUE(wb.services().hasStorage());
}

}  // namespace
