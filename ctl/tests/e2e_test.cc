// End to end: the real orvctl against a real workbench and real orvane
// services. A project made by "orvctl init" is deployed, inspected, stopped
// and started, backed up and restored, and removed again.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ctl/src/deploy/client.h"
#include "ctl/tests/e2e_util.h"
#include "ctl/tests/project_util.h"
#include "ctl/tests/stub_util.h"

namespace ctl_test {
namespace {

// The status row of `service`, or "".
std::string rowOf(const std::string& status_out, const std::string& service) {
  size_t at = status_out.find("\n" + service + " ");
  if (at == std::string::npos) return "";
  return status_out.substr(at + 1, status_out.find('\n', at + 1) - at - 1);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = ORV_BINARY_DIR;
    if (!exists(bin + "/workbench") || !exists(bin + "/orvane")) {
      GTEST_SKIP() << "workbench or orvane not built";
    }
    sys_ = std::make_unique<RealSystem>();
    ASSERT_TRUE(sys_->ok()) << sys_->workbenchLog();
    // The workbench's deployment routes must be there to deploy anything.
    deploy::client::DeployClient c(sys_->url(), false);
    auto authed = c.authenticate("admin", systemDbKey());
    ASSERT_TRUE(authed.has_value() && !*authed) << sys_->workbenchLog();
    auto probe = c.post("/api/deploy", "action=probe", deploy::client::kFormType);
    ASSERT_TRUE(probe.has_value());
    if (contains(*probe, "not available yet")) GTEST_SKIP() << "deployment routes not built yet";

    std::filesystem::create_directories(work_ / "home/.orvctl");
    writeText(work_ / "home/.orvctl/config.yaml",
              "server: " + sys_->url() + "\nuid: admin\nkey: " + systemDbKey() + "\n");
    writeStandInZig(work_ / "bin");
  }

  // "orvctl init" of the app project "shop" with the service "api".
  void makeProject() {
    ASSERT_EQ(orvctl("", {"init", "shop", "--type", "app"}).status, 0);
    writeText(work_ / "shop/app.yaml", "name: shop\ndescription: End-to-end shop\n");
    ASSERT_EQ(orvctl("shop", {"init", "services/api"}).status, 0);
  }
  // A form POST to the workbench as the logged-in tool; the reply body.
  std::string post(const std::string& path,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    deploy::client::DeployClient c(sys_->url(), false);
    auto r = c.post(path, deploy::client::formBody(fields), deploy::client::kFormType);
    return r ? *r : "<" + std::string(utils::errorName(r.error())) + ">";
  }

  // Runs orvctl in `cwd` (relative to the work folder).
  RunResult orvctl(const std::string& cwd, std::vector<std::string> args,
                   const std::string& stdin_text = "", std::vector<std::string> env = {}) {
    RunEnv e;
    e.env = std::move(env);
    e.env.push_back("HOME=" + (work_ / "home"));
    e.env.push_back("PATH=" + (work_ / "bin") + ":/usr/bin:/bin");
    e.stdin_text = stdin_text;
    return runOrvctlEnv(work_ / cwd, args, e);
  }
  // "status" until the service's row holds `state` (or the wait gives up).
  std::string waitState(const std::string& service, const std::string& state) {
    std::string out;
    waitFor(
        [&] {
          out = orvctl("shop", {"status"}).err;
          return contains(rowOf(out, service), " " + state + " ");
        });
    return out;
  }

