// Failures the engine must report as they are, not as something else.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "db/src/common/file_io.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/engine/hooked_fs.h"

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

}  // namespace
}  // namespace engine_test
