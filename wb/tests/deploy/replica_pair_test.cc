// End to end: a command node (workbench and services on 127.0.0.1) and a
// query node (workbench and services on 127.0.0.2), each with its own
// system database. A command service deploys its replica through the query
// node's workbench, and its writes reach the replica.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "lib/bson/document.h"
#include "wb/src/api/deploy.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/storage.h"
#include "lib/orvane_client/client.h"
#include "lib/orvane_client/orql/builder.h"
#include "wb/tests/deploy/deploy_util.h"

namespace {

using deploy_test::form;
using deploy_test::waitFor;

// The admin's login on host:port, with the tests' admin key unless `key` is given.
std::string connStr(const std::string& host, uint16_t port,
                    std::string_view key = wb_test::adminKey()) {
  return host + ":" + std::to_string(port) + ";uid=admin;key=" + std::string(key);
}

// The text of the JSON string member `name` of `body` (no escapes in it).
std::string jsonText(const std::string& body, std::string_view name) {
  const std::string needle = "\"" + std::string(name) + "\":\"";
  const size_t at = body.find(needle);
  if (at == std::string::npos) return {};
  const size_t from = at + needle.size();
  return body.substr(from, body.find('"', from) - from);
}

// Inserts a document with `tag` into store "items" on host:port as admin.
bool insertTagged(const std::string& host, uint16_t port, std::string_view key,
                  std::string_view tag) {
  orvane_client::OrvaneClient c;
  if (!c.connect(connStr(host, port, key))) return false;
  orvane_client::orql::builder::Query create(c);
  bson::document::BsonDocument doc;
  if (!doc.putString("tag", tag)) return false;
  create.store("items").mutation(
      {orvane_client::orql::ast::MutationKind::insert, std::string(doc.data())});
  auto r = create.run();
  return r && r->success;
}

// Waits until store "items" on host:port, read as admin, holds `tag`.
bool arrives(const std::string& host, uint16_t port, std::string_view key, std::string_view tag) {
  std::string seen;
  return waitFor(
      [&] {
        orvane_client::OrvaneClient c;
        if (!c.connect(connStr(host, port, key))) return false;
        orvane_client::orql::builder::Query q(c);
        q.store("items");
        auto r = q.run();
        seen = r && r->data ? *r->data : std::string();
        return seen.find(tag) != std::string::npos;
      },
      [&] { return seen; });
}

// A query node's workbench (on 127.0.0.2) and a command node's workbench
// paired with it, each on a system database of its own, and the app
// "shop" on the command node. The programs they start are killed at the end.
struct PairedNodes {
  wb_test::SystemDb command_db, query_db;
  wb_test::Workbench query;
  deploy_test::ProcessReaper query_reaper{query.dataDir()};
  wb_test::Workbench command;
  deploy_test::ProcessReaper command_reaper{command.dataDir()};

