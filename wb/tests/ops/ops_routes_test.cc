// End to end: the operations routes of a real workbench against real
// database servers. The system database doubles as the service most
// actions work on ("systemdb"); the restores run on a deployed service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/bson/document.h"
#include "lib/utils/cron.h"
#include "lib/utils/json.h"
#include "lib/utils/time.h"
#include "lib/utils/tests/planted_paths.h"
#include "lib/utils/tests/wait.h"
#include "wb/src/api/monitor.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

namespace {

namespace fs = std::filesystem;
using wb_test::formEncode;
using wb_test::HttpReply;
using wb_test::serviceConfig;

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + formEncode(v);
  }
  return out;
}

bool has(const HttpReply& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

using utils_test::waitFor;

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr std::string_view kShop = "shop.db.main";

// The values of "n" in the documents of a query reply, sorted.
std::vector<int64_t> numbers(const HttpReply& r);

// A workbench on its own system database; deployed services are killed
// through their PID files at the end.
struct Node {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  ~Node() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(wb.dataDir(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "pid") continue;
      std::ifstream in(it->path());
      int pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  }
  bool up() {
    if (!db.ok()) return false;
    wb.writeConfig(db.port());
    return wb.start() && wb.connectSystemDb();
  }
  HttpReply admin(const std::vector<std::pair<std::string, std::string>>& fields) {
    return wb.postForm("/api/admin", form(fields));
  }
  // Creates the app "shop" and deploys its service kShop there.
  bool deployShop() {
    return wb.postForm("/api/apps", "action=create&name=shop").body.find("\"success\":true") !=
               std::string::npos &&
           wb.postForm("/api/deploy",
                       form({{"action", "deploy"}, {"app", "shop"}, {"name", std::string(kShop)},
                             {"config_yaml", wb_test::serviceConfig()},
                             {"admin_key", std::string(wb_test::adminKey())}}))
                   .body == R"({"success":true})";
  }
  // Waits until `svc` takes a connect, then makes its store "orders".
  bool openOrders(const std::string& svc) {
    return waitFor([&] {
             return wb.postForm("/api/connect", "service=" + svc).body.find("\"success\":true") !=
                    std::string::npos;
           }) &&
           wb.postForm("/api/schema", "action=create-store&ns=orders&service=" + svc).body ==
               R"({"success":true})";
  }
  bool insertOrder(const std::string& svc, int v) {
    return query(svc, "orders.insert({\"n\": " + std::to_string(v) + "})")
               .body.find("\"success\":true") != std::string::npos;
  }
  std::vector<int64_t> orders(const std::string& svc) {
    return numbers(query(svc, "orders.filter(n > 0)"));
  }
  // The folder a deployed service keeps the files of its backups, exports
  // and restores in, the only one it may use.
  std::string exchange(const std::string& svc) { return wb.dataDir() + "/backups/" + svc; }
  // Backs `svc` up into exchange()/bk: the server writes the backup file
  // into the folder it is given and names the file in its summary. Its
  // path, empty when that fails.
  std::string backUp(const std::string& svc) {
    HttpReply b = wb.postForm("/api/backups", form({{"action", "create"}, {"service", svc},
                                                    {"backup_path", exchange(svc) + "/bk"}}));
    auto summary = utils::json::parse(b.body);
    if (!summary || !summary->find("result")) return {};
    auto result = utils::json::parse(summary->find("result")->asString());
    if (!result || !result->find("backup_path")) return {};
    return result->find("backup_path")->asString();
  }
  HttpReply query(std::string_view service, std::string_view q) {
    return wb.postForm("/api/query", "service=" + std::string(service) + "&query=" + formEncode(q));
  }
};

std::string dataOf(const HttpReply& r) {
  auto v = utils::json::parse(r.body);
  if (!v || !v->isObject()) return {};
  const auto* d = v->find("data");
  return d != nullptr && d->isString() ? d->asString() : std::string();
}

TEST(OpsRoutes, AdminActionsReachTheServer) {
  Node n;
  ASSERT_TRUE(n.up());
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* reply;
  } refusals[] = {
      {{{"action", ""}}, R"({"success":false,"error":"Unknown admin action"})"},
      {{{"action", "List-Users"}}, R"({"success":false,"error":"Unknown admin action"})"},
      {{{"action", "list-users"}}, R"({"success":false,"error":"Service is required"})"},
      {{{"action", "list-users"}, {"service", "nope"}},
       R"({"success":false,"error":"Not connected"})"},
      {{{"action", "create-user"}, {"service", "systemdb"}},
       R"({"success":false,"error":"Username is required"})"},
      {{{"action", "update-user"}, {"service", "systemdb"}, {"username", "u"}},
       R"({"success":false,"error":"Role is required"})"},
      {{{"action", "update-user"}, {"service", "systemdb"}, {"username", "u"}, {"role", "256"}},
       R"({"success":false,"error":"Invalid role"})"},
      {{{"action", "create-backup"}, {"service", "systemdb"}},
       R"({"success":false,"error":"Backup path is required"})"},
      {{{"action", "restore-backup"}, {"service", "systemdb"}, {"backup_path", "/x"}},
       R"({"success":false,"error":"Target path is required"})"},
      {{{"action", "delete-backup"}, {"service", "systemdb"}},
       R"({"success":false,"error":"Backup name is required"})"},
      {{{"action", "set-mode"}, {"service", "systemdb"}, {"mode", "sideways"}},
       R"({"success":false,"error":"Mode must be online or offline"})"},
      {{{"action", "promote"}}, R"({"success":false,"error":"Service is required"})"},
      {{{"action", "list-snapshots"}}, R"({"success":false,"error":"Snapshot root path is required"})"},
      // A snapshot's name and root are refused by what is wrong with them.
      {{{"action", "create-snapshot"}, {"service", "systemdb"}, {"backup_path", "/nowhere/snaps"},
        {"name", ".."}},
       R"({"success":false,"error":"Snapshot name '..' refused: a name is 1 to 128 of the characters A-Z, a-z, 0-9, '.', '_' and '-', and neither '.' nor '..'"})"},
      {{{"action", "create-snapshot"}, {"service", "systemdb"}, {"backup_path", "/nowhere/snaps"},
        {"name", "../up"}},
       R"({"success":false,"error":"Snapshot name '../up' refused: a name is 1 to 128 of the characters A-Z, a-z, 0-9, '.', '_' and '-', and neither '.' nor '..'"})"},
      {{{"action", "create-snapshot"}, {"service", "systemdb"}, {"backup_path", "/nowhere/../snaps"},
        {"name", "s"}},
       R"({"success":false,"error":"Snapshot root '/nowhere/../snaps' refused: it must be an absolute path without '..'"})"},
      // A user name is logged: a line feed in one would forge log lines.
      {{{"action", "create-user"}, {"service", "systemdb"}, {"username", "u\n[ERROR][x] FORGED"}},
       R"({"success":false,"error":"Invalid username"})"},
      // A key the server could never accept, with what a key must be.
      {{{"action", "create-user"}, {"service", "systemdb"}, {"username", "u"}, {"key", "not-a-key"}},
       R"({"success":false,"error":"Failed to create user: the key is refused: '-' is not a Base64 character; a key is standard Base64 text (letters, digits, '+' and '/', padded with '=' to a multiple of 4 characters) of 1 to 32 bytes, such as the 44-character keys the server makes"})"},
  };
  for (const Case& c : refusals) EXPECT_EQ(n.admin(c.fields).body, c.reply) << c.fields[0].second;
  EXPECT_FALSE(fs::exists("/nowhere"));

  // A NUL in any text value is refused before a handler runs: it would cut
  // a checked path short ("/x/snap\0zz" makes "/x/snap").
  const std::string snap_root = n.wb.dir() + "/snap";
  for (std::string_view body :
       {R"({"action":"create-snapshot","service":"systemdb","backup_path":"/x/snap\u0000zz"})",
        R"({"action":"list-snapshots","backup_path":"/\u0000"})"}) {
    HttpReply nul = n.wb.request("POST", "/api/admin", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(nul.status, 400) << body;
    EXPECT_EQ(nul.body, "Bad Request") << body;
  }
  HttpReply nul_form = n.admin({{"action", "create-snapshot"}, {"service", "systemdb"},
                                {"backup_path", snap_root + std::string(1, '\0') + "zz"}});
  EXPECT_EQ(nul_form.status, 400);
  EXPECT_FALSE(fs::exists(snap_root));

  // Users: created with a key from the server, listed one object per user,
  // their role changed, a new key issued, and deleted.
  HttpReply created = n.admin({{"action", "create-user"}, {"service", "systemdb"},
                               {"username", "reader"}, {"role", "2"}});
  ASSERT_TRUE(has(created, R"({"success":true,"key":")")) << created.body;
  HttpReply users = n.admin({{"action", "list-users"}, {"service", "systemdb"}});
  auto list = utils::json::parse(dataOf(users));
  ASSERT_TRUE(list && list->isArray()) << users.body;
  EXPECT_GE(list->items().size(), 2u) << users.body;
  EXPECT_NE(dataOf(users).find("\"username\":\"reader\""), std::string::npos) << users.body;
  EXPECT_EQ(n.admin({{"action", "update-user"}, {"service", "systemdb"}, {"username", "reader"},
                     {"role", "1"}}).body,
            R"({"success":true})");
  HttpReply rekey = n.admin({{"action", "regenerate-key"}, {"service", "systemdb"},
                             {"username", "reader"}});
  EXPECT_TRUE(has(rekey, R"({"success":true,"key":")")) << rekey.body;
  EXPECT_NE(rekey.body, created.body);
  EXPECT_EQ(n.admin({{"action", "delete-user"}, {"service", "systemdb"}, {"username", "reader"}})
                .body,
            R"({"success":true})");
  EXPECT_EQ(dataOf(n.admin({{"action", "list-users"}, {"service", "systemdb"}}))
                .find("\"reader\""),
            std::string::npos);

  // Configuration as escaped JSON text; a JSON object is taken back.
  HttpReply cfg = n.admin({{"action", "get-config"}, {"service", "systemdb"}});
  ASSERT_TRUE(has(cfg, R"("data":"{\")")) << cfg.body;
  EXPECT_NE(dataOf(cfg).find("\"base_dir\""), std::string::npos);
  EXPECT_EQ(n.admin({{"action", "set-config"}, {"service", "systemdb"},
                     {"config", R"({"max_sessions":77})"}}).body,
            R"({"success":true})");
  EXPECT_NE(dataOf(n.admin({{"action", "get-config"}, {"service", "systemdb"}}))
                .find("\"max_sessions\":77"),
            std::string::npos);
  // What get-config shows, set-config takes back as it is (the screen's
  // Load, then Save); a refusal says the server's reason.
  const std::string shown = dataOf(n.admin({{"action", "get-config"}, {"service", "systemdb"}}));
  EXPECT_EQ(n.admin({{"action", "set-config"}, {"service", "systemdb"}, {"config", shown}}).body,
            R"({"success":true})");
  const std::pair<std::string_view, std::string_view> config_refusals[] = {
      {R"({"limits":{"max_message_size":0}})", "'limits.max_message_size' must be at least"},
      {R"({"exchange_dir":"/elsewhere"})", "'exchange_dir' is set in config.yaml only"},
  };
  for (const auto& [change, reason] : config_refusals) {
    HttpReply refused = n.admin({{"action", "set-config"}, {"service", "systemdb"},
                                 {"config", std::string(change)}});
    EXPECT_TRUE(has(refused, R"({"success":false,"error":"Failed to set config: )"))
        << refused.body;
    EXPECT_TRUE(has(refused, reason)) << refused.body;
  }
  EXPECT_EQ(dataOf(n.admin({{"action", "get-config"}, {"service", "systemdb"}})), shown);

  // The mode actions reach the server: offline refuses writes... and
  // garbage collection needs offline, which the GC route does itself.
  HttpReply off = n.admin({{"action", "set-mode"}, {"service", "systemdb"}, {"mode", "offline"}});
  EXPECT_NE(dataOf(off).find("\"mode\":\"offline\""), std::string::npos) << off.body;
  HttpReply on = n.admin({{"action", "set-mode"}, {"service", "systemdb"}, {"mode", "online"}});
  EXPECT_NE(dataOf(on).find("\"previous\":\"offline\""), std::string::npos) << on.body;
  // The workbench's list of services follows the server's new type.
  auto listedType = [&n] {
    auto rows = utils::json::parse(n.wb.get("/api/services").body);
    if (!rows || !rows->isArray()) return std::string("no list");
    for (const auto& row : rows->items()) {
      const auto* name = row.find("name");
      if (name != nullptr && name->isString() && name->asString() == "systemdb") {
        return row.find("service_type")->asString();
      }
    }
    return std::string("not listed");
  };
  EXPECT_EQ(n.admin({{"action", "demote"}, {"service", "systemdb"}}).body, R"({"success":true})");
  EXPECT_NE(dataOf(n.admin({{"action", "get-config"}, {"service", "systemdb"}}))
                .find("\"service_type\":\"query\""),
            std::string::npos);
  EXPECT_EQ(listedType(), "query");
  EXPECT_EQ(n.admin({{"action", "promote"}, {"service", "systemdb"}}).body,
            R"({"success":true})");
  EXPECT_NE(dataOf(n.admin({{"action", "get-config"}, {"service", "systemdb"}}))
                .find("\"service_type\":\"command\""),
            std::string::npos);
  EXPECT_EQ(listedType(), "command");

  // Backups through both fronts; a refused backup's message does not stick
  // to a later success.
  const std::string bdir = n.wb.dir() + "/bk";
  fs::create_directories(bdir);
  HttpReply b1 = n.admin({{"action", "create-backup"}, {"service", "systemdb"},
                          {"backup_path", bdir + "/one.bak"}});
  ASSERT_TRUE(has(b1, R"({"success":true,"data":)")) << b1.body;
  HttpReply b2 = n.wb.postForm("/api/backups", form({{"action", "create"}, {"service", "systemdb"},
                                                     {"backup_path", bdir + "/two.bak"}}));
  ASSERT_TRUE(has(b2, R"({"success":true,"result":)")) << b2.body;
  HttpReply listed = n.wb.postForm("/api/backups", "service=systemdb");
  auto backups = utils::json::parse(listed.body);
  ASSERT_TRUE(backups && backups->isObject()) << listed.body;
  auto arr = utils::json::parse(backups->find("backups")->asString());
  ASSERT_TRUE(arr && arr->isArray()) << listed.body;
  EXPECT_EQ(arr->items().size(), 2u) << listed.body;
  EXPECT_EQ(n.wb.postForm("/api/backups", "action=list").body,
            R"({"success":false,"error":"Service is required"})");
  EXPECT_EQ(n.wb.postForm("/api/backups", "action=create").body,
            R"({"success":false,"error":"Not connected"})");
  EXPECT_EQ(n.wb.postForm("/api/backups", "action=List&service=systemdb").body,
            R"({"success":false,"error":"Unknown action"})");

  // This system database runs outside the workbench, which could not
  // restart it on restored files: both fronts refuse before anything
  // changes, instead of answering success for a restore that never counts.
  auto summary = utils::json::parse(dataOf(b1));
  ASSERT_TRUE(summary && summary->find("backup_path")) << b1.body;
  const std::string file = summary->find("backup_path")->asString();
  const std::string own = n.db.process().dir();
  const std::string refused =
      R"({"success":false,"error":"Restore of the system database refused: the workbench does )"
      R"(not run it (no process in its service folder), so it cannot restart it on the )"
      R"(restored files"})";
  EXPECT_EQ(n.admin({{"action", "restore-backup"}, {"service", "systemdb"}, {"backup_path", file},
                     {"target_path", own}}).body,
            refused);
  EXPECT_EQ(n.wb.postForm("/api/backups", form({{"action", "restore"}, {"service", "systemdb"},
                                                {"backup_path", file}, {"target_path", own}}))
                .body,
            refused);
  EXPECT_FALSE(fs::exists(own + "/restore_pending"));
}

TEST(OpsRoutes, SchedulesExportImportMonitorAndLogs) {
  Node n;
  ASSERT_TRUE(n.up());
  auto sched = [&](const std::vector<std::pair<std::string, std::string>>& f) {
    return n.wb.postForm("/api/schedules", form(f));
  };
  EXPECT_EQ(sched({{"action", "Create"}}).body, R"({"success":false,"error":"Unknown action"})");
  EXPECT_EQ(sched({{"action", "create"}, {"name", "a"}}).body,
            R"({"success":false,"error":"Name and service required"})");
  // The scheduler logs a schedule's name at every run: no control bytes, and
  // no NUL, which the framework refuses first.
  EXPECT_EQ(sched({{"action", "create"}, {"name", "a\n[ERROR][scheduler] FORGED"},
                   {"service", "systemdb"}, {"cron_expr", "0 1 * * *"}, {"task_type", "stats"}})
                .body,
            R"({"success":false,"error":"Invalid schedule name"})");
  HttpReply nul_name = n.wb.request(
      "POST", "/api/schedules",
      R"({"action":"create","name":"a\u0000b","service":"systemdb","cron_expr":"0 1 * * *"})",
      {{"Content-Type", "application/json"}});
  EXPECT_EQ(nul_name.status, 400);
  HttpReply bad = sched({{"action", "create"}, {"name", "a"}, {"service", "systemdb"},
                         {"cron_expr", "every day"}, {"task_type", "backup"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(has(bad, "Invalid cron expression 'every day'")) << bad.body;
  // The system database's own backup schedule is the only one yet.
  auto only_auto = [&] {
    auto v = utils::json::parse(n.wb.get("/api/schedules").body);
    return v && v->find("schedules")->items().size() == 1;
  };
  EXPECT_TRUE(only_auto());

  // The first run is listed at once, computed when the schedule is saved
  // (between the times taken before and after the request).
  auto nextRunOf = [&](std::string_view name) -> int64_t {
    auto v = utils::json::parse(n.wb.get("/api/schedules").body);
    if (!v) return -1;
    for (const auto& s : v->find("schedules")->items()) {
      if (s.find("name")->asString() == name) return s.find("next_run_at")->asInt();
    }
    return -1;
  };
  auto within = [](std::string_view cron, int64_t before, int64_t after, int64_t got) {
    auto c = utils::cron::Cron::parse(cron);
    return c && got >= *c->nextRunAfter(before) && got <= *c->nextRunAfter(after);
  };
  int64_t before = utils::time::nowMillis();
  EXPECT_EQ(sched({{"action", "create"}, {"name", "nightly"}, {"service", "systemdb"},
                   {"task_type", "restore"}, {"cron_expr", "0 3 * * *"},
                   {"backup_path", "/b/x.bak"}, {"target_path", "/t"}, {"enabled", "false"}})
                .body,
            R"({"success":true})");
  EXPECT_TRUE(within("0 3 * * *", before, utils::time::nowMillis(), nextRunOf("nightly")))
      << nextRunOf("nightly");
  // An update keeps what it does not name; a toggle flips `enabled` alone.
  before = utils::time::nowMillis();
  EXPECT_EQ(sched({{"action", "update"}, {"name", "nightly"}, {"cron_expr", "5 4 * * 1"}}).body,
            R"({"success":true})");
  const int64_t after = utils::time::nowMillis();
  HttpReply range = sched({{"action", "update"}, {"name", "nightly"}, {"cron_expr", "61 * * * *"}});
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.body, R"({"success":false,"error":"Invalid cron expression '61 * * * *': )"
                        R"(minute value 61 is out of range 0-59"})");
  EXPECT_EQ(sched({{"action", "toggle"}, {"name", "nightly"}}).body, R"({"success":true})");
  EXPECT_TRUE(has(n.wb.get("/api/schedules"),
            R"({"name":"nightly","service":"systemdb",)"
            R"("task_type":"restore","cron_expr":"5 4 * * 1","enabled":true,)"
            R"("backup_path":"/b/x.bak","target_path":"/t","description":"","manifest":"",)"
            R"("created_at":0,"last_run_at":0,"next_run_at":)"));
  EXPECT_TRUE(within("5 4 * * 1", before, after, nextRunOf("nightly"))) << nextRunOf("nightly");
  EXPECT_EQ(sched({{"action", "toggle"}, {"name", "missing"}}).body,
            R"({"success":false,"error":"Schedule not found"})");
  EXPECT_EQ(sched({{"action", "delete"}, {"name", "nightly"}}).body, R"({"success":true})");
  EXPECT_TRUE(only_auto());

  // Export and import run on the server, which writes and reads the files.
  ASSERT_EQ(n.wb.postForm("/api/schema", "action=create-store&ns=items&service=systemdb").body,
            R"({"success":true})");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(has(n.query("systemdb", "items.insert({\"n\": " + std::to_string(i) + "})"),
                    "\"success\":true"));
  }
  ASSERT_EQ(n.wb.postForm("/api/schema", "action=create-store&ns=copy&service=systemdb").body,
            R"({"success":true})");
  // A store the server refuses is answered with the bound it names.
  EXPECT_EQ(n.wb.postForm("/api/schema", "action=create-store&ns=long&service=systemdb&description=" +
                                             std::string(65, 'd'))
                .body,
            R"({"success":false,"error":"store description longer than 64 bytes"})");
  for (const char* format : {"bson", "json", "csv"}) {
    const std::string dir = n.wb.dir() + "/ex_" + format;
    fs::create_directories(dir);
    const std::string out = "store: items\nformat: " + std::string(format) + "\noutput_dir: " + dir + "\n";
    HttpReply ex = n.wb.postForm("/api/export", form({{"service", "systemdb"}, {"manifest", out}}));
    EXPECT_TRUE(has(ex, R"({"success":true,"message":)")) << format << ex.body;
    EXPECT_FALSE(fs::is_empty(dir)) << format;
  }
  const std::string in = "store: copy\nformat: bson\noutput_dir: " + n.wb.dir() + "/ex_bson\n";
  HttpReply im = n.wb.postForm("/api/import", form({{"service", "systemdb"}, {"manifest", in}}));
  EXPECT_TRUE(has(im, "imported 3 documents")) << im.body;
  EXPECT_EQ(n.wb.postForm("/api/export", "manifest=x").body,
            R"({"success":false,"error":"Service is required"})");
  EXPECT_EQ(n.wb.postForm("/api/import", "service=systemdb&manifest=" + formEncode("store: x\n")).body,
            R"({"success":false,"error":"Import failed: MissingFormat"})");
  EXPECT_EQ(n.wb.postForm("/api/export", "service=x").body,
            R"({"success":false,"error":"Manifest is required"})");
  EXPECT_EQ(n.wb.postForm("/api/export", "manifest=m&cron_expr=bad").status, 400);
  EXPECT_EQ(n.wb.postForm("/api/export", form({{"manifest", "m"}, {"cron_expr", "*/5 * * * *"},
                                                {"name", "ex"}}))
                .body,
            R"({"success":true,"scheduled":true})");
  // Without a service it is the system database's, which the scheduler
  // can find.
  EXPECT_TRUE(has(n.wb.get("/api/schedules"),
                  R"("name":"ex","service":"systemdb","task_type":"export")"));
  EXPECT_GT(nextRunOf("ex"), 0);

  // A body that does not bind gets the plain-text reply of its error,
  // labelled as plain text.
  for (std::string_view path : {"/api/schedules", "/api/export", "/api/import"}) {
    struct Case {
      std::optional<std::string_view> body;
      uint16_t status;
      std::string_view text;
    } cases[] = {{"", 400, "Empty Body"},
                 {R"({"manifest":"m","nope":"x"})", 500, "Internal Server Error"},
                 {R"({"manifest":)", 500, "Internal Server Error"}};
    for (const Case& c : cases) {
      HttpReply r = n.wb.request("POST", path, c.body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, c.status) << path << " " << *c.body;
      EXPECT_EQ(r.body, c.text) << path << " " << *c.body;
      EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{"text/plain"}) << path;
    }
  }

  // Monitor: live figures of the service.
  HttpReply mon = n.wb.get("/api/monitor?service=systemdb");
  auto m = utils::json::parse(mon.body);
  ASSERT_TRUE(m && m->isObject()) << mon.body;
  EXPECT_TRUE(m->find("current")->isObject()) << mon.body;
  EXPECT_TRUE(m->find("vlogs")->isArray()) << mon.body;
  EXPECT_TRUE(mon.body.ends_with(R"(,"process_history":[]})")) << mon.body;
  // A service the workbench holds no connection to cannot be watched: that
  // is said, not shown as a service with no figures.
  EXPECT_EQ(n.wb.get("/api/monitor?service=nope").body,
            R"({"success":false,"error":"Not connected to service 'nope': connect to it first"})");
  EXPECT_EQ(n.wb.get("/api/stats?service=nope").body, R"({"success":true,"snapshots":[]})");

  // Garbage collection: the ids as numbers, the service offline meanwhile
  // and online again afterwards.
  EXPECT_EQ(n.wb.postForm("/api/monitor/gc", "vlogs=1").body,
            R"({"success":false,"error":"Service is required"})");
  EXPECT_EQ(n.wb.postForm("/api/monitor/gc", "service=systemdb").body,
            R"({"success":false,"error":"Vlog IDs required"})");
  EXPECT_TRUE(has(n.wb.postForm("/api/monitor/gc", "service=systemdb&vlogs=1,x"), "Invalid vlog"));
  HttpReply gc = n.wb.postForm("/api/monitor/gc", "service=systemdb&vlogs=" + formEncode("0"));
  EXPECT_TRUE(gc.body == R"({"success":true})" || gc.body == R"({"success":false,"error":"GC failed"})")
      << gc.body;
  EXPECT_TRUE(has(n.query("systemdb", "items.insert({\"n\": 9})"), "\"success\":true"))
      << "service left offline";

  // Logs of the service's directory.
  const std::string sdir = n.wb.dataDir() + "/services/systemdb";
  fs::create_directories(sdir + "/old.log");
  writeText(sdir + "/out.log", "a\nb\nc\n");
  writeText(sdir + "/err.log", "ERR one\nok\nERR two");
  writeText(sdir + "/config.yaml", "security:\n  admin_default_key: \"secret\"\n");
  // Links named like logs, to the keys and to a file outside, and a FIFO.
  writeText(n.wb.dir() + "/outside.txt", "outside\n");
  fs::create_symlink("config.yaml", sdir + "/link.log");
  fs::create_symlink(n.wb.dir() + "/outside.txt", sdir + "/outside.log");
  ASSERT_EQ(::mkfifo((sdir + "/pipe.log").c_str(), 0600), 0);
  EXPECT_EQ(n.wb.get("/api/logs").body,
            R"({"success":true,"apps":[{"name":"default","services":["systemdb"]}]})");
  HttpReply files = n.wb.get("/api/logs?service=systemdb");
  EXPECT_TRUE(has(files, R"({"name":"out.log","size":6,"modified":)")) << files.body;
  EXPECT_FALSE(has(files, "old.log"));
  EXPECT_FALSE(has(files, "link.log"));
  struct LogCase {
    std::string query;
    std::string reply;
  } logs[] = {
      {"file=out.log", R"({"success":true,"content":"1\ta\n2\tb\n3\tc\n","total_lines":3})"},
      {"file=out.log&offset=1&limit=1", R"({"success":true,"content":"2\tb\n","total_lines":3})"},
      {"file=out.log&offset=5", R"({"success":true,"content":"","total_lines":3})"},
      {"file=out.log&offset=abc&limit=0", R"({"success":true,"content":"","total_lines":3})"},
      {"file=err.log&offset=2", R"({"success":true,"content":"3\tERR two\n","total_lines":3})"},
      {"file=err.log&q=ERR", R"({"success":true,"content":"1\tERR one\n3\tERR two\n","total_lines":2})"},
      // Query values are decoded: "+" and "%20" are spaces.
      {"file=err.log&q=ERR+one", R"({"success":true,"content":"1\tERR one\n","total_lines":1})"},
      {"file=err.log&q=ERR%20two", R"({"success":true,"content":"3\tERR two\n","total_lines":1})"},
      {"file=..", R"({"success":false,"error":"Invalid filename"})"},
      {"file=../x.log", R"({"success":false,"error":"Invalid filename"})"},
      // Only log files are served: the configuration holds the keys.
      {"file=config.yaml", R"({"success":false,"error":"Invalid filename"})"},
      {"file=config.yaml&q=key", R"({"success":false,"error":"Invalid filename"})"},
      {"file=missing.log", R"({"success":false,"error":"File not found"})"},
      // Only regular files of the folder itself are read.
      {"file=link.log", R"({"success":false,"error":"Invalid filename"})"},
      {"file=link.log&q=key", R"({"success":false,"error":"Invalid filename"})"},
      {"file=outside.log", R"({"success":false,"error":"Invalid filename"})"},
      // A folder is no file; a FIFO stays refused.
      {"file=old.log", R"({"success":false,"error":"File not found"})"},
      {"file=old.log&q=x", R"({"success":false,"error":"File not found"})"},
      {"file=pipe.log", R"({"success":false,"error":"Invalid filename"})"},
      // A decoded NUL would open "config.yaml" after the ".log" check.
      {"file=config.yaml%00.log", "Bad Request"},
      {"file=pid%00.log&q=1", "Bad Request"},
  };
  for (const LogCase& c : logs) {
    EXPECT_EQ(n.wb.get("/api/logs?service=systemdb&" + c.query).body, c.reply) << c.query;
  }
  EXPECT_EQ(n.wb.get("/api/logs?service=nope").body,
            R"({"success":false,"error":"Service not found"})");
}

