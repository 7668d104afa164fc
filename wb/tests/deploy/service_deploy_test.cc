// End to end: a real workbench and system database deploy real `orvane`
// services through POST "/api/deploy" and report them through GET
// "/api/services" and GET "/api/apps".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "wb/src/tasks/admin_client.h"
#include "wb/src/api/deploy.h"
#include "wb/tests/deploy/deploy_util.h"

namespace {

using deploy_test::form;
using deploy_test::serviceConfig;
using deploy_test::waitFor;
using wb_test::HttpReply;

bool has(const HttpReply& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

// The "status" and "pid" of one row of GET /api/services.
std::string rowOf(wb_test::Workbench& wb, std::string_view name) {
  const std::string body = wb.get("/api/services").body;
  const size_t at = body.find("{\"name\":\"" + std::string(name) + "\"");
  if (at == std::string::npos) return {};
  return body.substr(at, body.find('}', at) - at + 1);
}

struct Node : deploy_test::WorkbenchNode {
  HttpReply deploy(const std::vector<std::pair<std::string, std::string>>& fields) {
    return wb.postForm("/api/deploy", form(fields));
  }
  std::string serviceDir(std::string_view app, std::string_view name) {
    return wb.dataDir() + "/apps/" + std::string(app) + "/services/" + std::string(name);
  }
};

TEST(ServiceDeploy, DeployServeUpdateModuleStopStartUndeploy) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  HttpReply created = wb.postForm("/api/apps", "action=create&name=shop&description=Shop");
  EXPECT_EQ(created.body, "{\"success\":true,\"port\":8000}");
  const std::string key(wb_test::adminKey());
  const std::string cfg = serviceConfig("standalone");

  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.main"},
                          {"config_yaml", cfg}, {"admin_key", key}, {"description", "main"}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  const std::string dir = n.serviceDir("shop", "shop.db.main");
  const std::string written = deploy_test::readFile(dir + "/config.yaml");
  // Its exports, imports, backups and restores are held to its own folder.
  EXPECT_TRUE(written.ends_with("\nport: 24000\nbase_dir: \"" + dir +
                                "\"\nname: \"shop.db.main\"\nexchange_dir: \"" +
                                wb.dataDir() + "/backups/shop.db.main\"\n"))
      << written;
  EXPECT_NE(written.find("  http:\n    host: \"127.0.0.1\"\n    port: 3000\n"), std::string::npos);
  // The configuration holds the admin key; the folder the data and logs.
  EXPECT_EQ(wb_test::fileMode(dir + "/config.yaml"), 0600);
  EXPECT_EQ(wb_test::fileMode(dir), 0750);

  // The service answers over the wire: the connect route logs in with the
  // stored key (the request carries none) and reads the user's role.
  HttpReply conn;
  EXPECT_TRUE(waitFor([&] {
    conn = wb.postForm("/api/connect", "service=shop.db.main");
    return conn.body == "{\"success\":true,\"role\":\"admin\"}";
  })) << conn.body;

  // A second service gets the next ports; a name taken in any app is refused.
  wb.postForm("/api/apps", "action=create&name=blog");
  r = n.deploy({{"action", "deploy"}, {"app", "blog"}, {"name", "blog.db.main"},
                {"config_yaml", cfg}, {"admin_key", key}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  r = n.deploy({{"action", "deploy"}, {"app", "blog"}, {"name", "shop.db.main"},
                {"config_yaml", cfg}, {"admin_key", key}});
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"Service already exists\"}");

  HttpReply apps = wb.get("/api/apps");
  EXPECT_TRUE(has(apps, "\"name\":\"shop.db.main\",\"description\":\"main\",\"admin_uid\":"
                        "\"admin\",\"service_type\":\"standalone\",\"status\":\"running\","
                        "\"port\":24000,\"wasm_port\":3000}"))
      << apps.body;
  EXPECT_TRUE(has(apps, "\"port\":24002,\"wasm_port\":3001}")) << apps.body;
  HttpReply services = wb.get("/api/services");
  EXPECT_FALSE(has(apps, "admin_key"));
  EXPECT_FALSE(has(services, "admin_key"));
  EXPECT_FALSE(has(services, key));
  const std::string row = rowOf(wb, "shop.db.main");
  EXPECT_NE(row.find("\"status\":\"running\",\"port\":24000,\"pid\":"), std::string::npos) << row;
  EXPECT_NE(row.find("\"app\":\"shop\""), std::string::npos) << row;
  EXPECT_NE(rowOf(wb, "systemdb").find("\"app\":\"\""), std::string::npos);

  // The module is placed under the service, the configuration enables the
  // front, and the restarted service serves the module on its HTTP port.
  const std::string module = deploy_test::appModule();
  ASSERT_FALSE(module.empty()) << "wasm_modules/app.wasm is not built";
  r = n.deploy({{"action", "update-wasm"}, {"app", "shop"}, {"name", "shop.db.main"},
                {"wasm_data", deploy_test::base64(module)}});
  ASSERT_EQ(r.body, "{\"success\":true}");
  EXPECT_EQ(deploy_test::readFile(dir + "/wasm/orvane.shop.wasm"), module);
  EXPECT_EQ(wb_test::fileMode(dir + "/wasm/orvane.shop.wasm"), 0600);
  const std::string enabled = deploy_test::readFile(dir + "/config.yaml");
  EXPECT_NE(enabled.find("wasm:\n  enabled: true\n"), std::string::npos) << enabled;
  EXPECT_EQ(wb_test::fileMode(dir + "/config.yaml"), 0600);
  EXPECT_NE(enabled.find("tls:\n  enabled: false\n  cert_file"), std::string::npos)
      << "tls must stay disabled: " << enabled;
  EXPECT_TRUE(waitFor([] {
    return deploy_test::httpGet("127.0.0.1", 3000, "/hello") == std::pair<uint16_t, std::string>{200, "hello"};
  })) << deploy_test::httpGet("127.0.0.1", 3000, "/hello").second;

  // Stop and start follow the process.
  EXPECT_EQ(n.deploy({{"action", "stop"}, {"name", "shop.db.main"}}).body, "{\"success\":true}");
  EXPECT_NE(rowOf(wb, "shop.db.main").find("\"status\":\"stopped\",\"port\":24000,\"pid\":0"),
            std::string::npos);
  EXPECT_EQ(deploy_test::httpGet("127.0.0.1", 3000, "/hello").first, 0);
  EXPECT_EQ(n.deploy({{"action", "start"}, {"name", "shop.db.main"}}).body, "{\"success\":true}");
  EXPECT_NE(rowOf(wb, "shop.db.main").find("\"status\":\"running\""), std::string::npos);
  EXPECT_TRUE(waitFor([] { return deploy_test::httpGet("127.0.0.1", 3000, "/hello").first == 200; }));

  // An app with services cannot go; undeploy stops the process, then the
  // record goes, and the app can be deleted.
  EXPECT_TRUE(has(wb.postForm("/api/apps", "action=delete&name=shop"),
                  "Cannot delete app with active services"));
  const std::string pid = deploy_test::readFile(dir + "/pid");
  ASSERT_FALSE(pid.empty());
  r = n.deploy({{"action", "undeploy"}, {"app", "shop"}, {"name", "shop.db.main"}});
  EXPECT_EQ(r.body, "{\"success\":true}");
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the service process still runs";
  EXPECT_EQ(rowOf(wb, "shop.db.main"), "");
  EXPECT_EQ(wb.postForm("/api/apps", "action=delete&name=shop").body, "{\"success\":true}");
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/apps/shop"));
  EXPECT_EQ(n.deploy({{"action", "undeploy"}, {"app", "blog"}, {"name", "blog.db.main"}}).body,
            "{\"success\":true}");
}

// The "connected" of the service `name` in GET /api/databases; empty when
// it is not listed.
std::string connectedOf(wb_test::Workbench& wb, std::string_view name) {
  const std::string body = wb.get("/api/databases").body;
  const size_t at = body.find("{\"name\":\"" + std::string(name) + "\"");
  if (at == std::string::npos) return {};
  const size_t c = body.find("\"connected\":", at);
  return c == std::string::npos ? std::string() : body.substr(c + 12, body[c + 12] == 't' ? 4 : 5);
}

// Replies say what was done and what failed: a service whose key another
// client changed is not "connected" and its restart is no success; with the
// system database down, writes that need the records do nothing and say
// why, and an undeploy asked again once it is back finishes.
TEST(ServiceDeploy, RepliesSayWhatFailedWhenTheLoginOrTheRecordsFail) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  const std::string key(wb_test::adminKey());
  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.main"},
                          {"config_yaml", serviceConfig("standalone")}, {"admin_key", key}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  EXPECT_EQ(connectedOf(wb, "shop.db.main"), "true");

  // A second admin changes the service's key (on the port the deploy
  // chose: another program may hold the first one).
  const std::string row = rowOf(wb, "shop.db.main");
  const size_t port_at = row.find("\"port\":");
  ASSERT_NE(port_at, std::string::npos) << row;
  const int port = std::atoi(row.c_str() + port_at + 7);
  auto other = tasks::admin_client::AdminClient::initDirect();
  ASSERT_TRUE(other->connect("127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" + key));
  ASSERT_TRUE(other->regenerateKey("admin"));
  other.reset();
  EXPECT_EQ(connectedOf(wb, "shop.db.main"), "false");
  r = n.deploy({{"action", "restart"}, {"name", "shop.db.main"}});
  EXPECT_TRUE(has(r, "{\"success\":false,\"error\":\"Service restarted, but the workbench cannot "
                     "log in to it: ")) << r.body;
  EXPECT_TRUE(has(r, "InvalidCredentials")) << r.body;
  EXPECT_NE(rowOf(wb, "shop.db.main").find("\"status\":\"running\""), std::string::npos);

  // The system database stops.
  const std::string db_config = deploy_test::readFile(n.db.process().dir() + "/config.yaml");
  const uint16_t db_port = n.db.port();
  n.db.process().signal(SIGTERM);
  ASSERT_EQ(n.db.process().waitExit(), 0);
  const std::string down = "The system database cannot be reached";
  for (const char* f : {"action=create&name=blog", "action=delete&name=shop"}) {
    r = wb.postForm("/api/apps", f);
    EXPECT_EQ(r.status, 200) << f;
    EXPECT_TRUE(has(r, "{\"success\":false,\"error\":\"" + down)) << f << " " << r.body;
  }
  r = wb.postForm("/api/schedules",
                  "action=create&name=b&service=systemdb&task_type=stats&cron_expr=0+3+*+*+*");
  EXPECT_TRUE(has(r, "{\"success\":false,\"error\":\"" + down)) << r.body;
  r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.two"},
                {"config_yaml", serviceConfig("standalone")}, {"admin_key", key}});
  EXPECT_TRUE(has(r, "{\"success\":false,\"error\":\"" + down)) << r.body;
  EXPECT_FALSE(deploy_test::fileExists(n.serviceDir("shop", "shop.db.two")));
  // An undeploy that cannot read the record stops nothing.
  const std::string pid = deploy_test::readFile(n.serviceDir("shop", "shop.db.main") + "/pid");
  ASSERT_FALSE(pid.empty());
  r = n.deploy({{"action", "undeploy"}, {"app", "shop"}, {"name", "shop.db.main"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "{\"success\":false,\"error\":\"" + down)) << r.body;
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the service was stopped";

  // Back on its port, the system database has the record: the undeploy
  // asked again finishes.
  std::string fixed = db_config;
  const size_t at = fixed.find("port: 0\n");
  ASSERT_NE(at, std::string::npos) << fixed;
  fixed.replace(at, 8, "port: " + std::to_string(db_port) + "\n");
  n.db.process().writeFile("config.yaml", fixed);
  ASSERT_TRUE(n.db.process().start());
  r = n.deploy({{"action", "undeploy"}, {"app", "shop"}, {"name", "shop.db.main"}});
  EXPECT_EQ(r.body, "{\"success\":true}");
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the service process still runs";
  EXPECT_EQ(rowOf(wb, "shop.db.main"), "");
  EXPECT_EQ(wb.postForm("/api/apps", "action=delete&name=shop").body, "{\"success\":true}");
}