  TempDir work_;
  std::unique_ptr<RealSystem> sys_;
};

TEST_F(EndToEnd, ShopProjectThroughItsWholeLife) {
  makeProject();

  RunResult deployed = orvctl("shop", {"deploy", "--all"});
  ASSERT_EQ(deployed.status, 0) << deployed.err << sys_->workbenchLog();
  EXPECT_TRUE(contains(deployed.err, "Done! App 'shop' deployed and started on " + sys_->url()));
  EXPECT_TRUE(contains(deployed.err, "  Service created\n"));
  EXPECT_TRUE(contains(deployed.err, "Done! Service 'api' deployed with WASM to " + sys_->url()));

  std::string status = waitState("api", "running");
  EXPECT_TRUE(contains(rowOf(status, "api"), "shop")) << status;
  EXPECT_TRUE(contains(status, "\nAPPS:\n  shop\n")) << status;

  // Lifecycle: every command reaches the service deploy registered.
  RunResult stop = orvctl("shop", {"stop", "--service", "api"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(contains(stop.err, "  Stopping service 'api'...\n"));
  status = waitState("api", "stopped");
  EXPECT_TRUE(contains(rowOf(status, "api"), " stopped ")) << status;
  RunResult start = orvctl("shop", {"start", "--service", "api"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(contains(start.err, "  Starting service 'api'...\n"));
  EXPECT_TRUE(contains(rowOf(waitState("api", "running"), "api"), " running "));
  RunResult restart = orvctl("shop", {"restart"});
  ASSERT_EQ(restart.status, 0) << restart.err;
  EXPECT_TRUE(contains(restart.err, "  Restarting app 'shop'...\n"));
  EXPECT_TRUE(contains(restart.err, "  Restarting service 'api'...\n"));
  EXPECT_TRUE(contains(rowOf(waitState("api", "running"), "api"), " running "));
  RunResult one = orvctl("shop", {"status", "--service", "api"});
  EXPECT_NE(rowOf(one.err, "api"), "") << one.err;

  // A refusal carries the workbench's message and a non-zero status.
  writeText(work_ / "shop/services/bad/config.yaml", "service_type: sideways\n");
  RunResult refused = orvctl("shop", {"deploy", "--service", "bad"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(contains(refused.err, "Error: deploy of service 'bad' refused: Invalid service_type: "
                                    "must be 'command' or 'standalone'\n"))
      << refused.err;
  std::filesystem::remove_all(work_ / "shop/services/bad");

  // Everything goes away again.
  RunResult gone = orvctl("shop", {"undeploy", "--all"}, "y\n");
  ASSERT_EQ(gone.status, 0) << gone.err << sys_->workbenchLog();
  EXPECT_TRUE(contains(gone.err, "Done! 1/1 services undeployed.\n")) << gone.err;
  RunResult after = orvctl("shop", {"status"});
  EXPECT_EQ(rowOf(after.err, "api"), "") << after.err;
  EXPECT_FALSE(contains(after.err, "\n  shop\n")) << after.err;
}

// Mistakes leave the workbench as it was and end non-zero: a deploy whose
// build fails makes no app there (a dry run builds and sends nothing), and
// a service name the workbench does not list is said to be unknown.
TEST_F(EndToEnd, MistakesChangeNothingAndSaySo) {
  makeProject();
  auto apps = [&] {
    deploy::client::DeployClient c(sys_->url(), false);
    auto r = c.get("/api/apps");
    return r ? *r : "<" + std::string(utils::errorName(r.error())) + ">";
  };
  const std::string no_apps = apps();
  ASSERT_TRUE(contains(no_apps, "\"success\":true")) << no_apps;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"deploy", "--app"},
        std::vector<std::string>{"deploy", "--service", "api"}}) {
    RunResult failed = orvctl("shop", args, "", {"ZIG_STANDIN=fail"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_TRUE(contains(failed.err, "Error: Build failed\n")) << failed.err;
    EXPECT_FALSE(contains(failed.err, "Ensuring app")) << failed.err;
    EXPECT_EQ(apps(), no_apps);
  }
  RunResult dry = orvctl("shop", {"deploy", "--app", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(contains(dry.err, "Done! App 'shop' deployed and started on ")) << dry.err;
  EXPECT_EQ(apps(), no_apps);

  const std::string snaps = work_ / "snaps";
  std::filesystem::create_directories(snaps);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"status", "--service", "nosuch"},
       "Error: unknown service 'nosuch': the workbench has no service of that name (it has: "
       "systemdb)\n"},
      {{"backup", "nosuch", "--root", snaps},
       "orvctl backup: unknown service 'nosuch': the workbench has no service of that name (it "
       "has: systemdb)\n"},
      {{"restore", snaps, "--service", "nosuch", "--target", snaps},
       "orvctl restore: unknown service 'nosuch': the workbench has no service of that name (it "
       "has: systemdb)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = orvctl("shop", c.args);
    EXPECT_NE(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_FALSE(contains(r.err, "Not connected")) << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(snaps));
}

TEST_F(EndToEnd, RedeployBackupAndRestore) {
  if (contains(post("/api/admin", {{"action", "list-snapshots"}, {"backup_path", "/nonexistent"}}),
               "not available yet")) {
    GTEST_SKIP() << "operations routes not built yet";
  }
  makeProject();
  ASSERT_EQ(orvctl("shop", {"init", "services/web"}).status, 0);
  RunResult deployed = orvctl("shop", {"deploy", "--all"});
  ASSERT_EQ(deployed.status, 0) << deployed.err << sys_->workbenchLog();
  waitState("api", "running");
  waitState("web", "running");

  // A changed config.yaml reaches the running service on a redeploy.
  std::string config = readText(work_ / "shop/services/api/config.yaml");
  size_t cap = config.find("capacity: 10000");
  ASSERT_NE(cap, std::string::npos);
  config.replace(cap, 15, "capacity: 20000");
  writeText(work_ / "shop/services/api/config.yaml", config);
  RunResult again = orvctl("shop", {"deploy", "--service", "api"});
  ASSERT_EQ(again.status, 0) << again.err << sys_->workbenchLog();
  EXPECT_TRUE(contains(again.err, "  Service already exists, updating WASM...\n"));
  const std::string service_dir = sys_->dataDir() + "/apps/shop/services/api";
  EXPECT_TRUE(contains(readText(service_dir + "/config.yaml"), "capacity: 20000"))
      << readText(service_dir + "/config.yaml");
  waitState("api", "running");

  auto query = [&](const std::string& q) {
    return post("/api/query", {{"query", q}, {"service", "api"}});
  };
  // "running" is the process: the redeployed server may still be starting
  // (slow on a loaded machine), so the store creation is asked again until
  // the server answers it.
  std::string created;
  waitFor([&] {
    created = post("/api/schema", {{"action", "create-store"}, {"ns", "items"}, {"service", "api"}});
    return contains(created, "\"success\":true") || contains(created, "exist");
  });
  ASSERT_TRUE(contains(created, "\"success\":true") || contains(created, "exist")) << created;
  ASSERT_TRUE(contains(query(R"(items.insert({"sku":"kept","qty":1}))"), "\"success\":true"));

  // A deployed service backs up into and restores from its own exchange
  // folder only, so the snapshot goes below api's and its archive is put
  // into web's before web restores it.
  const std::string snaps = sys_->dataDir() + "/backups/api/snaps";
  RunResult backup = orvctl("shop", {"backup", "api", "--root", snaps, "--archive"});
  ASSERT_EQ(backup.status, 0) << backup.err << sys_->workbenchLog();
  size_t at = backup.err.find("archive: ");
  ASSERT_NE(at, std::string::npos) << backup.err;
  const std::string made = backup.err.substr(at + 9, backup.err.find('\n', at) - at - 9);
  ASSERT_TRUE(exists(made)) << made;
  const std::string archive =
      sys_->dataDir() + "/backups/web/" + std::filesystem::path(made).filename().string();
  std::filesystem::create_directories(std::filesystem::path(archive).parent_path());
  std::filesystem::copy_file(made, archive);

  // The snapshot, unpacked from its archive, brings the document into the
  // empty service "web" (the service runs from its own folder, so that is
  // where its data goes).
  ASSERT_FALSE(contains(post("/api/query", {{"query", "items.limit(100)"}, {"service", "web"}}),
                        "kept"));
  const std::string web_dir = sys_->dataDir() + "/apps/shop/services/web";
  RunResult restore =
      orvctl("shop", {"restore", archive, "--service", "web", "--target", web_dir});
  ASSERT_EQ(restore.status, 0) << restore.err << sys_->workbenchLog();
  EXPECT_TRUE(contains(restore.err, "unpacked archive \xE2\x86\x92 ")) << restore.err;
  std::string docs;
  waitFor(
      [&] {
        docs = post("/api/query", {{"query", "items.limit(100)"}, {"service", "web"}});
        return contains(docs, "kept");
      });
  EXPECT_TRUE(contains(docs, "\"sku\":\"kept\"")) << docs << sys_->workbenchLog()
                                                      << "\n--- service log ---\n"
                                                      << readText(web_dir + "/orvane.log");

  RunResult gone = orvctl("shop", {"undeploy", "--all", "--force"});
  EXPECT_EQ(gone.status, 0) << gone.err;
}

}  // namespace
}  // namespace ctl_test