// The log viewer builds a service's folder from the stored records; a name
// the deploy route would refuse ("..", a path) never becomes a folder, so
// records cannot point it at the workbench's own folder or outside.
TEST(OpsRoutes, LogViewerOnlyReadsFoldersOfValidNames) {
  Node n;
  ASSERT_TRUE(n.db.ok());
  const std::string etc = "../../../../../../../../../../../../../../etc";
  {
    auto store = tasks::storage::WbStorage::init("127.0.0.1:" + std::to_string(n.db.port()) +
                                                 ";uid=admin;key=" +
                                                 std::string(wb_test::adminKey()));
    ASSERT_TRUE(store.has_value());
    for (auto [app, name] : {std::pair<std::string, std::string>{"..", ".."}, {"x", etc}}) {
      ASSERT_TRUE((*store)->putApp(app, "", n.wb.dataDir(), 0).has_value());
      bson::BsonDocument rec;
      ASSERT_TRUE(rec.putString("name", name) && rec.putInt32("port", 1));
      ASSERT_TRUE((*store)->addServiceToApp(app, rec.data()).has_value());
    }
  }
  ASSERT_TRUE(n.up());
  // "apps/../services/.." is the data folder itself, the workbench's own.
  // The folders on the way exist, so such paths would resolve.
  fs::create_directories(n.wb.dataDir() + "/apps/x/services");
  fs::create_directories(n.wb.dataDir() + "/services");
  writeText(n.wb.dataDir() + "/own.log", "own\n");
  const std::string listing = n.wb.get("/api/logs").body;
  ASSERT_TRUE(listing.find("\"..\"") != std::string::npos) << listing;
  for (const std::string& name : {std::string(".."), etc}) {
    EXPECT_EQ(n.wb.get("/api/logs?service=" + formEncode(name)).body,
              R"({"success":false,"error":"Service not found"})")
        << name;
    for (std::string q : {"&file=own.log", "&file=own.log&q=own"}) {
      HttpReply read = n.wb.get("/api/logs?service=" + formEncode(name) + q);
      EXPECT_FALSE(has(read, "content")) << name << q << " " << read.body;
    }
  }
}

