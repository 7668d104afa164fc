// End to end: two services deployed by one workbench. The admin of one,
// over the wire with its own key and through the workbench's routes, tries
// to read the workbench's `.credentials` and the other service's files and
// to write over them, by their folders, by ".." from its own folder and
// through a link; every attempt is refused naming the folder, and those
// files keep every byte and their times. The workbench comes back
// connected after a restart and the other service starts again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "lib/utils/json.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/tests/deploy/deploy_util.h"

namespace neighbour_files_test {

namespace fs = std::filesystem;
using deploy_test::form;
using deploy_test::serviceConfig;
using deploy_test::waitFor;
using wb_test::HttpReply;

constexpr std::string_view kShop = "shop.db.main";
constexpr std::string_view kBlog = "blog.db.main";

bool has(const HttpReply& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

// Bytes and modification time of each file.
std::map<std::string, std::pair<std::string, int64_t>> stateOf(
    const std::vector<std::string>& files) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const std::string& f : files) {
    struct stat st {};
    EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
    out[f] = {deploy_test::readFile(f), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

struct Node : deploy_test::WorkbenchNode {
  HttpReply post(std::string_view route, const std::vector<std::pair<std::string, std::string>>& f) {
    return wb.postForm(route, form(f));
  }
  bool deploy(std::string_view app, std::string_view name) {
    return has(post("/api/apps", {{"action", "create"}, {"name", std::string(app)}}),
               "\"success\":true") &&
           post("/api/deploy", {{"action", "deploy"}, {"app", std::string(app)},
                                {"name", std::string(name)}, {"config_yaml", serviceConfig("standalone")},
                                {"admin_key", std::string(wb_test::adminKey())}})
                   .body == R"({"success":true})";
  }
  std::string serviceDir(std::string_view app, std::string_view name) {
    return wb.dataDir() + "/apps/" + std::string(app) + "/services/" + std::string(name);
  }
  std::string exchange(std::string_view name) {
    return wb.dataDir() + "/backups/" + std::string(name);
  }
  // The port the workbench wrote into the service's configuration.
  uint16_t port(std::string_view app, std::string_view name) {
    const std::string text = deploy_test::readFile(serviceDir(app, name) + "/config.yaml");
    const size_t at = text.find("\nport: ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(at + 7)));
  }
};

std::string manifest(std::string_view format, std::string_view dir, std::string_view file) {
  return "store: s\nformat: " + std::string(format) + "\noutput_dir: " + std::string(dir) +
         "\nentities:\n  - {name: p, file: " + std::string(file) + ", role: parent}\n";
}

// The "backup_path" of a backup's reply through the backups route.
std::string backupPathOf(const HttpReply& r) {
  // The summary comes as JSON text in "result".
  auto reply = utils::json::parse(r.body);
  if (!reply || !reply->find("result")) return {};
  auto summary = utils::json::parse(reply->find("result")->asString());
  if (!summary || !summary->find("backup_path")) return {};
  return summary->find("backup_path")->asString();
}

TEST(NeighbourFiles, OneServicesAdminReachesNoFileOfTheWorkbenchOrAnotherService) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deploy("shop", kShop)) << n.wb.stderrText();
  ASSERT_TRUE(n.deploy("blog", kBlog)) << n.wb.stderrText();
  const std::string data = n.wb.dataDir();
  const std::string shop = n.exchange(kShop);
  const std::string blog_dir = n.serviceDir("blog", kBlog);
  const std::string key(wb_test::adminKey());

  // The other service's backup, made as the workbench makes them.
  const HttpReply made = n.post("/api/backups", {{"action", "create"},
                                                 {"service", std::string(kBlog)},
                                                 {"backup_path", n.exchange(kBlog)}});
  const std::string blog_backup = backupPathOf(made);
  ASSERT_FALSE(blog_backup.empty()) << made.body << n.wb.stderrText();
  // The shop's own folder, with a link of its owner's leading out of it.
  const std::string shop_backup = backupPathOf(n.post(
      "/api/backups",
      {{"action", "create"}, {"service", std::string(kShop)}, {"backup_path", shop}}));
  ASSERT_FALSE(shop_backup.empty()) << n.wb.stderrText();
  fs::create_symlink(data, shop + "/out");
  // A store of the shop's own to export (an export names its store first).
  ASSERT_TRUE(waitFor([&] {
    return has(n.post("/api/connect", {{"service", std::string(kShop)}}), "true");
  }));
  ASSERT_EQ(n.post("/api/schema", {{"action", "create-store"}, {"ns", "s"},
                                   {"service", std::string(kShop)}}).body,
            R"({"success":true})");
  ASSERT_TRUE(has(n.post("/api/query", {{"service", std::string(kShop)},
                                        {"query", "s.insert({\"n\": 1})"}}),
                  "\"success\":true"));

  const std::vector<std::string> guarded = {
      data + "/.credentials",          blog_dir + "/config.yaml",
      blog_dir + "/tdb-" + std::string(kBlog), blog_backup};
  const auto before = stateOf(guarded);

  const std::string dots = shop + "/../..";
  const std::string blog_dots = shop + "/../../apps/blog/services/" + std::string(kBlog);
  const struct {
    std::string dir;
    std::string file;
  } ways_out[] = {
      {data, ".credentials"},
      {dots, ".credentials"},
      {shop + "/out", ".credentials"},
      {blog_dir, "config.yaml"},
      {blog_dots, "config.yaml"},
      {blog_dir, "tdb-" + std::string(kBlog)},
  };
  auto outside = [&](std::string_view what, std::string_view dir) {
    return std::string(what) + " '" + std::string(dir) +
           "' lies outside the server's exchange folder (exchange_dir '" + shop + "')";
  };

  // Over the wire, with the shop's admin key.
  auto admin = tasks::admin_client::AdminClient::initDirect();
  // Whether the server's last reply says `text`.
  auto said = [&](const std::string& text) {
    return admin->lastResponse() && admin->lastResponse()->find(text) != std::string::npos;
  };
  const uint16_t port = n.port("shop", kShop);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(admin->connect("127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" + key));
  for (const auto& w : ways_out) {
    SCOPED_TRACE(w.dir + " " + w.file);
    for (std::string_view format : {"csv", "json", "bson"}) {
      const std::string m = manifest(format, w.dir, w.file);
      EXPECT_FALSE(admin->importManifest(m));
      EXPECT_TRUE(said("UnsafePath: " + outside("input folder", w.dir))) << format;
      EXPECT_FALSE(admin->exportManifest(m));
      EXPECT_TRUE(said("UnsafePath: " + outside("output folder", w.dir))) << format;
    }
  }
  for (const std::string& dir : {data, blog_dir, blog_dots + "/new", shop + "/out"}) {
    EXPECT_FALSE(admin->backup(dir));
    EXPECT_TRUE(said("backup failed: UnsafePath: " + outside("backup folder", dir))) << dir;
  }
  ASSERT_TRUE(admin->setMode(false));
  EXPECT_FALSE(admin->restore(blog_backup, shop + "/stolen"));
  EXPECT_TRUE(said("restore failed: UnsafePath: " + outside("backup", blog_backup)));
  EXPECT_FALSE(admin->restore(shop_backup, blog_dir));
  EXPECT_TRUE(said("restore failed: UnsafePath: " + outside("restore target", blog_dir)));
  ASSERT_TRUE(admin->setMode(true));
  admin->disconnect();

  // Through the workbench's routes, on the shop's behalf.
  for (const auto& w : ways_out) {
    SCOPED_TRACE(w.dir + " " + w.file);
    const std::string m = manifest("json", w.dir, w.file);
    const HttpReply in = n.post("/api/import", {{"service", std::string(kShop)}, {"manifest", m}});
    EXPECT_TRUE(has(in, "\"success\":false")) << in.body;
    EXPECT_TRUE(has(in, outside("input folder", w.dir))) << in.body;
    const HttpReply out = n.post("/api/export", {{"service", std::string(kShop)}, {"manifest", m}});
    EXPECT_TRUE(has(out, "\"success\":false")) << out.body;
    EXPECT_TRUE(has(out, outside("output folder", w.dir))) << out.body;
  }
  for (const std::string& dir : {data, blog_dir}) {
    const HttpReply b = n.post("/api/backups", {{"action", "create"},
                                                {"service", std::string(kShop)},
                                                {"backup_path", dir}});
    EXPECT_TRUE(has(b, outside("backup folder", dir))) << b.body;
    const HttpReply a = n.post("/api/admin", {{"action", "create-backup"},
                                              {"service", std::string(kShop)},
                                              {"backup_path", dir}});
    EXPECT_TRUE(has(a, outside("backup folder", dir))) << a.body;
  }
  const HttpReply r = n.post("/api/backups", {{"action", "restore"},
                                              {"service", std::string(kShop)},
                                              {"backup_path", blog_backup},
                                              {"target_path", shop + "/stolen"}});
  EXPECT_TRUE(has(r, outside("backup", blog_backup))) << r.body;
  EXPECT_FALSE(fs::exists(shop + "/stolen"));

  EXPECT_EQ(stateOf(guarded), before);

  // The workbench comes back connected, and the other service starts.
  n.wb.kill();
  ASSERT_TRUE(n.wb.start()) << n.wb.stderrText();
  EXPECT_TRUE(waitFor([&] {
    return has(n.wb.get("/api/databases"), "\"connected\":true");
  })) << n.wb.get("/api/databases").body;
  EXPECT_EQ(n.post("/api/deploy", {{"action", "restart"}, {"name", std::string(kBlog)}}).body,
            R"({"success":true})")
      << n.wb.stderrText();
  for (const std::string& f : {data + "/.credentials", blog_dir + "/config.yaml"}) {
    EXPECT_EQ(deploy_test::readFile(f), before.at(f).first) << f;
  }

  // Inside its own folder the shop exports as before; nothing of the
  // others' files was stored.
  ASSERT_TRUE(waitFor([&] {
    return has(n.post("/api/connect", {{"service", std::string(kShop)}}), "true");
  }));
  const std::string own = manifest("json", shop, "s.json");
  EXPECT_EQ(n.post("/api/export", {{"service", std::string(kShop)}, {"manifest", own}}).body,
            R"({"success":true,"message":"exported 1 documents to )" + shop + R"(/s.json"})");
}

// A service just deployed backs up, snapshots and exports into its own
// exchange folder without being told where, the first export making the
// folder; a schedule whose path its server can never use is refused when it
// is made, naming the folder, and a refused snapshot root makes no folder.
TEST(NeighbourFiles, AServiceJustDeployedUsesItsOwnFolderByDefault) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deploy("shop", kShop)) << n.wb.stderrText();
  ASSERT_TRUE(n.deploy("blog", kBlog)) << n.wb.stderrText();
  const std::string svc(kShop);
  const std::string shop = n.exchange(kShop);
  const std::string blog_dir = n.serviceDir("blog", kBlog);
  ASSERT_TRUE(waitFor([&] { return has(n.post("/api/connect", {{"service", svc}}), "true"); }));
  ASSERT_EQ(n.post("/api/schema", {{"action", "create-store"}, {"ns", "s"}, {"service", svc}}).body,
            R"({"success":true})");
  ASSERT_TRUE(has(n.post("/api/query", {{"service", svc}, {"query", "s.insert({\"n\": 1})"}}),
                  "\"success\":true"));

