// End to end: a restore of the system database under `make run`'s script
// (it deploys a service, so it runs with the other tests that do).

#include <gtest/gtest.h>

#include <string>

#include "wb/src/tasks/services.h"
#include "wb/tests/core/run_script_util.h"

namespace {

namespace rs = run_script_test;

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
  rs::RunScript run;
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
  ASSERT_TRUE(utils_test::waitFor(usersListed));
  const std::string backups = run.wbData() + "/backups/systemdb";
  ASSERT_TRUE(succeeded(
      run.postForm("/api/backups", "action=create&service=systemdb&backup_path=" + backups)));
  ASSERT_EQ(rs::backupFiles(backups).size(), 1u);
  const std::string bk = rs::backupFiles(backups)[0];
  const std::string config = utils_test::fileText(run.dbDir() + "/config.yaml");
  const std::string first_key = rs::configuredKey(run);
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
  auto systemdb = [&] { return rs::text(run.get("/api/health"), "systemdb"); };
  ASSERT_TRUE(succeeded(regenerate()));

  const std::string rolled = restore();
  EXPECT_TRUE(rolled.starts_with(R"({"success":true,"data":)")) << rolled;
  EXPECT_NE(rolled.find("The restored data brought back an earlier key of 'admin': the workbench "
                        "now logs in with it (kept in .credentials)."),
            std::string::npos)
      << rolled;
  EXPECT_EQ(utils_test::fileText(run.wbData() + "/.credentials"), "admin\n" + first_key + "\n");
  EXPECT_EQ(wb_test::fileMode(run.wbData() + "/.earlier_keys"), 0600);
  EXPECT_EQ(systemdb(), "connected");
  EXPECT_TRUE(usersListed());
  EXPECT_EQ(run.stop(), 0) << run.output();
  ASSERT_TRUE(run.start()) << run.output();
  EXPECT_EQ(systemdb(), "connected");
  EXPECT_TRUE(utils_test::waitFor(usersListed)) << run.output();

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
  rs::writeText(run.dbDir() + "/config.yaml", rs::replaceAll(config, first_key, "bm90LXRoZS1rZXk="));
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
