// End to end: app creation, program and file upload (multipart), the apps
// list and the lifecycle route against a real workbench and system
// database, with a small shell script as the app's program.

#include <gtest/gtest.h>
#include <signal.h>

#include "wb/tests/deploy/deploy_util.h"

namespace {

using wb_test::HttpReply;

// Writes its port file, then waits to be stopped.
constexpr std::string_view kProgram = "#!/bin/sh\necho 8123 > port\nexec sleep 600\n";

// Requests go through the workbench's HTTP port, while pidOf reads the data folder directly, so a
// test can compare what a route answers with what is on disk.
struct AppNode : deploy_test::WorkbenchNode {
  HttpReply upload(const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string_view file_field, std::string_view data) {
    // The content type is taken together with the body because a multipart header must name the
    // same boundary that separates the parts.
    auto [body, type] = deploy_test::multipart(fields, file_field, data);
    return wb.request("POST", "/api/deploy-app", body, {{"Content-Type", type}});
  }
  HttpReply lifecycle(std::string_view action, std::string_view app) {
    // Both values are pasted into the form unencoded, so a caller must not pass characters such as
    // & or + that mean something there.
    return wb.postForm("/api/app-lifecycle",
                       "action=" + std::string(action) + "&app=" + std::string(app));
  }
  int pidOf(std::string_view app) {
    const std::string p = deploy_test::readFile(wb.dataDir() + "/apps/" + std::string(app) + "/pid");
    // Zero stands for an empty read. Callers check for a positive number before using the pid with
    // kill, where 0 would address the test's own process group.
    return p.empty() ? 0 : std::stoi(p);
  }
};

// The steps build on each other: "web" gets a program and goes through the whole lifecycle, while
// "api" only takes the next port, 8001, and must still be listed untouched at the end.
TEST(AppDeploy, UploadListLifecycleDelete) {
  AppNode n;
  ASSERT_TRUE(n.up());
  EXPECT_EQ(n.wb.postForm("/api/apps", "action=create&name=web&description=Site").body,
            "{\"success\":true,\"port\":8000}");
  EXPECT_EQ(n.wb.postForm("/api/apps", "action=create&name=api").body,
            "{\"success\":true,\"port\":8001}");
  EXPECT_EQ(n.wb.postForm("/api/apps", "action=create&name=web").body,
            "{\"success\":false,\"error\":\"App already exists\"}");

  // The upload also starts the program: no start action is sent before the list is expected to
  // show it running.
  HttpReply r = n.upload({{"action", "deploy-binary"}, {"name", "web"}}, "binary", kProgram);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true}");
  const std::string dir = n.wb.dataDir() + "/apps/web";
  EXPECT_EQ(deploy_test::readFile(dir + "/orvane-app-web"), kProgram);
  // The program writes its port file only after it has started, so the list is polled. The port
  // shown is the script's own 8123, not the 8000 given when the app was created.
  ASSERT_TRUE(deploy_test::waitFor([&] {
    return n.wb.get("/api/apps").body.find("\"shell_status\":\"running\",\"shell_port\":8123") !=
           std::string::npos;
  })) << n.wb.get("/api/apps").body;
  const int first = n.pidOf("web");
  ASSERT_GT(first, 0);

  r = n.upload({{"action", "deploy-file"}, {"name", "web"}, {"path", "css/site.css"}}, "file",
               "body{}");
  EXPECT_EQ(r.body, "{\"success\":true}");
  EXPECT_EQ(deploy_test::readFile(dir + "/public/css/site.css"), "body{}");

  struct Refusal {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field;
    std::string error;
  };
  // Each row breaks one thing. "Deploy-binary" differs only in case, so actions are matched
  // exactly, and "ghost" is a valid name that was never created.
  const Refusal refusals[] = {
      {{{"action", "deploy-file"}, {"name", "web"}, {"path", "../escape.txt"}}, "file",
       "Invalid path"},
      {{{"action", "deploy-file"}, {"name", "web"}, {"path", "/etc/x"}}, "file", "Invalid path"},
      {{{"action", "deploy-file"}, {"name", "../web"}, {"path", "x"}}, "file", "Invalid app name"},
      {{{"action", "deploy-binary"}, {"name", "web"}}, "other",
       "Binary file is required (field: binary)"},
      {{{"action", "Deploy-binary"}, {"name", "web"}}, "binary",
       "Unknown action. Use: deploy-binary, deploy-file, restart"},
      {{{"action", "deploy-binary"}, {"name", "ghost"}}, "binary", "Failed to write binary"},
  };
  for (const Refusal& c : refusals) {
    r = n.upload(c.fields, c.field, "x");
    // A refusal still has HTTP status 200, so only the body tells it from a success.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"" + c.error + "\"}") << c.error;
  }
  // From the public folder, "../escape.txt" would land in the app's own folder, which is why the
  // file is looked for here.
  EXPECT_FALSE(deploy_test::fileExists(dir + "/escape.txt"));
  EXPECT_FALSE(deploy_test::fileExists(n.wb.dataDir() + "/apps/ghost"));

