// The power-cut file system forgets exactly what stable storage would not
// have: the crash test is only as strict as this double.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/src/common/metrics.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/storage/backup.h"
#include "db/src/storage/vlog.h"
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
  if (sync) {
    ASSERT_TRUE(f->sync());
  }
}

void writeAt(const std::string& path, uint64_t offset, const std::string& text) {
  auto f = fio::File::open(path, fio::OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->writeAll({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, offset));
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

// A tree goes whole on either file system, and a link in it goes without
// what it names; on the simulated one the removal is undone by a cut until
// the parent is synced.
TEST(MemFs, RemovingATreeTakesLinksNotWhatTheyName) {
  char tmpl[] = "/tmp/orv_tree_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string real(tmpl);
  MemFs mem;
  for (const bool simulated : {false, true}) {
    SCOPED_TRACE(simulated ? "simulated" : "posix");
    std::optional<ScopedFileSystem> installed;
    if (simulated) installed.emplace(mem);
    const std::string root = simulated ? "/t" : real;
    const std::string tree = root + "/tree";
    const std::string outside = root + "/outside";
    ASSERT_TRUE(fio::makePath(tree + "/a/b"));
    ASSERT_TRUE(fio::makePath(outside));
    write(tree + "/a/b/f", "deep", true);
    write(tree + "/f", "top", true);
    write(outside + "/kept", "kept", true);
    for (const std::string& dir : {tree + "/a/b", tree, outside}) ASSERT_TRUE(fio::syncDir(dir));
    if (!simulated) {
      ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
      ASSERT_TRUE(fio::removeTree(root + "/link"));
    }
    ASSERT_TRUE(fio::syncDir(root));
    ASSERT_TRUE(fio::removeTree(tree));
    EXPECT_TRUE(fio::removeTree(tree)) << "a missing path is no failure";
    auto left = fio::listDir(root);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().name, "outside");
    EXPECT_TRUE(left->front().directory);
    auto kept = fio::listDir(outside);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u);
    if (simulated) {
      mem.powerCut();
      EXPECT_EQ(contents(mem, tree + "/a/b/f"), "deep");
      ASSERT_TRUE(fio::removeTree(tree));
      ASSERT_TRUE(fio::syncDir(root));
      mem.powerCut();
      EXPECT_EQ(contents(mem, tree + "/f"), "<missing>");
    }
  }
  ASSERT_TRUE(fio::removeTree(real));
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

// What survives a cut with unsynced writes in flight: a file synced as
// 3 1/2 pages of 'a', then (before the cut) 'b' over bytes 1,000 .. 13,000
// and 'c' over 5,000 .. 6,000, then (after it) 'z' over all. No byte of
// 'z' may survive, every 4 KiB page is made of versions that were really
// written, and the length stays put. Writeback keeps whole pages of the
// file as it was at the cut; torn writes also keep older versions ('b'
// where 'c' came later).
TEST(MemFs, UnsyncedWritesSurviveOnlyInWholePagesWrittenBeforeTheCut) {
  constexpr size_t kPage = 4096;
  constexpr size_t kLength = 3 * kPage + kPage / 2;
  std::string at_cut(kLength, 'a');
  at_cut.replace(1000, 12000, 12000, 'b');
  at_cut.replace(5000, 1000, 1000, 'c');
  const struct {
    MemFs::Survival survival;
    bool older_versions;
  } cases[] = {{MemFs::Survival::Writeback, false}, {MemFs::Survival::Torn, true}};
  for (const auto& c : cases) {
    std::set<std::string> second_pages;  // the page holding 'c', over the seeds
    for (uint64_t seed = 1; seed <= 40; ++seed) {
      MemFs fs;
      ScopedFileSystem installed(fs);
      ASSERT_TRUE(fio::makePath("/d"));
      write("/d/f", std::string(kLength, 'a'), true);
      ASSERT_TRUE(fio::syncDir("/d"));
      fs.armCut(2);
      writeAt("/d/f", 1000, std::string(12000, 'b'));
      writeAt("/d/f", 5000, std::string(1000, 'c'));
      ASSERT_TRUE(fs.cutHappened());
      writeAt("/d/f", 0, std::string(kLength, 'z'));
      std::mt19937_64 rng(seed);
      fs.powerCut(c.survival, &rng);

      const std::string got = contents(fs, "/d/f");
      ASSERT_EQ(got.size(), kLength);
      for (size_t page = 0; page < kLength; page += kPage) {
        const std::string part = got.substr(page, kPage);
        const std::string old_part(part.size(), 'a');
        const std::string new_part = at_cut.substr(page, kPage);
        if (page == kPage) second_pages.insert(part);
        if (part == old_part || part == new_part) continue;
        // Only the page that both writes touched may hold anything else:
        // the first write's bytes without the second's.
        EXPECT_TRUE(c.older_versions && page == kPage && part == std::string(kPage, 'b'))
            << "seed " << seed << ", page at " << page;
      }
    }
    EXPECT_EQ(second_pages.size(), c.older_versions ? 3u : 2u);
  }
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

// A journal commit can make a new name durable before the file's contents:
// when the cut keeps unsynced data, a name created since its directory's
// sync may survive, holding only what was synced.
TEST(MemFs, ACreatedNameMayOutliveItsDirectorysSync) {
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    MemFs fs;
    ScopedFileSystem installed(fs);
    ASSERT_TRUE(fio::makePath("/d"));
    write("/d/new", "unsynced", false);
    std::mt19937_64 rng(seed);
    fs.powerCut(MemFs::Survival::Torn, &rng);
    seen.insert(contents(fs, "/d/new"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"<missing>", "", "unsynced"}));
}

// The sweep settings every case reads: a range that runs nothing, or a
// setting that is no number, fails the case instead of letting it pass
// without a seed.
TEST(SweepSeeds, ASettingThatRunsNoSeedFailsTheCase) {
  struct Case {
    const char* seeds;  // ORV_POWERCUT_SEEDS (null: unset)
    const char* from;   // ORV_POWERCUT_FROM
    const char* only;   // ORV_POWERCUT_ONLY
    std::vector<uint64_t> want;
    const char* failure;  // text of the expected failure (null: none)
  };
  const uint64_t regression[] = {20};
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {1, 2, 3, 4, 20}, nullptr},
      {nullptr, "3", nullptr, {3, 4, 20}, nullptr},
      {"6", "5", nullptr, {5, 6, 20}, nullptr},
      {"30", "19", nullptr, {19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, nullptr},
      {nullptr, "0", nullptr, {1, 2, 3, 4, 20}, nullptr},
      {nullptr, nullptr, "7", {7}, nullptr},
      {nullptr, "5", nullptr, {}, "runs no seed"},
      {"12", "13", nullptr, {}, "runs no seed"},
      {"0", nullptr, nullptr, {}, "runs no seed"},
      {nullptr, "4x", nullptr, {}, "is not a seed number"},
      {"", nullptr, nullptr, {}, "is not a seed number"},
  };
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  } env[] = {{"ORV_POWERCUT_SEEDS", {}}, {"ORV_POWERCUT_FROM", {}}, {"ORV_POWERCUT_ONLY", {}}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SEEDS=" << (c.seeds ? c.seeds : "-")
                                    << " FROM=" << (c.from ? c.from : "-")
                                    << " ONLY=" << (c.only ? c.only : "-"));
    const char* values[] = {c.seeds, c.from, c.only};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i] != nullptr) ::setenv(env[i].name, values[i], 1);
      else ::unsetenv(env[i].name);
    }
    SweepSeeds got;
    if (c.failure != nullptr) {
      EXPECT_NONFATAL_FAILURE(got = sweepSeeds(4, regression), c.failure);
    } else {
      got = sweepSeeds(4, regression);
    }
    EXPECT_EQ(got.seeds, c.want);
  }
  for (auto& e : env) {
    if (e.saved) ::setenv(e.name, e.saved->c_str(), 1);
    else ::unsetenv(e.name);
  }
}