// Another program's listener on 127.0.0.1:port for as long as it lives.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of an earlier test's service in TIME_WAIT do not count.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A deploy succeeds only with a server that answers on its port: a port
// another program holds is passed over, and a server that cannot start is
// reported with its own reason and leaves no record and no folder.
TEST(ServiceDeploy, SucceedsOnlyWithAServerThatAnswers) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  const std::string key(wb_test::adminKey());

  HeldPort held(24000);
  ASSERT_TRUE(held.ok()) << "port 24000 is taken before the test";
  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.main"},
                          {"config_yaml", serviceConfig("standalone")}, {"admin_key", key}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  EXPECT_TRUE(has(wb.get("/api/apps"), "\"port\":24002,\"wasm_port\":3000}"))
      << wb.get("/api/apps").body;
  EXPECT_NE(rowOf(wb, "shop.db.main").find("\"status\":\"running\",\"port\":24002"),
            std::string::npos)
      << rowOf(wb, "shop.db.main");
  EXPECT_EQ(wb.postForm("/api/connect", "service=shop.db.main").body,
            "{\"success\":true,\"role\":\"admin\"}");

  // A configuration the server would refuse, and a key it could never
  // accept, are refused before anything starts, saying which key is at
  // fault and what a key must be.
  const std::string rule =
      "; a key is standard Base64 text (letters, digits, '+' and '/', padded with '=' to a "
      "multiple of 4 characters) of 1 to 32 bytes, such as the 44-character keys the server "
      "makes";
  std::string bad_default = serviceConfig("standalone");
  bad_default.replace(bad_default.find(key), key.size(), "my secret");
  // The test configuration with the text `from` replaced by `to`.
  const auto changed = [](std::string_view from, std::string_view to) {
    std::string text = serviceConfig("standalone");
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string session = "session:\n  idle_timeout_ms: ";
  const std::string memtable = "  memtable: ";
  const struct {
    std::string config;
    std::string admin_key;
    std::string error;
  } refused[] = {
      {"service_type: standalone\n", key,
       "Config YAML refused: the required key 'address' is missing"},
      {"address: 127.0.0.1\nport: 7700\nmax_sessions: 8\ntls: {}\nsession: {}\n", key,
       "Config YAML refused: the required key 'session.idle_timeout_ms' is missing"},
      {serviceConfig("standalone"), "not-a-key", "admin_key refused: '-' is not a Base64 character" + rule},
      {serviceConfig("standalone"), "", "admin_key refused: it is empty" + rule},
      {bad_default, key,
       "security.admin_default_key in the Config YAML refused: it holds a character that is not "
       "Base64" + rule},
      // A value the server cannot read is named by its key's dotted path,
      // as a missing key is (and its value is not repeated).
      {changed("dead_ratio: 50", "dead_ratio: \"fifty\""), key,
       "Config YAML refused: the key 'gc.dead_ratio' must hold a whole number"},
      {changed("dead_ratio: 50", "dead_ratio: 70000"), key,
       "Config YAML refused: the key 'gc.dead_ratio' must hold a whole number from 0 to 65535"},
      {changed(memtable, memtable + "\n  x: "), key,
       "Config YAML refused: the key 'buffers.memtable' must hold a whole number"},
      {changed(session, "session:\n  x: "), key,
       "Config YAML refused: the required key 'session.idle_timeout_ms' is missing"},
      {changed(session, "session:\nx: "), key,
       "Config YAML refused: the key 'session' must hold a section of keys"},
  };
  for (const auto& c : refused) {
    const size_t log_from = wb.stderrText().size();
    r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.bad"},
                  {"config_yaml", c.config}, {"admin_key", c.admin_key}});
    EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"" + c.error + "\"}") << c.error;
    EXPECT_FALSE(deploy_test::fileExists(n.serviceDir("shop", "shop.db.bad"))) << c.error;
    EXPECT_FALSE(has(wb.get("/api/apps"), "shop.db.bad")) << c.error;
    EXPECT_EQ(rowOf(wb, "shop.db.bad"), "") << c.error;
    // No process was started for it.
    EXPECT_EQ(wb.stderrText().find("shop.db.bad", log_from), std::string::npos)
        << c.error << "\n" << wb.stderrText().substr(log_from);
  }
  // Nothing of it stands in the way of a later deploy of that name.
  r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.bad"},
                {"config_yaml", serviceConfig("standalone")}, {"admin_key", key}});
  EXPECT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
}

