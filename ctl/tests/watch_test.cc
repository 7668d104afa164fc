// Watch mode through the orvctl binary: a child process watches a scratch
// tree while the test edits it and reads its standard error.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "ctl/tests/run_util.h"
#include "lib/utils/tests/wait.h"

namespace ctl_test {
namespace {

namespace fs = std::filesystem;

// Runs `orvctl --watch in out` in a scratch directory for one test.
class Watch : public ::testing::Test {
 protected:
  void start() {
    pid_ = spawnOrvctl(dir_.path(), {"--watch", "in", "out"}, log_path_);
    ASSERT_GT(pid_, 0);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the log holds `line` (a whole line) after byte `from`;
  // returns the offset just past it, or npos when the wait gives up.
  size_t waitLine(const std::string& line, size_t from = 0) {
    size_t past = std::string::npos;
    utils_test::waitFor([&] {
      std::string log = readText(log_path_);
      size_t at = log.find("\n" + line + "\n", from == 0 ? 0 : from - 1);
      if (from == 0 && log.starts_with(line + "\n")) {
        past = line.size() + 1;
      } else if (at != std::string::npos) {
        past = at + line.size() + 2;
      }
      return past != std::string::npos;
    });
    return past;
  }

  std::string log() const { return readText(log_path_); }

  // Moves the file's modification time by `seconds` from now, so a change
  // is seen whatever the clock granularity.
  void setMtime(const std::string& rel, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / rel).c_str(), times, 0), 0);
  }

  TempDir dir_;
  TempDir log_dir_;
  std::string log_path_ = log_dir_ / "stderr";
  pid_t pid_ = -1;
};

TEST_F(Watch, ReportsNewChangedAndDeletedSources) {
  writeText(dir_ / "in/a.qtx", "fn f() void {\n    return (<p>a</p>);\n}\n");
  start();
  EXPECT_EQ(waitLine("orvctl --watch: watching in (recursive)..."), 43u) << log();
  size_t at = waitLine("orvctl: in/a.qtx" + kArrow + "out/a.zig");
  ASSERT_NE(at, std::string::npos) << log();

  writeText(dir_ / "in/b.qtx", "b\n");
  at = waitLine("orvctl: new b.qtx", at);
  at = waitLine("orvctl: in/b.qtx" + kArrow + "out/b.zig", at);
  ASSERT_NE(at, std::string::npos) << log();

  writeText(dir_ / "in/a.qtx", "fn f() void {\n    return (<p>changed</p>);\n}\n");
  setMtime("in/a.qtx", 5);
  at = waitLine("orvctl: changed a.qtx", at);
  at = waitLine("orvctl: in/a.qtx" + kArrow + "out/a.zig", at);
  ASSERT_NE(at, std::string::npos) << log();
  EXPECT_NE(readText(dir_ / "out/a.zig").find("\"changed\""), std::string::npos);

  writeText(dir_ / "in/sub/deeper/c.qtx", "c\n");
  at = waitLine("orvctl: new sub/deeper/c.qtx", at);
  at = waitLine("orvctl: in/sub/deeper/c.qtx" + kArrow + "out/sub/deeper/c.zig", at);
  ASSERT_NE(at, std::string::npos) << log();

  fs::remove(dir_ / "in/sub/deeper/c.qtx");
  at = waitLine("orvctl: source deleted sub/deeper/c.qtx", at);
  at = waitLine("orvctl: removed out/sub/deeper/c.zig", at);
  ASSERT_NE(at, std::string::npos) << log();
  EXPECT_TRUE(fs::is_directory(dir_ / "out/sub/deeper")) << "output directories stay";

  // A rename: the new name is compiled before the old output goes.
  fs::rename(dir_ / "in/b.qtx", dir_ / "in/d.qtx");
  size_t compiled = waitLine("orvctl: in/d.qtx" + kArrow + "out/d.zig", at);
  size_t deleted = waitLine("orvctl: source deleted b.qtx", at);
  size_t removed = waitLine("orvctl: removed out/b.zig", at);
  ASSERT_NE(removed, std::string::npos) << log();
  EXPECT_LT(waitLine("orvctl: new d.qtx", at), compiled);
  EXPECT_LT(compiled, deleted);
  EXPECT_LT(deleted, removed);
}

