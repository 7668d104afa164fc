/*
 * Exercises the checks around the workbench's API directly, on requests built by hand and without
 * a server: which paths pass without a login, what a closed gate replies, how a response's content
 * type is settled, and which cross-site requests are turned away. The gate reads a connected flag
 * that the test keeps and changes, while the other checks work from their arguments alone. Tables
 * of cases pin the boundaries, and a failing row prints its path or origin.
 */
#include <gtest/gtest.h>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"
#include "wb/src/main/routes.h"
#include "wb/src/middleware/auth.h"
#include "wb/src/middleware/origin.h"

namespace {

using middleware::auth::AuthMiddleware;
using middleware::origin::OriginGuard;

// A path passes by exact match or by its ending, and case counts: /api/anything.js passes even
// under /api/, while /logo.PNG and /api/system-db/status/ with its trailing slash do not.
TEST(Gate, ExemptPaths) {
  struct Case {
    const char* path;
    bool exempt;
  } cases[] = {{"/", true},
               {"/ready", true},
               {"/index.html", true},
               {"/index.js", true},
               {"/index.css", true},
               {"/api/system-db/status", true},
               {"/api/system-db/connect", true},
               {"/api/anything.js", true},
               {"/logo.png", true},
               {"/favicon.svg", true},
               {"/favicon.ico", true},
               {"/INDEX.HTML", false},
               {"/logo.PNG", false},
               {"/api/health", false},
               {"/api/system-db/logout", false},
               {"/api/system-db/status/", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(AuthMiddleware::isExempt(c.path), c.exempt) << c.path;
}

TEST(Gate, ClosedGateAnswers401WithTheFixedBody) {
  std::atomic<bool> connected{false};
  AuthMiddleware gate(connected);
  bramb::http::Request req;
  req.path = "/api/health";
  bramb::http::Response res;
  auto action = gate.execute(req, res);
  // Ends the test when no action came back, because the next line dereferences it.
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(*action, bramb::http::Middleware::Action::stop);
  EXPECT_EQ(res.status, bramb::http::Status::unauthorized);
  EXPECT_EQ(res.body, R"({"success":false,"error":"Not authenticated. Connect to system DB first."})");
  EXPECT_EQ(res.body.size(), 74u);
  // The flag changes after the gate was built, so the gate must look at it on each call instead of
  // keeping a copy from construction.
  connected = true;
  bramb::http::Response open;
  EXPECT_EQ(*gate.execute(req, open), bramb::http::Middleware::Action::next);
  EXPECT_TRUE(open.body.empty());
}

TEST(Gate, ResponseHookLeavesOneJsonContentType) {
  bramb::http::Request req;
  req.path = "/api/x";
  bramb::http::Response res;
  // HTTP header names ignore case, so these two are the same header; replacing just the first
  // would leave text/html behind.
  res.headers.push_back({"content-type", "text/plain"});
  res.headers.push_back({"CONTENT-TYPE", "text/html"});
  main_entry::routes::jsonContentTypeHook(req, res);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].value, "application/json");

  bramb::http::Request page;
  page.path = "/api";  // shorter than "/api/": left alone
  bramb::http::Response untouched;
  untouched.headers.push_back({"Content-Type", "text/html"});
  main_entry::routes::jsonContentTypeHook(page, untouched);
  EXPECT_EQ(untouched.headers[0].value, "text/html");

  // A plain-text error reply keeps its label; a success does not.
  for (bramb::http::Status status : {bramb::http::Status::bad_request, bramb::http::Status::ok}) {
    bramb::http::Response plain;
    plain.status = status;
    plain.headers.push_back({"Content-Type", "text/plain"});
    main_entry::routes::jsonContentTypeHook(req, plain);
    ASSERT_EQ(plain.headers.size(), 1u);
    EXPECT_EQ(plain.headers[0].value,
              status == bramb::http::Status::ok ? "application/json" : "text/plain");
  }
}

TEST(OriginGuard, StateChangesFromOtherSitesAreRefused) {
  struct Case {
    bramb::http::Method method;
    const char* origin;  // nullptr: no header
    bool allowed;
  } cases[] = {{bramb::http::Method::post, nullptr, true},
               {bramb::http::Method::post, "http://127.0.0.1:2368", true},
               {bramb::http::Method::post, "HTTP://127.0.0.1:2368", true},
               {bramb::http::Method::post, "http://evil.example", false},
               {bramb::http::Method::post, "http://127.0.0.1:9999", false},
               {bramb::http::Method::post, "null", false},
               {bramb::http::Method::delete_, "http://evil.example", false},
               {bramb::http::Method::put, "http://evil.example", false},
               {bramb::http::Method::get, "http://evil.example", true}};
  for (const Case& c : cases) {
    bramb::http::Request req;
    req.method = c.method;
    req.headers.push_back({"Host", "127.0.0.1:2368"});
    if (c.origin) req.headers.push_back({"Origin", c.origin});
    // Streaming a null char pointer is undefined, so a missing origin prints as (none).
    EXPECT_EQ(OriginGuard::allowed(req), c.allowed) << (c.origin ? c.origin : "(none)");
  }
}

}  // namespace
