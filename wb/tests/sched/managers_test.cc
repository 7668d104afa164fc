#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "wb/src/tasks/app_manager.h"
#include "wb/src/tasks/process_util.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/tests/sched/sched_util.h"

namespace {

using tasks::service_manager::ServiceManager;
using tasks::service_manager::ServiceState;
using utils::Error;
namespace pu = tasks::process_util;
using sched_test::fileExists;
using sched_test::readFile;

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class ServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing the test started may outlive it.
    for (auto [app, name] : started_) (void)sm_.stop(app, name);
  }
  std::string dirOf(const std::string& app, const std::string& name) {
    return app.empty() ? data_.path() + "/services/" + name
                       : data_.path() + "/apps/" + app + "/services/" + name;
  }
  void remember(const std::string& app, const std::string& name) { started_.push_back({app, name}); }

  sched_test::TempDir data_;
  ServiceManager sm_{data_.path(), sched_test::orvaneBin()};
  std::vector<std::pair<std::string, std::string>> started_;
};

TEST_F(ServiceManagerTest, DeployRunsTheServerInItsDirectory) {
  const std::string dir = dirOf("shop", "orders");
  const std::string config = sched_test::serverConfig(dir) + "# kept byte for byte: \t\"'$\n";
  remember("shop", "orders");
  ASSERT_TRUE(sm_.deploy("shop", "orders", config));
  EXPECT_TRUE(fileExists(dir + "/wasm"));
  EXPECT_EQ(readFile(dir + "/config.yaml"), config);
  EXPECT_TRUE(isExecutable(dir + "/tdb-orders"));
  EXPECT_EQ(readFile(dir + "/tdb-orders").size(), readFile(sched_test::orvaneBin()).size());
  ASSERT_NE(sched_test::waitListening(dir), 0);
  auto st = sm_.status("shop", "orders");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ServiceState::running);
  ASSERT_TRUE(st->pid);
  EXPECT_EQ(readFile(dir + "/pid"), std::to_string(*st->pid));
  EXPECT_TRUE(fileExists(dir + "/stdout.log"));
  EXPECT_TRUE(fileExists(dir + "/stderr.log"));

  // One process per service.
  EXPECT_EQ(sm_.deploy("shop", "orders", config).error(), Error::AlreadyRunning);
  EXPECT_EQ(sm_.start("shop", "orders").error(), Error::AlreadyRunning);

  ASSERT_TRUE(sm_.stop("shop", "orders"));
  EXPECT_FALSE(pu::isAliveByPid(*st->pid));
  EXPECT_FALSE(fileExists(dir + "/pid"));
  EXPECT_TRUE(sm_.stopRequested("shop", "orders"));
  EXPECT_EQ(sm_.status("shop", "orders")->state, ServiceState::stopped);

  // A missing program copy is copied again; the logs are appended to.
  ::unlink((dir + "/tdb-orders").c_str());
  const size_t offset = sched_test::logSize(dir);
  const size_t stdout_before = readFile(dir + "/stdout.log").size();
  ASSERT_TRUE(sm_.start("shop", "orders"));
  EXPECT_FALSE(sm_.stopRequested("shop", "orders"));
  EXPECT_TRUE(isExecutable(dir + "/tdb-orders"));
  ASSERT_NE(sched_test::waitListening(dir, offset), 0);
  EXPECT_GE(readFile(dir + "/stdout.log").size(), stdout_before);

  // Undeploy stops and leaves the directory.
  sm_.undeploy("shop", "orders");
  EXPECT_EQ(sm_.status("shop", "orders")->state, ServiceState::stopped);
  EXPECT_TRUE(fileExists(dir + "/config.yaml"));
}