// Cut at every step of a value log's creation: its name, if it survives,
// always stands for a whole header, so start-up never meets a log it
// cannot tell from one that lost its header.
TEST(ValueLogPowerCut, ANewLogIsNeverNamedWithoutItsHeader) {
  const storage::vlog::VLogConfig config{"/v/7.vlog", 4096, 1 << 20, 7};
  common::metrics::EngineMetrics metrics;
  const auto seeds = sweepSeeds(8).seeds;
  for (uint64_t cut = 1; cut <= 6; ++cut) {
    for (auto survival : {MemFs::Survival::Writeback, MemFs::Survival::Torn}) {
      for (uint64_t seed : seeds) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " seed " + std::to_string(seed));
        MemFs fs;
        ScopedFileSystem installed(fs);
        ASSERT_TRUE(fio::makePath("/v"));
        fs.armCut(cut);
        ASSERT_TRUE(storage::vlog::ValueLog::init(config, metrics));
        std::mt19937_64 rng(seed);
        fs.powerCut(survival, &rng);
        std::string bytes;
        if (!fs.readFile(config.file_name, bytes)) continue;
        ASSERT_GE(bytes.size(), common::constants::kVlogHeaderSize);
        auto log = storage::vlog::ValueLog::init(config, metrics);
        ASSERT_TRUE(log) << utils::errorName(log.error());
        EXPECT_EQ((*log)->header().id, 7u);
      }
    }
  }
}

