// Failures the engine must report as they are, not as something else.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "db/src/common/file_io.h"
#include "db/tests/engine/engine_util.h"

namespace engine_test {
namespace {

namespace fio = ::common::file_io;
using utils::Error;
using utils::Result;

// The POSIX file system, except that every write fails with NoSpaceLeft
// while `full` is set.
class FullDiskFs final : public fio::FileSystem {
 public:
  std::atomic<bool> full{false};

  Result<std::unique_ptr<fio::FileHandle>> open(const std::string& path,
                                                fio::OpenMode mode) override {
    ORV_ASSIGN_OR_RETURN(auto inner, fio::posixFileSystem().open(path, mode));
    return std::unique_ptr<fio::FileHandle>(std::make_unique<Handle>(std::move(inner), full));
  }
  Result<bool> makeDir(const std::string& dir) override {
    return fio::posixFileSystem().makeDir(dir);
  }
  Result<std::vector<fio::DirEntry>> listDir(const std::string& dir) override {
    return fio::posixFileSystem().listDir(dir);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    return fio::posixFileSystem().rename(from, to);
  }
  Result<void> remove(const std::string& path) override {
    return fio::posixFileSystem().remove(path);
  }
  Result<void> link(const std::string& from, const std::string& to) override {
    return fio::posixFileSystem().link(from, to);
  }
  Result<void> syncDir(const std::string& dir) override {
    return fio::posixFileSystem().syncDir(dir);
  }

 private:
  class Handle final : public fio::FileHandle {
   public:
    Handle(std::unique_ptr<fio::FileHandle> inner, const std::atomic<bool>& full)
        : inner_(std::move(inner)), full_(full) {}
    Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset) override {
      if (full_.load()) return utils::fail(Error::NoSpaceLeft);
      return inner_->writeAll(bytes, offset);
    }
    Result<size_t> read(std::span<uint8_t> out, uint64_t offset) const override {
      return inner_->read(out, offset);
    }
    Result<void> sync() override { return inner_->sync(); }
    Result<uint64_t> size() const override { return inner_->size(); }
    Result<void> truncate(uint64_t size) override { return inner_->truncate(size); }
    Result<int64_t> mtimeSeconds() const override { return inner_->mtimeSeconds(); }
    Result<void> close() override { return inner_->close(); }

   private:
    std::unique_ptr<fio::FileHandle> inner_;
    const std::atomic<bool>& full_;
  };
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

// An insert that creates its store on a full disk fails with the disk's
// error; it used to be told that the store does not exist.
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

}  // namespace
}  // namespace engine_test