TEST_F(ServiceManagerTest, StatusForgetsDeadAndForeignProcesses) {
  const std::string dir = dirOf("", "solo");
  remember("", "solo");
  ASSERT_TRUE(sm_.deploy("", "solo", sched_test::serverConfig(dir)));
  auto st = sm_.status("", "solo");
  ASSERT_TRUE(st && st->pid);
  ::kill(*st->pid, SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return sm_.status("", "solo")->state == ServiceState::stopped; }));
  EXPECT_FALSE(fileExists(dir + "/pid"));
  EXPECT_EQ(sm_.status("", "solo")->state, ServiceState::stopped);

  // A PID file naming a live process that is not the service's (a reused
  // PID): not running, and stop never signals it.
  ASSERT_TRUE(pu::writePidFile(dir, ::getpid()));
  EXPECT_EQ(sm_.status("", "solo")->state, ServiceState::stopped);
  ASSERT_TRUE(pu::writePidFile(dir, ::getpid()));
  ASSERT_TRUE(sm_.stop("", "solo"));
  EXPECT_TRUE(pu::isAliveByPid(::getpid()));
  // PID files that would address process groups are ignored.
  sched_test::writeFile(dir + "/pid", "-1");
  EXPECT_EQ(sm_.status("", "solo")->state, ServiceState::stopped);
  ASSERT_TRUE(sm_.stop("", "solo"));

  // Stop without a PID file succeeds; start without config.yaml fails
  // without spawning.
  ::unlink((dir + "/pid").c_str());
  ASSERT_TRUE(sm_.stop("", "solo"));
  ::unlink((dir + "/config.yaml").c_str());
  EXPECT_EQ(sm_.start("", "solo").error(), Error::MissingConfig);
  EXPECT_FALSE(fileExists(dir + "/pid"));
}

TEST_F(ServiceManagerTest, BadNamesNeverReachAPathOrCommand) {
  for (const char* name : {"../escape", "a b", "x;touch pwned", "$(id)", ".."}) {
    EXPECT_EQ(sm_.deploy("", name, "port: 0\n").error(), Error::InvalidName) << name;
    EXPECT_EQ(sm_.start("app", name).error(), Error::InvalidName) << name;
    EXPECT_EQ(sm_.status(name, "svc").error(), Error::InvalidName) << name;
  }
  EXPECT_EQ(sm_.createAppDir("../x").error(), Error::InvalidName);
  ASSERT_TRUE(sm_.createAppDir("shop"));
  EXPECT_TRUE(fileExists(data_.path() + "/apps/shop/services"));
  EXPECT_FALSE(fileExists(data_.path() + "/../escape"));
}

TEST(ServiceManagerStop, ProcessIgnoringTermIsKilled) {
  sched_test::TempDir data;
  sched_test::ProgramDir programs;
  const std::string prog = programs.path() + "/stubborn";
  sched_test::writeFile(prog, "#!/bin/sh\ntrap '' TERM\necho ready\nwhile :; do sleep 0.1; done\n", true);
  ServiceManager sm(data.path(), prog);
  ASSERT_TRUE(sm.deploy("", "stubborn", "port: 0\n"));
  auto st = sm.status("", "stubborn");
  ASSERT_TRUE(st && st->pid);
  // SIGTERM is ignored only once the script has set its trap.
  ASSERT_TRUE(sched_test::waitFor(
      [&] { return readFile(data.path() + "/services/stubborn/stdout.log") == "ready\n"; }));
  const auto t0 = std::chrono::steady_clock::now();
  const std::string log = sched_test::logOf([&] { ASSERT_TRUE(sm.stop("", "stubborn")); });
  const auto waited = std::chrono::steady_clock::now() - t0;
  // 50 polls of 100 ms after SIGTERM, then SIGKILL.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_FALSE(pu::isAliveByPid(*st->pid));
  const size_t warned =
      log.find("pid " + std::to_string(*st->pid) + " did not exit after SIGTERM, sending SIGKILL");
  EXPECT_NE(warned, std::string::npos) << log;
  EXPECT_LT(warned, log.find("stopped service 'stubborn'")) << log;
  EXPECT_FALSE(sched_test::fileExists(data.path() + "/services/stubborn/pid"));
}

TEST(ServiceManagerRestart, FailedRestartIsNoStopRequest) {
  sched_test::TempDir data;
  sched_test::ProgramDir programs;
  const std::string prog = programs.path() + "/idle";
  sched_test::writeFile(prog, "#!/bin/sh\nexec sleep 600\n", true);
  ServiceManager sm(data.path(), prog);
  ASSERT_TRUE(sm.deploy("", "idle", "port: 0\n"));
  ::unlink((data.path() + "/services/idle/config.yaml").c_str());
  // The start half fails; the service is down but nobody asked for that,
  // so the watchdog may restart it.
  EXPECT_EQ(sm.restart("", "idle").error(), Error::MissingConfig);
  EXPECT_EQ(sm.status("", "idle")->state, ServiceState::stopped);
  EXPECT_FALSE(sm.stopRequested("", "idle"));
}

