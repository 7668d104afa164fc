// End-to-end: the workbench's logins to its system database when keys go
// stale — changed by another client, posted by a tool that holds an old
// one — against a real system database, driven over HTTP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/orvane_client/client.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/tests/core/harness_util.h"

namespace {

using wb_test::formEncode;
using wb_test::HttpReply;
using wb_test::SystemDb;
using wb_test::Workbench;

std::string connStr(uint16_t port, std::string_view key) {
  return "127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" + std::string(key);
}

bool has(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

HttpReply connectAs(Workbench& wb, std::string_view key) {
  return wb.postForm("/api/system-db/connect", "uid=admin&key=" + formEncode(key));
}

// The reply to a query of the system database's records through the pool.
std::string querySystemDb(Workbench& wb) {
  return wb.postForm("/api/query", "service=systemdb&query=wbservices.limit(5)").body;
}

// A system database and a workbench connected to it as "admin".
struct Connected {
  SystemDb db;
  Workbench wb;
  bool up() {
    if (!db.ok()) return false;
    wb.writeConfig(db.port());
    return wb.start() && wb.connectSystemDb();
  }
};

// Another admin gives "admin" a new key over the wire; the workbench's
// login goes stale. Connecting again with the new key reaches every use of
// that login: the queries and the left pane of "systemdb" (through the
// pool), and the next start.
TEST(SystemDbLogin, ConnectWithAKeyChangedElsewhereReachesEveryUse) {
  Connected c;
  ASSERT_TRUE(c.up());
  Workbench& wb = c.wb;
  auto query = [&] { return querySystemDb(wb); };
  ASSERT_TRUE(has(query(), "\"success\":true")) << query();

  orvane_client::OrvaneClient other;
  ASSERT_TRUE(other.connect(connStr(c.db.port(), wb_test::adminKey())));
  auto admin = tasks::admin_client::AdminClient::init(other);
  auto fresh = admin->regenerateKey("admin");
  ASSERT_TRUE(fresh) << utils::errorName(fresh.error());

  HttpReply again = connectAs(wb, *fresh);
  ASSERT_TRUE(has(again.body, "\"success\":true")) << again.body;
  EXPECT_TRUE(has(query(), "\"success\":true")) << query();
  const std::string pane = wb.get("/api/left-pane?service=systemdb").body;
  EXPECT_TRUE(has(pane, "wbservices")) << pane;

  wb.kill();
  ASSERT_TRUE(wb.start());
  ASSERT_TRUE(wb.waitForLog("Auto-connected to system DB")) << wb.stderrText();
  EXPECT_TRUE(has(query(), "\"success\":true")) << query();
  EXPECT_FALSE(has(wb.stderrText(), *fresh));
}

// The browser's left pane offers "Connect" for the system database's entry
// once its login stops working (POST /api/connect): with the user the
// workbench logs in as, that is the workbench's own login. The new key
// reaches the records as well as the queries, and wrong keys posted there
// pass the login guard: they neither drop the working login nor lock
// "admin" out of the workbench's address.
TEST(SystemDbLogin, TheSystemDbsEntryConnectsTheWorkbenchsOwnLogin) {
  Connected c;
  ASSERT_TRUE(c.up());
  Workbench& wb = c.wb;
  auto query = [&] { return querySystemDb(wb); };
  auto paneConnect = [&](std::string_view key) {
    return wb.postForm("/api/connect", "service=systemdb&uid=admin&key=" + formEncode(key)).body;
  };
  orvane_client::OrvaneClient other;
  ASSERT_TRUE(other.connect(connStr(c.db.port(), wb_test::adminKey())));
  auto fresh = tasks::admin_client::AdminClient::init(other)->regenerateKey("admin");
  ASSERT_TRUE(fresh) << utils::errorName(fresh.error());
  ASSERT_TRUE(has(wb.get("/api/services").body, "refuses the workbench's login"));

  const std::string joined = paneConnect(*fresh);
  ASSERT_TRUE(has(joined, "\"success\":true")) << joined;
  EXPECT_EQ(wb.get("/api/health").body, R"({"ready":true,"systemdb":"connected","role":"standalone"})");
  const std::string listed = wb.get("/api/services").body;
  EXPECT_TRUE(has(listed, "\"name\":\"systemdb\"")) << listed;
  EXPECT_TRUE(has(query(), "\"success\":true")) << query();

  std::vector<std::string> replies;
  for (const char* key : {"d3JvbmctMQ==", "d3JvbmctMg==", "d3JvbmctMw==", "d3JvbmctNA==",
                          "d3JvbmctNQ=="}) {
    replies.push_back(paneConnect(key));
    EXPECT_TRUE(has(query(), "\"success\":true")) << key << ": " << query();
  }
  EXPECT_TRUE(has(replies[4], "Key not sent")) << replies[4];
  orvane_client::OrvaneClient direct;
  auto login = direct.connect(connStr(c.db.port(), *fresh));
  EXPECT_TRUE(login) << utils::errorName(login.error());
}

// A tool run again and again with a stale key (orvctl logs in through the
// connect route) never costs the workbench its connection nor locks
// "admin" out of the workbench's address: a refused key is not sent again,
// and the workbench stops sending new wrong keys short of the server's
// limit, saying why. The key the workbench holds connects without a new
// login.
TEST(SystemDbLogin, StaleKeysNeverLockTheWorkbenchOut) {
  Connected c;
  ASSERT_TRUE(c.up());
  Workbench& wb = c.wb;

  for (int run = 0; run < 6; ++run) {
    HttpReply r = connectAs(wb, "c3RhbGUta2V5");
    EXPECT_TRUE(has(r.body, "\"success\":false")) << r.body;
    EXPECT_EQ(has(r.body, "refused this key for 'admin' before"), run > 0) << r.body;
  }
  // New wrong keys, one after another: the workbench stops before the one
  // that would reach the server's limit (5 by default).
  std::vector<std::string> replies;
  for (const char* key : {"d3JvbmctMQ==", "d3JvbmctMg==", "d3JvbmctMw==", "d3JvbmctNA=="}) {
    replies.push_back(connectAs(wb, key).body);
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(has(replies[i], "Key not sent"), i == 3) << replies[i];
  }
  EXPECT_TRUE(has(replies[3], "one more wrong key would lock 'admin' out")) << replies[3];

  // Still connected, and the server has not locked "admin" out of this
  // address: a login with the right key from here works.
  EXPECT_EQ(wb.get("/api/health").body, R"({"ready":true,"systemdb":"connected","role":"standalone"})");
  orvane_client::OrvaneClient direct;
  auto login = direct.connect(connStr(c.db.port(), wb_test::adminKey()));
  EXPECT_TRUE(login) << utils::errorName(login.error());

  // The right key keeps the working connection.
  ASSERT_TRUE(wb.connectSystemDb());
  EXPECT_TRUE(wb.waitForLog("(the working connection was kept)"));
  EXPECT_FALSE(has(wb.stderrText(), "replacing existing storage connection")) << wb.stderrText();
}

// When the system database has locked the admin out for the workbench's
// address (wrong keys from another client there), connecting names the
// lock-out instead of blaming the key.
TEST(SystemDbLogin, ConnectNamesALockOut) {
  SystemDb db;
  ASSERT_TRUE(db.ok());
  for (int i = 0; i < 5; ++i) {
    orvane_client::OrvaneClient guesser;
    EXPECT_FALSE(guesser.connect(connStr(db.port(), "d3JvbmdrZXk=")));
  }
  Workbench wb;
  wb.writeConfig(db.port());
  ASSERT_TRUE(wb.start());
  HttpReply locked = connectAs(wb, wb_test::adminKey());
  EXPECT_TRUE(has(locked.body, "\"error\":\"Account locked: too many failed logins")) << locked.body;
}

}  // namespace
