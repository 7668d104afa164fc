// End to end: `make run`'s script (scripts/run.sh) as a user runs it, from a
// copy of the scripts in a scratch folder standing for the project's root,
// on ports of its own, with the programs of this build.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/bramb/client.h"
#include "lib/bson/document.h"
#include "lib/utils/json.h"
#include "lib/utils/tests/child_process.h"
#include "lib/utils/tests/wait.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

namespace {

namespace fs = std::filesystem;
using tasks::storage::Store;
using utils_test::fileText;
using utils_test::waitFor;
using wb_test::freePort;

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Alive and not a zombie (an ended process whose parent has not collected
// it yet).
bool alive(int32_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// A copy of the project's root holding only what `make run` runs.
class RunScript {
 public:
  RunScript() {
    fs::create_directories(root() + "/scripts");
    for (const char* f : {"run.sh", "default-config.yaml"}) {
      fs::copy_file(std::string(ORV_SOURCE_DIR) + "/scripts/" + f, root() + "/scripts/" + f);
    }
  }
  ~RunScript() { stop(); }

  const std::string& root() const { return dir_.path(); }
  std::string wbData() const { return root() + "/run/workbench/data"; }
  std::string dbDir() const { return wbData() + "/services/systemdb"; }
  uint16_t dbPort() const { return db_port_; }

  // Runs the script until it says the system is up; false when it ends
  // first.
  bool start() {
    ::setenv("ORV_SYSTEM_DB_PORT", std::to_string(db_port_).c_str(), 1);
    ::setenv("ORV_WORKBENCH_PORT", std::to_string(wb_port_).c_str(), 1);
    const size_t seen = output().size();
    if (!child_.spawn({.program = "/bin/bash",
                       .args = {root() + "/scripts/run.sh", ORV_BINARY_DIR},
                       .cwd = root(),
                       .stdout_path = root() + "/output.log",
                       .stderr_path = root() + "/output.log",
                       .own_group = true})) {
      return false;
    }
    bool ended = false;
    waitFor([&] {
      if (output().find("Orvane is running", seen) != std::string::npos) return true;
      ended = !child_.running();
      return ended;
    });
    return !ended && output().find("Orvane is running", seen) != std::string::npos;
  }
  // Ctrl-C: SIGINT to the script; its exit status.
  int stop() {
    if (!child_.started()) return -1;
    child_.signal(SIGINT);
    return child_.waitExit();
  }
  std::string output() const { return fileText(root() + "/output.log"); }

  utils::json::Value get(const std::string& path) {
    const std::string url = "http://127.0.0.1:" + std::to_string(wb_port_) + path;
    bramb::client::RequestOptions opts;
    opts.method = "GET";
    opts.url = url;
    opts.timeout_ms = 60000;
    auto res = bramb::client::Client::request(opts);
    if (!res) return {};
    // Not value_or(Value{}): g++ 12 takes the moved-from temporary for an
    // uninitialised read once this is inlined into a large unit.
    auto parsed = utils::json::parse(res->body);
    if (!parsed) return {};
    return std::move(*parsed);
  }
  bramb::client::ClientResponse postForm(const std::string& path, const std::string& body) {
    const std::string url = "http://127.0.0.1:" + std::to_string(wb_port_) + path;
    bramb::client::RequestOptions opts;
    opts.method = "POST";
    opts.url = url;
    opts.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    opts.body = body;
    opts.timeout_ms = 120000;
    auto res = bramb::client::Client::request(opts);
    return res ? std::move(*res) : bramb::client::ClientResponse{};
  }

  // The system database's row of GET /api/services.
  utils::json::Value systemDbRow() {
    utils::json::Value rows = get("/api/services");
    if (!rows.isArray()) return {};
    for (const auto& row : rows.items()) {
      const auto* name = row.find("name");
      if (name != nullptr && name->isString() && name->asString() == "systemdb") return row;
    }
    return {};
  }
  int32_t recordedPid() const { return std::atoi(fileText(dbDir() + "/pid").c_str()); }

 private:
  utils_test::ScratchDir dir_{"orv_run_script_"};
  uint16_t db_port_ = freePort();
  uint16_t wb_port_ = freePort();
  utils_test::ChildProcess child_;
};

double number(const utils::json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f != nullptr && f->isNumber() ? f->asDouble() : -1;
}
std::string text(const utils::json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f != nullptr && f->isString() ? f->asString() : std::string();
}

std::vector<std::string> backupFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".orvane") out.push_back(e.path().string());
  }
  return out;
}

