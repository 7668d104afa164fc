// The tests' progress-bounded waits and child processes.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "lib/utils/tests/child_process.h"
#include "lib/utils/tests/wait.h"

namespace {

using namespace std::chrono_literals;
using utils_test::WaitLimits;

constexpr WaitLimits kShort{.idle = 150ms, .cap = 20s, .poll = 1ms, .max_poll = 5ms,
                            .sample = 10ms};

TEST(ProgressWait, EndsAsTheConditionHoldsOrWhenNothingMoves) {
  EXPECT_TRUE(utils_test::waitFor([] { return true; }, kShort));
  // Nothing moves: gives up after the idle time.
  EXPECT_FALSE(utils_test::waitFor([] { return false; }, kShort));
}

TEST(ProgressWait, KeepsWaitingWhileTheCallersProgressMoves) {
  // The condition holds only after several idle times, but progress moves
  // all along: the wait must not give up.
  std::atomic<int> step{0};
  std::thread worker([&] {
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(20ms);
      ++step;
    }
  });
  EXPECT_TRUE(utils_test::waitFor([&] { return step.load() == 40; },
                                  [&] { return std::to_string(step.load()); }, kShort));
  worker.join();
}

TEST(ProgressWait, AWatchedDirectoryThatChangesIsProgressAndTheCapStillHolds) {
  utils_test::ScratchDir dir("orv_wait_test_");
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    std::ofstream out(dir.path() + "/log", std::ios::app);
    while (!stop) {
      out << "x" << std::flush;
      ++writes;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Writes go on past the idle time: the wait lasts until the condition.
  EXPECT_TRUE(utils_test::waitFor([&] { return writes.load() >= 30; }, kShort));
  // A program that keeps writing but never gets there meets the cap.
  EXPECT_FALSE(utils_test::waitFor([] { return false; },
                                   {.idle = 10s, .cap = 300ms, .poll = 1ms, .sample = 10ms}));
  stop = true;
  writer.join();
}

TEST(ChildProcess, ExitStatusOutputAndLoggedPort) {
  utils_test::ScratchDir dir("orv_child_test_");
  const std::string log = dir.path() + "/out.log";
  struct Case {
    std::string script;
    int status;
    uint16_t port;  // what waitForLoggedPort finds
  } cases[] = {
      {"echo 'Listening on :4321'; exit 3", 3, 4321},
      {"echo 'Listening on :'; kill -9 $$", 128 + SIGKILL, 0},
      {"exit 0", 0, 0},
  };
  for (const Case& c : cases) {
    const size_t offset = utils_test::fileText(log).size();
    utils_test::ChildProcess child;
    ASSERT_TRUE(child.spawn({.program = "/bin/sh",
                             .args = {"-c", c.script},
                             .cwd = dir.path(),
                             .stdout_path = log,
                             .stderr_path = log}));
    const uint16_t port = utils_test::waitForLoggedPort(
        [&] { return utils_test::fileText(log); }, "Listening on :", offset, child);
    EXPECT_EQ(port, c.port) << c.script;
    EXPECT_EQ(child.waitExit(), c.status) << c.script;
    EXPECT_FALSE(child.running());
  }
  // A program that does not end on its own is killed at scope end.
  pid_t pid;
  {
    utils_test::ChildProcess child;
    ASSERT_TRUE(child.spawn({.program = "/bin/sleep", .args = {"600"}}));
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
