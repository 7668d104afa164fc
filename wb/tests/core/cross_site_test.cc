// The cross-site guard against the workbench's real route table, in process
// and with the gate open: every state-changing route refuses a request from
// another site, and every route a request naming another host (DNS
// rebinding), and writes nothing, whichever table the route sits in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/bramb/client.h"
#include "wb/src/middleware/origin.h"
#include "wb/tests/core/harness_util.h"

namespace {

namespace fs = std::filesystem;
using bramb::http::Method;

constexpr std::string_view kBoundary = "XsiteBoundary";

// An upload that writes a file into app "x" when it is let through.
std::string deployFileBody() {
  std::string b;
  auto field = [&](std::string_view name, std::string_view value, std::string_view file = {}) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"";
    if (!file.empty()) b += "; filename=\"" + std::string(file) + "\"";
    b += "\r\n\r\n" + std::string(value) + "\r\n";
  };
  field("action", "deploy-file");
  field("name", "x");
  field("path", "a.txt");
  field("file", "hello", "a.txt");
  b += "--" + std::string(kBoundary) + "--\r\n";
  return b;
}

using Reply = wb_test::HttpReply;

using Headers = std::vector<std::pair<std::string, std::string>>;

Reply send(uint16_t port, Method method, std::string_view path, std::string_view body,
           std::string_view content_type, std::optional<std::string> origin,
           std::optional<std::string> host = std::nullopt, const Headers& extra = {}) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  bramb::client::RequestOptions o;
  o.method = bramb::http::methodToString(method);
  o.url = url;
  o.body = body;
  o.timeout_ms = 60000;
  o.headers = {{"Content-Type", std::string(content_type)}};
  if (origin) o.headers.emplace_back("Origin", *origin);
  if (host) o.headers.emplace_back("Host", *host);
  for (const auto& h : extra) o.headers.push_back(h);
  auto r = bramb::client::Client::request(o);
  if (!r) return {};
  Reply rep{r->status, r->body, {}};
  for (auto& h : r->headers) rep.headers.emplace_back(std::move(h.name), std::move(h.value));
  return rep;
}

const std::string kForm = "application/x-www-form-urlencoded";

// The admin's login form, as the interface sends it.
std::string adminLogin() { return "uid=admin&key=" + wb_test::formEncode(wb_test::adminKey()); }

// Connects the workbench to its system database as the admin, from no site.
Reply connectAdmin(uint16_t port) {
  return send(port, Method::post, "/api/system-db/connect", adminLogin(), kForm, std::nullopt);
}

// Every entry below `dir` with the contents of its files.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string content = "(dir)";
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
    all[e.path().string()] = content;
  }
  return all;
}

bool changesState(Method m) {
  return m == Method::post || m == Method::put || m == Method::delete_ || m == Method::patch;
}

TEST(CrossSite, EveryStateChangingRouteRefusesAForeignOrigin) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  wb_test::InProcessWorkbench wb(db.port());
  ASSERT_TRUE(wb.ok());
  const uint16_t port = wb.port();
  const std::string& dir = wb.dataDir();

  const std::string& form = kForm;
  const std::string login = adminLogin();
  ASSERT_NE(connectAdmin(port).body.find("\"success\":true"), std::string::npos);

  const std::string upload = deployFileBody();
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  const auto before = snapshot(dir);
  size_t checked = 0;
  bool saw_router_route = false;
  for (const bramb::app::RouteListing& r : wb.app().listRoutes()) {
    if (!changesState(r.method)) continue;
    ++checked;
    saw_router_route |= r.pattern == "/api/deploy-app";
    const std::string path(r.pattern);
    for (const std::string& type : {multipart, form}) {
      const std::string& body = type == form ? login : upload;
      Reply rep = send(port, r.method, path, body, type, "http://evil.example");
      EXPECT_EQ(rep.status, 403) << path << " " << type;
      EXPECT_EQ(rep.body, middleware::origin::kForeignOriginBody) << path << " " << type;
    }
  }
  EXPECT_GE(checked, 15u);
  EXPECT_TRUE(saw_router_route);
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_TRUE(wb.connected().load());  // the refused logout did not close the gate

  // Without an Origin (curl, orvctl) and from the workbench's own page the
  // same upload goes through. The client names the host without its port.
  const std::string written = dir + "/apps/x/public/a.txt";
  for (std::optional<std::string> origin :
       {std::optional<std::string>{}, std::optional<std::string>{"http://127.0.0.1"}}) {
    fs::remove(written);
    Reply ok = send(port, Method::post, "/api/deploy-app", upload, multipart, origin);
    EXPECT_EQ(ok.status, 200) << origin.value_or("(none)");
    EXPECT_NE(ok.body.find("\"success\":true"), std::string::npos) << ok.body;
    EXPECT_TRUE(fs::exists(written)) << origin.value_or("(none)");
  }
}