// A stopped service whose folder was removed by hand can still be
// undeployed, and its app deleted; a name nobody knows is refused.
TEST(ServiceDeploy, UndeployWhenTheFolderIsGone) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.main"},
                          {"config_yaml", serviceConfig("standalone")},
                          {"admin_key", std::string(wb_test::adminKey())}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  EXPECT_EQ(n.deploy({{"action", "stop"}, {"name", "shop.db.main"}}).body, "{\"success\":true}");
  std::filesystem::remove_all(n.serviceDir("shop", "shop.db.main"));

  r = n.deploy({{"action", "undeploy"}, {"app", "shop"}, {"name", "shop.db.main"}});
  EXPECT_EQ(r.body, "{\"success\":true}");
  EXPECT_FALSE(has(wb.get("/api/apps"), "shop.db.main"));
  EXPECT_EQ(rowOf(wb, "shop.db.main"), "");
  EXPECT_EQ(wb.postForm("/api/apps", "action=delete&name=shop").body, "{\"success\":true}");

  wb.postForm("/api/apps", "action=create&name=blog");
  for (const char* fields : {"action=undeploy&app=blog&name=ghost", "action=undeploy&name=ghost",
                                   "action=undeploy&app=nope&name=ghost"}) {
    EXPECT_EQ(wb.postForm("/api/deploy", fields).body,
              "{\"success\":false,\"error\":\"Service not found\"}")
        << fields;
  }
}