TEST(OpsRoutes, LargeLogPagesFromTheEnd) {
  Node n;
  ASSERT_TRUE(n.up());
  const std::string sdir = n.wb.dataDir() + "/services/systemdb";
  fs::create_directories(sdir);
  {
    std::ofstream out(sdir + "/big.log", std::ios::binary);
    for (int i = 1; i <= 5000; ++i) out << "line " << i << "\n";
  }
  EXPECT_EQ(n.wb.get("/api/logs?service=systemdb&file=big.log&offset=4998&limit=10").body,
            R"({"success":true,"content":"4999\tline 4999\n5000\tline 5000\n","total_lines":5000})");
  // The file grows: the index picks up the new lines.
  { std::ofstream(sdir + "/big.log", std::ios::app) << "line 5001\npartial"; }
  EXPECT_EQ(n.wb.get("/api/logs?service=systemdb&file=big.log&offset=5000").body,
            R"({"success":true,"content":"5001\tline 5001\n5002\tpartial\n","total_lines":5002})");
  EXPECT_EQ(n.wb.get("/api/logs?service=systemdb&file=big.log&offset=2047&limit=2").body,
            R"({"success":true,"content":"2048\tline 2048\n2049\tline 2049\n","total_lines":5002})");
}

std::vector<int64_t> numbers(const HttpReply& r) {
  std::vector<int64_t> out;
  auto v = utils::json::parse(r.body);
  if (!v || !v->isObject() || v->find("data") == nullptr) return out;
  const auto* data = v->find("data");
  if (!data->isArray()) return out;
  for (const auto& d : data->items()) {
    if (const auto* n = d.find("n")) out.push_back(n->asInt());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a restore reply says it did: the JSON text under `key` ("data" on
// the admin route, "result" on the backups route).
struct RestoreAnswer {
  bool success = false;
  bool own_data = false;
  bool restarted = false;
  std::string message;
};
RestoreAnswer restoreAnswerOf(const HttpReply& r, std::string_view key) {
  RestoreAnswer a;
  auto v = utils::json::parse(r.body);
  if (!v || !v->isObject() || v->find("success") == nullptr) return a;
  a.success = v->find("success")->asBool();
  const auto* text = v->find(key);
  if (text == nullptr || !text->isString()) return a;
  auto d = utils::json::parse(text->asString());
  if (!d || !d->isObject()) return a;
  a.own_data = d->find("own_data")->asBool();
  a.restarted = d->find("restarted")->asBool();
  a.message = d->find("message")->asString();
  return a;
}

// A restore into the service's own data folder rolls it back: the server
// stages the backup there and the workbench restarts it on the restored
// files. A restore into any other folder only unpacks the backup there:
// the service keeps its data, is not restarted and is online again. The
// reply says which happened.
TEST(OpsRoutes, RestoresRollBackOnlyIntoTheServicesOwnData) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deployShop()) << n.wb.stderrText();
  const std::string svc(kShop);
  const std::string dir = n.wb.dataDir() + "/apps/shop/services/" + svc;
  ASSERT_TRUE(n.openOrders(svc));
  auto insert = [&](int v) { return n.insertOrder(svc, v); };
  auto data = [&] { return n.orders(svc); };
  ASSERT_TRUE(insert(1));
  const std::string bk = n.backUp(svc);
  ASSERT_FALSE(bk.empty()) << n.wb.stderrText();
  ASSERT_TRUE(insert(2));
  EXPECT_EQ(data(), (std::vector<int64_t>{1, 2}));

  // Into another folder, on both routes: unpacked there, nothing else.
  const std::string target = n.exchange(svc) + "/restored";
  RestoreAnswer r = restoreAnswerOf(
      n.admin({{"action", "restore-backup"}, {"service", svc}, {"backup_path", bk},
               {"target_path", target}}),
      "data");
  ASSERT_TRUE(r.success) << n.wb.stderrText();
  EXPECT_FALSE(r.own_data);
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.message, "Unpacked " + bk + " into " + target + ". '" + svc +
                           "' was not restarted and keeps its data: only a restore into its "
                           "own data folder rolls it back.");
  EXPECT_TRUE(fs::exists(target) && !fs::is_empty(target));
  EXPECT_EQ(data(), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(insert(3)) << "service left offline";
  EXPECT_FALSE(n.wb.stderrText().find("restarted '" + svc + "'") != std::string::npos);
  RestoreAnswer again = restoreAnswerOf(
      n.wb.postForm("/api/backups", form({{"action", "restore"}, {"service", svc},
                                          {"backup_path", bk}, {"target_path", target + "2"}})),
      "result");
  ASSERT_TRUE(again.success) << n.wb.stderrText();
  EXPECT_FALSE(again.own_data || again.restarted);
  EXPECT_TRUE(fs::exists(target + "2") && !fs::is_empty(target + "2"));
  // A bad backup file is an error and leaves the service online; a
  // relative folder (which the server would read from its own working
  // folder) is refused before anything changes.
  EXPECT_EQ(n.wb.postForm("/api/backups", form({{"action", "restore"}, {"service", svc},
                                                {"backup_path", n.exchange(svc) + "/none"},
                                                {"target_path", target}}))
                .body,
            R"({"success":false,"error":"Restore failed: FileNotFound (restoring ')" +
                n.exchange(svc) + "/none' into '" + target + "')\"}");
  EXPECT_EQ(n.admin({{"action", "restore-backup"}, {"service", svc}, {"backup_path", bk},
                     {"target_path", "restored"}})
                .body,
            R"({"success":false,"error":"Target path must be an absolute path"})");
  ASSERT_TRUE(insert(4));
  EXPECT_EQ(data(), (std::vector<int64_t>{1, 2, 3, 4}));

  // Snapshots: taken, listed, unpacked elsewhere (module left alone), and
  // a tampered one refused.
  const std::string sroot = n.exchange(svc) + "/snaps";
  const std::string module = dir + "/wasm/orvane.shop.wasm";
  writeText(module, "module one");
  HttpReply snap = n.admin({{"action", "create-snapshot"}, {"service", svc},
                            {"backup_path", sroot}, {"name", "s1"}});
  ASSERT_EQ(snap.body, R"({"success":true,"data":"{\"snapshot_dir\":\")" + sroot +
                           R"(/s1\",\"name\":\"s1\"}"})")
      << snap.body << n.wb.stderrText();
  // The snapshot's copy of the configuration holds the admin key, as the
  // service's own does; the service's folder is closed to others.
  EXPECT_EQ(wb_test::fileMode(sroot + "/s1/service.yaml"), 0600);
  EXPECT_EQ(wb_test::fileMode(dir + "/config.yaml"), 0600);
  EXPECT_EQ(wb_test::fileMode(dir), 0750);
  // A value's line feed is escaped in the log, not a line of its own.
  writeText(n.wb.dir() + "/plain", "");
  EXPECT_FALSE(has(n.admin({{"action", "create-snapshot"}, {"service", svc},
                            {"backup_path", n.wb.dir() + "/plain/\n[ERROR][api_admin] FORGED"},
                            {"name", "s0"}}),
                   "\"success\":true"));
  const std::string wb_log = n.wb.stderrText();
  EXPECT_EQ(wb_log.find("\n[ERROR][api_admin] FORGED"), std::string::npos) << wb_log;
  EXPECT_NE(wb_log.find("\\n[ERROR][api_admin] FORGED"), std::string::npos) << wb_log;
  ASSERT_TRUE(insert(5));
  writeText(module, "module two");
  fs::create_directories(sroot + "/junk");
  HttpReply snaps = n.admin({{"action", "list-snapshots"}, {"backup_path", sroot}});
  auto sl = utils::json::parse(dataOf(snaps));
  ASSERT_TRUE(sl && sl->isArray() && sl->items().size() == 1) << snaps.body;
  EXPECT_NE(dataOf(snaps).find("\"service\":\"" + svc + "\",\"app\":\"shop\""),
            std::string::npos) << snaps.body;
  EXPECT_EQ(n.admin({{"action", "list-snapshots"}, {"backup_path", sroot + "/none"}}).body,
            R"({"success":true,"data":"[]"})");
  RestoreAnswer rs = restoreAnswerOf(
      n.admin({{"action", "restore-snapshot"}, {"service", svc}, {"backup_path", sroot + "/s1"},
               {"target_path", target + "3"}}),
      "data");
  ASSERT_TRUE(rs.success) << n.wb.stderrText();
  EXPECT_FALSE(rs.own_data || rs.restarted);
  EXPECT_TRUE(fs::exists(target + "3") && !fs::is_empty(target + "3"));
  EXPECT_EQ(data(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(utils_test::fileText(module), "module two");

  // Into its own data folder (also spelt with a trailing "/"): the snapshot
  // rolls the service back, module and data, and it is restarted.
  RestoreAnswer rolled = restoreAnswerOf(
      n.admin({{"action", "restore-snapshot"}, {"service", svc}, {"backup_path", sroot + "/s1"},
               {"target_path", dir + "/"}}),
      "data");
  ASSERT_TRUE(rolled.success) << n.wb.stderrText();
  EXPECT_TRUE(rolled.own_data && rolled.restarted);
  EXPECT_EQ(rolled.message, "Rolled '" + svc + "' back to " + sroot + "/s1/data.orvane" +
                                ": it was restarted on the restored data.");
  EXPECT_TRUE(n.wb.waitForLog("restarted '" + svc + "' on its restored files"));
  EXPECT_TRUE(waitFor([&] { return data() == std::vector<int64_t>{1, 2, 3, 4}; }))
      << n.wb.stderrText();
  EXPECT_EQ(utils_test::fileText(module), "module one");
  writeText(sroot + "/s1/data.orvane", "tampered");
  EXPECT_EQ(n.admin({{"action", "restore-snapshot"}, {"service", svc},
                     {"backup_path", sroot + "/s1"}, {"target_path", dir}})
                .body,
            R"({"success":false,"error":"Snapshot integrity check failed"})");
  ASSERT_TRUE(insert(7));

  // A snapshot whose module cannot be put back is refused after the
  // rollback, and the service is back online all the same.
  ASSERT_TRUE(has(n.admin({{"action", "create-snapshot"}, {"service", svc},
                           {"backup_path", sroot}, {"name", "s2"}}),
                  "\"success\":true"));
  fs::remove(module);
  fs::create_directories(module);
  EXPECT_EQ(n.admin({{"action", "restore-snapshot"}, {"service", svc},
                     {"backup_path", sroot + "/s2"}, {"target_path", dir}})
                .body,
            R"({"success":false,"error":"Failed to copy WASM binary"})");
  EXPECT_TRUE(waitFor([&] { return insert(8); })) << "service left offline";
  fs::remove(module);

  // The backup itself, through the backups route: every document written
  // after it is gone.
  RestoreAnswer own = restoreAnswerOf(
      n.wb.postForm("/api/backups", form({{"action", "restore"}, {"service", svc},
                                          {"backup_path", bk}, {"target_path", dir}})),
      "result");
  ASSERT_TRUE(own.success) << n.wb.stderrText();
  EXPECT_TRUE(own.own_data && own.restarted);
  EXPECT_TRUE(waitFor([&] { return data() == std::vector<int64_t>{1}; })) << n.wb.stderrText();
}

// A snapshot (and a server backup) is refused under every path where a
// second local user planted a link or a folder of theirs, or a folder all
// may write: the reply names the path, the log says why, and nothing is
// written where it leads; a restore does not read a snapshot put there. A
// snapshot in a new folder of the user's own below a root-owned sticky
// folder (as /tmp) is taken, made 0700, and restored.
TEST(OpsRoutes, SnapshotsRefuseFoldersAnotherUserControls) {
  if (!planted_test::possible()) GTEST_SKIP() << planted_test::kSkipReason;
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deployShop()) << n.wb.stderrText();
  const std::string svc(kShop);
  // The service may use every folder here, as a server of its own may:
  // what is judged is where other users can redirect its files.
  const std::string config = n.wb.dataDir() + "/apps/shop/services/" + svc + "/config.yaml";
  const std::string text = utils_test::fileText(config);
  const size_t line = text.find("\nexchange_dir: ");
  ASSERT_NE(line, std::string::npos) << text;
  writeText(config, text.substr(0, line) + "\nexchange_dir: \"/\"\n");
  ASSERT_TRUE(has(n.wb.postForm("/api/deploy", form({{"action", "restart"}, {"name", svc}})),
                  "\"success\":true"))
      << n.wb.stderrText();
  ASSERT_TRUE(n.openOrders(svc));
  planted_test::Playground play;
  const auto cases = play.plant();
  ASSERT_TRUE(play.ok());
  const std::string own_root = play.shared() + "/mine/snaps";
  const std::string good = own_root + "/good";
  ASSERT_TRUE(has(n.admin({{"action", "create-snapshot"}, {"service", svc},
                           {"backup_path", own_root}, {"name", "good"}}),
                  "\"success\":true"))
      << n.wb.stderrText();
  EXPECT_EQ(wb_test::fileMode(play.shared() + "/mine"), 0700);
  ASSERT_TRUE(fs::exists(good + "/manifest.json"));
  // A backup file of the service's own, copied below each planted path.
  const HttpReply own_backup = n.admin(
      {{"action", "create-backup"}, {"service", svc}, {"backup_path", play.own() + "/backups"}});
  ASSERT_TRUE(has(own_backup, "\"success\":true")) << own_backup.body;
  std::string own_backup_file;
  for (const auto& e : fs::directory_iterator(play.own() + "/backups")) {
    own_backup_file = e.path().string();
  }
  ASSERT_FALSE(own_backup_file.empty());

  int restores = 0;
  for (const auto& c : cases) {
    const std::string doubt = c.where + " " + c.why;
    const auto before = planted_test::namesIn(c.lands_in);
    // Every refusal says which folder or link is at fault and why, in the
    // reply itself: the user cannot read the service's log.
    EXPECT_EQ(n.admin({{"action", "create-snapshot"}, {"service", svc}, {"backup_path", c.path},
                       {"name", "s"}})
                  .body,
              R"({"success":false,"error":"Snapshot root )" + c.path +
                  " refused: a folder or link on the way is not the workbench's own: " + doubt +
                  R"("})")
        << c.name;
    EXPECT_TRUE(n.wb.waitForLog("refusing the snapshot folder " + c.path + ": " + doubt))
        << c.name;
    const std::string server_doubt = "UnsafePath (a folder or link on the way to '";
    for (const std::string route : {"/api/admin", "/api/backups"}) {
      const HttpReply backup =
          route == "/api/admin"
              ? n.admin({{"action", "create-backup"}, {"service", svc}, {"backup_path", c.path}})
              : n.wb.postForm(route, form({{"action", "create"}, {"service", svc},
                                           {"backup_path", c.path}}));
      EXPECT_EQ(backup.body, R"({"success":false,"error":"Backup into ')" + c.path +
                                 "' failed: " + server_doubt + c.path +
                                 "' is not the server's own: " + doubt + ")\"}")
          << route << " " << c.name;
    }
    EXPECT_EQ(planted_test::namesIn(c.lands_in), before) << c.name;

    // A backup file where the planted path leads is not restored.
    fs::copy_file(own_backup_file, c.lands_in + "/planted.orvane");
    const std::string planted = c.path + "/planted.orvane";
    const std::string backup_target = play.own() + "/restored" + std::to_string(++restores);
    for (const std::string route : {"/api/admin", "/api/backups"}) {
      const HttpReply restore =
          route == "/api/admin"
              ? n.admin({{"action", "restore-backup"}, {"service", svc}, {"backup_path", planted},
                         {"target_path", backup_target}})
              : n.wb.postForm(route, form({{"action", "restore"}, {"service", svc},
                                           {"backup_path", planted},
                                           {"target_path", backup_target}}));
      EXPECT_EQ(restore.body, R"({"success":false,"error":"Restore failed: )" + server_doubt +
                                  planted + "' is not the server's own: " + doubt + ")\"}")
          << route << " " << c.name;
      EXPECT_FALSE(fs::exists(backup_target)) << route << " " << c.name;
    }
    fs::remove(c.lands_in + "/planted.orvane");
    EXPECT_TRUE(n.insertOrder(svc, 100 + restores)) << "service left offline after " << c.name;

    // The good snapshot's files, put where the planted path leads.
    for (const auto& e : fs::directory_iterator(good)) {
      fs::copy_file(e.path(), c.lands_in + "/" + e.path().filename().string());
    }
    const std::string target = play.own() + "/restored" + std::to_string(++restores);
    EXPECT_EQ(n.admin({{"action", "restore-snapshot"}, {"service", svc}, {"backup_path", c.path},
                       {"target_path", target}})
                  .body,
              R"({"success":false,"error":"Snapshot folder refused: )" + doubt + R"("})")
        << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
    for (const auto& e : fs::directory_iterator(good)) {
      fs::remove(c.lands_in + "/" + e.path().filename().string());
    }
  }
  const std::string target = play.own() + "/restored-good";
  const HttpReply restored = n.admin({{"action", "restore-snapshot"}, {"service", svc},
                                      {"backup_path", good}, {"target_path", target}});
  EXPECT_TRUE(has(restored, "\"success\":true")) << restored.body << n.wb.stderrText();
  EXPECT_TRUE(fs::exists(target + "/logs"));
}

