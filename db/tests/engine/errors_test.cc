// Failures the engine must report as they are, not as something else.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "db/src/common/file_io.h"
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
  EXPECT_EQ(r.error(), Error::WriteFailed) << utils::errorName(r.error());
  // It failed in the creation: there is no store, and a retry makes one.
  EXPECT_EQ(h_.engine().storeIdOf("fresh").error(), Error::StoreNotFound);
  EXPECT_TRUE(h_.send(op::Insert{.store_ns = "fresh", .payload = doc(2), .auto_create = true}));
  EXPECT_TRUE(h_.engine().storeIdOf("fresh"));
}

// Fails every sync of a log file while `failing` is set.
class FailingLogSyncFs final : public HookedFs {
 public:
  std::atomic<bool> failing{false};

  Result<void> beforeSync(const std::string& path) override {
    if (failing.load() && path.ends_with(".wal")) return utils::fail(Error::IoError);
    return {};
  }
};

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
    EXPECT_EQ(r.error(), Error::IoError) << utils::errorName(r.error());
    h.close(/*clean=*/false);
  }
  fio::setFileSystem(nullptr);
}

}  // namespace
}  // namespace engine_test
