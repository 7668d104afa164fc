// Failures the engine must report as they are, not as something else.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/tcp/session.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/engine/hooked_fs.h"
#include "lib/utils/tests/wait.h"

namespace engine_test {
namespace {

namespace fio = ::common::file_io;
using utils::Error;
using utils::Result;

// The POSIX file system, except that every write fails with NoSpaceLeft
// while `full` is set.
class FullDiskFs final : public HookedFs {
 public:
  std::atomic<bool> full{false};

  Result<void> beforeWrite(const std::string&) override {
    if (full.load()) return utils::fail(Error::NoSpaceLeft);
    return {};
  }
};

// Installed before the engine opens its files and removed after it closed
// them, as the file system seam asks.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fio::setFileSystem(&fs_);
    ASSERT_TRUE(h_.open());
  }
  void TearDown() override {
    fs_.full = false;
    h_.close();
    fio::setFileSystem(nullptr);
  }

  FullDiskFs fs_;
  EngineHarness h_;
};

// An insert that creates its store on a full disk fails with the failure
// of the log's write (its first write); it used to be told that the store
// does not exist.
TEST_F(FullDiskTest, StoreCreationFailureIsReportedAsItself) {
  fs_.full = true;
  auto r = h_.send(op::Insert{.store_ns = "fresh", .payload = doc(1), .auto_create = true});
  fs_.full = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NoSpaceLeft) << utils::errorName(r.error());
  // It failed in the creation: there is no store, and a retry makes one.
  EXPECT_EQ(h_.engine().storeIdOf("fresh").error(), Error::StoreNotFound);
  EXPECT_TRUE(h_.send(op::Insert{.store_ns = "fresh", .payload = doc(2), .auto_create = true}));
  EXPECT_TRUE(h_.engine().storeIdOf("fresh"));
}

// A single insert that fails on a full disk answers NoSpaceLeft and is not
// kept: not readable then, not written once the disk has room again, not
// replayed at the next start; every insert answered before it stays. With
// an interval the insert that fails is the first whose group's write comes
// due.
TEST(FullDiskWrites, AnInsertAnsweredNoSpaceLeftIsNeverKept) {
  for (const int64_t interval : {0, 1}) {
    SCOPED_TRACE(interval);
    FullDiskFs fs;
    fio::setFileSystem(&fs);
    {
      EngineHarness h([interval](::common::config::Config& c) {
        c.durability.flush_interval_in_ms = interval;
      });
      ASSERT_TRUE(h.open());
      const uint16_t store = [&] {
        (void)h.insert("s", doc(0));
        return *h.engine().storeIdOf("s");
      }();
      const auto range = ::common::keygen::KeyGen::storeKeyRange(store);
      auto stored = [&] {
        std::vector<std::string> values;
        auto docs = h.engine().scanDocs(range.min, range.max, 1'000'000, 0);
        EXPECT_TRUE(docs);
        if (docs) {
          for (const auto& d : *docs) values.push_back(d.value);
        }
        std::sort(values.begin(), values.end());
        return values;
      };
      fs.full = true;
      int64_t refused = -1;
      std::vector<std::string> answered{doc(0)};
      for (int64_t i = 1; i < 100'000 && refused < 0; ++i) {
        auto r = h.send(op::Insert{.store_ns = "s", .payload = doc(i), .auto_create = true});
        if (r) {
          answered.push_back(doc(i));
          continue;
        }
        EXPECT_EQ(r.error(), Error::NoSpaceLeft) << utils::errorName(r.error());
        refused = i;
      }
      ASSERT_GE(refused, 0);
      std::sort(answered.begin(), answered.end());
      EXPECT_EQ(stored(), answered);
      fs.full = false;
      ASSERT_TRUE(h.send(op::Insert{.store_ns = "s", .payload = doc(-1), .auto_create = true}));
      answered.push_back(doc(-1));
      std::sort(answered.begin(), answered.end());
      // Every record the log holds reaches the file; the restart replays it.
      ASSERT_TRUE(h.engine().flush());
      EXPECT_EQ(stored(), answered);
      h.close(/*clean=*/false);
      ASSERT_TRUE(h.open());
      EXPECT_EQ(stored(), answered);
      h.close();
    }
    fio::setFileSystem(nullptr);
  }
}

// The flush task seals the log and picks the frozen lists, then syncs the
// log before it drains them. When that sync fails, an on-demand flush must
// fail with the log's error; it used to wait for the drain for ever.
TEST(FlushTaskErrors, AFailedLogSyncBeforeTheDrainDoesNotHangTheEngine) {
  FailingLogSyncFs fs;
  fio::setFileSystem(&fs);
  {
    EngineHarness h([](::common::config::Config& c) {
      // Groups never sync on their own: the flush task's sync comes first.
      c.durability.flush_interval_in_ms = 3'600'000;
      c.buffers.wal = 1 << 20;
    });
    ASSERT_TRUE(h.open());
    // The store's creation syncs the log itself.
    ASSERT_TRUE(h.send(op::Insert{.store_ns = "s", .payload = doc(0), .auto_create = true}));
    fs.failing = true;
    // Fill the memtable until a write fails: the flush task met the failed
    // sync and made it the log's lasting error.
    bool failed = false;
    for (int64_t i = 1; i < 100000 && !failed; ++i) {
      failed = !h.send(op::Insert{.store_ns = "s", .payload = doc(i, 200), .auto_create = true});
    }
    ASSERT_TRUE(failed);
    auto flushed = std::async(std::launch::async, [&] { return h.engine().flush(); });
    const bool done = utils_test::waitForReady(flushed);
    ASSERT_TRUE(done) << "the flush waited for a drain that never came";
    auto r = flushed.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::LogRefusesWrites) << utils::errorName(r.error());
    h.close(/*clean=*/false);
  }
  fio::setFileSystem(nullptr);
}

// A write whose sync fails is told its outcome is unknown; every write
// after it is refused by a name of its own, which a client is answered as
// a log error (not an internal one), until the engine opens again, even
// once the disk syncs again.
TEST(FlushTaskErrors, WritesAfterAFailedSyncAreRefusedByName) {
  FailingLogSyncFs fs;
  fio::setFileSystem(&fs);
  {
    // Every change synced before its answer: the failed sync is the write's.
    EngineHarness h([](::common::config::Config& c) { c.durability.flush_interval_in_ms = 0; });
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.send(op::Insert{.store_ns = "s", .payload = doc(0), .auto_create = true}));
    fs.failing = true;
    auto first = h.send(op::Insert{.store_ns = "s", .payload = doc(1)});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), Error::OutcomeUnknown) << utils::errorName(first.error());
    fs.failing = false;
    for (int64_t i = 2; i < 5; ++i) {
      auto later = h.send(op::Insert{.store_ns = "s", .payload = doc(i)});
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error(), Error::LogRefusesWrites) << utils::errorName(later.error());
    }
    EXPECT_EQ(tcp::server::dataErrorCode(Error::LogRefusesWrites), op::ErrorCode::wal_error);
    h.close(/*clean=*/false);
    ASSERT_TRUE(h.open());
    EXPECT_TRUE(h.send(op::Insert{.store_ns = "s", .payload = doc(9)}));
    h.close();
  }
  fio::setFileSystem(nullptr);
}

}  // namespace
}  // namespace engine_test