// The system database's configured admin key; empty when none is set.
std::string configuredKey(const RunScript& run) {
  const std::string config = fileText(run.dbDir() + "/config.yaml");
  const size_t at = config.find("admin_default_key: \"");
  if (at == std::string::npos) return {};
  const size_t start = at + 20;
  return config.substr(start, config.find('"', start) - start);
}

// Makes the workbench's nightly backup of its system database due now,
// straight in the system database's records.
void makeNightlyBackupDue(const RunScript& run) {
  const std::string key = configuredKey(run);
  ASSERT_FALSE(key.empty());
  auto store = tasks::storage::WbStorage::init("127.0.0.1:" + std::to_string(run.dbPort()) +
                                               ";uid=admin;key=" + key);
  ASSERT_TRUE(store) << utils::errorName(store.error());
  auto found = (*store)->findByField(Store::schedules, "name", "systemdb-backup");
  ASSERT_TRUE(found && *found);
  const std::string& rec = (*found)->value;
  bson::document::BsonDocument due;
  for (std::string_view f : {"name", "service", "task_type", "cron_expr", "backup_path"}) {
    auto v = tasks::scheduler::bsonGetString(rec, f);
    ASSERT_TRUE(v) << f;
    ASSERT_TRUE(due.putString(f, *v));
  }
  ASSERT_TRUE(due.putBool("enabled", true) && due.putInt64("next_run_at", 1));
  ASSERT_TRUE((*store)->update(Store::schedules, (*found)->key, due.data()));
  (*store)->flush();
}