  // The export before anything else: the folder is made, the owner's alone.
  ASSERT_FALSE(fs::exists(shop));
  const std::string own = manifest("json", shop, "s.json");
  EXPECT_EQ(n.post("/api/export", {{"service", svc}, {"manifest", own}}).body,
            R"({"success":true,"message":"exported 1 documents to )" + shop + R"(/s.json"})");
  EXPECT_EQ(wb_test::fileMode(shop), 0700);

  // Backup and snapshot as the screens send them, without a folder.
  const std::string backup = backupPathOf(
      n.post("/api/backups", {{"action", "create"}, {"service", svc}, {"backup_path", ""}}));
  EXPECT_TRUE(backup.starts_with(shop + "/")) << backup << n.wb.stderrText();
  const HttpReply snap = n.post("/api/admin", {{"action", "create-snapshot"}, {"service", svc},
                                               {"backup_path", ""}, {"name", "first"}});
  EXPECT_EQ(snap.body, R"({"success":true,"data":"{\"snapshot_dir\":\")" + shop +
                           R"(/first\",\"name\":\"first\"}"})");
  EXPECT_TRUE(fs::exists(shop + "/first/manifest.json"));

  // A root its server would refuse makes nothing, in another service's
  // folder or elsewhere.
  const std::string elsewhere = n.wb.dataDir() + "/elsewhere";
  for (const std::string& root :
       {blog_dir + "/restore_pending", elsewhere + "/snaps", n.exchange(kBlog)}) {
    const HttpReply r = n.post("/api/admin", {{"action", "create-snapshot"}, {"service", svc},
                                              {"backup_path", root}, {"name", "s"}});
    EXPECT_EQ(r.body, R"({"success":false,"error":"Snapshot root )" + root +
                          " refused: it lies outside the service's exchange folder '" + shop +
                          R"('"})");
  }
  EXPECT_FALSE(fs::exists(blog_dir + "/restore_pending"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(n.exchange(kBlog)));

  // Schedules: what the server can use is stored, what it never can is
  // refused at once.
  auto sched = [&](std::string name, std::string type,
                   std::vector<std::pair<std::string, std::string>> more) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"action", "create"}, {"name", name}, {"service", svc}, {"task_type", type},
        {"cron_expr", "0 3 * * *"}};
    f.insert(f.end(), more.begin(), more.end());
    return n.post("/api/schedules", f);
  };
  const std::string listed = n.wb.get("/api/schedules").body;
  const auto refused = [&](std::string type, std::string field, std::string path) {
    return R"({"success":false,"error":"The )" + type + " schedule's " + field + " '" + path +
           "' is refused: it lies outside the service's exchange folder '" + shop +
           R"('; every run would fail"})";
  };
  const struct {
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field;
    std::string path;
  } outside[] = {
      {"backup", {{"backup_path", "/x"}}, "backup_path", "/x"},
      {"snapshot", {{"backup_path", "/x/"}}, "backup_path", "/x/"},
      {"snapshot", {{"backup_path", blog_dir + "/restore_pending"}}, "backup_path",
       blog_dir + "/restore_pending"},
      {"restore", {{"backup_path", backup}, {"target_path", blog_dir}}, "target_path", blog_dir},
      {"export", {{"manifest", manifest("json", n.exchange(kBlog), "s.json")}},
       "manifest's output_dir", n.exchange(kBlog)},
  };
  for (const auto& c : outside) {
    const HttpReply r = sched("bad", c.type, c.fields);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, refused(c.type, c.field, c.path));
  }
  EXPECT_EQ(n.wb.get("/api/schedules").body, listed);
  EXPECT_FALSE(fs::exists("/x"));
  for (const auto& [name, type, more] :
       std::vector<std::tuple<std::string, std::string,
                              std::vector<std::pair<std::string, std::string>>>>{
           {"snap", "snapshot", {}},
           {"nightly", "backup", {{"backup_path", shop + "/nightly"}}},
           {"back", "restore",
            {{"backup_path", backup}, {"target_path", n.serviceDir("shop", kShop)}}},
           {"dump", "export", {{"manifest", own}}}}) {
    EXPECT_EQ(sched(name, type, more).body, R"({"success":true})") << name;
  }
}