// A schedule is found by its name, so a second one of a name is refused
// (through the schedules route and the scheduled export alike), and so is
// a cron expression that can never match, like one that does not parse.
TEST(OpsRoutes, SchedulesRefuseADuplicateNameAndACronThatNeverMatches) {
  Node n;
  ASSERT_TRUE(n.up());
  auto sched = [&](const std::vector<std::pair<std::string, std::string>>& f) {
    return n.wb.postForm("/api/schedules", form(f));
  };
  auto create = [&](std::string_view name, std::string_view cron) {
    return sched({{"action", "create"}, {"name", std::string(name)}, {"service", "systemdb"},
                  {"task_type", "backup"}, {"cron_expr", std::string(cron)},
                  {"backup_path", "/b"}});
  };
  auto named = [&](std::string_view name) {
    auto v = utils::json::parse(n.wb.get("/api/schedules").body);
    size_t count = 0;
    for (const auto& s : v->find("schedules")->items()) count += s.find("name")->asString() == name;
    return count;
  };
  ASSERT_EQ(create("nightly", "0 2 * * *").body, R"({"success":true})");
  const std::string taken = R"({"success":false,"error":"Schedule 'nightly' already exists"})";
  EXPECT_EQ(create("nightly", "0 4 * * *").body, taken);
  EXPECT_EQ(n.wb.postForm("/api/export", form({{"manifest", "m"}, {"cron_expr", "0 5 * * *"},
                                                {"name", "nightly"}, {"service", "systemdb"}}))
                .body,
            taken);
  EXPECT_EQ(named("nightly"), 1u);
  EXPECT_EQ(n.wb.postForm("/api/import", form({{"manifest", "m"}, {"cron_expr", "0 5 * * *"},
                                                {"name", "load"}}))
                .body,
            R"({"success":true,"scheduled":true})");
  EXPECT_EQ(create("load", "0 2 * * *").body,
            R"({"success":false,"error":"Schedule 'load' already exists"})");
  // Delete frees the name; a name that is no schedule's is not found, as
  // on update.
  EXPECT_EQ(sched({{"action", "delete"}, {"name", "nightly"}}).body, R"({"success":true})");
  for (std::string_view action : {"delete", "update"}) {
    EXPECT_EQ(sched({{"action", std::string(action)}, {"name", "nightly"}}).body,
              R"({"success":false,"error":"Schedule not found"})")
        << action;
  }
  EXPECT_EQ(create("nightly", "0 4 * * *").body, R"({"success":true})");
  EXPECT_EQ(named("nightly"), 1u);

  const std::string never = "it never matches: none of its days of the month occurs in its months";
  for (std::string_view cron : {"0 0 30 2 *", "0 0 31 4,6,9,11 *", "0 0 31 2 1"}) {
    HttpReply r = create("impossible", cron);
    EXPECT_EQ(r.status, 400) << cron;
    EXPECT_EQ(r.body, R"({"success":false,"error":"Invalid cron expression ')" + std::string(cron) +
                          "': " + never + R"("})")
        << cron;
    HttpReply u = sched({{"action", "update"}, {"name", "nightly"}, {"cron_expr", std::string(cron)}});
    EXPECT_EQ(u.status, 400) << cron;
    EXPECT_EQ(n.wb.postForm("/api/export", form({{"manifest", "m"}, {"cron_expr", std::string(cron)},
                                                  {"name", "ex"}}))
                  .status,
              400)
        << cron;
  }
  EXPECT_EQ(named("impossible"), 0u);
  EXPECT_EQ(named("ex"), 0u);
  // Rare is not never: 29 February, also on a Monday only.
  EXPECT_EQ(create("leap", "0 0 29 2 *").body, R"({"success":true})");
  EXPECT_EQ(create("leap-monday", "0 0 29 2 1").body, R"({"success":true})");
}

