// The workbench commands of the real orvctl binary against a recording
// stub workbench: what each command sends, what it prints and how it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ctl/src/deploy/client.h"
#include "ctl/src/deploy/service_config.h"
#include "ctl/tests/project_util.h"
#include "ctl/tests/stub_util.h"
#include "lib/bson/json_interop.h"

namespace ctl_test {
namespace {

// Canned replies by path and action ("" for any action); success otherwise.
class Workbench {
 public:
  // The handler picks its reply while holding mu_, because the test may change replies_ between
  // runs and the server reads it whenever a request comes in.
  Workbench()
      : stub_([this](const StubRequest& r) {
          std::lock_guard<std::mutex> lock(mu_);
          // Keys are the path, a blank and the action. A create request to /api/apps looks for
          // "/api/apps create" first and then for "/api/apps " with nothing after the blank, so a
          // reply set for one action wins over the one for any action.
          auto it = replies_.find(r.path + " " + r.action());
          if (it == replies_.end()) it = replies_.find(r.path + " ");
          StubReply reply;
          // Just the body is replaced. The status stays 200, so the refusals in these tests are
          // told by the JSON alone, never by the HTTP status.
          if (it != replies_.end()) reply.body = it->second;
          return reply;
        }) {}

  // A second answer for the same path and action replaces the first, which lets a test change the
  // workbench's mind between two runs. Answers for other pairs stay in force, so a refusal has to
  // be set back to success before a later step is tested.
  void answer(const std::string& path, const std::string& action, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path + " " + action] = body;
  }
  std::string url() const { return stub_.url(); }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  // "PATH action" of every request, in order.
  std::vector<std::string> calls() const {
    // A request without an action is listed as its bare path, with no blank after it, which is why
    // the log-in can be compared with kConnect directly.
    std::vector<std::string> out;
    for (const StubRequest& r : stub_.requests()) {
      out.push_back(r.path + (r.action().empty() ? "" : " " + r.action()));
    }
    return out;
  }
  // Matches the action alone, whatever the path, and keeps the order of arrival. The requests of
  // earlier runs in the same test are included.
  std::vector<StubRequest> withAction(const std::string& action) const {
    std::vector<StubRequest> out;
    for (const StubRequest& r : stub_.requests()) {
      if (r.action() == action) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the lock and
  // the replies exist before the server can call the handler and outlive it.
  StubServer stub_;
};

constexpr const char* kConnect = "/api/system-db/connect";

// GoogleTest builds a new fixture for each test, so the project, the replies and the recorded
// requests start fresh. Within one test they pile up over the runs, and counts below are either
// totals or differences from an earlier size.
class WorkbenchCmd : public ::testing::Test {
 protected:
  // The key holds a blank and an ampersand, so it arrives whole only if the command encodes its
  // form fields properly.
  std::vector<std::string> flags() const { return {"--server", wb_.url(), "--key", "K y&"}; }
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                const std::string& stdin_text = "", const std::string& cwd = "") {
    // The common flags go last, after the test's own arguments. Tests that need a bare command
    // line, an option without its value or another source for the key call p_.run instead.
    auto f = flags();
    args.insert(args.end(), f.begin(), f.end());
    return p_.run(args, std::move(env), stdin_text, cwd);
  }
  Project p_;
  Workbench wb_;
};

TEST_F(WorkbenchCmd, DeployServiceSendsItsConfigurationAndModule) {
  // The app is already there, and the command must take that refusal as good enough: the run still
  // ends with 0 and goes on to deploy the service.
  wb_.answer("/api/apps", "create", R"({"success":false,"error":"App already exists"})");
  RunResult r = run({"deploy", "--service", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(wb_.calls(), (std::vector<std::string>{std::string(kConnect), "/api/apps create",
                                                    "/api/deploy deploy",
                                                    "/api/deploy update-wasm"}));
  // This is a copy that is not const, since operator[] on the form adds a missing field as an
  // empty string. A field that was not sent therefore shows up as a failed comparison with "".
  auto reqs = wb_.requests();
  EXPECT_EQ(reqs[0].form["uid"], "admin");
  EXPECT_EQ(reqs[0].form["key"], "K y&");
  EXPECT_EQ(reqs[1].form["name"], "shop");
  EXPECT_EQ(reqs[1].form["description"], "My shop");
  EXPECT_EQ(reqs[2].form["app"], "shop");
  EXPECT_EQ(reqs[2].form["name"], "api");
  EXPECT_EQ(reqs[2].form["admin_key"], "K y&");
  EXPECT_EQ(reqs[2].form["config_yaml"], readText(p_.path("services/api/config.yaml")));
  const std::string module = readText(p_.path("services/api/zig-out/wasm/api.wasm"));
  // The length 4 is given because the text starts with a NUL byte, at which a plain C string would
  // end. The check comes first so that the upload below is compared with a real module and not
  // with an empty text.
  ASSERT_TRUE(module.starts_with(std::string("\0asm", 4)));
  EXPECT_EQ(reqs[3].form["wasm_data"], deploy::client::base64Encode(module));
  EXPECT_EQ(reqs[3].form["wasm_filename"], "orvane.api.wasm");
  EXPECT_EQ(reqs[3].form["app"], "shop");
  // The whole of standard error is compared, so an extra, missing or reordered progress line fails
  // the test. The default success reply is what leads to "Service created".
  EXPECT_EQ(r.err, "orvctl deploy --service api\n"
                   "  Authenticating with " + wb_.url() + "...\n"
                   "  Building WASM in services/api...\n"
                   "  Ensuring app 'shop' exists...\n"
                   "  Deploying service 'api' under app 'shop'...\n"
                   "  Service created\n"
                   "  Uploading WASM (1 KB)...\n"
                   "Done! Service 'api' deployed with WASM to " + wb_.url() + "\n");
}

TEST_F(WorkbenchCmd, DeployServiceJudgesTheWorkbenchsReplies) {
  // An existing service is updated; a second deploy works.
  wb_.answer("/api/deploy", "deploy", R"({"success":false,"error":"Service already exists"})");
  RunResult again = run({"deploy", "--service", "api"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "  Service already exists, updating WASM...\n"
                                  "  Applying config.yaml to the running service...\n"));
  // This is the reference for the checks further down: the total stays at 1 as long as the later,
  // refused runs upload nothing.
  EXPECT_EQ(wb_.withAction("update-wasm").size(), 1u);
  // The changed settings reach the running service before the restart.
  auto set = wb_.withAction("set-config");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].path, "/api/admin");
  EXPECT_EQ(set[0].form["service"], "api");
  // The expected JSON is made from the project's config.yaml by the deploy code's own functions.
  // The check is about what set-config carries, not about how YAML is turned into JSON.
  EXPECT_EQ(set[0].form["config"],
            *bson::json_interop::toJson(*deploy::service_config::runtimeSettings(
                readText(p_.path("services/api/config.yaml")))));
  std::vector<std::string> calls = wb_.calls();
  // Being second to last leaves room for one call after it, the module upload, so the settings are
  // sent before the new module.
  EXPECT_EQ(calls[calls.size() - 2], "/api/admin set-config");

  // A service that does not take the settings is not restarted.
  wb_.answer("/api/admin", "set-config", R"({"success":false,"error":"Not connected"})");
  RunResult not_applied = run({"deploy", "--service", "api"});
  EXPECT_EQ(not_applied.status, 1);
  EXPECT_TRUE(contains(not_applied.err, "Error: the workbench did not apply config.yaml: Not connected\n"));
  // Still the one upload of the first run: the refused settings stopped this run before it could
  // send a module.
  EXPECT_EQ(wb_.withAction("update-wasm").size(), 1u);
  // Back to success, so that the next runs can fail only for the reason each of them sets up.
  wb_.answer("/api/admin", "set-config", R"({"success":true})");

  // Any other refusal stops before the upload and names the reason.
  wb_.answer("/api/deploy", "deploy", R"({"success":false,"error":"App not found"})");
  RunResult refused = run({"deploy", "--service", "api"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "Error: deploy of service 'api' refused: App not found\n"));
  EXPECT_TRUE(refused.err.ends_with("error: DeployFailed\n")) << refused.err;
  EXPECT_EQ(wb_.withAction("update-wasm").size(), 1u);

  // A refused module upload is a failure with the workbench's reply.
  wb_.answer("/api/deploy", "deploy", R"({"success":true})");
  wb_.answer("/api/deploy", "update-wasm", R"({"success":false,"error":"Invalid WASM binary"})");
  RunResult bad_module = run({"deploy", "--service", "api"});
  EXPECT_EQ(bad_module.status, 1);
  EXPECT_TRUE(contains(bad_module.err, "deploy-wasm failed: " +
                                           std::string(R"({"success":false,"error":"Invalid WASM binary"})")));

  // A refused log-in says which key was refused (where it came from, a
  // fingerprint), never the key.
  wb_.answer(kConnect, "", R"({"success":false,"error":"Authentication failed. Check your admin key."})");
  RunResult denied = run({"deploy", "--service", "api"});
  EXPECT_EQ(denied.status, 1);
  // The message names --key because flags() passes the key there. The fingerprint is computed here
  // from the same key, so the test does not depend on how a fingerprint looks.
  EXPECT_TRUE(contains(denied.err, "Error: Authentication failed\n  the workbench refused the key "
                                   "of 'admin' from --key (fingerprint " +
                                       deploy::config::keyFingerprint("K y&") +
                                       "): Authentication failed. Check your admin key.\n"
                                       "error: AuthFailed\n"))
      << denied.err;
  EXPECT_FALSE(contains(denied.err, "K y&"));
}

// The scaffolding writes no app.yaml: a deploy without one says how to
// write it.
TEST_F(WorkbenchCmd, DeployAppWithoutAppYamlShowsOne) {
  // One level below the project: neither here nor two levels up.
  std::filesystem::create_directories(p_.path("bare"));
  RunResult r = run({"deploy", "--app"}, {}, "", "bare");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: app.yaml not found. Run from the project root or a service "
                              "directory.\nCreate one at the project root naming the app on the "
                              "workbench, e.g.:\n  name: shop\n  description: My shop\n"))
      << r.err;
  // Not even the log-in is sent: app.yaml is looked for before the workbench is contacted.
  EXPECT_TRUE(wb_.calls().empty());
}