  // Starts both and creates the app; false when any step fails.
  bool up() {
    if (!command_db.ok() || !query_db.ok()) return false;
    query.writeConfig(query_db.port(), "role: query\nlisten_host: 127.0.0.2\n");
    if (!query.start()) return false;
    query.setHost("127.0.0.2");
    if (!query.connectSystemDb()) return false;
    command.writeConfig(command_db.port(), "query:\n  address: 127.0.0.2\n  port: " +
                                               std::to_string(query.port()) + "\n");
    return command.start() && command.connectSystemDb() &&
           command.postForm("/api/apps", "action=create&name=shop").body ==
               "{\"success\":true,\"port\":8000}";
  }
};

// Deploys "shop.db.command" (replicating every 100 ms); the reply's body.
std::string deployCommand(wb_test::Workbench& command) {
  const std::string cfg = deploy_test::serviceConfig(
      "command", "127.0.0.1", "replica:\n  enabled: false\n  sync_interval_ms: 100\n");
  return command
      .postForm("/api/deploy", form({{"action", "deploy"},
                                     {"app", "shop"},
                                     {"name", "shop.db.command"},
                                     {"config_yaml", cfg},
                                     {"admin_key", std::string(wb_test::adminKey())}}))
      .body;
}

TEST(ReplicaPair, CommandServiceReplicatesToItsQueryNode) {
  PairedNodes nodes;
  ASSERT_TRUE(nodes.up()) << nodes.query.stderrText() << nodes.command.stderrText();
  wb_test::Workbench& query = nodes.query;
  wb_test::Workbench& command = nodes.command;

  const std::string cfg = deploy_test::serviceConfig(
      "command", "127.0.0.1", "replica:\n  enabled: false\n  sync_interval_ms: 100\n  address: \"x\"\n  port: 1\n");
  auto r = command.postForm(
      "/api/deploy", form({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.command"},
                           {"config_yaml", cfg}, {"admin_key", std::string(wb_test::adminKey())}}));
  ASSERT_EQ(r.body, "{\"success\":true}") << command.stderrText();

  // The command service ships to the query node's address; the replica
  // listens there and names the command node as its primary.
  const std::string cmd_cfg = deploy_test::readFile(
      command.dataDir() + "/apps/shop/services/shop.db.command/config.yaml");
  EXPECT_NE(cmd_cfg.find("replica:\n  enabled: true\n  sync_interval_ms: 100\n  port: 24001\n"
                         "  address: \"127.0.0.2\"\n"),
            std::string::npos)
      << cmd_cfg;
  const std::string rep_cfg =
      deploy_test::readFile(query.dataDir() + "/apps/shop/services/shop.db.query/config.yaml");
  EXPECT_TRUE(rep_cfg.starts_with("address: \"127.0.0.2\"\n")) << rep_cfg;
  EXPECT_NE(rep_cfg.find("  address: \"127.0.0.1\"\n  port: 24000\n"), std::string::npos)
      << rep_cfg;
  EXPECT_TRUE(rep_cfg.ends_with("\nservice_type: \"query\"\nport: 24001\nbase_dir: \"" +
                                query.dataDir() + "/apps/shop/services/shop.db.query\"" +
                                "\nexchange_dir: \"" + query.dataDir() +
                                "/backups/shop.db.query\""))
      << rep_cfg;
  const std::string rows = query.get("/api/services").body;
  EXPECT_NE(rows.find("\"name\":\"shop.db.query\",\"description\":\"\",\"admin_uid\":\"admin\","
                      "\"service_type\":\"query\",\"status\":\"running\",\"port\":24001"),
            std::string::npos)
      << rows;

  // A write on the command node appears on the query node.
  const std::string key(wb_test::adminKey());
  ASSERT_TRUE(waitFor([&] { return insertTagged("127.0.0.1", 24000, key, "replicated"); }));
  EXPECT_TRUE(arrives("127.0.0.2", 24001, key, "replicated"));

  // Undeploy on the command node removes the replica and its record.
  r = command.postForm("/api/deploy", "action=undeploy&app=shop&name=shop.db.command");
  EXPECT_EQ(r.body, "{\"success\":true}");
  EXPECT_EQ(query.get("/api/services").body.find("shop.db.query"), std::string::npos);
  EXPECT_FALSE(api::deploy::probeTcp("127.0.0.2", 24001, 500)) << "the replica still runs";

  // The undeployed service's daily backup is off; deployed again, it is on.
  auto records = tasks::storage::WbStorage::init(connStr("127.0.0.1", nodes.command_db.port()));
  ASSERT_TRUE(records);
  auto backupEnabled = [&]() -> std::optional<bool> {
    auto found = (*records)->findByField(tasks::storage::Store::schedules, "name",
                                         "shop.db.command-backup");
    if (!found || !*found) return std::nullopt;
    auto doc = bson::document::BsonDocument::init((**found).value);
    auto v = doc->getField("enabled");
    if (!v || !*v || (*v)->getIf<bool>() == nullptr) return std::nullopt;
    return *(*v)->getIf<bool>();
  };
  EXPECT_EQ(backupEnabled(), std::optional<bool>(false));
  r = command.postForm(
      "/api/deploy", form({{"action", "deploy"}, {"app", "shop"}, {"name", "shop.db.command"},
                           {"config_yaml", cfg}, {"admin_key", std::string(wb_test::adminKey())}}));
  // The undeployed service's folder is kept aside and the new one is fresh.
  ASSERT_TRUE(r.body.starts_with("{\"success\":true,\"message\":\"The files of the earlier "
                                 "'shop.db.command' were kept in "))
      << r.body << command.stderrText();
  EXPECT_EQ(backupEnabled(), std::optional<bool>(true));
  EXPECT_EQ(command.postForm("/api/deploy", "action=undeploy&app=shop&name=shop.db.command").body,
            "{\"success\":true}");
}

// A new admin key on a command service: the reply says success only while
// replication goes on; writes made after it reach the replica, also after
// the command service restarts; and the query node's workbench keeps the
// new key in its record of the replica.
TEST(ReplicaPair, AdminKeyChangeOnTheCommandServiceKeepsTheReplicaFollowing) {
  PairedNodes nodes;
  ASSERT_TRUE(nodes.up()) << nodes.query.stderrText() << nodes.command.stderrText();
  wb_test::Workbench& command = nodes.command;
  ASSERT_EQ(deployCommand(command), "{\"success\":true}") << command.stderrText();
  const std::string old_key(wb_test::adminKey());
  ASSERT_TRUE(waitFor([&] { return insertTagged("127.0.0.1", 24000, old_key, "first"); }));
  ASSERT_TRUE(arrives("127.0.0.2", 24001, old_key, "first"));

  const auto r = command.postForm("/api/admin", form({{"action", "regenerate-key"},
                                                      {"service", "shop.db.command"},
                                                      {"username", "admin"}}));
  ASSERT_TRUE(r.body.starts_with("{\"success\":true,")) << r.body << command.stderrText();
  const std::string key = jsonText(r.body, "key");
  ASSERT_FALSE(key.empty()) << r.body;
  ASSERT_TRUE(insertTagged("127.0.0.1", 24000, key, "second"));
  EXPECT_TRUE(arrives("127.0.0.2", 24001, key, "second"));

  // The query node's workbench keeps the new key in its record of the replica.
  auto records = tasks::storage::WbStorage::init(connStr("127.0.0.1", nodes.query_db.port()));
  ASSERT_TRUE(records);
  auto app = (*records)->getApp("shop");
  ASSERT_TRUE(app && *app);
  std::string recorded;
  tasks::services::forEachAppService((**app).value, [&](std::string_view, std::string_view rec) {
    if (tasks::services::bsonGetString(rec, "name") == "shop.db.query") {
      recorded = std::string(tasks::services::bsonGetString(rec, "admin_key").value_or(""));
    }
  });
  EXPECT_EQ(recorded, key);

  ASSERT_EQ(command.postForm("/api/deploy", "action=restart&app=shop&name=shop.db.command").body
                .rfind("{\"success\":true", 0),
            0u);
  ASSERT_TRUE(waitFor([&] { return insertTagged("127.0.0.1", 24000, key, "third"); }));
  EXPECT_TRUE(arrives("127.0.0.2", 24001, key, "third"));
}

// Replicas on a query node, one deployed without an app (its folder under
// DATA/services) and one into an app, are found and running after every
// restart of the query node's workbench: first with their processes still
// up, then after they died with the workbench.
// A query node's workbench (on 127.0.0.2) on a system database of its
// own; the programs it starts are killed at the end.
struct QueryNode {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  deploy_test::ProcessReaper reaper{wb.dataDir()};

