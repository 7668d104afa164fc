// The power-cut file system forgets exactly what stable storage would not
// have: the crash test is only as strict as this double.

#include <gtest/gtest.h>

#include <string>

#include "db/src/replication/repl_wal.h"
#include "db/tests/powercut/mem_fs_util.h"

namespace powercut_test {
namespace {

namespace fio = ::common::file_io;

void write(const std::string& path, const std::string& text, bool sync) {
  auto f = fio::File::open(path, fio::OpenMode::CreateReadWrite);
  ASSERT_TRUE(f);
  auto size = f->size();
  ASSERT_TRUE(size);
  ASSERT_TRUE(f->writeAll({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, *size));
  if (sync) ASSERT_TRUE(f->sync());
}

std::string contents(MemFs& fs, const std::string& path) {
  std::string out;
  return fs.readFile(path, out) ? out : "<missing>";
}

TEST(MemFs, PowerCutKeepsOnlyWhatWasSynced) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  ASSERT_TRUE(fio::makePath("/d/sub"));  // durable: makePath syncs parents
  write("/d/kept", "a", true);
  write("/d/removed", "b", true);
  ASSERT_TRUE(fio::syncDir("/d"));
  write("/d/kept", "c", false);    // an unsynced append
  write("/d/unnamed", "x", true);  // synced, but its name never is
  write("/d/sub/old", "o", true);
  ASSERT_TRUE(fio::syncDir("/d/sub"));
  ASSERT_TRUE(fio::renameFile("/d/sub/old", "/d/sub/new"));  // not dir-synced
  ASSERT_TRUE(fio::removeFile("/d/removed"));                // not dir-synced
  EXPECT_EQ(contents(fs, "/d/kept"), "ac");

  fs.powerCut();
  EXPECT_EQ(contents(fs, "/d/kept"), "a");
  EXPECT_EQ(contents(fs, "/d/removed"), "b");  // the removal was not durable
  EXPECT_EQ(contents(fs, "/d/unnamed"), "<missing>");
  EXPECT_EQ(contents(fs, "/d/sub/old"), "o");
  EXPECT_EQ(contents(fs, "/d/sub/new"), "<missing>");
}

TEST(MemFs, ArmedCutFreezesDurabilityButCallsSucceed) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  ASSERT_TRUE(fio::makePath("/d"));
  fs.armCut(2);  // the file's creation, then its write
  write("/d/f", "1", true);
  EXPECT_TRUE(fs.cutHappened());
  ASSERT_TRUE(fio::syncDir("/d"));
  EXPECT_EQ(contents(fs, "/d/f"), "1");
  fs.powerCut();
  EXPECT_EQ(contents(fs, "/d/f"), "<missing>");
  EXPECT_FALSE(fs.cutHappened());
}

TEST(MemFs, HardLinkSurvivesTheRemovalOfTheFirstName) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  ASSERT_TRUE(fio::makePath("/d"));
  write("/d/a", "data", true);
  ASSERT_TRUE(fio::linkFile("/d/a", "/d/b"));
  EXPECT_EQ(fio::linkFile("/d/a", "/d/b").error(), utils::Error::PathAlreadyExists);
  ASSERT_TRUE(fio::removeFile("/d/a"));
  ASSERT_TRUE(fio::syncDir("/d"));
  fs.powerCut();
  EXPECT_EQ(contents(fs, "/d/a"), "<missing>");
  EXPECT_EQ(contents(fs, "/d/b"), "data");
}

// A record the replication log has synced is still there to ship after a
// power cut, also in a file the log created for it.
TEST(ReplWalPowerCut, SyncedRecordsOfANewFileSurvive) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  replication::repl_wal::ReplWalConfig config;
  config.dir_path = "/r/repl";
  const std::string packet = "one packet";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  uint64_t seq = 0;
  {
    auto wal = replication::repl_wal::ReplWal::open(config);
    ASSERT_TRUE(wal);
    ASSERT_TRUE((*wal)->append(bytes));
    ASSERT_TRUE((*wal)->flush());
    seq = (*wal)->currentSeq();
  }
  fs.powerCut();
  auto wal = replication::repl_wal::ReplWal::open(config);
  ASSERT_TRUE(wal);
  auto records = (*wal)->readFile(seq);
  ASSERT_TRUE(records) << utils::errorName(records.error());
  EXPECT_EQ(*records, std::vector<std::string>{packet});
}

}  // namespace
}  // namespace powercut_test