// A schedule a user named "orders-backup" (another service's gc, disabled)
// before the command service "orders" is deployed stays as the user left
// it: the deploy makes the nightly backup of "orders" beside it and says so,
// and a deploy again after an undeploy enables that one, not the user's.
TEST(NeighbourFiles, AUsersScheduleUnderTheBackupsNameStaysTheUsers) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deploy("keep", "stay")) << n.wb.stderrText();
  ASSERT_EQ(n.post("/api/schedules", {{"action", "create"}, {"name", "orders-backup"},
                                      {"service", "stay"}, {"task_type", "gc"},
                                      {"cron_expr", "* * * * *"}, {"enabled", "false"}})
                .body,
            R"({"success":true})");
  // The listed schedule `name`, from its name to the end of its object.
  auto listed = [&](std::string_view name) {
    const std::string body = n.wb.get("/api/schedules").body;
    const size_t at = body.find("\"name\":\"" + std::string(name) + "\"");
    return at == std::string::npos ? std::string() : body.substr(at, body.find('}', at) - at);
  };
  const std::string users = listed("orders-backup");
  ASSERT_FALSE(users.empty());
  auto deployOrders = [&] {
    return n.post("/api/deploy", {{"action", "deploy"}, {"app", "shop"}, {"name", "orders"},
                                  {"config_yaml", serviceConfig("command")},
                                  {"admin_key", std::string(wb_test::adminKey())}});
  };
  ASSERT_TRUE(has(n.post("/api/apps", {{"action", "create"}, {"name", "shop"}}), "true"));
  EXPECT_EQ(deployOrders().body,
            R"({"success":true,"message":"The schedule 'orders-backup' (task 'gc' of service )"
            R"('stay') is another's and was left as it is; the nightly backup is )"
            R"('orders-backup-2'"})")
      << n.wb.stderrText();
  EXPECT_EQ(listed("orders-backup"), users);
  const std::string ours = listed("orders-backup-2");
  EXPECT_NE(ours.find(R"("service":"orders","task_type":"backup")"), std::string::npos) << ours;
  EXPECT_NE(ours.find(R"("enabled":true)"), std::string::npos) << ours;

  ASSERT_EQ(n.post("/api/deploy", {{"action", "undeploy"}, {"app", "shop"}, {"name", "orders"}}).body,
            R"({"success":true})");
  EXPECT_NE(listed("orders-backup-2").find(R"("enabled":false)"), std::string::npos);
  EXPECT_TRUE(has(deployOrders(), "\"success\":true"));
  EXPECT_NE(listed("orders-backup-2").find(R"("enabled":true)"), std::string::npos);
  EXPECT_EQ(listed("orders-backup"), users);
  EXPECT_TRUE(listed("orders-backup-3").empty());
}