  // A start of a running app does not spawn a second copy.
  r = n.lifecycle("start", "web");
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"AlreadyRunning\"}");
  EXPECT_EQ(n.pidOf("web"), first);
  r = n.lifecycle("stop", "web");
  EXPECT_EQ(r.body, "{\"success\":true,\"status\":\"stopped\",\"port\":8123}");
  // Signal 0 only asks whether the pid exists. An exited process that nobody has reaped still
  // counts as existing, so the stop must have finished with the program before it replies.
  EXPECT_NE(::kill(first, 0), 0);
  r = n.lifecycle("start", "web");
  EXPECT_NE(r.body.find("{\"success\":true,\"status\":\"running\""), std::string::npos) << r.body;
  r = n.lifecycle("restart", "web");
  EXPECT_NE(r.body.find("\"status\":\"running\""), std::string::npos) << r.body;
  // Read after the restart, so this is the restarted program's pid and not that of the start just
  // before it.
  const int second = n.pidOf("web");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(n.lifecycle("Start", "web").body,
            "{\"success\":false,\"error\":\"Unknown action. Use: start, stop, restart\"}");
  EXPECT_EQ(n.lifecycle("start", "").body,
            "{\"success\":false,\"error\":\"App name is required\"}");
  EXPECT_EQ(n.lifecycle("stop", "..").body, "{\"success\":false,\"error\":\"Invalid app name\"}");
  // Every action on an app that was never created is refused, not answered
  // as done.
  for (const char* action : {"start", "stop", "restart"}) {
    EXPECT_EQ(n.lifecycle(action, "nosuch").body,
              "{\"success\":false,\"error\":\"App not found\"}")
        << action;
  }
  EXPECT_GT(n.pidOf("web"), 0);
  EXPECT_EQ(::kill(second, 0), 0) << "an action on another app touched this one";

  // Deleting the app stops its program and removes its folder.
  EXPECT_EQ(n.wb.postForm("/api/apps", "action=delete&name=web").body, "{\"success\":true}");
  EXPECT_NE(::kill(second, 0), 0) << "the app's program outlived its app";
  EXPECT_FALSE(deploy_test::fileExists(dir));
  const std::string list = n.wb.get("/api/apps").body;
  EXPECT_EQ(list.find("\"name\":\"web\""), std::string::npos);
  // The whole entry is compared, so "api" must keep its port 8001 and show zeros for a program it
  // never had.
  EXPECT_NE(list.find("{\"name\":\"api\",\"description\":\"\",\"path\":\"" + n.wb.dataDir() +
                      "/apps/api\",\"port\":8001,\"status\":\"unknown\",\"services\":[],"
                      "\"shell_status\":\"not_deployed\",\"shell_port\":0,\"shell_pid\":0}"),
            std::string::npos)
      << list;
  EXPECT_EQ(n.wb.postForm("/api/apps", "action=delete&name=nope").body,
            "{\"success\":false,\"error\":\"App not found\"}");
  EXPECT_EQ(n.wb.postForm("/api/apps", "action=create&name=a/b").body,
            "{\"success\":false,\"error\":\"Invalid app name\"}");
}

// The start-up is written out step by step so that the first requests go out before the workbench
// is connected to its system database.
TEST(AppDeploy, RawRoutesNeedTheGate) {
  AppNode n;
  ASSERT_TRUE(n.db.ok());
  n.wb.writeConfig(n.db.port());
  ASSERT_TRUE(n.wb.start());
  // No app "web" exists here, yet the answer is 401 and not a write error: the gate is passed
  // before the upload is looked at.
  HttpReply r = n.upload({{"action", "deploy-binary"}, {"name", "web"}}, "binary", kProgram);
  EXPECT_EQ(r.status, 401);
  r = n.wb.postForm("/api/deploy-replica", "action=deploy&name=x");
  EXPECT_EQ(r.status, 401);
  ASSERT_TRUE(n.wb.connectSystemDb());
  // A command node has no replica route.
  r = n.wb.postForm("/api/deploy-replica", "action=deploy&name=x");
  // Once connected, the same request gets past the gate and fails on the node's role instead.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"success\":false,\"error\":\"This endpoint is only available on query nodes\"}");
}

}  // namespace
