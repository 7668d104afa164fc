// End to end: `make run`'s script (scripts/run.sh) as a user runs it, from a
// copy of the scripts in a scratch folder standing for the project's root,
// on ports of its own, with the programs of this build.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/bson/document.h"
#include "lib/utils/json.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/run_script_util.h"

namespace {

using namespace run_script_test;
using tasks::storage::Store;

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
      replaceAll(replaceAll(replaceAll(replaceAll(fileText(run.root() +
                                                           "/scripts/default-config.yaml"),
                                                  "backup_dir: \"@BACKUP_DIR@\"\n", ""),
                                       "exchange_dir: \"@BACKUP_DIR@\"\n", ""),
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
  EXPECT_NE(config.find("backup_dir: \"" + backups + "\"\nexchange_dir: \"" + backups + "\""),
            std::string::npos)
      << config;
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

}  // namespace

namespace {

using namespace run_script_test;

// A key regenerated through the workbench is held nowhere but in its files:
// a logout deletes ".credentials", so it keeps the key in front of
// ".earlier_keys" (never in a log), where the next `make run` finds it.
// Whatever the order of new keys, logouts and restarts, the system comes
// back connected.
TEST(RunScript, ComesBackConnectedAfterNewKeysAndLogouts) {
  RunScript run;
  ASSERT_TRUE(run.start()) << run.output();
  auto connected = [&] {
    return text(run.get("/api/health"), "systemdb") == "connected";
  };
  auto newKey = [&] {
    auto r = run.postForm("/api/admin", "action=regenerate-key&service=systemdb&username=admin");
    auto v = utils::json::parse(r.body);
    return v && v->isObject() && v->find("key") ? v->find("key")->asString() : std::string();
  };
  auto logOut = [&] { return run.postForm("/api/system-db/logout", "").body; };
  auto restart = [&] {
    EXPECT_EQ(run.stop(), 0) << run.output();
    return run.start();
  };

  const std::string key = newKey();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(logOut(), R"({"success":true})");
  EXPECT_FALSE(fs::exists(run.wbData() + "/.credentials"));
  EXPECT_TRUE(fileText(run.wbData() + "/.earlier_keys").starts_with("admin\n" + key + "\n"));
  EXPECT_EQ(wb_test::fileMode(run.wbData() + "/.earlier_keys"), 0600);
  ASSERT_TRUE(restart()) << run.output();
  EXPECT_TRUE(connected()) << run.output();
  EXPECT_NE(run.output().find("kept at the last logout"), std::string::npos) << run.output();

  // Logged out again without a new key; then a new key and a restart
  // without a logout.
  EXPECT_EQ(logOut(), R"({"success":true})");
  ASSERT_TRUE(restart()) << run.output();
  EXPECT_TRUE(connected()) << run.output();
  const std::string later = newKey();
  ASSERT_FALSE(later.empty());
  ASSERT_TRUE(restart()) << run.output();
  EXPECT_TRUE(connected()) << run.output();
  EXPECT_EQ(run.output().find("refuses every key"), std::string::npos) << run.output();
  for (const std::string& k : {key, later}) {
    EXPECT_EQ(fileText(run.wbData() + "/workbench.log").find(k), std::string::npos);
    EXPECT_EQ(run.output().find(k), std::string::npos);
  }
}

}  // namespace