TEST_F(WorkbenchCmd, DeployAppUploadsProgramAndPublicTree) {
  writeText(p_.path("public/index.html"), "<html></html>");
  // The content ends in CR LF, the same two bytes that come before a multipart boundary. A writer
  // or reader that trims line ends would lose them, and the comparison below would show it.
  writeText(p_.path("public/css/site.css"), "body{}\r\n");
  // The link must not be uploaded as a file of its own. If it were, there would be seven calls
  // instead of six, and three static files in the summary.
  std::filesystem::create_symlink("index.html", p_.path("public/link.html"));
  const std::string log = p_.scratch("zig.log");
  RunResult r = run({"deploy", "--app"}, {"ZIG_STANDIN_LOG=" + log});
  ASSERT_EQ(r.status, 0) << r.err;
  // The log holds the folder the build ran in and its arguments. Comparing the whole file also
  // shows that Zig was started once.
  EXPECT_EQ(readText(log), p_.root() + " build -Doptimize=ReleaseFast\n");

  auto uploads = wb_.requests();
  std::vector<std::string> calls = wb_.calls();
  // Six calls are two before the binary, the binary itself, the two static files and the restart.
  // The size is asserted first because the fixed indexes below rely on it.
  ASSERT_EQ(calls.size(), 6u) << r.err;
  EXPECT_EQ(calls[2], "/api/deploy-app deploy-binary");
  EXPECT_EQ(calls[5], "/api/app-lifecycle restart");
  MultipartParts bin = parseMultipart(uploads[2].content_type, uploads[2].body);
  EXPECT_EQ(bin.data["name"], "shop");
  EXPECT_EQ(bin.filename["binary"], "app.bin");
  EXPECT_EQ(bin.data["binary"], readText(p_.path("zig-out/bin/shop")));
  std::map<std::string, std::string> files;
  // The order in which a folder is listed is not fixed, so the two uploads are gathered in a map
  // by path and compared as a set.
  for (int k : {3, 4}) {
    MultipartParts f = parseMultipart(uploads[k].content_type, uploads[k].body);
    EXPECT_EQ(f.data["action"], "deploy-file");
    // The file name repeats the path relative to public/, so css/site.css keeps its folder and is
    // not cut down to site.css.
    EXPECT_EQ(f.filename["file"], f.data["path"]);
    files[f.data["path"]] = f.data["file"];
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"index.html", "<html></html>"},
                                                       {"css/site.css", "body{}\r\n"}}));
  EXPECT_EQ(uploads[5].form["app"], "shop");
  EXPECT_TRUE(r.err.ends_with("Done! App 'shop' deployed and started on " + wb_.url() +
                              " (2 static files)\n"))
      << r.err;

  // A refused static file is a failure, not a count.
  wb_.answer("/api/deploy-app", "deploy-file", R"({"success":false,"error":"Invalid path"})");
  RunResult refused = run({"deploy", "--app"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "refused: Invalid path\n")) << refused.err;
  EXPECT_FALSE(contains(refused.err, "Done!"));
}