// The system database runs where the workbench's process manager looks, so
// the workbench shows it running with its PID and figures, charts it, backs
// it up every night into run/, restarts it on a restore, and Ctrl-C stops
// it. A run/ folder of the earlier layout (system database in run/systemdb/)
// is moved into place.
TEST(RunScript, SystemDatabaseRunsWhereTheWorkbenchSeesIt) {
  RunScript run;
  const std::string old_dir = run.root() + "/run/systemdb";
  fs::create_directories(old_dir);
  const std::string old_config =
      replaceAll(replaceAll(replaceAll(fileText(run.root() + "/scripts/default-config.yaml"),
                                       "backup_dir: \"@BACKUP_DIR@\"\n", ""),
                            "@BASE_DIR@", old_dir),
                 "@ADMIN_KEY@", "b2xkLWxheW91dC1rZXk=");
  writeText(old_dir + "/config.yaml", replaceAll(old_config, "port: 7700", "port: " +
                                                     std::to_string(run.dbPort())));
  writeText(old_dir + "/kept.txt", "from the old layout");

  ASSERT_TRUE(run.start()) << run.output();
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(fileText(run.dbDir() + "/kept.txt"), "from the old layout");
  const std::string config = fileText(run.dbDir() + "/config.yaml");
  EXPECT_NE(config.find("base_dir: \"" + run.dbDir() + "\""), std::string::npos) << config;
  const std::string backups = run.wbData() + "/backups/systemdb";
  EXPECT_NE(config.find("backup_dir: \"" + backups + "\""), std::string::npos) << config;
  EXPECT_EQ(fileText(run.dbDir() + "/orvane.log").find("backup_dir is not set"),
            std::string::npos);
  // Closed to others like a service's folder (also when it was moved from
  // an older layout); the backups of every document and key the owner's
  // alone.
  EXPECT_EQ(wb_test::fileMode(run.dbDir()), 0750);
  EXPECT_EQ(wb_test::fileMode(backups), 0700);

  // Running, with the PID the script recorded, and the process's figures.
  const int32_t first_pid = run.recordedPid();
  ASSERT_GT(first_pid, 0);
  utils::json::Value row = run.systemDbRow();
  EXPECT_EQ(text(row, "status"), "running") << utils::json::serialize(run.get("/api/services"));
  EXPECT_EQ(number(row, "pid"), first_pid);
  EXPECT_GT(number(run.get("/api/monitor?service=systemdb"), "rss_mb"), 0);

  makeNightlyBackupDue(run);
  EXPECT_EQ(run.stop(), 0) << run.output();
  EXPECT_FALSE(utils_test::fileText(run.dbDir() + "/pid").size());
  EXPECT_FALSE(alive(first_pid)) << "the system database is stopped";

  // Started again: the workbench reconnects at once, its first round runs
  // the due backup into run/ and samples the system database.
  ASSERT_TRUE(run.start()) << run.output();
  ASSERT_TRUE(waitFor([&] { return !backupFiles(backups).empty(); })) << run.output();
  EXPECT_EQ(wb_test::fileMode(backupFiles(backups)[0]), 0600);
  ASSERT_TRUE(waitFor([&] { return number(run.systemDbRow(), "rss_mb") > 0; }));
  row = run.systemDbRow();
  EXPECT_EQ(text(row, "status"), "running");
  EXPECT_EQ(number(row, "pid"), run.recordedPid());
  utils::json::Value monitor = run.get("/api/monitor?service=systemdb");
  const auto* history = monitor.find("history");
  ASSERT_TRUE(history != nullptr && history->isArray()) << utils::json::serialize(monitor);
  EXPECT_FALSE(history->items().empty()) << utils::json::serialize(monitor);

  // The deploy route leaves the process it would cut the workbench off
  // from alone.
  const int32_t running_pid = run.recordedPid();
  for (const char* action : {"stop", "restart", "undeploy", "start"}) {
    auto r = run.postForm("/api/deploy", std::string("action=") + action + "&name=systemdb");
    EXPECT_EQ(r.body, R"({"success":false,"error":"The system database is not started, )"
                      R"(stopped or changed here"})")
        << action;
  }
  EXPECT_TRUE(alive(running_pid));
  EXPECT_EQ(run.recordedPid(), running_pid);

  // A restore of the backup restarts the system database on it and logs
  // in again before it answers: the schedule made since is gone at once.
  auto made = run.postForm("/api/schedules", "action=create&name=later&service=systemdb"
                                             "&task_type=stats&cron_expr=0+4+*+*+*");
  ASSERT_NE(made.body.find("\"success\":true"), std::string::npos) << made.body;
  ASSERT_NE(utils::json::serialize(run.get("/api/schedules")).find("\"later\""), std::string::npos);
  const int32_t before_restore = run.recordedPid();
  auto restored = run.postForm("/api/admin", "action=restore-backup&service=systemdb"
                                             "&backup_path=" + backupFiles(backups)[0] +
                                             "&target_path=" + run.dbDir());
  // The target is the system database's own folder: the reply says it was
  // rolled back and restarted.
  EXPECT_TRUE(restored.body.starts_with(R"({"success":true,"data":)")) << restored.body;
  EXPECT_NE(restored.body.find(R"(\"own_data\":true,\"restarted\":true)"), std::string::npos)
      << restored.body;
  const std::string schedules = utils::json::serialize(run.get("/api/schedules"));
  EXPECT_EQ(schedules.find("\"later\""), std::string::npos) << schedules;
  EXPECT_NE(schedules.find("\"systemdb-backup\""), std::string::npos) << schedules;
  const int32_t after_restore = run.recordedPid();
  EXPECT_NE(after_restore, before_restore);
  EXPECT_EQ(text(run.systemDbRow(), "status"), "running");

  // Ctrl-C stops the restarted process too.
  EXPECT_EQ(run.stop(), 0) << run.output();
  EXPECT_FALSE(alive(after_restore)) << "the restarted system database is stopped";

  // The admin's key regenerated through the workbench no longer matches the
  // configured one: the next start connects with the key the workbench kept.
  ASSERT_TRUE(run.start()) << run.output();
  auto regenerated = run.postForm("/api/admin", "action=regenerate-key&service=systemdb"
                                                "&username=admin");
  ASSERT_NE(regenerated.body.find("\"success\":true"), std::string::npos) << regenerated.body;
  EXPECT_EQ(run.stop(), 0) << run.output();
  ASSERT_TRUE(run.start()) << run.output();
  EXPECT_NE(run.output().find(".credentials (regenerated)"), std::string::npos) << run.output();
  EXPECT_EQ(text(run.systemDbRow(), "status"), "running");
}