// A schedule names a task the scheduler runs and a service the workbench
// knows, on create and on update, as does a scheduled export or import,
// and carries what its task needs to run (judged on what an update would
// leave); a refusal says why and stores nothing.
TEST(OpsRoutes, SchedulesRefuseAnUnknownTaskOrService) {
  Node n;
  ASSERT_TRUE(n.up());
  auto sched = [&](const std::vector<std::pair<std::string, std::string>>& f) {
    return n.wb.postForm("/api/schedules", form(f));
  };
  ASSERT_EQ(sched({{"action", "create"}, {"name", "kept"}, {"service", "systemdb"},
                   {"task_type", "stats"}, {"cron_expr", "0 3 * * *"}})
                .body,
            R"({"success":true})");
  const std::string listed = n.wb.get("/api/schedules").body;
  const std::string types =
      "it must be one of backup, restore, snapshot, stats, gc, truncate, export, import";
  // A scheduled export or import gets the same checks: it is a schedule.
  const std::pair<std::string, std::string> every_day{"cron_expr", "0 3 * * *"};
  const std::pair<std::string, std::string> manifest{"manifest", "store: s\n"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
    std::string_view route = "/api/schedules";
  } cases[] = {
      {{{"action", "create"}, {"name", "n2"}, {"service", "systemdb"}, {"task_type", "bogus"},
        {"cron_expr", "0 3 * * *"}},
       "Unknown task type 'bogus': " + types},
      {{{"action", "create"}, {"name", "n2"}, {"service", "systemdb"}, {"cron_expr", "0 3 * * *"}},
       "Unknown task type '': " + types},
      {{{"action", "create"}, {"name", "n2"}, {"service", "nosuchservice"}, {"task_type", "backup"},
        {"cron_expr", "0 3 * * *"}, {"backup_path", "/b"}},
       "Unknown service 'nosuchservice'"},
      {{{"action", "update"}, {"name", "kept"}, {"task_type", "Stats"}},
       "Unknown task type 'Stats': " + types},
      {{{"action", "update"}, {"name", "kept"}, {"service", "nosuchservice"}},
       "Unknown service 'nosuchservice'"},
      {{manifest, every_day, {"name", "ex"}, {"service", "nosuchservice"}},
       "Unknown service 'nosuchservice'", "/api/export"},
      {{manifest, every_day, {"name", "im"}, {"service", "nosuchservice"}},
       "Unknown service 'nosuchservice'", "/api/import"},
      {{manifest, every_day, {"name", "two\nlines"}, {"service", "systemdb"}},
       "Invalid schedule name", "/api/export"},
      {{manifest, every_day, {"service", "systemdb"}}, "Name required", "/api/import"},
      // What each task needs, or it fails at every run.
      {{{"action", "create"}, {"name", "n3"}, {"service", "systemdb"}, {"task_type", "backup"},
        every_day},
       "A backup schedule needs backup_path: without it every run would fail"},
      {{{"action", "create"}, {"name", "n3"}, {"service", "systemdb"}, {"task_type", "restore"},
        every_day},
       "A restore schedule needs backup_path and target_path: without it every run would fail"},
      {{{"action", "create"}, {"name", "n3"}, {"service", "systemdb"}, {"task_type", "restore"},
        every_day, {"backup_path", "/b/x.orvane"}},
       "A restore schedule needs target_path: without it every run would fail"},
      {{{"action", "create"}, {"name", "n3"}, {"service", "systemdb"}, {"task_type", "export"},
        every_day},
       "An export schedule needs manifest: without it every run would fail"},
      {{{"action", "create"}, {"name", "n3"}, {"service", "systemdb"}, {"task_type", "import"},
        every_day, {"manifest", ""}},
       "An import schedule needs manifest: without it every run would fail"},
      {{{"action", "update"}, {"name", "kept"}, {"task_type", "backup"}},
       "A backup schedule needs backup_path: without it every run would fail"},
  };
  for (const Case& c : cases) {
    HttpReply r = n.wb.postForm(c.route, form(c.fields));
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body, R"({"success":false,"error":")" + c.error + R"("})");
  }
  EXPECT_EQ(n.wb.get("/api/schedules").body, listed);
}