// A page on evil.example whose name now resolves to 127.0.0.1 is, to the
// browser, same-origin with the workbench: its requests name evil.example as
// Host and as Origin. Every route refuses them, reads and the interface's own
// page included, and nothing is written.
TEST(CrossSite, EveryRouteRefusesAForeignHost) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  wb_test::InProcessWorkbench wb(db.port(), "allowed_hosts: wb.lan, 10.9.8.7\n");
  ASSERT_TRUE(wb.ok());
  const uint16_t port = wb.port();
  const std::string& dir = wb.dataDir();
  const std::string& form = kForm;
  const std::string login = adminLogin();
  ASSERT_NE(connectAdmin(port).body.find("\"success\":true"), std::string::npos);

  const std::string upload = deployFileBody();
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::string evil = "evil.example:" + std::to_string(port);
  const auto before = snapshot(dir);
  size_t checked = 0;
  bool saw_page = false;
  bool saw_upload = false;
  for (const bramb::app::RouteListing& r : wb.app().listRoutes()) {
    ++checked;
    saw_page |= r.pattern == "/";
    saw_upload |= r.pattern == "/api/deploy-app";
    const std::string path(r.pattern);
    for (const std::string& type : {multipart, form}) {
      const std::string& body = type == form ? login : upload;
      Reply rep = send(port, r.method, path, body, type, "http://" + evil, evil);
      EXPECT_EQ(rep.status, 403) << path << " " << type;
      EXPECT_EQ(rep.body, middleware::origin::kForeignHostBody) << path << " " << type;
    }
  }
  EXPECT_GE(checked, 30u);
  EXPECT_TRUE(saw_page);
  EXPECT_TRUE(saw_upload);
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_TRUE(wb.connected().load());

  // The names and addresses of this machine, and the configured ones, with
  // or without a port, in any case; a malformed Host is refused.
  struct Case {
    std::string host;
    int status;
  } cases[] = {{"127.0.0.1:" + std::to_string(port), 200},
               {"localhost:" + std::to_string(port), 200},
               {"LocalHost", 200},
               {"[::1]:" + std::to_string(port), 200},
               {"127.0.0.2", 200},
               {"wb.lan:" + std::to_string(port), 200},
               {"WB.LAN", 200},
               {"10.9.8.7", 200},
               {"localhost.evil.example", 403},
               {"wb.lan.evil.example", 403},
               {"localhost:x", 403},
               {"[::1", 403},
               {"", 403}};
  for (const Case& c : cases) {
    Reply rep = send(port, Method::get, "/api/health", "", form, std::nullopt, c.host);
    EXPECT_EQ(rep.status, c.status) << c.host;
  }
}