TEST_F(Watch, LeavesHandWrittenOutputAndIgnoresOtherFiles) {
  writeText(dir_ / "in/a.qtx", "a\n");
  writeText(dir_ / "in/old.qtx", "old\n");
  start();
  size_t at = waitLine("orvctl: in/old.qtx" + kArrow + "out/old.zig");
  at = std::max(at, waitLine("orvctl: in/a.qtx" + kArrow + "out/a.zig"));
  ASSERT_NE(at, std::string::npos) << log();

  // Replace the generated file by a hand-written one, then delete the
  // source: the hand-written file must survive.
  writeText(dir_ / "out/a.zig", "// mine\n");
  fs::remove(dir_ / "in/a.qtx");
  // Noise that must not be reported: another extension, a link, an older
  // modification time.
  writeText(dir_ / "in/x.rsx", "x\n");
  fs::create_symlink("old.qtx", dir_ / "in/link.qtx");
  setMtime("in/old.qtx", -3600);
  at = waitLine("orvctl: source deleted a.qtx", at);
  ASSERT_NE(at, std::string::npos) << log();

  // A later event marks the end of the cycles that saw the noise.
  writeText(dir_ / "in/.hidden/z.qtx", "z\n");
  at = waitLine("orvctl: in/.hidden/z.qtx" + kArrow + "out/.hidden/z.zig", at);
  ASSERT_NE(at, std::string::npos) << log();
  std::string text = log();
  EXPECT_EQ(text.find("removed out/a.zig"), std::string::npos) << text;
  EXPECT_EQ(readText(dir_ / "out/a.zig"), "// mine\n");
  EXPECT_EQ(text.find("x.rsx"), std::string::npos) << text;
  EXPECT_EQ(text.find("link.qtx"), std::string::npos) << text;
  EXPECT_EQ(text.find("changed old.qtx"), std::string::npos) << text;
}

TEST_F(Watch, SyntaxErrorsDoNotStopTheWatch) {
  fs::create_directories(dir_ / "in");
  start();
  ASSERT_NE(waitLine("orvctl --watch: watching in (recursive)..."), std::string::npos);
  // The output directory is created even for an empty tree.
  EXPECT_TRUE(utils_test::waitFor([&] { return fs::is_directory(dir_ / "out"); }));

  writeText(dir_ / "in/bad.qtx", "fn f() void {\n    return (<div>{/if}</div>);\n}\n");
  size_t at = waitLine("orvctl: new bad.qtx");
  at = waitLine("err: unexpected control token at 1:6 (offset 5) in in/bad.qtx", at);
  at = waitLine("orvctl: in/bad.qtx compiled with errors", at);
  at = waitLine("orvctl: in/bad.qtx" + kArrow + "out/bad.zig", at);
  ASSERT_NE(at, std::string::npos) << log();
  // A source whose output folder cannot be made is reported and the
  // watch goes on.
  writeText(dir_ / "out/blocked", "a file where a folder should go\n");
  writeText(dir_ / "in/blocked/c.qtx", "c\n");
  at = waitLine("orvctl: new blocked/c.qtx", at);
  at = waitLine("orvctl: error compiling blocked/c.qtx: error.PathAlreadyExists", at);
  ASSERT_NE(at, std::string::npos) << log();
  writeText(dir_ / "in/good.qtx", "g\n");
  EXPECT_NE(waitLine("orvctl: in/good.qtx" + kArrow + "out/good.zig", at), std::string::npos);
}

TEST(WatchStart, MissingInputEndsWithError) {
  TempDir d;
  RunResult r = runOrvctl(d.path(), {"--watch", "nope", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvctl --watch: watching nope (recursive)...\nerror: FileNotFound\n");
}

}  // namespace
}  // namespace ctl_test