TEST_F(WorkbenchCmd, BuildFailuresStopTheDeploy) {
  TempDir empty_bin;
  struct Case {
    std::vector<std::string> env;
    std::string expect;
  };
  // The cases are a build that fails with output, a build ended by a signal and a Zig that cannot
  // be found. The last one replaces PATH and relies on /usr/bin and /bin having no zig.
  const std::vector<Case> cases = {
      {{"ZIG_STANDIN=fail"}, "Error: Build failed\nsrc/main.zig:1:1: error: stand-in build failure\n"},
      {{"ZIG_STANDIN=signal"}, "Error: Build failed (ended by signal 9)\n"},
      {{"PATH=" + empty_bin.path() + ":/usr/bin:/bin"}, "install Zig from https://ziglang.org/download/"},
  };
  // Three cases by two commands make six runs: the app's build and the service's build must report
  // the same failure in the same words.
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"deploy", "--app"}, std::vector<std::string>{"deploy", "--service", "api"}}) {
      RunResult r = run(args, c.env);
      EXPECT_EQ(r.status, 1) << c.env[0];
      EXPECT_TRUE(contains(r.err, c.expect)) << r.err;
      EXPECT_TRUE(r.err.ends_with("error: BuildFailed\n")) << r.err;
    }
  }
  // A service folder that is not there is named; Zig is on PATH and is
  // not what is missing.
  RunResult no_folder = run({"deploy", "--service", "nosuch"});
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_TRUE(contains(no_folder.err, "Error: Failed to run zig build in services/nosuch\n"
                                      "  services/nosuch: FileNotFound\n"))
      << no_folder.err;
  EXPECT_FALSE(contains(no_folder.err, "ziglang.org")) << no_folder.err;
  // The app is made only once there is a build to put in it.
  for (const std::string& call : wb_.calls()) EXPECT_EQ(call, kConnect);
}