// The API's answers are for the workbench's own page: another origin's page
// gets no Access-Control-Allow-Origin and so cannot read them, a preflight
// included; an origin the configuration lists can.
TEST(CrossSite, ForeignOriginsCannotReadAnswers) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  for (bool listed : {false, true}) {
    wb_test::InProcessWorkbench wb(
        db.port(), listed ? "allowed_origins: http://ops.example:9000, http://b.example\n" : "");
    ASSERT_TRUE(wb.ok());
    const uint16_t port = wb.port();
    const std::string& form = kForm;
    ASSERT_EQ(connectAdmin(port).status, 200);
    for (Method m : {Method::get, Method::options}) {
      for (std::string path : {"/api/services", "/api/schedules", "/api/logs"}) {
        Reply foreign = send(port, m, path, "", form, "http://evil.example");
        EXPECT_TRUE(foreign.header("Access-Control-Allow-Origin").empty()) << path;
        Reply ops = send(port, m, path, "", form, "http://ops.example:9000");
        if (listed) {
          EXPECT_EQ(ops.header("Access-Control-Allow-Origin"),
                    std::vector<std::string>{"http://ops.example:9000"})
              << path;
          EXPECT_EQ(ops.header("Vary"), std::vector<std::string>{"Origin"}) << path;
        } else {
          EXPECT_TRUE(ops.header("Access-Control-Allow-Origin").empty()) << path;
        }
      }
    }
    // Same-origin and Origin-less reads still answer.
    for (std::optional<std::string> origin :
         {std::optional<std::string>{}, std::optional<std::string>{"http://127.0.0.1"}}) {
      Reply own = send(port, Method::get, "/api/services", "", form, origin);
      EXPECT_EQ(own.status, 200);
      EXPECT_NE(own.body.find("\"systemdb\""), std::string::npos) << own.body;
    }
  }
}

// A page of another site may still make the browser send reads of the API
// (an image, a no-cors fetch) whose answers it cannot see but whose work the
// workbench does: they are refused as state changes are. A listed origin
// still reads, and the interface's page still opens from a link.
TEST(CrossSite, ApiReadsSentForOtherSitesAreRefused) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  wb_test::InProcessWorkbench wb(db.port(), "allowed_origins: http://ops.example:9000\n");
  ASSERT_TRUE(wb.ok());
  const uint16_t port = wb.port();
  ASSERT_EQ(connectAdmin(port).status, 200);
  struct Case {
    std::string path;
    std::optional<std::string> origin;
    std::optional<std::string> site;  // Sec-Fetch-Site
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/services", std::nullopt, "cross-site", 403},
      {"/api/logs?service=systemdb&file=stderr.log&limit=5000", std::nullopt, "cross-site", 403},
      {"/api/services", "http://evil.example", std::nullopt, 403},
      {"/api/monitor", "http://evil.example", "cross-site", 403},
      {"/api/services", "http://127.0.0.1", "same-origin", 200},
      {"/api/services", std::nullopt, "same-origin", 200},
      {"/api/services", std::nullopt, "none", 200},
      {"/api/services", std::nullopt, std::nullopt, 200},
      {"/api/services", "http://ops.example:9000", "cross-site", 200},
      {"/", std::nullopt, "cross-site", 200},
  };
  for (const Case& c : cases) {
    Headers extra;
    if (c.site) extra.emplace_back("Sec-Fetch-Site", *c.site);
    Reply rep = send(port, Method::get, c.path, "", kForm, c.origin, std::nullopt, extra);
    EXPECT_EQ(rep.status, c.status) << c.path << " " << c.origin.value_or("-") << " "
                                    << c.site.value_or("-");
    if (c.status == 403) {
      EXPECT_EQ(rep.body, middleware::origin::kForeignOriginBody);
    }
  }
}

// The interface may be framed only by the workbench's own pages, and every
// reply, refusals included, is marked not to be sniffed for another type.
TEST(CrossSite, InterfaceRefusesForeignFramesAndRepliesAreNotSniffed) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  wb_test::InProcessWorkbench wb(db.port());
  ASSERT_TRUE(wb.ok());
  const uint16_t port = wb.port();
  for (std::string path : {"/", "/index.html"}) {
    Reply page = send(port, Method::get, path, "", "text/plain", std::nullopt);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"}) << path;
    EXPECT_EQ(page.header("Content-Security-Policy"),
              std::vector<std::string>{"frame-ancestors 'self'"})
        << path;
  }
  struct Case {
    std::string path;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {{"/", std::nullopt, 200},
                                   {"/index.js", std::nullopt, 200},
                                   {"/api/system-db/status", std::nullopt, 200},
                                   {"/api/services", std::nullopt, 401},
                                   {"/api/nothing", std::nullopt, 401},
                                   {"/api/services", "http://evil.example", 403}};
  for (const Case& c : cases) {
    Reply rep = send(port, Method::get, c.path, "", "text/plain", c.origin);
    EXPECT_EQ(rep.status, c.status) << c.path;
    EXPECT_EQ(rep.header("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << c.path;
  }
}

}  // namespace
