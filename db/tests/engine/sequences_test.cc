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

// A name of the longest length, distinct for each `i`.
std::string longName(size_t i) {
  std::string name = "seq-" + std::to_string(i) + "-";
  name.resize(engine::sequences::kMaxNameLength, 'n');
  return name;
}

TEST(SequencesTest, NewNamesPastTheRoomAreRefusedWhileExistingOnesGoOn) {
  namespace seq = engine::sequences;
  using Room = Engine::SequenceRoom;
  // Appends are synced when the buffer fills, not one by one.
  EngineHarness h([](auto& c) { c.durability.flush_interval_in_ms = 3'600'000; });
  ASSERT_TRUE(h.open());
  const size_t per_name = seq::roomOf(longName(0));
  const size_t for_users = (seq::kMaxFileSize - seq::kAdminRoom) / per_name;
  const size_t for_all = seq::kMaxFileSize / per_name;

  size_t made = 0;
  for (;; ++made) {
    auto v = h.engine().nextSequence(longName(made), Room::user);
    if (!v) {
      EXPECT_EQ(v.error(), Error::SequenceLimitReached);
      break;
    }
    ASSERT_EQ(*v, 1);
  }
  EXPECT_EQ(made, for_users);
  // Existing sequences go on; the owner still has room of its own.
  EXPECT_EQ(h.engine().nextSequence(longName(0), Room::user), 2);
  for (; made < for_all; ++made) ASSERT_EQ(h.engine().nextSequence(longName(made), Room::admin), 1);
  EXPECT_EQ(h.engine().nextSequence(longName(made), Room::admin).error(),
            Error::SequenceLimitReached);
  EXPECT_EQ(h.engine().nextSequence("short", Room::user).error(), Error::SequenceLimitReached);
  // The client is told which limit it met.
  auto reply = engine::dispatch::nextSequenceReply(h.engine(), "short", Room::user);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), op::Status::invalid_request);
  EXPECT_NE(reply->data()->find("too many sequences: together they may take " +
                                std::to_string(seq::kMaxFileSize) + " bytes"),
            std::string::npos)
      << *reply->data();

  // The full set is read back whole, and the room counts it again.
  h.close(/*clean=*/true);
  EXPECT_LE(std::filesystem::file_size(h.dir() + "/_sequences.dat"), seq::kMaxFileSize);
  LogCapture log;
  ASSERT_TRUE(h.open());
  EXPECT_EQ(log.matching("Loaded " + std::to_string(for_all) + " sequences").size(), 1u);
  EXPECT_EQ(h.engine().nextSequence(longName(0), Room::user), 3);
  EXPECT_EQ(h.engine().nextSequence(longName(for_all - 1), Room::user), 2);
  EXPECT_EQ(h.engine().nextSequence(longName(for_all), Room::admin).error(),
            Error::SequenceLimitReached);
}

TEST(SequencesTest, StartUpStopsOnAFileItCannotReadAndLeavesItAlone) {
  const struct {
    const char* name;
    std::string content;
    const char* why;
  } cases[] = {
      {"damaged line", "a\t1\nb\t2x\n", "line 2 is not a name"},
      {"cut short", "a\t1\nb\t2", "line 2 has no LF"},
      {"too large", std::string(engine::sequences::kMaxFileSize + 1, '\n'), "it is larger than"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    ASSERT_TRUE(h.open());
    next(h, "a");
    next(h, "b");
    // Unclean: the log holds the sequences, so a recovery would write the
    // file at its checkpoint.
    h.close(/*clean=*/false);
    const std::string path = h.dir() + "/_sequences.dat";
    orv_test::writeFile(path, c.content);

    LogCapture log;
    EXPECT_FALSE(h.open()) << c.name;
    const auto lines = log.matching("Cannot read the sequences file '" + path + "': " + c.why);
    EXPECT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(orv_test::readFile(path), c.content) << c.name;
  }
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