TEST_F(WorkbenchCmd, DeployAllGoesOnAfterAFailureAndSaysSo) {
  // Without its configuration the web service cannot be deployed, while the app and api still can.
  // The run must do those two and end with 1 all the same.
  std::filesystem::remove(p_.path("services/web/config.yaml"));
  RunResult r = run({"deploy", "--all"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "=== Deploying app ===\n"));
  EXPECT_TRUE(contains(r.err, "  No public/ directory, skipping static files\n"));
  EXPECT_TRUE(contains(r.err, "\n--- api ---\n"));
  EXPECT_TRUE(contains(r.err, "Done! Service 'api' deployed"));
  EXPECT_TRUE(contains(r.err, "\n--- web ---\n"));
  EXPECT_TRUE(contains(r.err, "Error: services/web/config.yaml not found\n  Failed: error.NoConfig\n"));
  // A service that is tried gets a "--- name ---" line, so the lack of one shows that the name was
  // not taken for a service.
  for (const char* skipped : {".cache", "link", "notes.txt"}) {
    EXPECT_FALSE(contains(r.err, std::string("--- ") + skipped)) << skipped;
  }
  ASSERT_EQ(wb_.withAction("update-wasm").size(), 1u);
  EXPECT_EQ(wb_.withAction("update-wasm")[0].form["name"], "api");

  writeText(p_.path("services/web/config.yaml"), "name: web\n");
  // With the file back the same command ends with 0, which shows that web alone made the first run
  // fail.
  EXPECT_EQ(run({"deploy", "--all"}).status, 0);

  // Without services/ the app alone is deployed.
  RunResult in_service = run({"deploy", "--all"}, {}, "", "services/api");
  EXPECT_TRUE(contains(in_service.err, "No services/ directory found\n")) << in_service.err;
}