// A set-config through the workbench cannot move a service's module front
// onto a port the workbench, its system database, another of its services
// or another program holds: refused naming the holder, the service's file
// left as it was. A free port is taken, recorded (the apps list shows it)
// and served from the next restart, which fails, saying why, when its front
// cannot listen there. Undeploy then finds the service by its name alone.
TEST(ServiceDeploy, SetConfigKeepsTheFrontOffPortsOthersHold) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  wb.postForm("/api/apps", "action=create&name=blog");
  const std::string key(wb_test::adminKey());
  const std::string cfg = serviceConfig("standalone");
  ASSERT_EQ(n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "front"},
                      {"config_yaml", cfg}, {"admin_key", key}})
                .body,
            "{\"success\":true}")
      << wb.stderrText();
  ASSERT_EQ(n.deploy({{"action", "deploy"}, {"app", "blog"}, {"name", "other"},
                      {"config_yaml", cfg}, {"admin_key", key}})
                .body,
            "{\"success\":true}")
      << wb.stderrText();
  const std::string module = deploy_test::appModule();
  ASSERT_FALSE(module.empty()) << "wasm_modules/app.wasm is not built";
  ASSERT_EQ(n.deploy({{"action", "update-wasm"}, {"name", "front"},
                      {"wasm_data", deploy_test::base64(module)}})
                .body,
            "{\"success\":true}");
  ASSERT_TRUE(waitFor(
      [] { return deploy_test::httpGet("127.0.0.1", 3000, "/hello").first == 200; }));
  const std::string config_path = n.serviceDir("shop", "front") + "/config.yaml";
  const std::string before = deploy_test::readFile(config_path);

  const auto setFrontPort = [&](uint16_t port) {
    return wb.postForm("/api/admin", "action=set-config&service=front&config=" +
                                         wb_test::formEncode("{\"wasm\":{\"http\":{\"port\":" +
                                                             std::to_string(port) + "}}}"));
  };
  std::optional<wb_test::HeldPort> busy(std::in_place);
  const uint16_t busy_port = busy->port();
  ASSERT_NE(busy_port, 0);
  const struct {
    uint16_t port;
    std::string holder;
  } refused[] = {
      {wb.port(), "is the workbench's own"},
      {n.db.port(), "is the system database's"},
      {24002, "is service 'other''s wire port"},
      {24003, "is kept for the replication of service 'other'"},
      {3001, "is service 'other''s module front"},
      {24000, "is the service's own wire port"},
      {busy_port, "is in use by another program"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(setFrontPort(c.port).body,
              "{\"success\":false,\"error\":\"Failed to set config: wasm.http.port refused: "
              "port " + std::to_string(c.port) + " " + c.holder + "\"}")
        << c.port;
  }
  busy.reset();
  // Every spelling the server reads as the front's port is judged alike.
  for (const std::string spelled :
       {"{\"wasm.http.port\":24002}", "{\"wasm\":{\"http.port\":24002}}",
        "{\"wasm.http\":{\"port\":24002}}"}) {
    EXPECT_EQ(wb.postForm("/api/admin", "action=set-config&service=front&config=" +
                                            wb_test::formEncode(spelled))
                  .body,
              "{\"success\":false,\"error\":\"Failed to set config: wasm.http.port refused: "
              "port 24002 is service 'other''s wire port\"}")
        << spelled;
  }
  EXPECT_EQ(deploy_test::readFile(config_path), before);
  // Its own port again changes nothing the workbench shows.
  EXPECT_EQ(setFrontPort(3000).body, "{\"success\":true}");

  const uint16_t free_port = wb_test::freePort();
  EXPECT_EQ(setFrontPort(free_port).body,
            "{\"success\":true,\"message\":\"The module's HTTP front moves to port " +
                std::to_string(free_port) + " when the service restarts.\"}");
  EXPECT_TRUE(has(wb.get("/api/apps"), "\"port\":24000,\"wasm_port\":" +
                                           std::to_string(free_port) + "}"));
  // Taken by another program before the restart, the port costs the front
  // alone, and the restart says so.
  {
    const wb_test::HeldPort taken(free_port);
    ASSERT_EQ(taken.port(), free_port);
    const HttpReply r = n.deploy({{"action", "restart"}, {"name", "front"}});
    EXPECT_TRUE(r.body.starts_with("{\"success\":false,\"error\":\"Service restarted, but its "
                                   "module's HTTP front is not serving on port " +
                                   std::to_string(free_port) + ": "))
        << r.body;
    EXPECT_NE(rowOf(wb, "front").find("\"status\":\"running\""), std::string::npos);
  }
  EXPECT_EQ(n.deploy({{"action", "restart"}, {"name", "front"}}).body, "{\"success\":true}");
  EXPECT_TRUE(waitFor([&] {
    return deploy_test::httpGet("127.0.0.1", free_port, "/hello").first == 200;
  }));
  EXPECT_EQ(deploy_test::httpGet("127.0.0.1", 3000, "/hello").first, 0);

  // A front port set in the file by hand onto another service's wire port
  // is judged at the restart, which names the holder and stops nothing:
  // the running service goes on.
  {
    std::string text = deploy_test::readFile(config_path);
    const std::string line = "port: " + std::to_string(free_port);
    ASSERT_NE(text.find(line), std::string::npos) << text;
    const std::string kept = text;
    text.replace(text.find(line), line.size(), "port: 24002");
    std::ofstream(config_path, std::ios::trunc) << text;
    EXPECT_EQ(n.deploy({{"action", "restart"}, {"name", "front"}}).body,
              "{\"success\":false,\"error\":\"Service not restarted: its module's HTTP front "
              "(wasm.http.port) is refused: port 24002 is service 'other''s wire port\"}");
    std::ofstream(config_path, std::ios::trunc) << kept;
    EXPECT_NE(rowOf(wb, "front").find("\"status\":\"running\""), std::string::npos);
    EXPECT_EQ(deploy_test::httpGet("127.0.0.1", free_port, "/hello").first, 200);
  }

  // A front moved to the top of the range holds that port alone: the next
  // deploy takes the lowest free one.
  if (api::deploy::portFree(65535)) {
    EXPECT_EQ(setFrontPort(65535).body,
              "{\"success\":true,\"message\":\"The module's HTTP front moves to port 65535 "
              "when the service restarts.\"}");
    ASSERT_EQ(n.deploy({{"action", "deploy"}, {"app", "blog"}, {"name", "third"},
                        {"config_yaml", cfg}, {"admin_key", key}})
                  .body,
              "{\"success\":true}");
    EXPECT_TRUE(has(wb.get("/api/apps"), "\"port\":24004,\"wasm_port\":3000}"))
        << wb.get("/api/apps").body;
  }

  // Named alone, a service is found in whichever app holds it.
  const std::string pid = deploy_test::readFile(n.serviceDir("blog", "other") + "/pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(wb.postForm("/api/deploy", "action=undeploy&name=other").body, "{\"success\":true}");
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the service process still runs";
  EXPECT_EQ(rowOf(wb, "other"), "");
  EXPECT_EQ(wb.postForm("/api/deploy", "action=undeploy&name=other").body,
            "{\"success\":false,\"error\":\"Service not found\"}");
}

// Start, stop and restart act on the service named, in the app named when
// the request names one: any other name is refused and nothing is stopped.
// A service stopped on request stays stopped across a new login of the
// workbench to its system database, until it is started again.
TEST(ServiceDeploy, StartStopRestartActOnlyOnTheServiceNamed) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  wb.postForm("/api/apps", "action=create&name=blog");
  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "ledger"},
                          {"config_yaml", serviceConfig("standalone")},
                          {"admin_key", std::string(wb_test::adminKey())}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  const std::string pid_file = n.serviceDir("shop", "ledger") + "/pid";
  const std::string pid = deploy_test::readFile(pid_file);
  ASSERT_FALSE(pid.empty());

  const struct {
    std::string fields;
    std::string error;
  } refused[] = {
      {"name=nosuch", "Service not found"},
      {"app=shop&name=nosuch", "Service not found"},
      {"app=blog&name=ledger", "Service not found"},
      {"app=nosuchapp&name=ledger", "Service not found"},
      {"app=..%2Fshop&name=ledger", "Invalid app name"},
  };
  for (const char* action : {"stop", "start", "restart"}) {
    for (const auto& c : refused) {
      const std::string body = std::string("action=") + action + "&" + c.fields;
      EXPECT_EQ(wb.postForm("/api/deploy", body).body,
                "{\"success\":false,\"error\":\"" + c.error + "\"}")
          << body;
    }
  }
  EXPECT_EQ(deploy_test::readFile(pid_file), pid);
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the service was stopped";
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/services"));
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/apps/blog/services/ledger"));

  // Named with its own app, or by its name alone, it is the one acted on.
  EXPECT_EQ(n.deploy({{"action", "stop"}, {"app", "shop"}, {"name", "ledger"}}).body,
            "{\"success\":true}");
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the service still runs";
  EXPECT_NE(rowOf(wb, "ledger").find("\"status\":\"stopped\""), std::string::npos);
  // A new login starts the services that are down, but not one stopped on
  // request.
  ASSERT_EQ(wb.request("POST", "/api/system-db/logout").body, "{\"success\":true}");
  ASSERT_TRUE(wb.connectSystemDb());
  EXPECT_NE(rowOf(wb, "ledger").find("\"status\":\"stopped\""), std::string::npos)
      << rowOf(wb, "ledger");
  EXPECT_EQ(n.deploy({{"action", "start"}, {"name", "ledger"}}).body, "{\"success\":true}");
  EXPECT_NE(rowOf(wb, "ledger").find("\"status\":\"running\""), std::string::npos);
  EXPECT_EQ(n.deploy({{"action", "restart"}, {"app", "shop"}, {"name", "ledger"}}).body,
            "{\"success\":true}");
  EXPECT_NE(rowOf(wb, "ledger").find("\"status\":\"running\""), std::string::npos);
}

