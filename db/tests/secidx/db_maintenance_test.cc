// Garbage collection and backups of a whole document store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "db/src/storage/backup.h"
#include "db/src/storage/db.h"
#include "db/src/storage/gc.h"
#include "db/tests/db/db_test_util.h"
#include "db/tests/secidx/secidx_util.h"

namespace {

namespace fs = std::filesystem;
using proto::operation::FieldType;
using secidx_test::paddedDoc;
using secidx_test::kStore;
using storage::db::Db;
using storage::db::testing::docKey;
using storage::db::testing::smallConfig;
using storage::db::testing::StoreHarness;
using storage::db::testing::TempDir;
using storage::field_extractor::FieldValue;
using utils::Error;
using u128 = utils::coding::u128;
using Docs = std::map<u128, std::string>;

constexpr std::string_view kIndex = "s.n";

// Every document of `want` reads back identical, and no other key of the
// store's range answers.
void expectDocs(Db& db, const Docs& want, uint64_t highest_n) {
  // Mismatches are counted and reported once, so a broken store gives one number and not thousands
  // of failures.
  size_t bad = 0;
  for (const auto& [key, value] : want) {
    auto got = db.get(key);
    if (!got || *got != value) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "of " << want.size();
  size_t extra = 0;
  // The upper bound is included. After populate(300) this also probes key 300, one past the last
  // document written.
  for (uint64_t n = 0; n <= highest_n; ++n) {
    if (!want.contains(docKey(kStore, n)) && db.get(docKey(kStore, n)).has_value()) ++extra;
  }
  EXPECT_EQ(extra, 0u);
}

class DbMaintenanceTest : public ::testing::Test {
 protected:
  // Index loading is set up before the first open; the tests later open the same harness again
  // without repeating it.
  DbMaintenanceTest() : h_(smallConfig(dir_.path())) {
    secidx_test::loadIndexesAtOpen(h_);
    EXPECT_TRUE(h_.open().has_value());
  }
  // The step hook is global and would outlive the test, so it is cleared here even when a failed
  // ASSERT ends a test early.
  ~DbMaintenanceTest() override { storage::gc::setStepHookForTesting({}); }

  // `n` documents with an indexed field "n" (n % 7); every second one
  // deleted and every fifth updated afterwards, all flushed.
  void populate(uint64_t n) {
    // The index exists before the first insert, so its entries come from ordinary writes.
    ASSERT_TRUE(h_.db().createSecondaryIndex(kStore, kIndex, "n", FieldType::I64).has_value());
    for (uint64_t i = 0; i < n; ++i) {
      const std::string d = paddedDoc(static_cast<int64_t>(i % 7), 80);
      ASSERT_TRUE(h_.insert(docKey(kStore, i), d).has_value());
      docs_[docKey(kStore, i)] = d;
    }
    // Puts the first versions on disk before the deletes and updates, which then leave dead
    // records in the log for a collection to drop.
    ASSERT_TRUE(h_.db().flushOnDemand().has_value());
    for (uint64_t i = 0; i < n; i += 2) {
      ASSERT_TRUE(h_.remove(docKey(kStore, i)).has_value());
      docs_.erase(docKey(kStore, i));
    }
    // Runs over 1, 6, 11, 16 and so on, so it also hits even keys deleted just above, such as 6.
    // Those updates must succeed and bring the document back, and docs_ follows. Of 300 documents,
    // 150 odd ones and 30 revived ones are live.
    for (uint64_t i = 1; i < n; i += 5) {
      const std::string d = paddedDoc(static_cast<int64_t>(i % 7), 90);
      ASSERT_TRUE(h_.update(docKey(kStore, i), d).has_value());
      docs_[docKey(kStore, i)] = d;
    }
    ASSERT_TRUE(h_.db().flushOnDemand().has_value());
    highest_ = n;
  }
  // Tests compare this result as a vector, so the order of the keys has to stay the same too, not
  // just the set.
  std::vector<u128> indexed(int64_t v) {
    auto keys = h_.db().findBySecondaryIndex(kIndex, FieldValue(v));
    EXPECT_TRUE(keys.has_value());
    return keys ? *keys : std::vector<u128>{};
  }
  std::string vlogPath() { return h_.config().paths.vlog + "/0.vlog"; }

  // Must stay declared before h_, whose configuration is built from this directory's path during
  // construction.
  TempDir dir_;
  StoreHarness h_;
  Docs docs_;
  uint64_t highest_ = 0;
};

TEST_F(DbMaintenanceTest, CollectingAHalfDeletedLog) {
  populate(300);
  const auto by_three = indexed(3);
  const uint64_t before = fs::file_size(vlogPath());
  const uint16_t ids[] = {0};
  ASSERT_TRUE(h_.db().garbageCollect(ids).has_value());
  // populate(300) wrote 300 first versions and 60 updates, of which 180 are live, so about half of
  // the log can go. The bound of 60 percent leaves some room.
  EXPECT_LT(fs::file_size(vlogPath()), before * 6 / 10);
  // The replaced log and primary index are kept under "collected" and not deleted.
  EXPECT_TRUE(fs::exists(h_.config().paths.vlog + "/collected/0.vlog"));
  EXPECT_TRUE(fs::exists(h_.config().paths.index + "/collected/primary.idx"));
  expectDocs(h_.db(), docs_, highest_);
  EXPECT_EQ(indexed(3), by_three);

  // Writing goes on in the rewritten log, and all of it survives restarts.
  for (uint64_t i = 300; i < 350; ++i) {
    const std::string d = paddedDoc(3, 20);
    ASSERT_TRUE(h_.insert(docKey(kStore, i), d).has_value());
    docs_[docKey(kStore, i)] = d;
  }
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  // Key 3 already holds the value 3, so the index count below grows by the 50 inserts alone. No
  // flush is requested between this update and the reopen.
  ASSERT_TRUE(h_.update(docKey(kStore, 3), paddedDoc(3, 5)).has_value());
  docs_[docKey(kStore, 3)] = paddedDoc(3, 5);
  ASSERT_TRUE(h_.reopen().has_value());
  expectDocs(h_.db(), docs_, 350);
  EXPECT_EQ(indexed(3).size(), by_three.size() + 50);

  // Ids are collected in order until the first one that is not open.
  const uint16_t two[] = {0, 9};
  EXPECT_EQ(h_.db().garbageCollect(two).error(), Error::VlogNotFound);
  expectDocs(h_.db(), docs_, 350);
}

// A process killed at any step of a collection's switch-over reopens with
// every document and every index entry.
TEST_F(DbMaintenanceTest, KilledDuringCollectionStillOpensWithEveryDocument) {
  populate(200);
  const auto by_three = indexed(3);
  // Closed before the copy, so the snapshot is a complete store at rest, and so the child forked
  // later inherits no open one.
  h_.close();
  // Lies beside the test directory, not inside it, because each round deletes that directory.
  const std::string snapshot = dir_.path() + "_snapshot";
  fs::remove_all(snapshot);
  fs::copy(dir_.path(), snapshot, fs::copy_options::recursive);
  for (const char* kill_at : {"shadow-built", "marker-written", "vlog-saved", "index-saved",
                              "vlog-switched", "index-switched", "marker-removed"}) {
    SCOPED_TRACE(kill_at);
    fs::remove_all(dir_.path());
    fs::copy(snapshot, dir_.path(), fs::copy_options::recursive);
    // The collection runs in a child because SIGKILL cannot be caught. The hook is set after the
    // fork, so it exists only in the child's memory and the parent's reopen runs without it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      storage::gc::setStepHookForTesting([kill_at](std::string_view s) {
        if (s == kill_at) ::raise(SIGKILL);
        return false;
      });
      // The exit codes tell a failed open (2) from a collection that ended without being killed
      // (3). _exit skips the destructors and exit handlers inherited from the test program.
      if (!h_.open()) ::_exit(2);
      const uint16_t ids[] = {0};
      (void)h_.db().garbageCollect(ids);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Insists on death by SIGKILL, so a step name that is never reached fails the test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(h_.open().has_value());
    expectDocs(h_.db(), docs_, highest_);
    EXPECT_EQ(indexed(3), by_three);
    h_.close();
  }
  fs::remove_all(snapshot);
}

