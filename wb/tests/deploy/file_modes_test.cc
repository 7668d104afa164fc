// End to end under umask 000: every folder and file the workbench and its
// services create takes its mode from the program, a snapshot never writes
// through links planted in a folder of its name, and a program another user
// could have swapped is not started.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "wb/tests/deploy/deploy_util.h"

// Named: the test programs are built as one unit, where names of
// anonymous namespaces would meet.
namespace file_modes_test {

namespace fs = std::filesystem;
using deploy_test::form;
using deploy_test::waitFor;
using wb_test::HttpReply;

bool has(const HttpReply& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

// Sets the process's umask (inherited by every program the test starts)
// until the end of the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every entry below `root` (links not followed) whose mode gives anything to
// others or writing to the group, as "path mode" lines.
std::string openEntriesBelow(const std::string& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 027) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      out += it->path().string() + " " + mode + "\n";
    }
  }
  return out;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Node : deploy_test::WorkbenchNode {
  HttpReply post(std::string_view route, const std::vector<std::pair<std::string, std::string>>& f) {
    return wb.postForm(route, form(f));
  }
};

TEST(FileModes, WhatTheWorkbenchAndItsServicesCreateIsPrivateUnderUmask000) {
  // The test's own data folder is made first, private: a folder all may
  // write on the way to where the programs keep data is refused.
  Node n;
  const ScopedUmask open_umask(0);
  ASSERT_TRUE(n.up());
  const std::string data = n.wb.dataDir();
  const std::string app = data + "/apps/shop";
  const std::string svc = "shop.db.main";
  const std::string dir = app + "/services/" + svc;
  // The service's own folder for the files of its backups, exports and
  // snapshots, the only one it may use.
  const std::string out = data + "/backups/" + svc;

  // App creation, its program, a service, its module, a document.
  ASSERT_TRUE(has(n.wb.postForm("/api/apps", "action=create&name=shop"), "\"success\":true"));
  auto [body, type] = deploy_test::multipart({{"action", "deploy-binary"}, {"name", "shop"}},
                                             "binary", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(n.wb.request("POST", "/api/deploy-app", body, {{"Content-Type", type}}).body,
            R"({"success":true})");
  ASSERT_EQ(n.post("/api/deploy", {{"action", "deploy"}, {"app", "shop"}, {"name", svc},
                                   {"config_yaml", deploy_test::serviceConfig("standalone")},
                                   {"admin_key", std::string(wb_test::adminKey())}})
                .body,
            R"({"success":true})")
      << n.wb.stderrText();
  const std::string module = deploy_test::appModule();
  ASSERT_FALSE(module.empty()) << "wasm_modules/app.wasm is not built";
  ASSERT_EQ(n.post("/api/deploy", {{"action", "update-wasm"}, {"app", "shop"}, {"name", svc},
                                   {"wasm_data", deploy_test::base64(module)}})
                .body,
            R"({"success":true})")
      << n.wb.stderrText();
  ASSERT_TRUE(waitFor([&] { return has(n.post("/api/connect", {{"service", svc}}), "true"); }));
  ASSERT_EQ(n.post("/api/schema", {{"action", "create-store"}, {"ns", "orders"}, {"service", svc}})
                .body,
            R"({"success":true})");
  ASSERT_TRUE(has(n.post("/api/query", {{"service", svc}, {"query", "orders.insert({\"n\": 1})"}}),
                  "\"success\":true"));

  // Backup, export, snapshot and the snapshot's restore into a new folder.
  ASSERT_TRUE(has(n.post("/api/backups", {{"action", "create"}, {"service", svc},
                                          {"backup_path", out + "/backups"}}),
                  "backup_path"))
      << n.wb.stderrText();
  // The export folder is the caller's; its files are the server's.
  ASSERT_EQ(::mkdir((out + "/export").c_str(), 0700), 0);
  ASSERT_TRUE(has(n.post("/api/export",
                         {{"service", svc},
                          {"manifest", "store: orders\nformat: json\noutput_dir: " + out +
                                           "/export\n"}}),
                  "\"success\":true"));
  ASSERT_TRUE(has(n.post("/api/admin", {{"action", "create-snapshot"}, {"service", svc},
                                        {"backup_path", out + "/snaps"}, {"name", "s1"}}),
                  "\"success\":true"))
      << n.wb.stderrText();
  ASSERT_TRUE(has(n.post("/api/admin", {{"action", "restore-snapshot"}, {"service", svc},
                                        {"backup_path", out + "/snaps/s1"},
                                        {"target_path", out + "/restored"}}),
                  "\"success\":true"))
      << n.wb.stderrText();

  const std::pair<std::string, int> modes[] = {
      {data + "/apps", 0750},
      {app, 0750},
      {app + "/public", 0750},
      {app + "/services", 0750},
      {app + "/orvane-app-shop", 0750},
      {app + "/app.log", 0640},
      {dir, 0750},
      {dir + "/wasm", 0750},
      {dir + "/tdb-" + svc, 0750},
      {dir + "/config.yaml", 0600},
      {dir + "/wasm/orvane.shop.wasm", 0600},
      {dir + "/stdout.log", 0640},
      {data + "/workbench.log", 0640},
      {out + "/snaps", 0700},
      {out + "/snaps/s1", 0700},
      {out + "/snaps/s1/data.orvane", 0600},
      {out + "/snaps/s1/service.yaml", 0600},
      {out + "/snaps/s1/service.wasm", 0600},
      {out + "/snaps/s1/manifest.json", 0600},
  };
  for (const auto& [path, mode] : modes) {
    EXPECT_EQ(wb_test::fileMode(path), mode) << path;
  }
  // And nothing else below them gives others anything or the group a write:
  // the services' data files, the backup, the export, the restored files.
  for (const std::string& root : {data, out}) {
    EXPECT_EQ(openEntriesBelow(root), "") << root;
  }

  // A snapshot into a folder that exists (here with links planted under the
  // names it would write) is refused, and no link is written through.
  const std::string planted = out + "/snaps/planted";
  fs::create_directories(planted);
  writeText(out + "/victim", "untouched");
  for (const char* name : {"service.yaml", "manifest.json"}) {
    fs::create_symlink(out + "/victim", planted + "/" + name);
  }
  EXPECT_EQ(n.post("/api/admin", {{"action", "create-snapshot"}, {"service", svc},
                                  {"backup_path", out + "/snaps"}, {"name", "planted"}})
                .body,
            R"({"success":false,"error":"A snapshot of that name exists already"})");
  EXPECT_EQ(deploy_test::readFile(out + "/victim"), "untouched");

  // A program in a folder others may write to, or one others may write, is
  // not started, and the log says why.
  ASSERT_EQ(::chmod(app.c_str(), 0770), 0);
  EXPECT_EQ(n.post("/api/deploy-app", {{"action", "restart"}, {"name", "shop"}}).body,
            R"({"success":false,"error":"Failed to restart app"})");
  EXPECT_TRUE(n.wb.waitForLog("refusing to start " + app + "/orvane-app-shop: " + app +
                              " is writable by group or others"));
  ASSERT_EQ(::chmod(app.c_str(), 0750), 0);
  const std::string prog = dir + "/tdb-" + svc;
  ASSERT_EQ(::chmod(prog.c_str(), 0757), 0);
  EXPECT_FALSE(has(n.post("/api/deploy", {{"action", "restart"}, {"name", svc}}),
                   "\"success\":true"));
  EXPECT_TRUE(n.wb.waitForLog("refusing to start " + prog + ": " + prog +
                              " is writable by group or others"));
}

}  // namespace file_modes_test
