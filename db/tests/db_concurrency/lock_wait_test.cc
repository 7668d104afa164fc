// What waits for what under the engine's locks while a read holds the
// database lock: a store's lookup and List answer while an index build
// waits for the read, and beside a backup's copy; writes that queue while a
// write waits for the read go in with it; readers and writers looping
// together all get on. A read is stood in for by holding the database lock
// shared on the test's thread, which stays as long as the test wants. Judged by what got done, never by
// time; each wait gives up only against a hang. Built into the program
// that runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/tests/db/db_test_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "lib/utils/tests/wait.h"

namespace engine::engine::testing {
namespace {

namespace op = proto::operation;

std::string numbered(int64_t n) {
  bson::document::BsonDocument d;
  EXPECT_TRUE(d.putInt64("n", n));
  EXPECT_TRUE(d.putString("pad", std::string(40, 'x')));
  return d.release();
}

class DbConcurrencyLockWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::log::setMinLevel(utils::log::Level::error);
    config_ = storage::db::testing::smallConfig(dir_.path());
    auto opened = Engine::init(config_);
    ASSERT_TRUE(opened) << utils::errorName(opened.error());
    engine_ = std::move(*opened);
    for (const char* store : {"built", "other"}) {
      ASSERT_TRUE(engine_->post(store, numbered(0), /*auto_create=*/true));
    }
  }
  // Opens the engine again on the same folder, its log flushed every
  // `ms` milliseconds.
  void reopenWithFlushInterval(int64_t ms) {
    ASSERT_TRUE(engine_->shutdown());
    engine_.reset();
    config_.durability.flush_interval_in_ms = ms;
    auto opened = Engine::init(config_);
    ASSERT_TRUE(opened) << utils::errorName(opened.error());
    engine_ = std::move(*opened);
  }
  void TearDown() override {
    if (engine_) (void)engine_->shutdown();
  }

  // True once another thread holds the log's lock: a write or an index
  // build waiting for the database lock holds it meanwhile.
  bool walHeldElsewhere() {
    if (!engine_->walMutex().try_lock()) return true;
    engine_->walMutex().unlock();
    return false;
  }

  // True once a writer waits for the database lock: a new reader is then
  // kept out. Asked without waiting, so the test's thread may hold the
  // lock shared meanwhile.
  bool writerWaitsForTheDatabase() {
    if (!engine_->dbMutex().try_lock_shared()) return true;
    engine_->dbMutex().unlock_shared();
    return false;
  }

  storage::db::testing::TempDir dir_;
  ::common::config::Config config_;
  std::unique_ptr<Engine> engine_;
};

// An index build waits for a long read to let the database lock go; the
// catalog stays free meanwhile: List, a store's lookup and the check a
// stepped read makes between its steps all answer while the read holds.
TEST_F(DbConcurrencyLockWaits, TheCatalogAnswersWhileAnIndexBuildWaitsForARead) {
  Engine& e = *engine_;
  const uint16_t other = *e.storeIdOf("other");
  utils::sync::ReaderLock read(e.dbMutex());
  auto build = std::async(std::launch::async, [&] {
    return e.createIndex("built.by_n", "n", op::FieldType::I64);
  });
  ASSERT_TRUE(utils_test::waitFor([&] { return walHeldElsewhere(); }));
  auto catalog = std::async(std::launch::async, [&] {
    return e.listCatalog(op::DocType::Store, std::nullopt).has_value() &&
           e.listCatalog(op::DocType::Index, std::nullopt).has_value() &&
           e.storeIdOf("other").value_or(0) == other && e.storeStillOpen(other).has_value();
  });
  const bool answered = utils_test::waitForReady(catalog);
  // A write of another store queues behind the build.
  auto write = std::async(std::launch::async, [&] { return e.post("other", numbered(1), false); });
  read.unlock();
  ASSERT_TRUE(answered) << "the catalog waited for the read";
  EXPECT_TRUE(catalog.get());
  ASSERT_TRUE(utils_test::waitForReady(build));
  EXPECT_TRUE(build.get());
  ASSERT_TRUE(utils_test::waitForReady(write));
  EXPECT_TRUE(write.get());
  const op::Index* index = e.catalog().getIndex("built.by_n");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->status, op::IndexStatus::ready);
}