// A switch-over that fails in process blocks every later flush, so writes
// made afterwards stay in the write-ahead log and come back at the restart
// that completes the switch-over.
TEST_F(DbMaintenanceTest, FailedSwitchOverKeepsLaterWritesForTheRestart) {
  populate(100);
  // Returning true makes the collection fail at that step with IoError; the hook above returns
  // false to let it go on.
  storage::gc::setStepHookForTesting([](std::string_view s) { return s == "vlog-switched"; });
  const uint16_t ids[] = {0};
  EXPECT_EQ(h_.db().garbageCollect(ids).error(), Error::IoError);
  storage::gc::setStepHookForTesting({});
  // With the switch-over only half done, the running store must still answer correctly.
  expectDocs(h_.db(), docs_, highest_);

  for (uint64_t i = 100; i < 120; ++i) {
    const std::string d = paddedDoc(3, 10);
    ASSERT_TRUE(h_.insert(docKey(kStore, i), d).has_value());
    docs_[docKey(kStore, i)] = d;
  }
  EXPECT_EQ(h_.db().flushOnDemand().error(), Error::IoError);
  h_.close();
  ASSERT_TRUE(h_.open().has_value());
  expectDocs(h_.db(), docs_, 120);
  // The log in use being smaller than the saved one shows that the restart finished the
  // switch-over and did not go back to the old log.
  EXPECT_LT(fs::file_size(vlogPath()), fs::file_size(h_.config().paths.vlog + "/collected/0.vlog"));
}