// An export replaces the files of an earlier export in its folder, so the
// same export can run again (by hand or every night); a failed export or
// import says why, after the fixed text.
TEST(OpsRoutes, ExportsRunAgainIntoTheirFolderAndFailuresSayWhy) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_EQ(n.wb.postForm("/api/schema", "action=create-store&ns=items&service=systemdb").body,
            R"({"success":true})");
  const std::string dir = n.wb.dir() + "/exports";
  fs::create_directories(dir);
  const std::string manifest = "store: items\nformat: json\noutput_dir: " + dir + "\n";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(has(n.query("systemdb", "items.insert({\"n\": " + std::to_string(i) + "})"),
                    "\"success\":true"));
    HttpReply ex = n.wb.postForm("/api/export", form({{"service", "systemdb"}, {"manifest", manifest}}));
    EXPECT_EQ(ex.body, R"({"success":true,"message":"exported )" + std::to_string(i) +
                           " documents to " + dir + R"(/export.json"})")
        << i;
    auto docs = utils::json::parse(utils_test::fileText(dir + "/export.json"));
    ASSERT_TRUE(docs && docs->isArray()) << i;
    EXPECT_EQ(docs->items().size(), static_cast<size_t>(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A FIFO another local user planted under the input's name in a shared
  // folder is refused at once, not waited on.
  const std::string shared = dir + "-shared";
  fs::create_directories(shared);
  ASSERT_EQ(::mkfifo((shared + "/export.json").c_str(), 0666), 0);
  struct Case {
    std::string_view route;
    std::string manifest;
    std::string reply;
  } cases[] = {
      {"/api/import", "store: items\nformat: json\noutput_dir: " + shared + "\n",
       R"({"success":false,"error":"Import failed: NotRegularFile in output_dir ')" + shared +
           R"('"})"},
      {"/api/export", "store: items\nformat: json\noutput_dir: " + dir + "/missing\n",
       R"({"success":false,"error":"Export failed: FileNotFound in output_dir ')" + dir +
           R"(/missing'"})"},
      {"/api/export", "store: nope\nformat: json\noutput_dir: " + dir + "\n",
       R"({"success":false,"error":"Export failed: StoreNotFound"})"},
      {"/api/import", "store: x\n", R"({"success":false,"error":"Import failed: MissingFormat"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(n.wb.postForm(c.route, form({{"service", "systemdb"}, {"manifest", c.manifest}})).body,
              c.reply)
        << c.manifest;
  }

  // A failed backup says why, and where it was to go: the path given, or
  // that there was none and the service has no backup_dir.
  writeText(dir + "/plain", "a file, not a folder");
  const struct {
    std::string path;
    std::string reply;
  } backups[] = {
      {"",
       R"({"success":false,"error":"Backup failed: BackupDirNotConfigured: no backup path was )"
       R"(given and the service's configuration sets no backup_dir; give a path or set )"
       R"(backup_dir in its config.yaml"})"},
      {dir + "/plain/sub",
       R"({"success":false,"error":"Backup into ')" + dir + R"(/plain/sub' failed: NotDir"})"},
  };
  for (const auto& c : backups) {
    EXPECT_EQ(n.wb.postForm("/api/backups", form({{"action", "create"}, {"service", "systemdb"},
                                                  {"backup_path", c.path}}))
                  .body,
              c.reply)
        << c.path;
  }
}