// A backup holds the catalog and database locks shared for its whole
// copy: List of every kind, a store's lookup and a count answer while the
// copy is held at its start, and the backup ends when let go.
TEST_F(DbConcurrencyLockWaits, ListAnswersBesideABackupsCopy) {
  Engine& e = *engine_;
  std::promise<void> copying;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  setBackupCopyHookForTesting([&] {
    copying.set_value();
    released.wait();
  });
  // Lets the copy go and forgets the hook however the test ends.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() {
      now();
      setBackupCopyHookForTesting({});
    }
  } let_go{release};
  auto backup = std::async(std::launch::async, [&] {
    return createBackup(e, dir_.path() + "/backups", "");
  });
  ASSERT_TRUE(utils_test::waitForReady(copying.get_future()));
  auto listed = std::async(std::launch::async, [&] {
    for (const op::DocType type :
         {op::DocType::Store, op::DocType::Index, op::DocType::User, op::DocType::Backup}) {
      if (!e.listCatalog(type, std::nullopt)) return false;
    }
    auto stores = e.listCatalog(op::DocType::Store, std::nullopt);
    return stores->find("other") != std::string::npos && e.storeIdOf("other").has_value() &&
           e.countDocs("other", "{}").value_or(0) == 1;
  });
  const bool answered = utils_test::waitForReady(listed);
  let_go.now();
  ASSERT_TRUE(answered) << "List waited for the backup's copy";
  EXPECT_TRUE(listed.get());
  ASSERT_TRUE(utils_test::waitForReady(backup));
  EXPECT_TRUE(backup.get());
}

// A write waiting for a read takes the writes queued behind it into the
// same hold of the database lock: once the read lets go and asks again
// (its next step), the queued write is answered while that next step holds,
// not after it.
TEST_F(DbConcurrencyLockWaits, WritesQueuedBehindAWaitingWriteGoInWithIt) {
  // With a flush interval (as by default): were every append synced, the
  // queued writes would wait for a hold of their own, so that no fsync
  // runs under the database lock.
  reopenWithFlushInterval(100);
  Engine& e = *engine_;
  utils::sync::ReaderLock read(e.dbMutex());
  auto first = std::async(std::launch::async, [&] { return e.post("other", numbered(1), false); });
  // Leading its group: it took its own write out of the queue, and its
  // records are in the log once it waits for the read (before that, the
  // read's next step could let it in before it asked, without a wait).
  ASSERT_TRUE(utils_test::waitFor([&] {
    return walHeldElsewhere() && e.queuedWritesForTesting() == 0 && writerWaitsForTheDatabase();
  }));
  auto second = std::async(std::launch::async, [&] { return e.post("other", numbered(2), false); });
  ASSERT_TRUE(utils_test::waitFor([&] { return e.queuedWritesForTesting() >= 1; }));
  // The read's next step: it waits for the first write's hold to end.
  read.unlock();
  read.lock();
  const bool answered = utils_test::waitForReady(second);
  read.unlock();
  ASSERT_TRUE(answered) << "the queued write waited for the read's next step";
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(utils_test::waitForReady(first));
  EXPECT_TRUE(first.get());
}

// Four readers reading the whole store in steps and four writers inserting,
// all looping: every one of them gets on while the others run.
TEST_F(DbConcurrencyLockWaits, FourReadersAndFourWritersAllGetOn) {
  Engine& e = *engine_;
  std::vector<std::string> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(numbered(i));
  std::vector<std::string_view> views(docs.begin(), docs.end());
  ASSERT_TRUE(e.postBatch("built", views));
  setReadStepForTesting(64, {});
  constexpr int kEach = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::atomic<int>> reads(kEach), writes(kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        auto n = e.countDocs("built", R"({"filter":{"pad":{"$regex":"^nowhere$"}}})");
        if (!n || *n != 0) failures.fetch_add(1);
        reads[i].fetch_add(1);
      }
    });
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        if (!e.post("other", numbered(i), false)) failures.fetch_add(1);
        writes[i].fetch_add(1);
      }
    });
  }
  auto everyoneGotOn = [&] {
    for (int i = 0; i < kEach; ++i) {
      if (reads[i].load() < 3 || writes[i].load() < 50) return false;
    }
    return true;
  };
  // Progress is what any of them got done: a loaded machine slows the
  // wait, and only a stall of them all ends it.
  auto progress = [&] {
    int sum = 0;
    for (int i = 0; i < kEach; ++i) sum += reads[i].load() + writes[i].load();
    return std::to_string(sum);
  };
  const bool done = utils_test::waitFor(everyoneGotOn, progress);
  stop = true;
  for (auto& t : threads) t.join();
  setReadStepForTesting(0, {});
  EXPECT_TRUE(done);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace engine::engine::testing