// A service deployed under the name of an undeployed one, here in another
// app with another admin key, reaches nothing the earlier one left in its
// exchange folder (backups, exports, a snapshot holding the earlier admin
// key): that folder is kept aside, as the reply says. The earlier
// service's schedules, made by hand, stop at its undeploy, and one left
// enabled (as an undeploy before this rule left them) stops at the new
// deploy. A service that stays deployed keeps its folder and files.
TEST(NeighbourFiles, ANameDeployedAgainReachesNothingTheEarlierServiceLeft) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deploy("shop", "aux")) << n.wb.stderrText();
  ASSERT_TRUE(n.deploy("keep", "stay")) << n.wb.stderrText();
  const std::string earlier = n.exchange("aux");
  const std::string stay_backup = backupPathOf(n.post(
      "/api/backups", {{"action", "create"}, {"service", "stay"}, {"backup_path", ""}}));
  ASSERT_TRUE(stay_backup.starts_with(n.exchange("stay") + "/")) << stay_backup;
  const std::string backup = backupPathOf(
      n.post("/api/backups", {{"action", "create"}, {"service", "aux"}, {"backup_path", ""}}));
  ASSERT_TRUE(backup.starts_with(earlier + "/")) << backup << n.wb.stderrText();
  ASSERT_TRUE(has(n.post("/api/admin", {{"action", "create-snapshot"}, {"service", "aux"},
                                        {"backup_path", ""}, {"name", "snap"}}),
                  "\"success\":true"));
  ASSERT_NE(deploy_test::readFile(earlier + "/snap/service.yaml").find(wb_test::adminKey()),
            std::string::npos);
  for (const char* name : {"aux-backup-hourly", "aux-stats"}) {
    const bool backs_up = std::string_view(name) == "aux-backup-hourly";
    std::vector<std::pair<std::string, std::string>> f = {
        {"action", "create"}, {"name", name}, {"service", "aux"},
        {"task_type", backs_up ? "backup" : "stats"}, {"cron_expr", "0 * * * *"}};
    if (backs_up) f.emplace_back("backup_path", earlier);
    ASSERT_EQ(n.post("/api/schedules", f).body, R"({"success":true})") << name;
  }
  // Whether the listed schedule `name` is enabled.
  auto enabled = [&](std::string_view name) {
    const std::string body = n.wb.get("/api/schedules").body;
    const size_t at = body.find("\"name\":\"" + std::string(name) + "\"");
    EXPECT_NE(at, std::string::npos) << name << body;
    return body.substr(at, body.find('}', at) - at).find("\"enabled\":true") != std::string::npos;
  };
  EXPECT_TRUE(enabled("aux-backup-hourly"));

  ASSERT_EQ(n.post("/api/deploy", {{"action", "undeploy"}, {"app", "shop"}, {"name", "aux"}}).body,
            R"({"success":true})");
  EXPECT_FALSE(enabled("aux-backup-hourly"));
  EXPECT_FALSE(enabled("aux-stats"));
  ASSERT_EQ(n.post("/api/schedules", {{"action", "toggle"}, {"name", "aux-stats"}}).body,
            R"({"success":true})");
  ASSERT_TRUE(enabled("aux-stats"));

  const std::string key2 = "bmV3LW93bmVyLW9mLXRoZS1hdXgtbmFtZS0xMjM0NTY=";
  ASSERT_TRUE(has(n.post("/api/apps", {{"action", "create"}, {"name", "blog"}}), "true"));
  std::string config = serviceConfig("standalone");
  const std::string old_key(wb_test::adminKey());
  config.replace(config.find(old_key), old_key.size(), key2);
  const HttpReply r = n.post("/api/deploy", {{"action", "deploy"}, {"app", "blog"}, {"name", "aux"},
                                             {"config_yaml", config}, {"admin_key", key2}});
  const std::string said = R"({"success":true,"message":"The exchange folder of the earlier 'aux' )"
                           "was kept in ";
  ASSERT_TRUE(r.body.starts_with(said)) << r.body << n.wb.stderrText();
  const std::string kept = r.body.substr(said.size(), r.body.size() - said.size() - 2);
  EXPECT_TRUE(kept.starts_with(earlier + ".undeployed-")) << kept;
  const std::string file = fs::path(backup).filename();
  EXPECT_TRUE(fs::exists(kept + "/" + file));
  EXPECT_TRUE(fs::exists(kept + "/snap/service.yaml"));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(earlier + "/snap"));
  EXPECT_FALSE(enabled("aux-backup-hourly"));
  EXPECT_FALSE(enabled("aux-stats")) << "left enabled for the earlier service";

  // The new owner, over the wire with the new key, reaches none of it.
  auto admin = tasks::admin_client::AdminClient::initDirect();
  ASSERT_TRUE(admin->connect("127.0.0.1:" + std::to_string(n.port("blog", "aux")) +
                             ";uid=admin;key=" + key2));
  auto said_outside = [&](std::string_view what, const std::string& path) {
    const std::string text = std::string(what) + " '" + path +
                             "' lies outside the server's exchange folder (exchange_dir '" +
                             earlier + "')";
    return admin->lastResponse() && admin->lastResponse()->find(text) != std::string::npos;
  };
  EXPECT_FALSE(admin->importManifest(manifest("json", kept, "export.json")));
  EXPECT_TRUE(said_outside("input folder", kept)) << admin->lastResponse().value_or("");
  ASSERT_TRUE(admin->setMode(false));
  EXPECT_FALSE(admin->restore(kept + "/" + file, n.serviceDir("blog", "aux")));
  EXPECT_TRUE(said_outside("backup", kept + "/" + file)) << admin->lastResponse().value_or("");
  EXPECT_FALSE(admin->restore(backup, n.serviceDir("blog", "aux")));
  ASSERT_TRUE(admin->setMode(true));
  admin->disconnect();

  // The service that stayed keeps its folder and its backup.
  EXPECT_TRUE(fs::exists(stay_backup));
  EXPECT_TRUE(has(n.post("/api/backups", {{"action", "list"}, {"service", "stay"}}),
                  fs::path(stay_backup).filename().string()));
}

}  // namespace neighbour_files_test