TEST_F(WorkbenchCmd, LifecycleAddressesAppAndServicesByTheirDeployedNames) {
  RunResult one = run({"start", "--service", "api"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(contains(one.err, "  Starting service 'api'...\n"));
  auto reqs = wb_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/deploy");
  // The whole body is compared, so the order of the fields is fixed too. A service is addressed by
  // "name" at /api/deploy, an app by "app" at /api/app-lifecycle.
  EXPECT_EQ(reqs[1].body, "action=start&name=api");

  RunResult app = run({"stop", "--app"});
  ASSERT_EQ(app.status, 0) << app.err;
  EXPECT_TRUE(contains(app.err, "  Stopping app 'shop'...\n"));
  EXPECT_EQ(wb_.requests().back().path, "/api/app-lifecycle");
  EXPECT_EQ(wb_.requests().back().body, "action=stop&app=shop");

  size_t before = wb_.requests().size();
  // No scope is given: restart then covers the app and the services, as --all does.
  RunResult all = run({"restart"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> bodies;
  // Starts at before + 1 to skip this run's own log-in. Of the four requests it adds, the
  // remaining three are the actions.
  for (size_t k = before + 1; k < wb_.requests().size(); ++k) bodies.push_back(wb_.requests()[k].body);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "action=restart&app=shop");
  // The app must come first, so it is left out of the sort. The services may follow in either
  // order.
  std::sort(bodies.begin() + 1, bodies.end());
  EXPECT_EQ(bodies[1], "action=restart&name=api");
  EXPECT_EQ(bodies[2], "action=restart&name=web");

  // A refusal is shown and makes the command fail; the others still run.
  wb_.answer("/api/app-lifecycle", "stop", R"({"success":false,"error":"App name is required"})");
  before = wb_.requests().size();
  RunResult refused = run({"stop", "--all"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "warning(lifecycle): app-lifecycle response: "
                                    R"({"success":false,"error":"App name is required"})" "\n"));
  EXPECT_TRUE(refused.err.ends_with("error: CommandFailed\n")) << refused.err;
  // Four again: the log-in, the refused app and both services, so the refusal did not cut the run
  // short.
  EXPECT_EQ(wb_.requests().size(), before + 4);

  RunResult from_service = run({"restart", "--all"}, {}, "", "services/api");
  EXPECT_EQ(from_service.status, 0);
  EXPECT_TRUE(contains(from_service.err, "No services/ directory found.\n"));

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"stop", "--service"}, std::vector<std::string>{"stop", "--apps"}}) {
    // Run without the common flags, since "--service" has to be the last argument for its value to
    // be missing.
    RunResult u = p_.run(bad);
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.err, "Usage: orvctl stop --app | --service <name> | --all [common flags]\n");
  }
}