  // Starts it and connects it to its system database; false when any step
  // fails.
  bool up() {
    if (!db.ok()) return false;
    wb.writeConfig(db.port(), "role: query\nlisten_host: 127.0.0.2\n");
    if (!wb.start()) return false;
    wb.setHost("127.0.0.2");
    return wb.connectSystemDb();
  }
};

TEST(ReplicaPair, ReplicasSurviveQueryWorkbenchRestarts) {
  QueryNode node;
  auto& query = node.wb;
  ASSERT_TRUE(node.up()) << query.stderrText();

  struct Replica {
    std::string name, app, dir;
    uint16_t primary_port;
  };
  const Replica replicas[] = {
      {"orders.db.query", "", query.dataDir() + "/services/orders.db.query", 24200},
      {"shop.db.query", "shop", query.dataDir() + "/apps/shop/services/shop.db.query", 24202}};
  const std::string cfg = deploy_test::serviceConfig(
      "command", "127.0.0.2", "replica:\n  enabled: false\n  sync_interval_ms: 100\n");
  for (const Replica& r : replicas) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"action", "deploy"}, {"name", r.name}, {"config_yaml", cfg},
        {"admin_key", std::string(wb_test::adminKey())},
        {"primary_port", std::to_string(r.primary_port)}};
    if (!r.app.empty()) fields.emplace_back("app", r.app);
    EXPECT_EQ(query.postForm("/api/deploy-replica", form(fields)).body,
              "{\"success\":true,\"port\":" + std::to_string(r.primary_port + 1) + "}")
        << query.stderrText();
  }

  // The row of the replica in GET /api/services.
  auto row = [&](const Replica& r) {
    const std::string body = query.get("/api/services").body;
    const size_t at = body.find("{\"name\":\"" + r.name + "\"");
    return at == std::string::npos ? std::string() : body.substr(at, body.find('}', at) - at + 1);
  };
  auto pidOf = [](const Replica& r) {
    return std::atoi(deploy_test::readFile(r.dir + "/pid").c_str());
  };
  for (int restart = 1; restart <= 2; ++restart) {
    if (restart == 2) {
      for (const Replica& r : replicas) {
        const int pid = pidOf(r);
        ASSERT_GT(pid, 0) << r.name;
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; })) << r.name;
      }
    }
    query.kill();
    ASSERT_TRUE(query.start()) << query.stderrText();
    for (const Replica& r : replicas) {
      const std::string line = row(r);
      EXPECT_NE(line.find("\"status\":\"running\""), std::string::npos)
          << "restart " << restart << ": " << line;
      EXPECT_NE(line.find("\"app\":\"" + r.app + "\""), std::string::npos)
          << "restart " << restart << ": " << line;
      // A replica just spawned may still be opening its files.
      const std::string host =
          api::deploy::listenAddress(deploy_test::readFile(r.dir + "/config.yaml"));
      const auto port = static_cast<uint16_t>(r.primary_port + 1);
      EXPECT_TRUE(waitFor([&] { return api::deploy::probeTcp(host, port, 500); }))
          << "restart " << restart << ": " << r.name;
    }
  }
}