TEST(ServiceDeploy, RefusalsNameChecksAndModuleChecks) {
  Node n;
  ASSERT_TRUE(n.up());
  n.wb.postForm("/api/apps", "action=create&name=shop");
  const std::string cfg = serviceConfig("standalone");
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  };
  const Case cases[] = {
      {{{"action", "Deploy"}}, "Unknown action"},
      {{{"action", "deploy"}, {"name", "a"}, {"config_yaml", cfg}}, "App name is required"},
      {{{"action", "deploy"}, {"app", "shop"}, {"config_yaml", cfg}}, "Service name is required"},
      {{{"action", "deploy"}, {"app", "shop"}, {"name", "a"}}, "Config YAML is required"},
      {{{"action", "deploy"}, {"app", "shop"}, {"name", "../etc"}, {"config_yaml", cfg}},
       "Invalid service name"},
      {{{"action", "deploy"}, {"app", "../x"}, {"name", "a"}, {"config_yaml", cfg}},
       "Invalid app name"},
      {{{"action", "deploy"}, {"app", "shop"}, {"name", "a"}, {"config_yaml", "service_type: 'command'"}},
       "Invalid service_type: must be 'command' or 'standalone'"},
      {{{"action", "deploy"}, {"app", "nope"}, {"name", "a"}, {"config_yaml", cfg}},
       "App not found"},
      {{{"action", "update-wasm"}, {"name", "a"}}, "WASM data is required"},
      {{{"action", "update-wasm"}, {"name", "a"}, {"wasm_data", "AAAAA"}},
       "Invalid base64 encoding"},
      {{{"action", "update-wasm"}, {"name", "a"}, {"wasm_data", "AG*z"}},
       "Failed to decode base64"},
      {{{"action", "update-wasm"}, {"name", "a"}, {"wasm_data", "AGFz"}}, "Invalid WASM binary"},
      {{{"action", "update-wasm"}, {"name", "a/b"}, {"wasm_data", "AGFzbQ=="}},
       "Invalid service name"},
      {{{"action", "start"}, {"name", "../../x"}}, "Invalid service name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(n.deploy(c.fields).body, "{\"success\":false,\"error\":\"" + c.error + "\"}")
        << c.error;
  }
  EXPECT_FALSE(deploy_test::fileExists(n.wb.dataDir() + "/etc"));
  EXPECT_EQ(n.wb.get("/api/services").body.find("\"name\":\"a\""), std::string::npos);
}

}  // namespace