// A program that someone besides the workbench's user and root could
// change (the file, a folder above it, a link on its way) is neither copied
// nor run, by a deploy or by a start that copies it again; the log says
// which path and why.
TEST(ServiceManagerSource, ProgramOthersCouldChangeIsNeitherCopiedNorRun) {
  sched_test::TempDir data;
  sched_test::ProgramDir programs;
  const std::string p = programs.path();
  const std::string script = "#!/bin/sh\nexec sleep 600\n";
  ASSERT_EQ(::mkdir((p + "/own").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((p + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((p + "/open").c_str(), 0777), 0);  // as a shared folder is
  sched_test::writeFile(p + "/own/prog", script, true);
  sched_test::writeFile(p + "/own/loose", script, true);
  ASSERT_EQ(::chmod((p + "/own/loose").c_str(), 0775), 0);
  sched_test::writeFile(p + "/open/prog", script, true);
  ASSERT_EQ(::symlink((p + "/own/prog").c_str(), (p + "/open/link").c_str()), 0);
  ASSERT_EQ(::symlink((p + "/open/prog").c_str(), (p + "/own/link").c_str()), 0);
  struct Case {
    std::string prog;
    std::string because;
  };
  std::vector<Case> cases = {
      {p + "/own/loose", p + "/own/loose is writable by group or others"},
      {p + "/open/prog", p + "/open is writable by group or others"},
      {p + "/open/link", p + "/open is writable by group or others"},
      {p + "/own/link", p + "/open is writable by group or others"},
  };
  // Links right in /tmp, as another user can leave them there.
  sched_test::TempDir below_tmp;
  struct Unlink {
    std::vector<std::string> paths;
    ~Unlink() {
      for (const std::string& path : paths) ::unlink(path.c_str());
    }
  } in_tmp;
  const std::string ours = below_tmp.path() + "-ours";
  in_tmp.paths.push_back(ours);
  ASSERT_EQ(::symlink((p + "/own/prog").c_str(), ours.c_str()), 0);
  if (::geteuid() == 0) {
    // Only root can hand a file or a link to another user (nobody).
    sched_test::writeFile(p + "/own/theirs", script, true);
    ASSERT_EQ(::chown((p + "/own/theirs").c_str(), 65534, 65534), 0);
    cases.push_back({p + "/own/theirs", p + "/own/theirs belongs to another user"});
    // Whoever owns a link picks what it leads to, here a program of root's
    // own: the link itself, a link for a folder on the way, and one that
    // another link leads to.
    const std::string to_file = below_tmp.path() + "-theirs";
    const std::string to_folder = below_tmp.path() + "-theirs-dir";
    in_tmp.paths.insert(in_tmp.paths.end(), {to_file, to_folder});
    ASSERT_EQ(::symlink((p + "/own/prog").c_str(), to_file.c_str()), 0);
    ASSERT_EQ(::symlink((p + "/own").c_str(), to_folder.c_str()), 0);
    ASSERT_EQ(::symlink(to_file.c_str(), (p + "/own/chain").c_str()), 0);
    for (const std::string& link : {to_file, to_folder}) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    const std::string because = " is a link that belongs to another user";
    cases.push_back({to_file, to_file + because});
    cases.push_back({to_folder + "/prog", to_folder + because});
    cases.push_back({p + "/own/chain", to_file + because});
  }
  for (const Case& c : cases) {
    ServiceManager sm(data.path(), c.prog);
    const std::string dir = data.path() + "/services/svc";
    const std::string log = sched_test::logOf([&] {
      EXPECT_EQ(sm.deploy("", "svc", "port: 0\n").error(), Error::PermissionDenied) << c.prog;
      // A start finds no copy and copies again: refused alike.
      EXPECT_EQ(sm.start("", "svc").error(), Error::PermissionDenied) << c.prog;
    });
    EXPECT_NE(log.find("refusing to copy the program " + c.prog + ": " + c.because),
              std::string::npos)
        << log;
    EXPECT_FALSE(fileExists(dir + "/tdb-svc")) << c.prog;
    EXPECT_FALSE(fileExists(dir + "/pid")) << c.prog;
  }
  // The same script, owned and kept by the user alone, runs; also in a
  // folder of the user's own under /tmp, which everybody writes but whose
  // sticky bit keeps others from replacing what is the user's there, and
  // through a link of the user's own there.
  sched_test::writeFile(below_tmp.path() + "/prog", script, true);
  for (const std::string& prog : {p + "/own/prog", below_tmp.path() + "/prog", ours}) {
    ServiceManager sm(data.path(), prog);
    ASSERT_TRUE(sm.deploy("", "svc", "port: 0\n")) << prog;
    EXPECT_TRUE(fileExists(data.path() + "/services/svc/pid")) << prog;
    EXPECT_TRUE(sm.stop("", "svc")) << prog;
  }
}

TEST(ServiceManagerCommands, BinaryName) {
  EXPECT_EQ(ServiceManager::binaryName("orders"), "tdb-orders");
}

class AppManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)am_.stop("shop"); }
  std::string adir() const { return data_.path() + "/apps/shop"; }
  void install(std::string_view script) {
    ::mkdir((data_.path() + "/apps").c_str(), 0755);
    ::mkdir(adir().c_str(), 0755);
    sched_test::writeFile(adir() + "/orvane-app-shop", script, true);
  }
  sched_test::TempDir data_;
  tasks::app_manager::AppManager am_{data_.path()};
};

