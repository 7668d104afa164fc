/*
 * Checks how a request finds its handler and how a handler's outcome becomes a reply, by calling
 * the routing, path and mediator code directly, with no sockets. The router tests parse a raw
 * request head, pass it through the router and compare the status and body left in the response.
 * The mediator test records the call order in a vector and lets each wrapper append its name to
 * the body, so the order shows both on the way in and on the way out. Table-driven cases fix the
 * edge rules for patterns and for error replies.
 */
#include <gtest/gtest.h>

#include "lib/bramb/app.h"
#include "lib/bramb/http/router.h"

namespace bramb {
namespace {

using http::Method;
using utils::Error;

TEST(Router, WildcardAndExactPatterns) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/files/*", "/files", true},   {"/files/*", "/files/", true},
      {"/files/*", "/files/x/y", true}, {"/files/*", "/filesx", false},
      {"/*", "/anything", true},      {"/*", "", true},
      {"*", "/x", false},             {"*", "*", true},
      {"/", "/", true},               {"/", "/x", false},
      {"/a/", "/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::matchPath(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

TEST(Router, ChoosesFirstRouteThenCatchAllThenNotFound) {
  http::Router r;
  r.get("/x", [](const http::Request&, http::Response& res) -> utils::Result<void> {
    res.write("first");
    return {};
  });
  r.get("/x", [](const http::Request&, http::Response& res) -> utils::Result<void> {
    res.write("second");
    return {};
  });
  // The head is taken by value because the parsed request keeps views into it; the copy must live
  // until handle has returned.
  auto run = [&](std::string head) {
    http::Request req;
    EXPECT_TRUE(req.parse(head));
    http::Response res;
    EXPECT_TRUE(r.handle(req, res));
    return std::to_string(http::statusCode(res.status)) + " " + res.body;
  };
  // The query string takes no part in matching, and of two routes with the same method and path
  // the one registered first answers.
  EXPECT_EQ(run("GET /x?y=1 HTTP/1.1\r\n\r\n"), "200 first");
  // A path known only under another method counts as not found, so the answer is 404 rather than
  // 405.
  EXPECT_EQ(run("POST /x HTTP/1.1\r\n\r\n"), "404 Not Found");
  r.not_found_handler = [](const http::Request&, http::Response& res) -> utils::Result<void> {
    res.write("nf");
    return {};
  };
  EXPECT_EQ(run("POST /x HTTP/1.1\r\n\r\n"), "200 nf");
  r.catch_all = [](const http::Request&, http::Response& res) -> utils::Result<void> {
    res.write("all");
    return {};
  };
  // The not-found handler is still set here, so "all" proves that the catch-all is asked first.
  EXPECT_EQ(run("POST /x HTTP/1.1\r\n\r\n"), "200 all");

  // Topic lookup compares the path exactly: a closing slash already gives no topic.
  r.sse("/events", "default");
  EXPECT_EQ(r.sseTopic("/events"), "default");
  EXPECT_FALSE(r.sseTopic("/events/"));
}

// The guard sees every request before any handler: a refusal is the answer
// whether a route, the catch-all or the not-found handler would have taken
// the request; an error of the guard is the router's error.
TEST(Router, GuardRunsBeforeEveryHandler) {
  http::Router r;
  r.post("/x", [](const http::Request&, http::Response& res) -> utils::Result<void> {
    res.write("route");
    return {};
  });
  // The guard has three outcomes: true lets routing go on, false sends the response as the guard
  // filled it, and an error is returned from handle with no reply built.
  r.guard = [](const http::Request& req, http::Response& res) -> utils::Result<bool> {
    if (req.getHeader("Fail")) return utils::fail(Error::IoError);
    if (!req.getHeader("Refuse")) return true;
    res.status = http::Status::forbidden;
    res.write("refused");
    return false;
  };
  auto run = [&](std::string head) {
    http::Request req;
    EXPECT_TRUE(req.parse(head));
    http::Response res;
    auto handled = r.handle(req, res);
    if (!handled) return std::string(utils::errorName(handled.error()));
    return std::to_string(http::statusCode(res.status)) + " " + res.body;
  };
  // "/y" has no route, so a refusal there covers the not-found path in the first pass and the
  // catch-all in the second. The catch-all stays set after the loop, which the last check relies
  // on.
  for (bool catch_all : {false, true}) {
    if (catch_all) {
      r.catch_all = [](const http::Request&, http::Response& res) -> utils::Result<void> {
        res.write("all");
        return {};
      };
    }
    EXPECT_EQ(run("POST /x HTTP/1.1\r\n\r\n"), "200 route");
    EXPECT_EQ(run("POST /x HTTP/1.1\r\nRefuse: 1\r\n\r\n"), "403 refused");
    EXPECT_EQ(run("POST /y HTTP/1.1\r\nRefuse: 1\r\n\r\n"), "403 refused");
    EXPECT_EQ(run("POST /x HTTP/1.1\r\nFail: 1\r\n\r\n"), "IoError");
  }
  EXPECT_EQ(run("POST /y HTTP/1.1\r\n\r\n"), "200 all");
}

// No handler, router route or catch-all, runs for a request whose decoded
// text value holds a NUL.
TEST(Router, NulValueIsRefusedBeforeAnyHandler) {
  http::Router r;
  int calls = 0;
  r.get("/logs", [&](const http::Request&, http::Response& res) -> utils::Result<void> {
    ++calls;
    res.write("route");
    return {};
  });
  r.catch_all = [&](const http::Request&, http::Response& res) -> utils::Result<void> {
    ++calls;
    res.write("all");
    return {};
  };
  // The first target has a route and the second only the catch-all, so both ways to a handler are
  // covered. The refusal is an ordinary 400 reply: parse and handle both succeed.
  for (std::string target : {"/logs?file=config.yaml%00.log", "/api?name=a%00b"}) {
    const std::string head = "GET " + target + " HTTP/1.1\r\n\r\n";  // the request views it
    http::Request req;
    ASSERT_TRUE(req.parse(head));
    http::Response res;
    ASSERT_TRUE(r.handle(req, res));
    EXPECT_EQ(http::statusCode(res.status), 400) << target;
    EXPECT_EQ(res.body, "Bad Request") << target;
  }
  EXPECT_EQ(calls, 0);
  // The same route without the NUL must still answer; otherwise the zero count could come from a
  // route that never matches.
  const std::string head = "GET /logs?file=stderr.log HTTP/1.1\r\n\r\n";
  http::Request ok;
  ASSERT_TRUE(ok.parse(head));
  http::Response res;
  ASSERT_TRUE(r.handle(ok, res));
  EXPECT_EQ(res.body, "route");
}

TEST(AppPaths, SegmentPatternsAndParameters) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  // A parameter takes exactly one segment, which may be empty: "/api/items/" matches with an empty
  // id, while "/api/items" lacks the slash and fails.
  const std::vector<Case> cases = {
      {"/api/items/:id", "/api/items/7", true},  {"/api/items/:id", "/api/items/", true},
      {"/api/items/:id", "/api/items", false},   {"/api/items/:id", "/api/items/7/x", false},
      {"/api/:name", "/api/", true},             {"/api/:name", "/api/a/b", false},
      {"/api/:name", "/api/a/", false},          {"/a/:x/c", "/a/b/c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::pathMatches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }

  struct Rec {
    std::string id;
    std::optional<std::string> kind;
    static std::span<const http::Field<Rec>> fields() {
      // Static, because the returned span points into this array after the call ends.
      static const http::Field<Rec> f[] = {{"id", &Rec::id}, {"kind", &Rec::kind}};
      return f;
    }
  };
  Rec rec;
  rec.id = "from-query";
  // Segments pair up by position: kind gets "a%20b", id gets "42" in place of its earlier value,
  // and "z" is dropped because Rec has no field named other.
  app::extractPathParams(rec, "/s/:kind/:id/:other", "/s/a%20b/42/z");
  EXPECT_EQ(rec.id, "42");
  EXPECT_EQ(rec.kind, "a%20b");  // raw, not decoded
}

TEST(Mediator, OrderAndExtensionPoints) {
  http::Mediator m;
  std::vector<std::string> calls;
  m.registerHandler("K", http::RequestHandler{[&](const void*) -> http::Reply {
                       calls.push_back("handler");
                       return std::string("body");
                     }});
  auto behavior = [&](std::string name) {
    // The name is captured by copy since the behavior outlives this call; the vector is shared by
    // reference and must outlive the mediator's sends.
    return http::PipelineBehavior{[&calls, name](const void*, const http::Next& next) -> http::Reply {
      calls.push_back(name);
      auto r = next();
      // Runs after the inner call has returned, so the innermost behavior adds its suffix first.
      if (r) *r += "+" + name;
      return r;
    }};
  };
  m.addGlobalBehavior(behavior("G1"));
  m.addGlobalBehavior(behavior("G2"));
  m.addBehavior("K", behavior("K1"));
  m.addPostProcessor("K", http::PostProcessor{[](const void*, std::string b) -> http::Reply {
                       return b + "+post";
                     }});
  auto r = m.send("K", nullptr);
  ASSERT_TRUE(r);
  // Global behaviors wrap the key's own, in order of registration: G1 calls G2, G2 calls K1, K1
  // calls the handler. The suffixes come back in reverse, and the post-processor runs last,
  // outside them all.
  EXPECT_EQ(*r, "body+K1+G2+G1+post");
  EXPECT_EQ(calls, (std::vector<std::string>{"G1", "G2", "K1", "handler"}));
  EXPECT_EQ(m.send("missing", nullptr).error(), Error::HandlerNotFound);

  // A failing handler: the first exception handler with a body turns it into
  // a success that no post-processor sees; without one the actions run.
  http::Mediator f;
  int actions = 0;
  f.registerHandler("F", http::RequestHandler{[](const void*) -> http::Reply {
                       return utils::fail(Error::ValidationFailed);
                     }});
  // An action only observes the failure: the caller still gets the original error.
  f.addExceptionAction("F", http::ExceptionAction{[&](const void*, Error) { ++actions; }});
  EXPECT_EQ(f.send("F", nullptr).error(), Error::ValidationFailed);
  EXPECT_EQ(actions, 1);
  // Would replace the body with "post" if it ran on a recovered reply, so the "recovered" result
  // below shows that it is skipped.
  f.addPostProcessor("F", http::PostProcessor{[](const void*, std::string) -> http::Reply {
                       return std::string("post");
                     }});
  f.addExceptionHandler("F", http::ExceptionHandler{
                                 [](const void*, Error) -> utils::Result<std::optional<std::string>> {
                                   return std::optional<std::string>("recovered");
                                 }});
  EXPECT_EQ(*f.send("F", nullptr), "recovered");
  EXPECT_EQ(actions, 1);

  // Registering a key again keeps one entry with the second handler.
  f.registerHandler("F", http::RequestHandler{[](const void*) -> http::Reply {
                       return std::string("second");
                     }});
  EXPECT_EQ(*f.send("F", nullptr), "post");  // the second handler succeeded
}

TEST(AppErrors, StatusTable) {
  struct Case {
    Error e;
    int status;
    std::string body;
  };
  // Errors that share a status can differ in body, as the three 400 rows do, so both functions are
  // checked for each error.
  for (const Case& c : std::vector<Case>{{Error::InvalidRequest, 400, "Bad Request"},
                                         {Error::ValidationFailed, 400, "Validation Failed"},
                                         {Error::EmptyBody, 400, "Empty Body"},
                                         {Error::HandlerNotFound, 404, "Not Found"},
                                         {Error::NotFound, 404, "Not Found"},
                                         {Error::UnknownField, 500, "Internal Server Error"}}) {
    EXPECT_EQ(http::statusCode(app::mapErrorToStatus(c.e)), c.status);
    EXPECT_EQ(app::errorBody(c.e), c.body);
  }
}

}  // namespace
}  // namespace bramb