namespace {

// The service configuration of the tests with `key` as the admin's first key.
std::string configWithKey(std::string_view key, std::string_view extra = {}) {
  std::string cfg = serviceConfig("standalone", "127.0.0.1", extra);
  const std::string from(wb_test::adminKey());
  cfg.replace(cfg.find(from), from.size(), key);
  return cfg;
}

// The folders in `dir`, by name.
std::vector<std::string> foldersIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A deploy under the name of an undeployed service (whose folder stays)
// keeps that folder aside, says where, and starts a fresh service that the
// workbench can log in to with the new key; a deploy whose admin key the
// new server refuses fails and leaves nothing.
TEST(ServiceDeploy, RedeployUnderAnUndeployedNameStartsFresh) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  const std::string k1(wb_test::adminKey());
  const std::string k2 = "c2Vjb25kLWtleS1mb3ItdGhlLXJlZGVwbG95LXRlc3Q=";
  const std::string dir = n.serviceDir("shop", "rd");

  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "rd"},
                          {"config_yaml", configWithKey(k1)}, {"admin_key", k1}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  r = wb.postForm("/api/query", form({{"service", "rd"}, {"query", "items.insert({\"v\":1})"}}));
  ASSERT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  EXPECT_EQ(n.deploy({{"action", "undeploy"}, {"app", "shop"}, {"name", "rd"}}).body,
            "{\"success\":true}");
  EXPECT_TRUE(deploy_test::fileExists(dir + "/config.yaml")) << "undeploy keeps the files";

  r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "rd"},
                {"config_yaml", configWithKey(k2)}, {"admin_key", k2}});
  const std::string said = "{\"success\":true,\"message\":\"The files of the earlier 'rd' were kept in ";
  ASSERT_TRUE(r.body.starts_with(said)) << r.body << wb.stderrText();
  const std::string kept = r.body.substr(said.size(), r.body.size() - said.size() - 2);
  EXPECT_TRUE(kept.starts_with(dir + ".undeployed-")) << kept;
  EXPECT_NE(deploy_test::readFile(kept + "/config.yaml").find(k1), std::string::npos);
  EXPECT_NE(deploy_test::readFile(dir + "/config.yaml").find(k2), std::string::npos);
  EXPECT_TRUE(wb.waitForLog("files of the undeployed 'rd' kept in " + kept));
  // The new service is fresh and the workbench works with it.
  EXPECT_EQ(wb.postForm("/api/connect", "service=rd").body, "{\"success\":true,\"role\":\"admin\"}");
  r = wb.postForm("/api/query", form({{"service", "rd"}, {"query", "items.insert({\"v\":2})"}}));
  EXPECT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  r = wb.postForm("/api/query", form({{"service", "rd"}, {"query", "items"}}));
  EXPECT_NE(r.body.find("\"v\":2"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"v\":1"), std::string::npos) << "old data in the new service: " << r.body;

  // A server that refuses the deploy's admin key is no success: it is
  // stopped, nothing of the deploy stays and the earlier files come back.
  EXPECT_EQ(n.deploy({{"action", "undeploy"}, {"app", "shop"}, {"name", "rd"}}).body,
            "{\"success\":true}");
  const std::vector<std::string> before = foldersIn(wb.dataDir() + "/apps/shop/services");
  r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "rd"},
                {"config_yaml", configWithKey(k2)}, {"admin_key", k1}});
  EXPECT_EQ(r.body,
            "{\"success\":false,\"error\":\"The new service refused the login as 'admin' with the "
            "deploy's admin_key (it must match admin_default_key under security)\"}");
  EXPECT_FALSE(has(wb.get("/api/apps"), "\"rd\"")) << wb.get("/api/apps").body;
  EXPECT_EQ(rowOf(wb, "rd"), "");
  EXPECT_EQ(foldersIn(wb.dataDir() + "/apps/shop/services"), before);
  EXPECT_NE(deploy_test::readFile(dir + "/config.yaml").find(k2), std::string::npos);
  EXPECT_EQ(deploy_test::readFile(dir + "/pid"), "") << "the refused server still runs";
}

