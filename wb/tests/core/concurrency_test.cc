// Concurrent API calls on one in-process workbench (so ThreadSanitizer sees
// every thread): system-database connects replacing the records store while
// other requests list services, connect and disconnect them, read the left
// pane and query.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/bramb/client.h"
#include "lib/utils/json.h"
#include "lib/utils/tests/wait.h"
#include "wb/src/main/routes.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/services.h"
#include "wb/tests/core/harness_util.h"

namespace {

struct Reply {
  uint16_t status = 0;
  std::string body;
};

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
  return {r->status, r->body};
}

TEST(WbConcurrency, ConcurrentApiCalls) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  char tmpl[] = "/tmp/orvane_wbc_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const tasks::config::WbConfig config = tasks::config::WbConfig::parse(
      "data_dir: " + dir + "\nsystem_db:\n  port: " + std::to_string(db.port()) + "\n");
  auto services = tasks::services::AppServices::init(config);
  std::atomic<bool> connected{false};
  auto built = main_entry::routes::buildApp(main_entry::routes::serverConfig("127.0.0.1", 0),
                                            *services, connected);
  ASSERT_TRUE(built.has_value());
  bramb::app::App& app = *built->app;
  std::thread server([&] { (void)app.run(); });
  uint16_t port = 0;
  utils_test::waitFor([&] { return (port = app.server().boundPort()) != 0; });
  ASSERT_NE(port, 0);

  const std::string login = "uid=admin&key=" + wb_test::formEncode(wb_test::adminKey());
  ASSERT_NE(call(port, "POST", "/api/system-db/connect", login).body.find("\"success\":true"),
            std::string::npos);
  ASSERT_NE(call(port, "POST", "/api/schema",
                 "action=create-store&ns=items&service=systemdb")
                .body.find("\"success\":true"),
            std::string::npos);

  std::atomic<int> bad{0};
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
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(connected.load());
  EXPECT_TRUE(services->hasStorage());

  app.server().stop();
  server.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
