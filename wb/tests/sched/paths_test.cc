/*
 * Checks the layers that stand between a request and the file system or the kernel: names become
 * paths only after a check, folders are created and taken back, and processes are spawned,
 * recorded in a PID file, polled and killed. The path tests work on strings, except the exchange
 * folder one, which needs real folders and links because the answer depends on where they lead.
 * The process tests start real programs in a temporary folder that also serves as their working
 * directory, then poll, since an exit shows only some time later. No fixture is shared; each test
 * builds its own folders.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/process_util.h"
#include "lib/utils/tests/wait.h"
#include "wb/tests/sched/sched_util.h"

namespace {

using tasks::paths::Paths;
using utils::Error;
namespace pu = tasks::process_util;

TEST(Paths, NamesAreCheckedBeforeTheyBecomePaths) {
  const std::string long_ok(tasks::paths::kMaxNameLength, 'a');
  const std::string too_long(tasks::paths::kMaxNameLength + 1, 'a');
  // Dots and a leading dash are fine inside a name: only the whole names "." and ".." are refused,
  // so "..x" passes. The two long strings sit on either side of the limit, which is itself still
  // allowed.
  for (std::string_view good : {"orders", "orders.db.1", "a-b_c.D9", "..x", "-rf", long_ok.c_str()}) {
    EXPECT_TRUE(tasks::paths::checkName(good)) << good;
  }
  // One bad character anywhere is enough, including a line break or a letter outside ASCII.
  for (std::string_view bad : {"", ".", "..", "a/b", "../etc", "a b", "x;rm", "$(id)", "a\nb",
                               "ä", too_long.c_str()}) {
    EXPECT_EQ(tasks::paths::checkName(bad).error(), Error::InvalidName) << bad;
  }
  const Paths p("/data");
  // Both the app and the service position are checked, so neither can climb out of the data
  // folder.
  EXPECT_EQ(p.serviceDir("", "../../etc").error(), Error::InvalidName);
  EXPECT_EQ(p.serviceDir("..", "svc").error(), Error::InvalidName);
  EXPECT_EQ(p.appDir("a/b").error(), Error::InvalidName);
  // An empty app is an error here, while serviceDir takes it to mean a service that belongs to no
  // app.
  EXPECT_EQ(p.appDir("").error(), Error::InvalidName);
}

TEST(Paths, Layout) {
  const Paths p("/data");
  EXPECT_EQ(*p.appDir("shop"), "/data/apps/shop");
  EXPECT_EQ(*p.appPublic("shop"), "/data/apps/shop/public");
  EXPECT_EQ(*p.appServicesDir("shop"), "/data/apps/shop/services");
  EXPECT_EQ(*p.serviceDir("", "systemdb"), "/data/services/systemdb");
  EXPECT_EQ(*p.serviceDir("shop", "orders"), "/data/apps/shop/services/orders");
  EXPECT_EQ(*p.serviceConfig("shop", "orders"), "/data/apps/shop/services/orders/config.yaml");
  EXPECT_EQ(*p.serviceWasmDir("", "orders"), "/data/services/orders/wasm");
  // The wasm file is named after the part before the first ".db.": "orders.db.1.db.2" gives
  // "orders", though the folder keeps the full name.
  EXPECT_EQ(*p.serviceWasm("shop", "orders.db.1.db.2"),
            "/data/apps/shop/services/orders.db.1.db.2/wasm/orvane.orders.wasm");
  // With nothing before ".db." the base is empty, hence the two dots in a row.
  EXPECT_EQ(*p.serviceWasm("", ".db.x"), "/data/services/.db.x/wasm/orvane..wasm");
  EXPECT_EQ(tasks::paths::baseName("plain"), "plain");
}

// A path is outside an exchange folder as the kernel places the part of it
// that exists: ".." and links that lead out are outside, another spelling
// of the folder is inside.
TEST(Paths, OutsideTheExchangeFolder) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time out of each other's folders.
  const std::string root = fs::temp_directory_path() / ("orv_paths_" + std::to_string(::getpid()));
  const std::string ex = root + "/backups/svc";
  fs::create_directories(ex + "/sub");
  fs::create_directories(root + "/other");
  // One link leads out of the exchange folder and one leads into it, so comparing the text of the
  // paths would get both wrong.
  fs::create_symlink(root + "/other", ex + "/out");
  fs::create_symlink(ex + "/sub", root + "/in");
  const std::string why = "it lies outside the service's exchange folder '" + ex + "'";
  // "svc2" starts with the same text as "svc" but is a sibling, so a match must end at a folder
  // boundary. "/sub/../../x" climbs from sub to svc to backups and ends at backups/x, outside. A
  // relative path is not reported as outside.
  const struct {
    std::string path;
    bool outside;
  } cases[] = {
      {ex, false},           {ex + "/", false},          {ex + "/sub/new/deeper", false},
      {root + "/in/x", false}, {"relative/path", false},
      {root + "/backups/svc2", true}, {root + "/backups", true}, {ex + "/../svc2", true},
      {ex + "/out/x", true},  {ex + "/sub/../../x", true}, {"/x/", true},
  };
  for (const auto& c : cases) {
    const auto got = tasks::paths::outsideExchange(c.path, ex);
    EXPECT_EQ(got.has_value(), c.outside) << c.path;
    if (got) {
      EXPECT_EQ(*got, why) << c.path;
    }
  }
  // Without an exchange folder there is no limit to break, so no path counts as outside.
  EXPECT_FALSE(tasks::paths::outsideExchange("/x", ""));
  fs::remove_all(root);
}

// What making a folder adds, and its removal when the request fails: only
// the folders it made, and only while they are empty.
TEST(FileUtil, FoldersARequestMadeGoAgain) {
  namespace fs = std::filesystem;
  const std::string root = fs::temp_directory_path() / ("orv_made_" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string path = root + "/a/b/c";
  // The outermost folder comes first, and the trailing slash adds no entry of its own. The list
  // must be taken before makeDirs, after which nothing is missing.
  const auto made = tasks::file_util::missingFolders(path + "/");
  EXPECT_EQ(made, (std::vector<std::string>{root + "/a", root + "/a/b", root + "/a/b/c"}));
  EXPECT_TRUE(tasks::file_util::missingFolders(root).empty());
  ASSERT_TRUE(tasks::file_util::makeDirs(path));
  // Something another request put in the middle one stays, with its folders.
  fs::create_directories(root + "/a/b/theirs");
  tasks::file_util::removeEmptyFolders(made);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(root + "/a/b/theirs"));
  fs::remove_all(root + "/a/b/theirs");
  // The same list works a second time: c is already gone, which does not keep b and then a from
  // being removed. root was there before and is not in the list, so it stays.
  tasks::file_util::removeEmptyFolders(made);
  EXPECT_FALSE(fs::exists(root + "/a"));
  EXPECT_TRUE(fs::exists(root));
  fs::remove_all(root);
}

TEST(PidFile, ReadTable) {
  sched_test::TempDir dir;
  EXPECT_EQ(pu::readPidFile(dir.path()).error(), Error::FileNotFound);
  // 0 can stand for an error because "0" itself is refused. 2147483648 is one more than an int
  // holds and must fail rather than wrap; negative numbers would make kill() address a group or
  // every process.
  struct Case {
    const char* text;
    int want;  // 0: InvalidPidFile
  } cases[] = {{"1234", 1234},  {"1234\n", 1234}, {"  77 \r\n", 77}, {"+5", 5},
               {"", 0},         {"abc", 0},       {"12a", 0},        {"2147483648", 0},
               {"0", 0},        {"-1", 0},        {"-4242", 0},      {"1 2", 0}};
  for (const auto& c : cases) {
    sched_test::writeFile(dir.path() + "/pid", c.text);
    auto pid = pu::readPidFile(dir.path());
    if (c.want == 0) {
      ASSERT_FALSE(pid) << c.text;
      EXPECT_EQ(pid.error(), Error::InvalidPidFile) << "'" << c.text << "'";
    } else {
      ASSERT_TRUE(pid) << c.text;
      EXPECT_EQ(*pid, c.want);
    }
  }
  ASSERT_TRUE(pu::writePidFile(dir.path(), 31337));
  EXPECT_EQ(sched_test::readFile(dir.path() + "/pid"), "31337");
}

TEST(ProcessUtil, NonPositivePidsAreNeverSignalled) {
  EXPECT_FALSE(pu::isAliveByPid(0));
  EXPECT_FALSE(pu::isAliveByPid(-1));
  // To kill(), 0 means the caller's own process group, so even the harmless probe with signal 0 is
  // refused.
  EXPECT_EQ(pu::signalPid(0, 0).error(), Error::InvalidRequest);
  EXPECT_EQ(pu::signalPid(-1, SIGKILL).error(), Error::InvalidRequest);
  pu::killByPid(0);
  pu::killByPid(-1);  // must not signal every process (this test would die)
  EXPECT_TRUE(pu::isAliveByPid(::getpid()));
}

TEST(ProcessUtil, ExitedChildIsReapedAndNotAlive) {
  sched_test::TempDir dir;
  pu::SpawnSpec spec;
  spec.argv = {"/bin/sleep", "0.05"};
  spec.cwd = dir.path();
  auto pid = pu::spawnProcess(spec);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(pu::isOwnedAlive(*pid, dir.path()));
  // Being alive is not enough: the folder must match the one the process was started in, which
  // tells a reused PID from the service's own.
  EXPECT_FALSE(pu::isOwnedAlive(*pid, "/"));
  ASSERT_TRUE(sched_test::waitFor([&] { return !pu::isAliveByPid(*pid); }));
  // Reaped: no zombie is left for the PID.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  // A process that is gone yields zeros instead of an error.
  EXPECT_EQ(pu::getProcessMetrics(*pid).rss_bytes, 0u);
}

// A process whose first thread has exited while another still runs (as a
// killed server's threads wind down) is alive: it still holds its files.
TEST(ProcessUtil, ProcessWithAThreadLeftIsAliveThoughItsFirstThreadExited) {
  sched_test::TempDir dir;
  pu::SpawnSpec spec;
  // The main thread ends through pthread_exit while the other sleeps on, so the process remains
  // although its first thread is a zombie.
  spec.argv = {"/usr/bin/python3", "-c",
               "import ctypes, threading, time\n"
               "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
               "ctypes.CDLL(None).pthread_exit(None)\n"};
  spec.cwd = dir.path();
  auto pid = pu::spawnProcess(spec);
  ASSERT_TRUE(pid);
  const std::string stat = "/proc/" + std::to_string(*pid) + "/stat";
  ASSERT_TRUE(sched_test::waitFor([&] {
    const std::string text = sched_test::readFile(stat);
    // The state letter stands two characters after the last ")", as in "(python3) Z"; the name may
    // hold parentheses itself.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  }));
  EXPECT_TRUE(pu::isAliveByPid(*pid));
  EXPECT_TRUE(pu::isOwnedAlive(*pid, dir.path()));
  ::kill(*pid, SIGKILL);
  // Only once the last thread is gone does the process count as dead.
  ASSERT_TRUE(sched_test::waitFor([&] { return !pu::isAliveByPid(*pid); }));
}

TEST(ProcessUtil, SpawnRedirectsAndRunsWithoutShell) {
  sched_test::TempDir dir;
  pu::SpawnSpec spec;
  // A name full of shell characters is one argument, never a command.
  spec.argv = {"/bin/echo", "$(touch pwned); `touch pwned2` > x"};
  spec.cwd = dir.path();
  spec.stdout_path = dir.path() + "/out.log";
  spec.stderr_path = dir.path() + "/err.log";
  auto pid = pu::spawnProcess(spec);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(sched_test::waitFor([&] { return !pu::isAliveByPid(*pid); }));
  EXPECT_EQ(sched_test::readFile(dir.path() + "/out.log"), "$(touch pwned); `touch pwned2` > x\n");
  EXPECT_FALSE(sched_test::fileExists(dir.path() + "/pwned"));
  // Appended, not truncated.
  pid = pu::spawnProcess(spec);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(sched_test::waitFor([&] { return !pu::isAliveByPid(*pid); }));
  // Each run writes 35 bytes, the line and its newline, so two runs make 70.
  EXPECT_EQ(sched_test::readFile(dir.path() + "/out.log").size(), 70u);

  // A program that cannot be run is reported to the caller, not handed back as a PID that soon
  // dies.
  spec.argv = {dir.path() + "/missing-program"};
  EXPECT_EQ(pu::spawnProcess(spec).error(), Error::SpawnFailed);
}

TEST(ProcessUtil, ProcStatParsing) {
  // The process name holds ") " itself: the last ")" counts.
  std::string line = "42 (we) ird) S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 1 0 100 123456 300 0 0";
  auto m = pu::parseProcStat(line);
  // 250 user and 50 system ticks make 300, at 10,000 microseconds each 3 seconds. The 300 further
  // on counts memory pages of 4096 bytes.
  EXPECT_EQ(m.cpu_time_us, 300u * 10'000);
  EXPECT_EQ(m.rss_bytes, 300u * 4096);
  // Lines without a name or cut short give zeros.
  EXPECT_EQ(pu::parseProcStat("no paren").cpu_time_us, 0u);
  EXPECT_EQ(pu::parseProcStat("1 (x) S 1 2").rss_bytes, 0u);
  auto self = pu::getProcessMetrics(::getpid());
  EXPECT_GT(self.rss_bytes, 0u);
}


TEST(ProcessUtil, SpawnRecordedKeepsNoProcessWithoutItsPidFile) {
  sched_test::TempDir dir;
  pu::SpawnSpec spec;
  // The shell writes its own PID, and exec keeps that PID for sleep, so the file names the process
  // to look for later.
  spec.argv = {"/bin/sh", "-c", "echo $$ > me; exec sleep 600"};
  spec.cwd = dir.path();
  // A non-empty folder where the PID file goes: it cannot be written.
  std::filesystem::create_directories(dir.path() + "/pid/x");
  const std::string log = sched_test::logOf([&] { EXPECT_FALSE(pu::spawnRecorded(spec, "test")); });
  EXPECT_NE(log.find("failed to write PID file for pid="), std::string::npos) << log;
  EXPECT_NE(log.find(", killing orphan: error."), std::string::npos) << log;
  const std::string me = sched_test::readFile(dir.path() + "/me");
  // The file may be missing or empty if the kill came before the shell wrote it; then there is no
  // PID to check.
  if (!me.empty()) {
    EXPECT_FALSE(pu::isAliveByPid(std::stoi(me)));
  }

  std::filesystem::remove_all(dir.path() + "/pid");
  auto pid = pu::spawnRecorded(spec, "test");
  ASSERT_TRUE(pid);
  EXPECT_EQ(pu::readPidFile(dir.path()).value_or(0), *pid);
  // It does not exit on its own: killed after the polls.
  EXPECT_FALSE(pu::waitOrKill(*pid, 2, std::chrono::milliseconds(10)));
  // waitOrKill returns only after the kill has taken effect, so no further wait is needed here.
  EXPECT_FALSE(pu::isAliveByPid(*pid));

  spec.argv = {"/bin/true"};
  pid = pu::spawnRecorded(spec, "test");
  ASSERT_TRUE(pid);
  // A process that ends by itself is never killed: allow it the shared
  // waits' whole cap, so a loaded machine cannot turn this into a kill.
  constexpr auto kPoll = std::chrono::milliseconds(100);
  // The number of polls is the cap divided by the pause between them, so together they last as
  // long as the cap.
  EXPECT_TRUE(pu::waitOrKill(*pid, static_cast<int>(utils_test::WaitLimits{}.cap / kPoll), kPoll));
}

}  // namespace