// A module goes only to a service the registry knows, and the answer says
// whether the service runs it.
TEST(ServiceDeploy, UpdateWasmNeedsAKnownServiceThatRestarts) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  ASSERT_EQ(n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.main"},
                      {"config_yaml", serviceConfig("standalone")},
                      {"admin_key", std::string(wb_test::adminKey())}})
                .body,
            "{\"success\":true}")
      << wb.stderrText();
  const std::string module("\0asm\1\0\0\0", 8);
  for (const char* fields : {"app=nosuchapp&name=ghost", "name=ghost", "app=blog&name=shop.db.main"}) {
    const std::string body = std::string("action=update-wasm&wasm_data=AGFzbQEAAAA%3D&") + fields;
    EXPECT_EQ(wb.postForm("/api/deploy", body).body,
              "{\"success\":false,\"error\":\"Service not found\"}")
        << fields;
  }
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/apps/nosuchapp"));
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/apps/blog"));
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/services"));

  // A restart that fails after the module was written is the answer; the
  // module stays.
  const std::string dir = n.serviceDir("shop", "shop.db.main");
  const std::string wasm = dir + "/wasm/orvane.shop.wasm";
  std::ofstream(dir + "/config.yaml", std::ios::trunc) << "port: [\n";
  HttpReply r = n.deploy({{"action", "update-wasm"}, {"name", "shop.db.main"},
                          {"wasm_data", deploy_test::base64(module)}});
  EXPECT_EQ(r.body,
            "{\"success\":false,\"error\":\"WASM module written but the service did not start: "
            "Failed to load config: error.ParseFailure: it is not valid YAML\"}");
  EXPECT_EQ(deploy_test::readFile(wasm), module);
  std::filesystem::remove(wasm);
  std::filesystem::remove(dir + "/config.yaml");
  r = n.deploy({{"action", "update-wasm"}, {"app", "shop"}, {"name", "shop.db.main"},
                {"wasm_data", deploy_test::base64(module)}});
  EXPECT_EQ(r.body,
            "{\"success\":false,\"error\":\"WASM module written but the restart failed: "
            "MissingConfig\"}");
  EXPECT_EQ(deploy_test::readFile(wasm), module);
}

// Keys the server's reader takes for `base_dir`, `port` and `name`, however
// they are quoted or spaced, are the workbench's; a text whose keys cannot
// be replaced safely is refused before anything is made.
TEST(ServiceDeploy, ManagedKeysInAnySpellingAreReplaced) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  const std::string key(wb_test::adminKey());
  const std::string elsewhere = wb.dir() + "/elsewhere";
  const std::string quoted =
      "\"base_dir\": \"" + elsewhere + "\"\n\"port\": 1\n'name' : \"other\"\n";
  HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.main"},
                          {"config_yaml", serviceConfig("standalone", "127.0.0.1", quoted)},
                          {"admin_key", key}});
  ASSERT_EQ(r.body, "{\"success\":true}") << wb.stderrText();
  EXPECT_FALSE(deploy_test::fileExists(elsewhere));
  EXPECT_TRUE(deploy_test::fileExists(n.serviceDir("shop", "shop.db.main") + "/orvane.log"));
  EXPECT_EQ(wb.postForm("/api/connect", "service=shop.db.main").body,
            "{\"success\":true,\"role\":\"admin\"}");

  r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.other"},
                {"config_yaml",
                 serviceConfig("standalone", "127.0.0.1", "? base_dir\n: " + elsewhere + "\n")},
                {"admin_key", key}});
  EXPECT_EQ(r.body,
            "{\"success\":false,\"error\":\"Config YAML cannot be rewritten safely: \\\"base_dir\\\" "
            "is written 2 times, in forms the workbench cannot all replace\"}");
  EXPECT_FALSE(deploy_test::fileExists(n.serviceDir("shop", "shop.db.other")));
  EXPECT_FALSE(deploy_test::fileExists(elsewhere));
  r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.other"},
                {"config_yaml", "a: [\n"}, {"admin_key", key}});
  EXPECT_NE(r.body.find("{\"success\":false,\"error\":\"Config YAML is not valid YAML: line "),
            std::string::npos)
      << r.body;
}

// The paths and sizes of everything below `dir` (empty when it is missing).
std::string treeOf(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out += it->path().string();
    if (it->is_regular_file()) out += " " + std::to_string(it->file_size());
    out += "\n";
  }
  return out;
}