// A schedule stored through the route is run by the scheduler at its time
// (the scheduler looks once a minute, so this takes up to two minutes).
TEST(OpsRoutes, ScheduleCreatedHereRuns) {
  Node n;
  ASSERT_TRUE(n.up());
  const std::string dir = n.wb.dir() + "/every_minute";
  fs::create_directories(dir);
  ASSERT_EQ(n.wb.postForm("/api/schedules",
                          form({{"action", "create"}, {"name", "m"}, {"service", "systemdb"},
                                {"task_type", "backup"}, {"cron_expr", "* * * * *"},
                                {"backup_path", dir}}))
                .body,
            R"({"success":true})");
  EXPECT_TRUE(waitFor([&] { return !fs::is_empty(dir); })) << n.wb.stderrText();
}

// A new key for the login the workbench itself uses (the system database's
// admin, a deployed service's admin) is taken in the same step: the
// workbench keeps working with the service, and again after a restart,
// which logs in from ".credentials" and the service's record. Another
// user's new key changes nothing of the workbench's.
TEST(OpsRoutes, RegeneratingTheWorkbenchsOwnKeyKeepsItWorking) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deployShop()) << n.wb.stderrText();
  const std::string svc(kShop);
  auto usersListed = [&](const std::string& service) {
    return has(n.admin({{"action", "list-users"}, {"service", service}}), "\"success\":true");
  };
  ASSERT_TRUE(waitFor([&] { return usersListed(svc); }));
  ASSERT_TRUE(has(n.admin({{"action", "create-user"}, {"service", "systemdb"},
                           {"username", "reader"}, {"role", "2"}}),
                  "\"success\":true"));

  auto newKey = [&](const std::string& service, const std::string& user) {
    HttpReply r = n.admin({{"action", "regenerate-key"}, {"service", service}, {"username", user}});
    auto v = utils::json::parse(r.body);
    std::pair<std::string, std::string> out;
    if (!v || !v->isObject() || !v->find("key")) return out;
    out.first = v->find("key")->asString();
    if (const auto* m = v->find("message")) out.second = m->asString();
    return out;
  };
  auto [reader_key, reader_note] = newKey("systemdb", "reader");
  EXPECT_FALSE(reader_key.empty());
  EXPECT_EQ(reader_note, "");
  // The interface is connected to the service as a login of its own: the
  // record's admin still gets the new key, which the restart below uses.
  const std::string other_key = "d2ItdGVzdC1vcGVyYXRvci1rZXktMDEyMzQ1Njc4OWE=";
  ASSERT_TRUE(has(n.admin({{"action", "create-user"}, {"service", svc}, {"username", "operator"},
                           {"role", "0"}, {"key", other_key}}),
                  "\"success\":true"));
  ASSERT_TRUE(has(n.wb.postForm("/api/connect",
                                form({{"service", svc}, {"uid", "operator"}, {"key", other_key}})),
                  "\"success\":true"));

  std::string systemdb_key;
  for (const std::string& service : {std::string("systemdb"), svc}) {
    auto [key, note] = newKey(service, "admin");
    ASSERT_FALSE(key.empty()) << service;
    if (service == "systemdb") systemdb_key = key;
    EXPECT_EQ(note, "The workbench now logs in to '" + service +
                        "' as 'admin' with this key: the old key was replaced.");
    EXPECT_TRUE(usersListed(service)) << service;
  }
  EXPECT_EQ(utils_test::fileText(n.wb.dataDir() + "/.credentials"),
            "admin\n" + systemdb_key + "\n");

  n.wb.kill();
  n.wb.waitExit();
  ASSERT_TRUE(n.wb.start());
  ASSERT_TRUE(n.wb.waitForLog("Auto-connected to system DB")) << n.wb.stderrText();
  for (const std::string& service : {std::string("systemdb"), svc}) {
    EXPECT_TRUE(waitFor([&] { return usersListed(service); })) << service;
  }
}