TEST_F(AppManagerTest, LifecycleFromTheAppDirectory) {
  EXPECT_EQ(am_.status("shop").state, "not_deployed");
  install("#!/bin/sh\necho up\necho oops >&2\nexec sleep 30\n");
  sched_test::writeFile(adir() + "/port", "8001\n");
  auto st = am_.status("shop");
  EXPECT_EQ(st.state, "stopped");
  EXPECT_EQ(st.port, 8001);

  ASSERT_TRUE(am_.start("shop"));
  st = am_.status("shop");
  ASSERT_EQ(st.state, "running");
  ASSERT_TRUE(st.pid);
  EXPECT_EQ(readFile(adir() + "/pid"), std::to_string(*st.pid));
  EXPECT_TRUE(sched_test::waitFor([&] { return readFile(adir() + "/app.log") == "up\n"; }));
  EXPECT_TRUE(sched_test::waitFor([&] { return readFile(adir() + "/app-error.log") == "oops\n"; }));
  EXPECT_EQ(am_.start("shop").error(), Error::AlreadyRunning);

  ASSERT_TRUE(am_.stop("shop"));
  EXPECT_FALSE(pu::isAliveByPid(*st.pid));
  EXPECT_FALSE(fileExists(adir() + "/pid"));
  EXPECT_EQ(am_.status("shop").state, "stopped");

  // A restart of an app that is not running starts it.
  ASSERT_TRUE(am_.restart("shop"));
  EXPECT_EQ(am_.status("shop").state, "running");
}

TEST_F(AppManagerTest, AnAppThatEndsShowsCrashedOnce) {
  install("#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(am_.start("shop"));
  ASSERT_TRUE(sched_test::waitFor([&] { return am_.status("shop").state == "crashed"; }));
  EXPECT_FALSE(fileExists(adir() + "/pid"));
  EXPECT_EQ(am_.status("shop").state, "stopped");
}

TEST_F(AppManagerTest, PortFileAndBadNames) {
  install("#!/bin/sh\nexec sleep 30\n");
  const std::pair<const char*, uint16_t> cases[] = {
      {"8000", 8000}, {" 9000 \r\n", 9000}, {"65536", 0}, {"80a", 0}, {"", 0}, {"-1", 0}};
  for (auto [text, want] : cases) {
    sched_test::writeFile(adir() + "/port", text);
    EXPECT_EQ(am_.status("shop").port, want) << text;
  }
  ::unlink((adir() + "/orvane-app-shop").c_str());
  EXPECT_EQ(am_.status("shop").state, "not_deployed");
  EXPECT_EQ(am_.status("shop").port, 0);
  EXPECT_EQ(am_.start("shop").error(), Error::SpawnFailed);
  EXPECT_FALSE(fileExists(adir() + "/pid"));
  EXPECT_EQ(am_.start("../shop").error(), Error::InvalidName);
  EXPECT_EQ(am_.status("a b").state, "not_deployed");
}

}  // namespace

namespace {

TEST_F(AppManagerTest, StopKillsAtOnceEvenAnAppIgnoringTerm) {
  install("#!/bin/sh\ntrap '' TERM\necho ready\nwhile :; do sleep 0.1; done\n");
  ASSERT_TRUE(am_.start("shop"));
  ASSERT_TRUE(sched_test::waitFor([&] { return readFile(adir() + "/app.log") == "ready\n"; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(am_.stop("shop"));
  // No SIGTERM grace period: gone at the first polls.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(am_.status("shop").state, "stopped");
}

}  // namespace