TEST_F(WorkbenchCmd, StatusTableAndMaskedKeys) {
  // The second service has no cpu_percent or rss_mb and a pid of 0. The table must show these as
  // 0.0, 0.0 and "-" rather than reject the reply.
  wb_.answer("/api/services", "",
             R"([{"name":"api","description":"","admin_uid":"admin","admin_key":"s3cret",)"
             R"("service_type":"standalone","status":"running","port":24000,"pid":4242,)"
             R"("cpu_percent":1.25,"rss_mb":12.5,"app":"shop"},)"
             R"({"name":"web","status":"stopped","port":24002,"pid":0,"app":"shop"}])");
  wb_.answer("/api/apps", "",
             R"({"success":true,"apps":[{"name":"shop","services":[{"name":"api"},{"name":"web"}]},)"
             R"({"name":"a \"b\"","services":[]}]})");
  TempDir elsewhere;
  RunResult r = run({"status"}, {}, "", "");
  ASSERT_EQ(r.status, 0) << r.err;
  // The CPU value 1.25 is printed as 1.2: it lies exactly between 1.2 and 1.3, and the tie goes to
  // the even digit. The app name with escaped quotes is printed with plain ones.
  EXPECT_EQ(r.err,
            "\nSERVICE              APP        STATE      PORT     PID      CPU%     RSS(MB)\n"
            "-------------------- ---------- ---------- -------- -------- -------- --------\n"
            "api                  shop       running    24000    4242     1.2      12.5    \n"
            "web                  shop       stopped    24002    -        0.0      0.0     \n"
            "\nAPPS:\n  shop\n  a \"b\"\n");  // the apps' names, not their services''
  EXPECT_FALSE(contains(r.err, "s3cret"));

  RunResult one = run({"status", "--service", "web"});
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(one.err.ends_with("web                  shop       stopped    24002    -        0.0      0.0     \n"));
  // A name the workbench does not list is a mistake, said as one.
  RunResult none = run({"status", "--service", "web.db.command"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: unknown service 'web.db.command': the workbench has no service of "
                      "that name (it has: api, web)\nerror: ServiceNotFound\n");

  // A null port makes the list unreadable, and the error then quotes the raw reply. The admin key
  // in it must be masked even though the reply could not be parsed as services.
  wb_.answer("/api/services", "", R"([{"name":"api","admin_key":"s3cret","port":null}])");
  RunResult bad = run({"status"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: failed to parse /api/services response: UnexpectedToken\n"
                     R"(Raw body: [{"name":"api","admin_key":"***","port":null}])"
                     "\nerror: InvalidResponse\n");

  // A refusal is read from the reply's structure, however it is spaced.
  for (std::string refusal : {R"({"success":false,"error":"Not connected to the system database"})",
                              R"({ "success" : false, "error" : "Not connected to the system database" })"}) {
    // A refusal is an object where a list is expected. Both spellings must give the same message,
    // so a search for one fixed piece of text would not do.
    wb_.answer("/api/services", "", refusal);
    RunResult refused = run({"status"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: the workbench could not list services: Not connected to the system "
              "database\nerror: InvalidResponse\n")
        << refusal;
  }
}

TEST_F(WorkbenchCmd, UndeployAsksFirstAndReportsRefusals) {
  struct Answer {
    std::string input;
    bool go;
  };
  // The first letter after leading blanks decides, in either case: " Yep" is a yes even without a
  // line end, while "ok" is a no. An empty line and the end of input both count as no.
  for (const Answer& a : std::vector<Answer>{{"y\n", true}, {" Yep", true}, {"\n", false},
                                             {"N\n", false}, {"ok\n", false}, {"", false}}) {
    size_t before = wb_.requests().size();
    RunResult r = run({"undeploy", "--app"}, {}, a.input);
    EXPECT_EQ(r.status, 0) << a.input;
    EXPECT_TRUE(contains(r.err, "\nThis will delete app 'shop' from " + wb_.url() +
                                    " (services must already be undeployed).\nContinue? [y/N] "));
    EXPECT_EQ(contains(r.err, "Done! App 'shop' deleted.\n"), a.go) << a.input;
    EXPECT_EQ(contains(r.err, "Aborted.\n"), !a.go) << a.input;
    // A yes costs two requests, the log-in and the delete. A no costs none, so the question comes
    // before the log-in. Declining is not an error, and the status is 0 either way.
    EXPECT_EQ(wb_.requests().size() - before, a.go ? 2u : 0u) << a.input;
  }
  // The four answers after " Yep" sent nothing, so the last recorded request is still the delete
  // from that run.
  EXPECT_EQ(wb_.requests().back().body, "action=delete&name=shop");

  RunResult forced = run({"undeploy", "-f", "--service", "api"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_FALSE(contains(forced.err, "Continue?"));
  EXPECT_EQ(wb_.requests().back().body, "action=undeploy&app=shop&name=api");

  // Every service is tried, the app goes last, and a refusal fails the run.
  size_t before = wb_.requests().size();
  RunResult all = run({"undeploy", "--all", "--force"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.err.ends_with("\nDone! 2/2 services undeployed.\n")) << all.err;
  // The log-in, two services and the app make four. The app is deleted last because the workbench
  // may refuse to delete one that still has services.
  EXPECT_EQ(wb_.requests().size() - before, 4u);
  EXPECT_EQ(wb_.requests().back().body, "action=delete&name=shop");

  wb_.answer("/api/apps", "delete", R"({"success":false,"error":"Cannot delete app with active services"})");
  RunResult app_refused = run({"undeploy", "--app", "--force"});
  EXPECT_EQ(app_refused.status, 1);
  EXPECT_TRUE(contains(app_refused.err, "warning(undeploy): delete-app response: "));
  EXPECT_TRUE(contains(app_refused.err, "Cannot delete app with active services"));
  EXPECT_FALSE(contains(app_refused.err, "Done!"));

  // The app's deletion is allowed again, so the failure of the next run can come only from the
  // services. Both are tried, hence 0/2 and 2 failed.
  wb_.answer("/api/apps", "delete", R"({"success":true})");
  wb_.answer("/api/deploy", "undeploy", R"({"success":false,"error":"Undeploy from command node only"})");
  RunResult svc_refused = run({"undeploy", "--all", "--force"});
  EXPECT_EQ(svc_refused.status, 1);
  EXPECT_TRUE(contains(svc_refused.err, "Done! 0/2 services undeployed, 2 failed.\n")) << svc_refused.err;

  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"undeploy"}, std::vector<std::string>{"undeploy", "--service"}}) {
    RunResult u = p_.run(usage);
    // The usage text ends with status 0 here, unlike start, stop and restart, which end with 1 for
    // the same mistake.
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.err, "Usage: orvctl undeploy --app | --service <name> | --all [common flags]\n");
  }
}

TEST_F(WorkbenchCmd, DryRunSendsNothing) {
  RunResult r = run({"deploy", "--all", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wb_.requests().empty());
  EXPECT_TRUE(contains(r.err, "orvctl deploy --app  [dry-run: no network changes]\n"));
  // The 20 bytes are the form "uid=admin&key=K+y%26": 9 for the uid, 1 for the ampersand and 10
  // for the key field. The blank must become "+", as "%20" would make it 22.
  EXPECT_TRUE(contains(r.err, "  [dry-run] POST " + wb_.url() + kConnect +
                                  " (20 bytes, application/x-www-form-urlencoded)\n"));
  EXPECT_TRUE(contains(r.err, "  [dry-run] POST " + wb_.url() + "/api/deploy-app ("));
  EXPECT_TRUE(contains(r.err, "Done! Service 'web' deployed with WASM to " + wb_.url()));
  // A dry run leaves out the requests but not the local work, so the module has to be there
  // afterwards.
  EXPECT_TRUE(exists(p_.path("services/web/zig-out/wasm/web.wasm")));

  // A dry run does not imply --force: the question is still asked, and the "y" is needed to get to
  // the steps that would follow.
  RunResult undeploy = run({"undeploy", "--all", "--dry-run"}, {}, "y\n");
  EXPECT_EQ(undeploy.status, 0) << undeploy.err;
  EXPECT_TRUE(contains(undeploy.err, "Continue? [y/N] "));
  EXPECT_TRUE(wb_.requests().empty());

  for (const char* cmd : {"start", "stop", "restart"}) {
    EXPECT_EQ(run({cmd, "--dry-run"}).status, 0) << cmd;
  }
  EXPECT_TRUE(wb_.requests().empty());
}

TEST_F(WorkbenchCmd, ConfigurationSourcesReachTheRequests) {
  // The top level names a host that cannot be resolved, as .invalid is a reserved ending, and the
  // profile names the stub. A request that arrives therefore proves that the profile's server wins
  // over the top one.
  writeText(p_.home() + "/.orvctl/config.yaml",
            "server: http://file.invalid:1\nkey: filekey\nprofiles:\n  - name: stub\n    server: " +
                wb_.url() + "\n    uid: profileuid\n");
  RunResult r = p_.run({"stop", "--app", "--profile", "stub"}, {"VEQ_KEY=envkey"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = wb_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].form["uid"], "profileuid");
  // The key is set in the file as "filekey" and in the environment as "envkey", and the
  // environment wins. The profile itself gives no key.
  EXPECT_EQ(reqs[0].form["key"], "envkey");

  // The default workbench address.
  writeText(p_.home() + "/.orvctl/config.yaml", "key: k\n");
  // With no server configured the default is used. The dry run prints the address, so it can be
  // checked without anything listening there.
  RunResult def = p_.run({"status", "--dry-run"});
  EXPECT_TRUE(contains(def.err, "  [dry-run] GET http://127.0.0.1:2368/api/services\n")) << def.err;

  // This file has a server but no key, and no flag or variable supplies one, so the command must
  // stop. The start and the end of the help text are compared, not the wording between them.
  writeText(p_.home() + "/.orvctl/config.yaml", "server: http://x:1\n");
  RunResult nokey = p_.run({"status"});
  EXPECT_EQ(nokey.status, 1);
  EXPECT_TRUE(nokey.err.starts_with("Error: 'key' is required but not found.\n"));
  EXPECT_TRUE(nokey.err.ends_with("  EOF\nerror: InvalidConfig\n"));
}

TEST_F(WorkbenchCmd, UsageLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string deploy = "Usage: orvctl deploy --app | --service <name> | --all [common flags]\n";
  // Status and text are both fixed for each command. An incomplete or unknown deploy option gives
  // the usage line with 0, while start, backup and restore end with 1. Backup and restore have a
  // shorter message once the first argument is there but a required option is not.
  const std::vector<Case> cases = {
      {{"deploy"}, 0, deploy},
      {{"deploy", "--service"}, 0, deploy},
      {{"deploy", "--bogus"}, 0, deploy},
      {{"deploy", "--server"}, 0, deploy},
      {{"start", "--service"}, 1, "Usage: orvctl start --app | --service <name> | --all [common flags]\n"},
      {{"backup"}, 1,
       "Usage: orvctl backup <service> [--name <snap>] [--root <dir>] [--archive] [common flags]\n"},
      {{"backup", "svc", "--root"}, 1,
       "orvctl backup: missing snapshot root directory. Pass --root <path>.\n"},
      {{"restore"}, 1,
       "Usage: orvctl restore <snapshot_path_or_archive> --service <name> --target <path> [common "
       "flags]\n"},
      {{"restore", "snap", "--service", "svc"}, 1,
       "orvctl restore: --service and --target are required.\n"},
  };
  for (const Case& c : cases) {
    // p_.run is used because the flags added by run() would follow a trailing "--service",
    // "--server" or "--root", which must stay without a value here.
    RunResult r = p_.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace ctl_test