// The workbench logs in to a service with the key its record holds, at
// every start. A new key it could not keep there is not made (the system
// database not answering, here); a key changed elsewhere that logs in
// through POST /api/connect is kept there, so a restart logs in with it.
TEST(OpsRoutes, KeysThatLogInReachTheServicesRecord) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deployShop()) << n.wb.stderrText();
  const std::string svc(kShop);
  auto usersListed = [&] {
    return has(n.admin({{"action", "list-users"}, {"service", svc}}), "\"success\":true");
  };
  ASSERT_TRUE(waitFor(usersListed));

  n.db.process().signal(SIGSTOP);
  HttpReply refused =
      n.admin({{"action", "regenerate-key"}, {"service", svc}, {"username", "admin"}});
  n.db.process().signal(SIGCONT);
  EXPECT_EQ(refused.body.rfind(R"({"success":false,"error":"Failed to regenerate key: the )"
                               R"(workbench could not read its record of ')" +
                                   svc + "', which must keep a new key of 'admin' (",
                               0),
            0u)
      << refused.body;
  EXPECT_NE(refused.body.find("the key was not changed"), std::string::npos) << refused.body;
  // The key is the one it was.
  EXPECT_TRUE(usersListed());

  // Another client changes the key of the service's admin, once the
  // records answer again.
  uint16_t port = 0;
  ASSERT_TRUE(waitFor([&] {
    auto rows = utils::json::parse(n.wb.get("/api/services").body);
    if (!rows || !rows->isArray()) return false;
    for (const auto& row : rows->items()) {
      const auto* name = row.find("name");
      const auto* p = row.find("port");
      if (name != nullptr && name->isString() && name->asString() == svc && p != nullptr) {
        port = static_cast<uint16_t>(p->asInt());
      }
    }
    return port != 0;
  }));
  auto other = tasks::admin_client::AdminClient::initDirect();
  ASSERT_TRUE(other->connect("127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" +
                             std::string(wb_test::adminKey())));
  auto changed = other->regenerateKey("admin");
  ASSERT_TRUE(changed.has_value());
  other.reset();
  HttpReply connected = n.wb.postForm(
      "/api/connect", form({{"service", svc}, {"uid", "admin"}, {"key", *changed}}));
  EXPECT_EQ(connected.body, R"({"success":true,"role":"admin"})");

  n.wb.kill();
  n.wb.waitExit();
  ASSERT_TRUE(n.wb.start());
  ASSERT_TRUE(n.wb.waitForLog("Auto-connected to system DB")) << n.wb.stderrText();
  EXPECT_TRUE(waitFor(usersListed)) << n.wb.stderrText();
}

// Data restored from a backup holds the keys of its time. After a backup,
// a new key for the service's admin and a rollback to the backup, the
// workbench logs in with the earlier key it kept (the refused one is not
// sent again, so the server never locks it out), keeps it in the service's
// record, and says so; a restart of the workbench logs in with it too.
// With the backup's key no longer kept, the reply says what to do, and the
// user can still connect with that key.
TEST(OpsRoutes, RollbackToAnEarlierKeyKeepsTheWorkbenchIn) {
  Node n;
  ASSERT_TRUE(n.up());
  ASSERT_TRUE(n.deployShop()) << n.wb.stderrText();
  const std::string svc(kShop);
  const std::string dir = n.wb.dataDir() + "/apps/shop/services/" + svc;
  ASSERT_TRUE(n.openOrders(svc));
  auto insert = [&](int v) { return n.insertOrder(svc, v); };
  auto data = [&] { return n.orders(svc); };
  ASSERT_TRUE(insert(1));
  const std::string bk = n.backUp(svc);
  ASSERT_FALSE(bk.empty()) << n.wb.stderrText();
  auto regenerate = [&] {
    return has(n.admin({{"action", "regenerate-key"}, {"service", svc}, {"username", "admin"}}),
               "\"success\":true");
  };
  auto restore = [&] {
    return n.wb.postForm("/api/backups", form({{"action", "restore"}, {"service", svc},
                                               {"backup_path", bk}, {"target_path", dir}}));
  };
  ASSERT_TRUE(regenerate());

  RestoreAnswer rolled = restoreAnswerOf(restore(), "result");
  ASSERT_TRUE(rolled.success) << n.wb.stderrText();
  EXPECT_TRUE(rolled.own_data && rolled.restarted);
  EXPECT_EQ(rolled.message, "Rolled '" + svc + "' back to " + bk +
                                ": it was restarted on the restored data. The restored data "
                                "brought back an earlier key of 'admin': the workbench now logs "
                                "in with it.");
  EXPECT_EQ(data(), (std::vector<int64_t>{1}));
  ASSERT_TRUE(insert(2));
  // The key never shows in the workbench's log.
  EXPECT_EQ(n.wb.stderrText().find(std::string(wb_test::adminKey())), std::string::npos);

  n.wb.kill();
  n.wb.waitExit();
  ASSERT_TRUE(n.wb.start());
  ASSERT_TRUE(n.wb.waitForLog("Auto-connected to system DB")) << n.wb.stderrText();
  EXPECT_TRUE(waitFor([&] { return data() == std::vector<int64_t>{1, 2}; })) << n.wb.stderrText();

  // The backup's key falls out of the keys kept, newest first, after more
  // new keys: every key tried is refused, and the reply says what to do.
  for (size_t i = 0; i <= tasks::services::AppServices::kMaxEarlierKeys; ++i) {
    ASSERT_TRUE(regenerate()) << i;
  }
  HttpReply lost = restore();
  EXPECT_EQ(lost.body,
            R"({"success":false,"error":"')" + svc + "' runs on the restored data, but it "
            "refuses the workbench's key of 'admin' and the earlier keys the workbench kept: the "
            "backup holds a key the workbench no longer has. Connect to '" + svc +
            R"(' with the key 'admin' had when the backup was made."})");
  EXPECT_EQ(n.query(svc, "orders.filter(n > 0)").body.find("\"success\":true"), std::string::npos);
  // Fewer wrong keys than the server's lock-out threshold: that key logs in.
  EXPECT_TRUE(has(n.wb.postForm("/api/connect", form({{"service", svc}, {"uid", "admin"},
                                                     {"key", std::string(wb_test::adminKey())}})),
                  "\"success\":true"))
      << n.wb.stderrText();
  EXPECT_EQ(data(), (std::vector<int64_t>{1}));
}

TEST(OpsUnits, VlogIdsAndNewestSamples) {
  using api::monitor::parseVlogIds;
  EXPECT_EQ(parseVlogIds("1,2"), std::string("\x01\x02", 2));
  EXPECT_EQ(parseVlogIds(" 0, 255 ,7"), std::string("\x00\xff\x07", 3));
  for (const char* bad : {"", ",", "256", "1,-2", "a", "1;2"}) {
    EXPECT_FALSE(parseVlogIds(bad)) << bad;
  }

  // Stored samples come in any order; the newest of the service are kept,
  // oldest first. A "ts" of another type reads 0, "data" that is no binary
  // reads "{}".
  auto sample = [](std::string_view service, int64_t ts, bool binary) {
    auto stats = bson::BsonDocument::empty();
    EXPECT_TRUE(stats.putInt64("ops", ts));
    auto doc = bson::BsonDocument::empty();
    EXPECT_TRUE(doc.putString("service", service));
    EXPECT_TRUE(doc.putInt64("ts", ts));
    if (binary) {
      EXPECT_TRUE(doc.put("data", bson::Value(bson::types::Binary{stats.data()})));
    } else {
      EXPECT_TRUE(doc.putDocument("data", stats));
    }
    return std::string(doc.data());
  };
  std::vector<std::string> docs;
  for (int64_t ts : {50, 10, 40, 20, 30}) docs.push_back(sample("orders", ts, true));
  docs.push_back(sample("other", 99, true));
  docs.push_back("junk");
  auto newest = api::monitor::newestSamples(docs, "orders", 3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].ts, 30);
  EXPECT_EQ(newest[2].ts, 50);
  EXPECT_EQ(newest[2].data, R"({"ops":50})");
  EXPECT_EQ(api::monitor::newestSamples({sample("orders", 5, false)}, "orders", 60)[0].data, "{}");
}

}  // namespace