// Data restored from a backup holds the keys of its time, the system
// database's own too. After a backup, a new key for its admin and a restore
// of the backup, the workbench logs in with the earlier key it kept and
// keeps it in .credentials for the next start; a service's key changed
// since stays the one the workbench uses, though the restored records hold
// the earlier one (the service was not restored). With the backup's key no
// longer kept, the reply says what to do, the workbench says it is not
// connected instead of listing nothing, and the next start still runs and
// says which key it needs; never so many wrong keys that the system
// database locks the workbench out.
TEST(RunScript, RestoreOfTheSystemDatabaseBringsItsEarlierKeyBack) {
  RunScript run;
  ASSERT_TRUE(run.start()) << run.output();
  auto succeeded = [](const bramb::client::ClientResponse& r) {
    return r.body.find("\"success\":true") != std::string::npos;
  };
  const std::string svc = "shop.db.main";
  ASSERT_TRUE(succeeded(run.postForm("/api/apps", "action=create&name=shop")));
  auto deployed = run.postForm("/api/deploy", "action=deploy&app=shop&name=" + svc +
                                                  "&config_yaml=" +
                                                  wb_test::formEncode(wb_test::serviceConfig()) +
                                                  "&admin_key=" +
                                                  wb_test::formEncode(wb_test::adminKey()));
  ASSERT_TRUE(succeeded(deployed)) << deployed.body;
  auto usersListed = [&] {
    return succeeded(run.postForm("/api/admin", "action=list-users&service=" + svc));
  };
  ASSERT_TRUE(waitFor(usersListed));
  const std::string backups = run.wbData() + "/backups/systemdb";
  ASSERT_TRUE(succeeded(
      run.postForm("/api/backups", "action=create&service=systemdb&backup_path=" + backups)));
  ASSERT_EQ(backupFiles(backups).size(), 1u);
  const std::string bk = backupFiles(backups)[0];
  const std::string config = fileText(run.dbDir() + "/config.yaml");
  const std::string first_key = configuredKey(run);
  auto regenerate = [&](const std::string& service = "systemdb") {
    return run.postForm("/api/admin",
                        "action=regenerate-key&service=" + service + "&username=admin");
  };
  ASSERT_TRUE(succeeded(regenerate(svc))) << regenerate(svc).body;
  auto restore = [&] {
    return run.postForm("/api/admin", "action=restore-backup&service=systemdb&backup_path=" + bk +
                                          "&target_path=" + run.dbDir())
        .body;
  };
  auto systemdb = [&] { return text(run.get("/api/health"), "systemdb"); };
  ASSERT_TRUE(succeeded(regenerate()));

  const std::string rolled = restore();
  EXPECT_TRUE(rolled.starts_with(R"({"success":true,"data":)")) << rolled;
  EXPECT_NE(rolled.find("The restored data brought back an earlier key of 'admin': the workbench "
                        "now logs in with it (kept in .credentials)."),
            std::string::npos)
      << rolled;
  EXPECT_EQ(fileText(run.wbData() + "/.credentials"), "admin\n" + first_key + "\n");
  EXPECT_EQ(wb_test::fileMode(run.wbData() + "/.earlier_keys"), 0600);
  EXPECT_EQ(systemdb(), "connected");
  EXPECT_TRUE(usersListed());
  EXPECT_EQ(run.stop(), 0) << run.output();
  ASSERT_TRUE(run.start()) << run.output();
  EXPECT_EQ(systemdb(), "connected");
  EXPECT_TRUE(waitFor(usersListed)) << run.output();

  for (size_t i = 0; i <= tasks::services::AppServices::kMaxEarlierKeys; ++i) {
    ASSERT_TRUE(succeeded(regenerate())) << i;
  }
  const std::string lost = restore();
  EXPECT_NE(lost.find(R"({"success":false,"error":"The system database runs on the restored )"
                      R"(files, but it refuses the workbench's key of 'admin')"),
            std::string::npos)
      << lost;
  EXPECT_EQ(systemdb(), "disconnected");
  const std::string services = utils::json::serialize(run.get("/api/services"));
  EXPECT_TRUE(services.starts_with(R"({"success":false,"error":"Not connected to the system )"
                                   R"(database)"))
      << services;
  EXPECT_TRUE(utils::json::serialize(run.get("/api/schedules"))
                  .starts_with(R"({"success":false,"error":"Not connected)"));

  // Nor does the configured key log in any more.
  EXPECT_EQ(run.stop(), 0) << run.output();
  writeText(run.dbDir() + "/config.yaml", replaceAll(config, first_key, "bm90LXRoZS1rZXk="));
  ASSERT_TRUE(run.start()) << run.output();
  EXPECT_NE(run.output().find("The system database refuses every key of \"admin\" the workbench "
                              "has"),
            std::string::npos)
      << run.output();
  auto connected = run.postForm("/api/system-db/connect",
                                "uid=admin&key=" + wb_test::formEncode(first_key));
  EXPECT_NE(connected.body.find("\"success\":true"), std::string::npos) << connected.body;
  EXPECT_EQ(systemdb(), "connected");
  EXPECT_TRUE(run.get("/api/services").isArray());
}

}  // namespace