// A replica deployed on a query node takes no name the workbench keeps or
// a service already has (its record, folder and process stay as they
// are), and without the primary's port it reads the top-level `port` of
// the posted configuration as the server does: not a section's `port`
// written before it, and not the comment after its value.
TEST(ReplicaPair, AReplicaDeployTakesNoTakenNameAndReadsTheTopLevelPort) {
  QueryNode node;
  auto& query = node.wb;
  ASSERT_TRUE(node.up()) << query.stderrText();

  // The section with its own `port:` comes first; the top-level one last.
  std::string cfg = deploy_test::serviceConfig("command", "127.0.0.2");
  cfg.erase(cfg.find("\nport: 0\n"), 8);
  cfg += "port: 24300  # the primary's wire port\n";
  const auto deploy = [&](const std::string& name, const std::string& app,
                          std::string_view primary_port = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"action", "deploy"}, {"name", name}, {"config_yaml", cfg},
        {"admin_key", std::string(wb_test::adminKey())}};
    if (!app.empty()) fields.emplace_back("app", app);
    if (!primary_port.empty()) fields.emplace_back("primary_port", primary_port);
    return query.postForm("/api/deploy-replica", form(fields)).body;
  };
  ASSERT_EQ(deploy("orders.db.query", ""), "{\"success\":true,\"port\":24301}")
      << query.stderrText();
  ASSERT_EQ(deploy("shop.db.query", "shop", "24310"), "{\"success\":true,\"port\":24311}")
      << query.stderrText();
  const std::string dir = query.dataDir() + "/services/orders.db.query";
  EXPECT_NE(deploy_test::readFile(dir + "/config.yaml").find("\nport: 24301\n"),
            std::string::npos);
  const std::string pid = deploy_test::readFile(dir + "/pid");
  ASSERT_FALSE(pid.empty());

  const std::string services = query.get("/api/services").body;
  const struct {
    std::string name, app, error;
  } refused[] = {
      {"systemdb", "", "The name 'systemdb' is the workbench's own (its system database): "
                       "choose another name"},
      {"systemdb", "shop", "The name 'systemdb' is the workbench's own (its system database): "
                           "choose another name"},
      {"orders.db.query", "", "Service 'orders.db.query' already exists (recorded without an app)"},
      {"orders.db.query", "blog", "Service 'orders.db.query' already exists (recorded without an "
                                  "app)"},
      {"shop.db.query", "", "Service already exists"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(deploy(c.name, c.app), "{\"success\":false,\"error\":\"" + c.error + "\"}")
        << c.name << " in '" << c.app << "'";
  }
  EXPECT_EQ(query.get("/api/services").body, services);
  EXPECT_EQ(deploy_test::readFile(dir + "/pid"), pid);
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the replica was stopped";
  EXPECT_FALSE(deploy_test::fileExists(query.dataDir() + "/services/systemdb"));
  EXPECT_FALSE(deploy_test::fileExists(query.dataDir() + "/apps/blog"));
}

}  // namespace

