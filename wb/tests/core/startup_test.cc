// End-to-end: the real workbench against a real system database, driven
// over HTTP.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/bson/document.h"
#include "lib/utils/tests/wait.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

namespace {

using wb_test::freePort;
using wb_test::HttpReply;
using wb_test::SystemDb;
using wb_test::Workbench;

constexpr std::string_view kNotAuthenticated =
    R"({"success":false,"error":"Not authenticated. Connect to system DB first."})";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(WbStartup, ClosedGateAndItsExemptions) {
  Workbench wb;
  wb.writeConfig(1);  // no system database there: the gate stays closed
  ASSERT_TRUE(wb.start());

  HttpReply health = wb.get("/api/health");
  EXPECT_EQ(health.status, 401);
  EXPECT_EQ(health.body, kNotAuthenticated);
  EXPECT_EQ(health.header("Content-Type"), std::vector<std::string>{"application/json"});
  // The 401 passed the CORS step, which lets no other origin read it.
  EXPECT_FALSE(health.header("Access-Control-Allow-Methods").empty());
  EXPECT_TRUE(health.header("Access-Control-Allow-Origin").empty());

  HttpReply status = wb.get("/api/system-db/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"success":true,"connected":false,"role":"standalone","version":"0.1.0"})");
  EXPECT_EQ(status.header("Content-Type"), std::vector<std::string>{"application/json"});

  // Exempt paths pass the gate; those no route serves end in 404.
  EXPECT_EQ(wb.get("/").status, 200);
  EXPECT_EQ(wb.get("/index.js").status, 200);
  EXPECT_EQ(wb.get("/index.css").status, 200);
  // The icon the page names is served too, as SVG.
  HttpReply icon = wb.get("/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), std::vector<std::string>{"image/svg+xml"});
  EXPECT_TRUE(icon.body.starts_with("<svg")) << icon.body;
  EXPECT_EQ(wb.get("/ready").status, 404);
  EXPECT_EQ(wb.get("/api/nothing.js").status, 404);
  // The comparisons are case-sensitive.
  EXPECT_EQ(wb.get("/INDEX.HTML").status, 401);
  EXPECT_EQ(wb.get("/logo.PNG").status, 401);
  // The interface routes carry no CORS headers.
  EXPECT_TRUE(wb.get("/").header("Access-Control-Allow-Origin").empty());

  // The raw deploy routes bypass the middlewares but check the gate.
  HttpReply raw = wb.postForm("/api/deploy-app", "x=1");
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(raw.body, kNotAuthenticated);
  EXPECT_TRUE(raw.header("Access-Control-Allow-Origin").empty());

  // A connect with the wrong system database leaves the gate closed.
  HttpReply bad = wb.postForm("/api/system-db/connect", "key=abc");
  EXPECT_EQ(bad.body,
            R"({"success":false,"role":"","error":"Connection to system DB failed. Is it running?"})");
  EXPECT_EQ(wb.get("/api/databases").status, 401);
}

TEST(WbStartup, PreflightsAreAnsweredNotLoggedNorGated) {
  Workbench wb;
  wb.writeConfig(1);
  ASSERT_TRUE(wb.start());
  HttpReply pre = wb.request("OPTIONS", "/api/deploy");
  EXPECT_EQ(pre.status, 204);
  EXPECT_FALSE(pre.header("Access-Control-Allow-Methods").empty());
  wb.get("/api/logs?service=a&secret=s3cr3t");
  ASSERT_TRUE(wb.waitForLog("[ INFO][http] GET /api/logs\n"));
  const std::string log = wb.stderrText();
  EXPECT_EQ(log.find("OPTIONS /api/deploy"), std::string::npos);
  EXPECT_EQ(countOf(log, "[ INFO][http] GET /api/logs\n"), 1u);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

// Log lines of up to 4,096 bytes reach both sinks whole; a longer one
// reaches neither. The request log's line is "[ INFO][http] GET " + path.
TEST(WbStartup, LogLinesUpTo4096BytesAreWritten) {
  Workbench wb;
  wb.writeConfig(1);
  ASSERT_TRUE(wb.start());
  const std::string prefix = "[ INFO][http] GET ";
  const auto pathOfLine = [&](size_t line_bytes, char fill) {
    return "/" + std::string(line_bytes - prefix.size() - 2, fill);  // "/" and newline
  };
  const std::string longest = pathOfLine(4096, 'a');
  const std::string too_long = pathOfLine(4097, 'b');
  const std::string mid = pathOfLine(3000, 'c');
  wb.get(too_long);
  wb.get(longest);
  wb.get(mid);
  wb.get("/after");
  ASSERT_TRUE(wb.waitForLog(prefix + "/after\n"));
  const std::string err = wb.stderrText();
  const std::string file = readFile(wb.dataDir() + "/workbench.log");
  for (const std::string* sink : {&err, &file}) {
    EXPECT_EQ(countOf(*sink, prefix + longest + "\n"), 1u);
    EXPECT_EQ(countOf(*sink, prefix + mid + "\n"), 1u);
    EXPECT_EQ(countOf(*sink, prefix + "/bbbb"), 0u);
  }
}

TEST(WbStartup, ListenerInUseExitsWithTheErrorName) {
  const wb_test::HeldPort held;
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);

  Workbench wb;
  wb.writeConfig(1, "listen_port: " + std::to_string(port) + "\n");
  EXPECT_FALSE(wb.start());
  const std::string log = wb.stderrText();
  // The address is bound before anything else starts: a workbench that
  // cannot have it never says it is ready.
  EXPECT_EQ(log.find("ready on"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR][default] AddressInUse\n"), std::string::npos) << log;
  // The fatal line reaches standard error only.
  EXPECT_EQ(readFile(wb.dataDir() + "/workbench.log").find("[ERROR][default]"), std::string::npos);
}

TEST(WbStartup, ForeignOriginCannotChangeState) {
  Workbench wb;
  wb.writeConfig(1);
  ASSERT_TRUE(wb.start());
  HttpReply r = wb.request("POST", "/api/system-db/connect", "key=abc",
                           {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  // The test client names the host without its port; a browser's Origin
  // then equals "http://" + Host exactly as here.
  const std::string own = "http://127.0.0.1";
  HttpReply same = wb.request("POST", "/api/system-db/connect", "key=abc",
                              {{"Content-Type", "application/x-www-form-urlencoded"},
                               {"Origin", own}});
  EXPECT_EQ(same.status, 200);
}

TEST(WbStartup, ConnectReconnectAndLogout) {
  SystemDb db;
  ASSERT_TRUE(db.ok());
  Workbench wb;
  wb.writeConfig(db.port());
  ASSERT_TRUE(wb.start());

  // Wrong key: refused, nothing written, gate closed.
  HttpReply wrong = wb.postForm("/api/system-db/connect", "uid=admin&key=wrongkey");
  EXPECT_EQ(wrong.body,
            R"({"success":false,"role":"","error":"Authentication failed. Check your admin key."})");
  EXPECT_FALSE(std::filesystem::exists(wb.dataDir() + "/.credentials"));

  ASSERT_TRUE(wb.connectSystemDb());
  HttpReply health = wb.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ready":true,"systemdb":"connected","role":"standalone"})");
  EXPECT_EQ(health.header("Content-Type"), std::vector<std::string>{"application/json"});
  const std::string creds_path = wb.dataDir() + "/.credentials";
  EXPECT_EQ(readFile(creds_path), "admin\n" + std::string(wb_test::adminKey()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(creds_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is never logged.
  EXPECT_EQ(wb.stderrText().find(wb_test::adminKey()), std::string::npos);

  // A failed connect keeps the working connection and the gate.
  wb.postForm("/api/system-db/connect", "uid=admin&key=wrongkey");
  EXPECT_EQ(wb.get("/api/health").body,
            R"({"ready":true,"systemdb":"connected","role":"standalone"})");
  // A ';' cannot smuggle settings into the connection string.
  HttpReply semi = wb.postForm("/api/system-db/connect", "uid=admin&key=x%3Btls%3Dtrue");
  EXPECT_NE(semi.body.find("\"success\":false"), std::string::npos);

  // The system database is listed as a service after a connect.
  EXPECT_NE(wb.get("/api/databases").body.find("\"name\":\"systemdb\""), std::string::npos);

  // A restart reconnects from ".credentials".
  wb.kill();
  ASSERT_TRUE(wb.start());
  EXPECT_TRUE(wb.waitForLog("Auto-connected to system DB"));
  EXPECT_EQ(wb.get("/api/health").status, 200);
  EXPECT_NE(wb.get("/api/system-db/status").body.find("\"connected\":true"), std::string::npos);

  HttpReply out = wb.request("POST", "/api/system-db/logout");
  EXPECT_EQ(out.body, R"({"success":true})");
  EXPECT_FALSE(std::filesystem::exists(creds_path));
  EXPECT_EQ(wb.get("/api/health").status, 401);
  EXPECT_EQ(wb.request("POST", "/api/system-db/logout").status, 401);
}

// A ".credentials" the start cannot use (one line only, or something that
// cannot be read as a file) gives no login, says why in the log, and is left
// as it was for the user to mend.
TEST(WbStartup, UnusableCredentialsDoNotReconnectAndStay) {
  SystemDb db;
  ASSERT_TRUE(db.ok());
  const struct {
    const char* name;
    bool folder;
    const char* why;
  } cases[] = {
      {"one line", false, "does not hold a user id and a key"},
      {"a folder", true, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workbench wb;
    wb.writeConfig(db.port());
    const std::string path = wb.dataDir() + "/.credentials";
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else {
      wb.writeFile("data/.credentials", "admin\n");
    }
    ASSERT_TRUE(wb.start());
    EXPECT_EQ(wb.get("/api/health").status, 401);
    const std::string log = wb.stderrText();
    EXPECT_EQ(log.find("Auto-connect"), std::string::npos);
    EXPECT_NE(log.find(".credentials " + std::string(c.why)), std::string::npos) << log;
    if (c.folder) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      EXPECT_EQ(readFile(path), "admin\n");
    }
  }
}

// A logout keeps the login's key in front of ".earlier_keys". When that file
// cannot be read, the keys it may hold are set aside, not written over.
TEST(WbStartup, UnreadableEarlierKeysAreSetAsideNotReplaced) {
  SystemDb db;
  ASSERT_TRUE(db.ok());
  Workbench wb;
  wb.writeConfig(db.port());
  const std::string path = wb.dataDir() + "/.earlier_keys";
  std::filesystem::create_directory(path);
  wb.writeFile("data/.earlier_keys/kept", "x");
  ASSERT_TRUE(wb.start());
  ASSERT_TRUE(wb.connectSystemDb());
  EXPECT_EQ(wb.request("POST", "/api/system-db/logout").body, R"({"success":true})");
  EXPECT_EQ(readFile(path), "admin\n" + std::string(wb_test::adminKey()) + "\n");
  EXPECT_EQ(readFile(path + ".unreadable/kept"), "x");
  EXPECT_NE(wb.stderrText().find("set aside as " + path + ".unreadable"), std::string::npos);
}

}  // namespace

namespace {

TEST(WbStartup, NonLoopbackListenerIsWarnedAbout) {
  Workbench wb;
  wb.writeConfig(1, "listen_host: 0.0.0.0\n");
  ASSERT_TRUE(wb.start());
  const std::string log = wb.stderrText();
  EXPECT_NE(log.find("[ WARN][workbench] listening on 0.0.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("ready on http://0.0.0.0:0"), std::string::npos) << log;
}

// A service deployed under the app "shop", recorded with its credentials,
// and down; and a legacy record of the older layout. Returns the service's
// port, 0 when the set-up failed.
constexpr std::string_view kShopService = "shop.db.command";

uint16_t deployStoppedShopService(const SystemDb& db, const Workbench& wb,
                                  tasks::service_manager::ServiceManager& manager) {
  const uint16_t port = freePort();
  const std::string name(kShopService);
  const std::string dir = wb.dataDir() + "/apps/shop/services/" + name;
  wire_test::ServerSettings settings;
  settings.extra_yaml =
      "security:\n  admin_default_key: \"" + std::string(wb_test::adminKey()) + "\"\n";
  std::string config = wire_test::configYaml(settings, dir);
  config.replace(config.find("port: 0\n"), 8, "port: " + std::to_string(port) + "\n");
  if (!manager.deploy("shop", name, config)) return 0;
  // Waited on as long as the service's folder shows progress.
  if (!utils_test::waitFor(
          [&] { return tasks::services::AppServices::waitForPort(port, 1).has_value(); })) {
    return 0;
  }
  if (!manager.stop("shop", name)) return 0;
  auto store = tasks::storage::WbStorage::init("127.0.0.1:" + std::to_string(db.port()) +
                                               ";uid=admin;key=" +
                                               std::string(wb_test::adminKey()));
  if (!store || !(*store)->putApp("shop", "", wb.dataDir() + "/apps/shop", 0)) return 0;
  bson::BsonDocument rec;
  if (!(rec.putString("name", name) && rec.putString("admin_uid", "admin") &&
        rec.putString("admin_key", wb_test::adminKey()) && rec.putInt32("port", port))) {
    return 0;
  }
  if (!(*store)->addServiceToApp("shop", rec.data())) return 0;
  bson::BsonDocument legacy;
  if (!(legacy.putString("name", "old.db.command") && legacy.putInt32("port", 1))) return 0;
  if (!(*store)->put(tasks::storage::Store::services, legacy.data())) return 0;
  return port;
}

bool portOpen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return open;
}

// A workbench on its system database with kShopService deployed, recorded
// and down, the workbench not started yet.
class WbStartupShop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok());
    wb.writeConfig(db.port());
    port = deployStoppedShopService(db, wb, manager);
    ASSERT_NE(port, 0);
  }
  // The workbench leaves its services running: this one is stopped here.
  void TearDown() override {
    wb.kill();
    (void)manager.stop("shop", name);
  }

  SystemDb db;
  Workbench wb;
  tasks::service_manager::ServiceManager manager{wb.dataDir(),
                                                 std::string(ORV_BINARY_DIR) + "/orvane"};
  const std::string name{kShopService};
  uint16_t port = 0;
};

TEST_F(WbStartupShop, RestartMigratesLegacyRecordsAndStartsDeployedServices) {
  wb.writeFile("data/.credentials", "admin\n" + std::string(wb_test::adminKey()) + "\n");

  ASSERT_TRUE(wb.start());
  const std::string log = wb.stderrText();
  EXPECT_NE(log.find("Migrating 1 services from wbservices to wbapps (default app)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("migrated service 'old.db.command' to default app"), std::string::npos);
  EXPECT_NE(log.find("ensureServicesRunning: spawning 'shop.db.command' (app='shop')"),
            std::string::npos) << log;
  // The listener opens only after the service accepts connections.
  EXPECT_TRUE(portOpen(port));

  const std::string list = wb.get("/api/databases").body;
  EXPECT_NE(list.find(R"("name":"shop.db.command")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("name":"old.db.command")"), std::string::npos) << list;
  // The deployed service is registered in the pool with its credentials.
  EXPECT_NE(wb.postForm("/api/query", "service=shop.db.command&query=x.limit(1)").body.find(
                "\"success\""),
            std::string::npos);

  // A second start finds nothing left to migrate and the service running.
  wb.kill();
  ASSERT_TRUE(wb.start());
  EXPECT_TRUE(wb.waitForLog("ensureServicesRunning: 'shop.db.command' already running"));
  EXPECT_EQ(countOf(wb.stderrText(), "Migrating "), 1u);
}

// The workbench holds its own address before it starts any service: with
// that address taken (by a service's module front, say) it ends without
// starting the deployed service, which could otherwise answer there.
TEST_F(WbStartupShop, TakenAddressEndsTheStartBeforeAnyServiceStarts) {
  wb.writeFile("data/.credentials", "admin\n" + std::string(wb_test::adminKey()) + "\n");
  {
    const wb_test::HeldPort held;
    ASSERT_NE(held.port(), 0);
    wb.writeConfig(db.port(), "listen_port: " + std::to_string(held.port()) + "\n");
    EXPECT_FALSE(wb.start());
    EXPECT_EQ(wb.waitExit(), 1);
  }
  const std::string log = wb.stderrText();
  EXPECT_NE(log.find("[ERROR][default] AddressInUse\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ensureServicesRunning"), std::string::npos) << log;
  EXPECT_EQ(log.find("Auto-connected"), std::string::npos) << log;
  EXPECT_FALSE(portOpen(port));

  // With its address free the same start serves, the service running.
  wb.writeConfig(db.port());
  ASSERT_TRUE(wb.start());
  EXPECT_TRUE(portOpen(port));
}

// Every login to the system database ends as the start-up's auto-connect
// does: the deployed services running. The connect route is the one the
// Connect screen and scripts/run.sh use (after a logout, say).
TEST_F(WbStartupShop, ConnectRouteStartsDeployedServicesLikeTheStartUp) {
  auto shopRunning = [&] {
    const std::string list = wb.get("/api/services").body;
    return list.find(R"("name":"shop.db.command")") != std::string::npos &&
           list.find(R"("status":"running")") != std::string::npos;
  };

  ASSERT_TRUE(wb.start());
  ASSERT_FALSE(portOpen(port));
  ASSERT_TRUE(wb.connectSystemDb());
  // Started by the login (a loaded machine may take a while to open it).
  EXPECT_TRUE(utils_test::waitFor([&] { return portOpen(port); }));
  EXPECT_TRUE(shopRunning()) << wb.get("/api/services").body;
  EXPECT_NE(wb.get("/api/databases").body.find(R"("name":"shop.db.command","label":"127.0.0.1:)" +
                                               std::to_string(port) + R"(","connected":true)"),
            std::string::npos)
      << wb.get("/api/databases").body;

  // Logged out, the service gone down meanwhile, logged in again.
  EXPECT_EQ(wb.request("POST", "/api/system-db/logout").body, R"({"success":true})");
  ASSERT_TRUE(manager.stop("shop", name).has_value());
  ASSERT_TRUE(wb.connectSystemDb());
  EXPECT_TRUE(utils_test::waitFor([&] { return portOpen(port); }));
  EXPECT_TRUE(shopRunning());

  // Stopped on request, the service stays down when a client logs in again
  // with the key the workbench holds (the command-line tool does before
  // every command).
  EXPECT_NE(wb.postForm("/api/deploy", "action=stop&name=" + name).body.find("\"success\":true"),
            std::string::npos);
  ASSERT_TRUE(wb.connectSystemDb());
  EXPECT_FALSE(portOpen(port));
}

}  // namespace