// 50,000 documents and their index come back identical from a backup
// restored into an empty directory.
TEST(DbBackupTest, FiftyThousandDocumentsRestoreIdentical) {
  TempDir dir;
  auto config = smallConfig(dir.path() + "/live");
  config.buffers.memtable = 4 << 20;
  // The log is synced by the flushes; a sync per write would only slow the
  // test down.
  config.durability.flush_interval_in_ms = 3'600'000;
  StoreHarness h(config);
  secidx_test::loadIndexesAtOpen(h);
  ASSERT_TRUE(h.open().has_value());
  ASSERT_TRUE(h.db().createSecondaryIndex(kStore, kIndex, "n", FieldType::I64).has_value());
  Docs docs;
  for (uint64_t i = 0; i < 50000; ++i) {
    const std::string d = paddedDoc(static_cast<int64_t>(i % 100), i % 50);
    ASSERT_TRUE(h.insert(docKey(kStore, i), d).has_value());
    docs[docKey(kStore, i)] = d;
  }
  // The backup is given only the log and index paths, so documents still in memory have to reach
  // those files first.
  ASSERT_TRUE(h.db().flushOnDemand().has_value());
  const auto by_42 = *h.db().findBySecondaryIndex(kIndex, FieldValue(int64_t{42}));
  // Values repeat every 100 documents, so 50,000 / 100 = 500 of them hold 42.
  ASSERT_EQ(by_42.size(), 500u);

  auto manager = storage::backup::BackupManager::init(dir.path() + "/backups");
  ASSERT_TRUE(manager.has_value());
  // Taken while the store is still open; it is closed only after the backup has succeeded.
  auto meta = manager->createFullBackup(config.paths.vlog, config.paths.index,
                                        h.db().secondaryIndexPaths());
  ASSERT_TRUE(meta.has_value()) << utils::errorName(meta.error());
  h.close();

  const std::string target = dir.path() + "/restored";
  auto restored = manager->restoreFromBackup(meta->backup_path, target);
  ASSERT_TRUE(restored.has_value()) << utils::errorName(restored.error());
  // Uses the same configuration helper with a new root, so the restored folders must be where a
  // live store expects them.
  StoreHarness copy(smallConfig(target));
  secidx_test::loadIndexesAtOpen(copy);
  ASSERT_TRUE(copy.open().has_value());
  size_t bad = 0;
  for (const auto& [key, value] : docs) {
    auto got = copy.db().get(key);
    if (!got || *got != value) ++bad;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(*copy.db().findBySecondaryIndex(kIndex, FieldValue(int64_t{42})), by_42);
}

}  // namespace