// A rollback of a command service whose replica took writes (and a key
// change) made after the backup: the reply does not claim success, names
// the replica and says what to do; the service runs on the backup.
TEST(ReplicaPair, RollbackOfTheCommandServiceSaysTheReplicaMustBeRestoredToo) {
  PairedNodes nodes;
  ASSERT_TRUE(nodes.up()) << nodes.query.stderrText() << nodes.command.stderrText();
  wb_test::Workbench& command = nodes.command;
  ASSERT_EQ(deployCommand(command), "{\"success\":true}") << command.stderrText();
  const std::string old_key(wb_test::adminKey());
  ASSERT_TRUE(waitFor([&] { return insertTagged("127.0.0.1", 24000, old_key, "before"); }));
  ASSERT_TRUE(arrives("127.0.0.2", 24001, old_key, "before"));
  const std::string folder = command.dataDir() + "/apps/shop/services/shop.db.command";
  // Into the service's own folder for backups, the only one it may use.
  const std::string backups = command.dataDir() + "/backups/shop.db.command";
  auto r = command.postForm("/api/admin", form({{"action", "create-backup"},
                                                {"service", "shop.db.command"},
                                                {"backup_path", backups}}));
  // The summary comes as JSON text inside "data": its quotes escaped.
  const std::string field = R"(backup_path\":\")";
  const size_t at = r.body.find(field);
  ASSERT_NE(at, std::string::npos) << r.body;
  const size_t from = at + field.size();
  const std::string backup = r.body.substr(from, r.body.find('\\', from) - from);
  ASSERT_TRUE(r.body.starts_with("{\"success\":true")) << r.body;
  ASSERT_FALSE(backup.empty()) << r.body;
  r = command.postForm("/api/admin", form({{"action", "regenerate-key"},
                                           {"service", "shop.db.command"},
                                           {"username", "admin"}}));
  const std::string key = jsonText(r.body, "key");
  ASSERT_FALSE(key.empty()) << r.body;
  ASSERT_TRUE(insertTagged("127.0.0.1", 24000, key, "undone"));
  ASSERT_TRUE(arrives("127.0.0.2", 24001, key, "undone"));

  r = command.postForm("/api/admin", form({{"action", "restore-backup"},
                                           {"service", "shop.db.command"},
                                           {"backup_path", backup},
                                           {"target_path", folder}}));
  EXPECT_TRUE(r.body.starts_with("{\"success\":false")) << r.body;
  EXPECT_NE(r.body.find("'shop.db.query'"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Restore the same backup"), std::string::npos) << r.body;
  // The rolled-back service runs on the backup (its key of that time).
  EXPECT_TRUE(waitFor([&] { return insertTagged("127.0.0.1", 24000, old_key, "after"); }));
}

// A rollback whose query node holds nothing beyond the backup answers plain
// success once the command node has checked it; with the query node down the
// check cannot be made, and the reply says the replica has not confirmed it.
TEST(ReplicaPair, RollbackOfTheCommandServiceWaitsForTheReplicasWord) {
  PairedNodes nodes;
  ASSERT_TRUE(nodes.up()) << nodes.query.stderrText() << nodes.command.stderrText();
  wb_test::Workbench& command = nodes.command;
  ASSERT_EQ(deployCommand(command), "{\"success\":true}") << command.stderrText();
  const std::string key(wb_test::adminKey());
  ASSERT_TRUE(waitFor([&] { return insertTagged("127.0.0.1", 24000, key, "before"); }));
  ASSERT_TRUE(arrives("127.0.0.2", 24001, key, "before"));
  const std::string folder = command.dataDir() + "/apps/shop/services/shop.db.command";
  // Into the service's own folder for backups, the only one it may use.
  const std::string backups = command.dataDir() + "/backups/shop.db.command";
  auto r = command.postForm("/api/admin", form({{"action", "create-backup"},
                                                {"service", "shop.db.command"},
                                                {"backup_path", backups}}));
  const std::string field = R"(backup_path\":\")";
  const size_t at = r.body.find(field);
  ASSERT_NE(at, std::string::npos) << r.body;
  const size_t from = at + field.size();
  const std::string backup = r.body.substr(from, r.body.find('\\', from) - from);
  auto restore = [&] {
    return command
        .postForm("/api/admin", form({{"action", "restore-backup"},
                                      {"service", "shop.db.command"},
                                      {"backup_path", backup},
                                      {"target_path", folder}}))
        .body;
  };

  r.body = restore();
  EXPECT_TRUE(r.body.starts_with("{\"success\":true")) << r.body;
  EXPECT_EQ(r.body.find("replica_confirmed"), std::string::npos) << r.body;

  // The query node goes away: its workbench first, so that nothing starts
  // the replica again.
  nodes.query.kill();
  const std::string replica_dir = nodes.query.dataDir() + "/apps/shop/services/shop.db.query";
  const int pid = std::atoi(deploy_test::readFile(replica_dir + "/pid").c_str());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
  r.body = restore();
  EXPECT_TRUE(r.body.starts_with("{\"success\":true")) << r.body;
  EXPECT_NE(r.body.find(R"(\"replica_confirmed\":false)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("'shop.db.query'"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("has not yet confirmed"), std::string::npos) << r.body;
}
