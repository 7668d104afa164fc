/*
 * Checks the HTTP app end to end and in process. The Probe tests start a separate program and
 * compare curl's printed output with exact strings, covering typed routes, CORS preflight and
 * static files. The App tests build the app themselves with small handlers: one sends raw requests
 * over a single connection and counts middleware and hook calls, the other calls handleRequest
 * without a server. Expected counts build up from request to request, so adding or reordering
 * requests changes the later numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/bramb/http/cors.h"
#include "lib/bramb/tests/net_util.h"

namespace bramb::testing {
namespace {

// Probe-driven tests: curl and raw sockets against the probe program.

std::string curl(const Probe& p, const std::string& args, int* st = nullptr) {
  // The text goes through a shell, so arguments holding & or spaces need their own quotes. sed
  // strips the CR that ends each header line, which lets callers search for a plain line feed.
  // Each transfer is limited to 10 seconds.
  return runCommand("curl -s -m 10 " + args + " 2>/dev/null | sed 's/\\r$//'", st);
}

std::string base(const Probe& p) { return "http://127.0.0.1:" + std::to_string(p.port()); }

// In the ping check, num_connects counts the connections opened for each transfer: 1 for the
// first, then 0 because the second reuses it.
TEST(Probe, KeepAliveCorsAndTypedRoutes) {
  Probe p;
  ASSERT_NE(p.port(), 0);
  TempDir d;
  d.write("up.bin", "abc");
  const std::string file = d.path() + "/up.bin";
  // Two requests on one connection.
  EXPECT_EQ(curl(p, base(p) + "/ping " + base(p) + "/ping -w ' %{num_connects}'"),
            "{\"ok\":true} 1{\"ok\":true} 0");

  std::string pre = curl(p, "-i -X OPTIONS -H 'Origin: http://x' " + base(p) + "/api/items/7");
  EXPECT_NE(pre.find("HTTP/1.1 204 No Content"), std::string::npos) << pre;
  for (const char* h : {"Access-Control-Allow-Origin: *", "Access-Control-Max-Age: 86400",
                        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS"}) {
    EXPECT_NE(pre.find(h), std::string::npos) << h;
  }
  // The wildcard reply is the same for every origin, so caches need no Vary header.
  EXPECT_EQ(pre.find("Vary"), std::string::npos);

  struct Case {
    std::string args;
    std::string want;
  };
  // The path's id wins over an id in the query, and + decodes to a space. An empty last segment
  // still matches the item route, while a missing slash does not. In the form login an empty key
  // reads as none and a non-numeric db as 0; unknown, repeated or missing JSON fields end in a
  // 500.
  const std::vector<Case> cases = {
      {"'" + base(p) + "/api/items/42?q=a+b&id=query'", "200 {\"id\":\"42\",\"q\":\"a b\"}"},
      {base(p) + "/api/items/", "200 {\"id\":\"\",\"q\":\"-\"}"},
      {base(p) + "/api/items/missing", "404 Not Found"},
      {base(p) + "/api/items", "404 Not Found"},
      {"-d '{\"user_id\":\"u\",\"db\":3}' " + base(p) + "/api/login", "200 user=u key=<none> db=3"},
      {"-d 'user_id=a%20b&key=&db=x' " + base(p) + "/api/login", "200 user=a b key=<none> db=0"},
      {"-d '{\"user_id\":\"u\",\"extra\":1}' " + base(p) + "/api/login",
       "500 Internal Server Error"},
      {"-d '{\"user_id\":\"u\",\"user_id\":\"v\"}' " + base(p) + "/api/login",
       "500 Internal Server Error"},
      {"-d '{\"key\":\"k\"}' " + base(p) + "/api/login", "500 Internal Server Error"},
      {"-X POST " + base(p) + "/api/login", "400 Empty Body"},
      {"-F 'file=@" + file + ";filename=a.txt' -F note=hello " + base(p) + "/upload",
       "200 a.txt:abc:hello"},
  };
  for (const Case& c : cases) {
    // want is "<code> <body>"; curl prints the body, then the code.
    std::string code = c.want.substr(0, 3);
    // Skips the three digits and the space: "404 Not Found" gives "Not Found", compared as "Not
    // Found 404".
    std::string body = c.want.substr(4);
    EXPECT_EQ(curl(p, "-w ' %{http_code}' " + c.args), body + " " + code) << c.args;
  }
  EXPECT_EQ(p.stop(), 0);
}

TEST(Probe, StaticFilesWithEtagRoundTrip) {
  TempDir d;
  d.write("index.html", "<h1>probe</h1>");
  d.write("secret/.env", "k=v");
  TempDir outside;
  outside.write("passwd", "root");
  // The link's target exists, so a 404 for /passwd cannot be put down to a missing file.
  std::filesystem::create_symlink(outside.path() + "/passwd", d.path() + "/passwd");
  Probe p({"--static", d.path()});
  std::string head = curl(p, "-i " + base(p) + "/");
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << head;
  size_t at = head.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  // Skips the 6 characters of "ETag: " and stops before the line feed: with at 100 and the line
  // feed at 120, it takes 14 characters from 106.
  std::string tag = head.substr(at + 6, head.find('\n', at) - at - 6);
  // The tag came from "/", so a 304 here also shows that both paths serve the same file with the
  // same tag.
  std::string again = curl(p, "-i -H 'If-None-Match: " + tag + "' " + base(p) + "/index.html");
  EXPECT_NE(again.find("HTTP/1.1 304 Not Modified"), std::string::npos) << again;
  EXPECT_NE(again.find("Content-Length: 0"), std::string::npos);
  // Without --path-as-is curl would fold the dot segments itself and the server would not see
  // them. The last path would resolve inside the root, yet it is refused too.
  for (const char* path : {"/passwd", "/../index.html", "/%2e%2E/index.html", "/secret/../index.html"}) {
    EXPECT_EQ(curl(p, "--path-as-is -w ' %{http_code}' " + base(p) + path), "Not Found 404")
        << path;
  }
  EXPECT_EQ(curl(p, "-w ' %{http_code}' -X POST " + base(p) + "/index.html"), "Not Found 404");
  EXPECT_EQ(p.stop(), 0);
}

// Declares no request fields, so there is nothing for a request to get wrong.
struct Noop {
  using Request = struct Empty {
    static std::span<const http::Field<Empty>> fields() { return {}; }
  };
  utils::Result<std::string> handle(const Request&) { return std::string("ok"); }
};

struct Failing {
  using Request = Noop::Request;
  utils::Result<std::string> handle(const Request&) {
    return utils::fail(utils::Error::InvalidRequest);
  }
};

// Passes each request on and records what the after step sees. saw_route is overwritten on every
// call, so it tells about the latest request only.
struct CountingAfter {
  int calls = 0;
  bool saw_route = false;
  utils::Result<http::Middleware::Action> execute(const http::Request&, http::Response&) {
    return http::Middleware::Action::next;
  }
  utils::Result<void> after(const http::Request&, http::Response&, const http::MatchedRoute* mr) {
    ++calls;
    saw_route = mr != nullptr;
    return {};
  }
};

TEST(App, ConflictsHooksAndErrorReplies) {
  LogCapture logs;
  auto made = app::App::init(testConfig());
  ASSERT_TRUE(made);
  std::unique_ptr<app::App> a = std::move(*made);
  Noop noop;
  Failing failing;
  CountingAfter after;
  http::CorsMiddleware cors(http::CorsMiddleware::Config{
      "*", {"http://a", "http://b"}, "GET", "X-H", "60", true});
  a->use(cors.middleware());
  a->use(http::Middleware::from(after));
  a->route(http::Method::post, "/x", noop);
  a->route(http::Method::post, "/x", failing);
  a->route(http::Method::get, "/bad", failing);
  a->rawRoute(http::Method::get, "/raw", [](const http::Request&, http::Response&) -> utils::Result<void> {
    return utils::fail(utils::Error::InvalidRequest);
  });
  int hooks = 0;
  a->onResponse([&hooks](const http::Request&, http::Response&) { ++hooks; });
  EXPECT_TRUE(logs.contains(" WARN app route conflict: POST /x registered twice; second handler is unreachable"));
  // Declared after the handlers, counters and hook target, so it is destroyed first, while what
  // they refer to still exists.
  RunningApp ra(std::move(a));

  Conn c(ra.port());
  c.send("POST /x HTTP/1.1\r\nOrigin: http://b\r\n\r\n");
  std::string r = c.readResponse();
  EXPECT_TRUE(r.ends_with("\r\n\r\nok")) << r;  // the first registration answers
  for (const char* h : {"Access-Control-Allow-Origin: http://b", "Vary: Origin",
                        "Access-Control-Allow-Credentials: true",
                        "Content-Type: text/html; charset=utf-8"}) {
    EXPECT_NE(r.find(h), std::string::npos) << h;
  }
  c.send("GET /bad HTTP/1.1\r\nOrigin: http://c\r\n\r\n");
  r = c.readResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request")) << r;
  EXPECT_EQ(r.find("Content-Type"), std::string::npos);
  EXPECT_EQ(r.find("Allow-Origin"), std::string::npos);
  EXPECT_EQ(hooks, 1);
  c.send("GET /raw HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.readResponse().ends_with("Bad Request"));
  EXPECT_EQ(hooks, 2);  // raw routes call the hook even when they fail
  c.send("GET /nothing HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\nNot Found"));
  // No route matched /nothing, so the after step got a null route and reset the flag set by
  // earlier requests.
  EXPECT_FALSE(after.saw_route);
  c.send("OPTIONS /x HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 204 No Content"));
  // One call for each of the five requests, including the failed, unmatched and preflight ones.
  EXPECT_EQ(after.calls, 5);
  // Neither the 404 nor the preflight reply ran the hook.
  EXPECT_EQ(hooks, 2);
}

// An after operation that fails is the request's outcome, not dropped:
// the server then answers with an error and logs it.
TEST(App, FailedAfterOperationIsTheOutcome) {
  auto made = app::App::init(testConfig());
  ASSERT_TRUE(made);
  std::unique_ptr<app::App> a = std::move(*made);
  Noop noop;
  bool fail_after = false;
  http::Middleware m;
  m.executeFn = [](const http::Request&, http::Response&)
      -> utils::Result<http::Middleware::Action> { return http::Middleware::Action::next; };
  // Captures the flag by reference, so the loop below can switch the outcome after the middleware
  // is registered.
  m.afterFn = [&fail_after](const http::Request&, http::Response&,
                            const http::MatchedRoute*) -> utils::Result<void> {
    if (fail_after) return utils::fail(utils::Error::ValidationFailed);
    return {};
  };
  a->use(m);
  a->route(http::Method::get, "/ok", noop);
  // The passing round comes first and shows that the route itself works, so the second round's
  // error can only come from the after step.
  for (const bool failing : {false, true}) {
    fail_after = failing;
    http::Request req;
    req.path = "/ok";
    http::Response res;
    auto handled = a->handleRequest(req, res);
    EXPECT_EQ(handled.has_value(), !failing);
    if (failing) {
      EXPECT_EQ(handled.error(), utils::Error::ValidationFailed);
    }
  }
}

}  // namespace
}  // namespace bramb::testing
