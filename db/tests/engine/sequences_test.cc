// Named sequences through the engine: logged increments, the sequences file
// at flushes, restarts and crashes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "db/src/common/file_io.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/engine/hooked_fs.h"

namespace engine_test {
namespace {

using utils::Error;

int64_t next(EngineHarness& h, std::string_view name) {
  auto v = h.engine().nextSequence(name);
  EXPECT_TRUE(v) << utils::errorName(v.error());
  return v.value_or(-1);
}

TEST(SequencesTest, ValuesResumeAfterCleanAndUncleanRestarts) {
  EngineHarness h;
  ASSERT_TRUE(h.open());
  EXPECT_EQ(next(h, "a"), 1);
  EXPECT_EQ(next(h, "a"), 2);
  // Unclean stop: only the log holds the values.
  h.close(/*clean=*/false);
  ASSERT_TRUE(h.open());
  EXPECT_EQ(next(h, "a"), 3);
  EXPECT_EQ(next(h, "b"), 1);
  // Clean stop: the final flush writes the file.
  h.close(/*clean=*/true);
  EXPECT_EQ(orv_test::readFile(h.dir() + "/_sequences.dat").size(), std::string("a\t3\nb\t1\n").size());
  ASSERT_TRUE(h.open());
  EXPECT_EQ(next(h, "a"), 4);
  EXPECT_EQ(next(h, "b"), 2);
}

TEST(SequencesTest, StartUpTakesTheGreaterOfFileAndLog) {
  struct Case {
    int64_t logged;   // increments made before the unclean stop
    int64_t in_file;  // the file's value written while the engine is down
    int64_t want;     // the next value after restart
  };
  for (const Case c : {Case{14, 10, 15}, Case{14, 20, 21}}) {
    EngineHarness h;
    ASSERT_TRUE(h.open());
    for (int64_t i = 0; i < c.logged; ++i) next(h, "x");
    h.close(/*clean=*/false);
    orv_test::writeFile(h.dir() + "/_sequences.dat", "x\t" + std::to_string(c.in_file) + "\n");

    LogCapture log;
    ASSERT_TRUE(h.open());
    EXPECT_EQ(log.matching("Loaded 1 sequences from _sequences.dat").size(), 1u);
    EXPECT_EQ(log.matching("Merged 1 recovered sequences from WAL").size(),
              c.logged > c.in_file ? 1u : 0u);
    EXPECT_EQ(next(h, "x"), c.want);
  }
}

TEST(SequencesTest, FlushWritesTheFileOnlyWhenThereAreSequences) {
  EngineHarness h;
  ASSERT_TRUE(h.open());
  const std::string path = h.dir() + "/_sequences.dat";
  ASSERT_TRUE(h.engine().flush());
  EXPECT_FALSE(std::filesystem::exists(path));

  next(h, "a");
  for (int i = 0; i < 41; ++i) next(h, "a");
  next(h, "neg");
  ASSERT_TRUE(h.engine().flush());
  const std::string text = orv_test::readFile(path);
  EXPECT_NE(text.find("a\t42\n"), std::string::npos);
  EXPECT_NE(text.find("neg\t1\n"), std::string::npos);
  EXPECT_EQ(text.size(), 11u);
}

TEST(SequencesTest, AutomaticFlushesKeepTheValuesTheyCheckpointPast) {
  // Each flush of a full memtable checkpoints the log past the sequence
  // records before it; the file written first must carry them.
  EngineHarness h([](auto& c) { c.buffers.memtable = 8 * 1024; });
  ASSERT_TRUE(h.open());
  for (int i = 0; i < 40; ++i) next(h, "ids");
  for (int i = 0; i < 40; ++i) h.insert("filler", doc(i, 1000));
  h.close(/*clean=*/false);
  ASSERT_TRUE(h.open());
  EXPECT_EQ(next(h, "ids"), 41);
}

// The POSIX file system, except that writes of log files fail while
// `failing` is set.
class FailingLogWriteFs final : public HookedFs {
 public:
  std::atomic<bool> failing{false};

  utils::Result<void> beforeWrite(const std::string& path) override {
    if (failing.load() && path.ends_with(".wal")) return utils::fail(Error::NoSpaceLeft);
    return {};
  }
};

TEST(SequencesTest, FailedLogAppendLeavesTheValueUnchanged) {
  FailingLogWriteFs fs;
  ::common::file_io::setFileSystem(&fs);
  {
    // Every append is written and synced before it returns.
    EngineHarness h([](auto& c) { c.durability.flush_interval_in_ms = 0; });
    ASSERT_TRUE(h.open());
    LogCapture log;
    fs.failing = true;
    EXPECT_FALSE(h.engine().nextSequence("n"));
    fs.failing = false;
    EXPECT_EQ(h.engine().sequenceValue("n"), std::nullopt);
    EXPECT_EQ(log.matching("[ WARN][engine] Sequence WAL append failed for 'n': error.").size(),
              1u);
    EXPECT_EQ(next(h, "n"), 1);
    EXPECT_EQ(next(h, "n"), 2);
  }
  ::common::file_io::setFileSystem(nullptr);
}

TEST(SequencesCrashTest, KilledWriterNeverHandsOutAValueTwice) {
  orv_test::TempDir dir;
  const std::string base = dir.file("data");
  auto config = testConfig(base);
  config.buffers.memtable = 16 * 1024;
  const auto reports = runAndKill(
      [&](const auto& report) {
        auto engine = Engine::init(config);
        if (!engine) ::_exit(2);
        Engine* e = engine->release();  // never released: the kill ends it
        // Rounds of 20 increments, then 80 documents that make the memtable
        // flush, checkpointing the log past the increments.
        for (int round = 0; round < 50; ++round) {
          for (int i = 0; i < 20; ++i) {
            auto v = e->nextSequence("orders");
            if (!v) ::_exit(2);
            report(Report{.n = *v});
          }
          for (int i = 0; i < 80; ++i) {
            if (!e->post("filler", doc(i, 1000), true)) ::_exit(2);
            report(Report{.n = 0});
          }
        }
      },
      /*kill_after=*/750);  // among the documents of the eighth round
  ASSERT_GE(reports.size(), 750u);
  std::set<int64_t> seen;
  for (const Report& r : reports) {
    if (r.n != 0) {
      EXPECT_TRUE(seen.insert(r.n).second) << r.n;
    }
  }
  const int64_t acknowledged = *seen.rbegin();

  auto engine = Engine::init(config);
  ASSERT_TRUE(engine);
  auto v = (*engine)->nextSequence("orders");
  ASSERT_TRUE(v);
  // The increment in flight at the kill may or may not have been logged.
  EXPECT_GT(*v, acknowledged);
  EXPECT_LE(*v, acknowledged + 2);
}

}  // namespace
}  // namespace engine_test