// Cut at every step of a backup: a file under a backup's name, if one
// survives, is whole, so no file that looks like a backup fails to restore.
TEST(BackupPowerCut, ABackupIsNeverNamedUntilWhole) {
  auto putFile = [](const std::string& path, size_t size) {
    auto f = fio::File::open(path, fio::OpenMode::CreateNew);
    ASSERT_TRUE(f);
    const std::vector<uint8_t> bytes(size, static_cast<uint8_t>(size));
    ASSERT_TRUE(f->writeAll(bytes, 0));
    ASSERT_TRUE(f->sync());
  };
  const auto seeds = sweepSeeds(4).seeds;
  bool whole_run = false;
  for (uint64_t cut = 1; !whole_run && cut <= 64; ++cut) {
    for (auto survival : {MemFs::Survival::Writeback, MemFs::Survival::Torn}) {
      for (uint64_t seed : seeds) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " seed " + std::to_string(seed));
        MemFs fs;
        ScopedFileSystem installed(fs);
        ASSERT_TRUE(fio::makePath("/b/logs"));
        ASSERT_TRUE(fio::makePath("/b/idx"));
        putFile("/b/logs/1.vlog", 9000);
        putFile("/b/idx/primary.idx", 5000);
        ASSERT_TRUE(fio::syncDir("/b/logs"));
        ASSERT_TRUE(fio::syncDir("/b/idx"));
        auto manager = storage::backup::BackupManager::init("/b/backups", [] { return 1000; });
        ASSERT_TRUE(manager);
        ASSERT_TRUE(fio::syncDir("/b"));
        fs.armCut(cut);
        (void)manager->createFullBackup("/b/logs", "/b/idx", {});
        whole_run = !fs.cutHappened();
        std::mt19937_64 rng(seed);
        fs.powerCut(survival, &rng);
        auto listing = fio::listDir("/b/backups");
        ASSERT_TRUE(listing);
        for (const auto& entry : *listing) {
          if (!entry.name.ends_with(storage::backup::kBackupSuffix)) continue;
          auto restored = manager->restoreFromBackup("/b/backups/" + entry.name, "/b/restore");
          EXPECT_TRUE(restored) << entry.name << ": " << utils::errorName(restored.error());
        }
      }
    }
  }
  EXPECT_TRUE(whole_run) << "no cut left the backup to finish";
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

// The records a flush wrote but a power cut kept only in part (pages
// written back out of order leave zeros, torn writes leave pieces) are cut
// off when the log opens again: it reads the records before them, never
// empty or damaged ones, and appends after them.
TEST(ReplWalPowerCut, WhatACutLeftOfAFlushIsCutOffAtOpen) {
  replication::repl_wal::ReplWalConfig config;
  config.dir_path = "/r/repl";
  config.buffer_size = 32 * 1024;
  std::vector<std::string> packets;
  for (int i = 0; i < 9; ++i) packets.push_back(std::string(1500, static_cast<char>('a' + i)));
  auto bytesOf = [](const std::string& p) {
    return std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  };
  const auto sweep = sweepSeeds(30);
  size_t zero_tails = 0;
  for (auto survival : {MemFs::Survival::Writeback, MemFs::Survival::Torn}) {
    for (uint64_t seed : sweep.seeds) {
      SCOPED_TRACE(testing::Message() << "seed " << seed);
      MemFs fs;
      ScopedFileSystem installed(fs);
      std::mt19937_64 rng(seed);
      uint64_t seq = 0;
      {
        auto wal = replication::repl_wal::ReplWal::open(config);
        ASSERT_TRUE(wal);
        for (size_t i = 0; i < 3; ++i) ASSERT_TRUE((*wal)->append(bytesOf(packets[i])));
        ASSERT_TRUE((*wal)->flush());
        for (size_t i = 3; i < packets.size(); ++i) {
          ASSERT_TRUE((*wal)->append(bytesOf(packets[i])));
        }
        // The power fails after the flush's write, before its sync.
        fs.armCut(1);
        ASSERT_TRUE((*wal)->flush());
        seq = (*wal)->currentSeq();
      }
      fs.powerCut(survival, &rng);
      std::string left;
      ASSERT_TRUE(fs.readFile("/r/repl/" + replication::repl_wal::fileName(seq), left));
      if (left.find(std::string(4096, '\0')) != std::string::npos) ++zero_tails;

      auto wal = replication::repl_wal::ReplWal::open(config);
      ASSERT_TRUE(wal);
      auto records = (*wal)->readFile(seq);
      ASSERT_TRUE(records);
      ASSERT_GE(records->size(), 3u);
      ASSERT_LE(records->size(), packets.size());
      for (size_t i = 0; i < records->size(); ++i) ASSERT_EQ((*records)[i], packets[i]) << i;
      const std::string more = "after the cut";
      ASSERT_TRUE((*wal)->append(bytesOf(more)));
      ASSERT_TRUE((*wal)->flush());
      auto again = (*wal)->readFile(seq);
      ASSERT_TRUE(again);
      ASSERT_EQ(again->size(), records->size() + 1);
      EXPECT_EQ(again->back(), more);
    }
  }
  // Some of the default seeds leave zeros; a narrower sweep may not.
  if (sweep.covers_default) {
    EXPECT_GT(zero_tails, 0u) << "no cut left zeros in the file";
  }
}

}  // namespace
}  // namespace powercut_test
