/*
 * Checks the archiver of closed write-ahead log files: a rotation hands over the file it closes,
 * the archiver copies it to another folder, and a cleanup later deletes local files. Deletion
 * depends on what was handed over, the file named by the checkpoint, and the file's age, all
 * together. Two tests drive the archiver through a real log, whose closing works off the queue;
 * the others call it directly without starting it, so each step runs at a known moment.
 */
#include "db/src/durability/log_archiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "db/src/durability/checkpoint.h"
#include "db/src/durability/wal_files.h"
#include "db/tests/wal/wal_test_util.h"

namespace {

using durability::checkpoint::CheckpointRecord;
using durability::log_archiver::LogArchiver;
using durability::log_archiver::LogArchiverConfig;
using durability::wal_files::fileName;
using orv_test::readFile;
using orv_test::writeFile;

// Sets a file's modification time `age_s` seconds into the past.
void age(const std::string& path, int64_t age_s) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - age_s;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns a set because directory iteration has no fixed order.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(LogArchiver, EveryRotationShipsAByteIdenticalCopy) {
  orv_test::WalFixture fx;
  auto cfg = fx.config(1 << 20, 1 << 12, 1000);
  cfg.log_archive_enabled = true;
  // Two levels that do not exist yet, so the archiver has to create the path.
  cfg.log_archive_dest_path = fx.dir.path() + "/archive/nested";
  const int rotations = 6;
  {
    auto wal = fx.open(cfg);
    ASSERT_TRUE(wal);
    ASSERT_NE(wal->logArchiver(), nullptr);
    ASSERT_TRUE(wal->rotate());  // starts file 1; nothing closed yet
    EXPECT_EQ(wal->logArchiver()->lastEnqueuedSeq(), 0u);
    for (int r = 0; r < rotations; ++r) {
      // The first file gets 20 records and the sixth 170, so the files differ in length and a
      // mix-up would show.
      for (int i = 0; i < 20 + 30 * r; ++i) ASSERT_TRUE(fx.appendNext(*wal, 100 + i));
      ASSERT_TRUE(wal->rotate());
      // The number has moved by the time rotate returns: it tells what was queued, not what was
      // copied.
      EXPECT_EQ(wal->logArchiver()->lastEnqueuedSeq(), static_cast<uint64_t>(r + 1));
    }
    ASSERT_TRUE(fx.appendNext(*wal, 10));
  }  // closing the log ships what is still queued
  const std::string archive = cfg.log_archive_dest_path;
  std::set<std::string> want;
  for (int s = 1; s <= rotations; ++s) {
    const std::string name = fileName(static_cast<uint64_t>(s));
    want.insert(name);
    const std::string original = readFile(fx.walFile(static_cast<uint64_t>(s)));
    EXPECT_GT(original.size(), 16u);
    EXPECT_EQ(readFile(archive + "/" + name), original) << name;
  }
  // The current file is not closed, so it is not archived.
  EXPECT_EQ(listing(archive), want);
}

TEST(LogArchiver, ShipCopiesLargeFilesInChunks) {
  orv_test::TempDir dir;
  std::filesystem::create_directories(dir.file("wal"));
  LogArchiver archiver(LogArchiverConfig{dir.file("wal"), dir.file("dest"), 1});
  std::string big(600'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so a chunk of a power-of-two size that is lost,
  // doubled or misplaced does not fall on the same bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  writeFile(dir.file("wal/000005.wal"), big);
  writeFile(dir.file("wal/000006.wal"), "");
  ASSERT_TRUE(archiver.shipFile("000005.wal"));
  ASSERT_TRUE(archiver.shipFile("000006.wal"));
  EXPECT_EQ(readFile(dir.file("dest/000005.wal")), big);
  // An empty file must be created too, not skipped for having nothing to copy.
  EXPECT_TRUE(std::filesystem::exists(dir.file("dest/000006.wal")));
  EXPECT_EQ(readFile(dir.file("dest/000006.wal")), "");
  EXPECT_TRUE(std::filesystem::exists(dir.file("wal/000005.wal")));
  EXPECT_FALSE(archiver.shipFile("000007.wal"));
}

TEST(LogArchiver, CleanupDeletesOnlyHandedOverFilesRecoveryNoLongerNeeds) {
  orv_test::TempDir dir;
  const std::string wal = dir.file("wal");
  std::filesystem::create_directories(wal);
  for (uint64_t s = 1; s <= 9; ++s) {
    writeFile(wal + "/" + fileName(s), "x");
    age(wal + "/" + fileName(s), 3 * 86'400);
  }
  age(wal + "/" + fileName(3), 3600);  // younger than the retention
  writeFile(wal + "/notes.txt", "x");
  age(wal + "/notes.txt", 9 * 86'400);

  // Not started: names stay queued, which is all the cleanup needs.
  LogArchiver archiver(LogArchiverConfig{wal, dir.file("dest"), 1});
  // Nothing handed over yet: nothing is deleted, even old files.
  archiver.performCleanup();
  EXPECT_EQ(listing(wal).size(), 10u);

  for (uint64_t s = 2; s <= 7; ++s) archiver.enqueue(fileName(s), s);
  // File 6 is the checkpoint's own and must stay. Of 2 to 5, file 3 is too young, which leaves 2,
  // 4 and 5 to go; file 1 is as old but was never handed over.
  ASSERT_TRUE((CheckpointRecord{6, 100}.save(wal)));
  archiver.performCleanup();
  // Deleted: handed over (2..7), below the last handed over (7), below the
  // checkpoint's file (6), old enough (not 3).
  std::set<std::string> want = {fileName(1), fileName(3), fileName(6), fileName(7),
                                fileName(8), fileName(9), "notes.txt", "CHECKPOINT"};
  EXPECT_EQ(listing(wal), want);

  // A later checkpoint frees more; a failed checkpoint read deletes nothing.
  writeFile(wal + "/CHECKPOINT", "{broken");
  // File 6 is the one that would wrongly go here if an unreadable checkpoint were taken as no
  // bound.
  archiver.performCleanup();
  EXPECT_EQ(listing(wal), want);
  ASSERT_TRUE((CheckpointRecord{9, 200}.save(wal)));
  // File 6 is now below both 9 and 7 and goes. File 7 stays as the last handed over, 8 was never
  // queued, and 3 is still young.
  archiver.performCleanup();
  want.erase(fileName(6));
  EXPECT_EQ(listing(wal), want);
}

TEST(LogArchiver, UnusableArchiveIsLoggedAndTheLogGoesOn) {
  orv_test::WalFixture fx;
  // A path below a regular file cannot be created even by root, whom missing permissions would not
  // stop.
  writeFile(fx.dir.file("blocker"), "a file where the archive directory should be");
  auto cfg = fx.config();
  cfg.log_archive_enabled = true;
  cfg.log_archive_dest_path = fx.dir.file("blocker/archive");
  // The capture spans the closing of the log, since files still queued are tried, and their
  // failures logged, then.
  testing::internal::CaptureStderr();
  {
    auto wal = fx.open(cfg);
    ASSERT_TRUE(wal);
    // Closes nothing yet; the two rotations in the loop close files 1 and 2, the names looked for
    // below.
    ASSERT_TRUE(wal->rotate());
    for (int r = 0; r < 2; ++r) {
      ASSERT_TRUE(fx.appendNext(*wal, 10));
      ASSERT_TRUE(wal->rotate());
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ WARN][log_archiver] ship: dest dir " + cfg.log_archive_dest_path +
                     " not available yet: error."),
            std::string::npos)
      << err;
  for (const char* name : {"000001.wal", "000002.wal"}) {
    EXPECT_NE(err.find(std::string("ship: failed to copy ") + name + " to " +
                       cfg.log_archive_dest_path + ": error."),
              std::string::npos)
        << err;
  }
  EXPECT_NE(err.find(" - file stays for next restart\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(fx.walFile(1)));
}

}  // namespace