// The system database's name is the workbench's own: a deploy under it, of
// a standalone or a command service, is refused naming it before anything
// is made, and nothing of the system database changes: its row and pool
// entry, its backup schedule and its backup folder.
TEST(ServiceDeploy, TheSystemDatabasesNameIsRefused) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  ASSERT_EQ(wb.postForm("/api/apps", "action=create&name=shop").body,
            "{\"success\":true,\"port\":8000}");
  const std::string services = wb.get("/api/services").body;
  const std::string schedules = wb.get("/api/schedules").body;
  ASSERT_NE(schedules.find("\"name\":\"systemdb-backup\""), std::string::npos) << schedules;
  const std::string backups = treeOf(wb.dataDir() + "/backups");
  for (const char* type : {"standalone", "command"}) {
    const HttpReply r = n.deploy({{"action", "deploy"}, {"app", "shop"}, {"name", "systemdb"},
                                  {"config_yaml", serviceConfig(type)},
                                  {"admin_key", std::string(wb_test::adminKey())}});
    EXPECT_EQ(r.body,
              "{\"success\":false,\"error\":\"The name 'systemdb' is the workbench's own (its "
              "system database): choose another name\"}")
        << type;
  }
  EXPECT_EQ(wb.get("/api/services").body, services);
  EXPECT_EQ(wb.get("/api/schedules").body, schedules);
  EXPECT_EQ(treeOf(wb.dataDir() + "/backups"), backups);
  EXPECT_EQ(treeOf(wb.dataDir() + "/apps/shop/services"), "");
  EXPECT_FALSE(deploy_test::fileExists(wb.dataDir() + "/services/systemdb"));
  // The workbench still reaches its records through its own entry.
  EXPECT_EQ(wb.postForm("/api/connect", "service=systemdb").body,
            "{\"success\":true,\"role\":\"admin\"}");
}

// Every start the workbench makes itself judges the service's ports as the
// start route does. A port of one service set, while the workbench was
// down, onto a port another service's record holds is refused at the next
// start-up and by the watchdog's restart alike, which say why in the log
// and in the service's row: the service stays down and never takes the
// port, the other starts on it and lets the workbench in with its key.
TEST(ServiceDeploy, StartsAtStartUpJudgeThePortsAsTheStartRouteDoes) {
  Node n;
  ASSERT_TRUE(n.up());
  auto& wb = n.wb;
  wb.postForm("/api/apps", "action=create&name=shop");
  wb.postForm("/api/apps", "action=create&name=blog");
  const std::string key(wb_test::adminKey());
  for (const auto& [app, name] : {std::pair{"shop", "front"}, std::pair{"blog", "other"}}) {
    ASSERT_EQ(n.deploy({{"action", "deploy"}, {"app", app}, {"name", name},
                        {"config_yaml", serviceConfig("standalone")}, {"admin_key", key}})
                  .body,
              "{\"success\":true}")
        << wb.stderrText();
  }
  const std::string config_path = n.serviceDir("shop", "front") + "/config.yaml";
  const std::string written = deploy_test::readFile(config_path);
  const auto edited = [](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
  };
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {edited(edited(written, "wasm:\n  enabled: false\n", "wasm:\n  enabled: true\n"),
              "    port: 3000\n", "    port: 24002\n"),
       "its module's HTTP front (wasm.http.port) is refused: port 24002 is service "
       "'other''s wire port"},
      {edited(written, "\nport: 24000\n", "\nport: 24002\n"),
       "its wire port is taken: port 24002 is service 'other''s wire port"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.empty()) << written;
    // Down with the workbench (a restart of the machine, say).
    wb.kill();
    for (const std::string& dir : {n.serviceDir("shop", "front"), n.serviceDir("blog", "other")}) {
      const int pid = std::atoi(deploy_test::readFile(dir + "/pid").c_str());
      ASSERT_GT(pid, 0) << dir;
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; })) << dir;
    }
    std::ofstream(config_path, std::ios::trunc) << c.text;
    ASSERT_TRUE(wb.start()) << wb.stderrText();
    // The start at connect, then the watchdog's first restart.
    EXPECT_TRUE(wb.waitForLog("'front' not started at connect: " + c.why)) << wb.stderrText();
    EXPECT_TRUE(wb.waitForLog("'front' not restarted by the watchdog: " + c.why))
        << wb.stderrText();
    EXPECT_TRUE(waitFor([&] {
      return wb.postForm("/api/connect", "service=other").body ==
             "{\"success\":true,\"role\":\"admin\"}";
    })) << wb.stderrText();
    EXPECT_NE(rowOf(wb, "other").find("\"status\":\"running\",\"port\":24002,"),
              std::string::npos)
        << rowOf(wb, "other");
    const std::string row = rowOf(wb, "front");
    EXPECT_NE(row.find("\"status\":\"stopped\""), std::string::npos) << row;
    EXPECT_NE(row.find("\"start_error\":\"not restarted by the watchdog: " + c.why + "\""),
              std::string::npos)
        << row;
    // The start route says the same.
    EXPECT_EQ(n.deploy({{"action", "start"}, {"name", "front"}}).body,
              "{\"success\":false,\"error\":\"Service not started: " + c.why + "\"}");
    // Its own ports again, it starts, and its row says nothing more.
    std::ofstream(config_path, std::ios::trunc) << written;
    EXPECT_EQ(n.deploy({{"action", "start"}, {"name", "front"}}).body, "{\"success\":true}");
    EXPECT_EQ(rowOf(wb, "front").find("start_error"), std::string::npos) << rowOf(wb, "front");
  }
}

}  // namespace
