/*
 * Puts a layer between the engine and its files in which a test can make a write or sync fail or
 * block. A subclass overrides the hooks; open wraps each POSIX handle in one that remembers its
 * path and asks the hook before it passes the call on. Everything else goes straight through,
 * directory syncs and truncation included. The object must outlive every handle it opened, because
 * the handles refer back to it.
 */
#pragma once
// The POSIX file system with hooks before every file write and sync, for
// tests that make the engine's files fail or wait at a chosen point.

#include <atomic>
#include <memory>
#include <string>

#include "db/src/common/file_io.h"

namespace engine_test {

class HookedFs : public ::common::file_io::FileSystem {
 public:
  // A failure returned by a hook is the call's outcome; the call itself is
  // then not made.
  virtual utils::Result<void> beforeWrite(const std::string& /*path*/) { return {}; }
  // Runs on the thread that asked for the sync, so a hook that waits holds up that caller until it
  // returns.
  virtual utils::Result<void> beforeSync(const std::string& /*path*/) { return {}; }

  utils::Result<std::unique_ptr<::common::file_io::FileHandle>> open(
      const std::string& path, ::common::file_io::OpenMode mode) override {
    ORV_ASSIGN_OR_RETURN(auto inner, posix().open(path, mode));
    return std::unique_ptr<::common::file_io::FileHandle>(
        std::make_unique<Handle>(std::move(inner), path, *this));
  }
  utils::Result<bool> makeDir(const std::string& dir, mode_t mode) override {
    return posix().makeDir(dir, mode);
  }
  utils::Result<std::vector<::common::file_io::DirEntry>> listDir(
      const std::string& dir) override {
    return posix().listDir(dir);
  }
  utils::Result<void> rename(const std::string& from, const std::string& to) override {
    return posix().rename(from, to);
  }
  utils::Result<void> remove(const std::string& path) override { return posix().remove(path); }
  utils::Result<void> removeDir(const std::string& dir) override { return posix().removeDir(dir); }
  utils::Result<void> link(const std::string& from, const std::string& to) override {
    return posix().link(from, to);
  }
  utils::Result<void> syncDir(const std::string& dir) override { return posix().syncDir(dir); }

 private:
  // Names the POSIX file system directly instead of asking for the installed one, which during a
  // test is this very object and would call itself without end.
  static ::common::file_io::FileSystem& posix() { return ::common::file_io::posixFileSystem(); }

  class Handle final : public ::common::file_io::FileHandle {
   public:
    Handle(std::unique_ptr<::common::file_io::FileHandle> inner, std::string path, HookedFs& fs)
        : inner_(std::move(inner)), path_(std::move(path)), fs_(fs) {}
    utils::Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset) override {
      ORV_TRY(fs_.beforeWrite(path_));
      return inner_->writeAll(bytes, offset);
    }
    utils::Result<size_t> read(std::span<uint8_t> out, uint64_t offset) const override {
      return inner_->read(out, offset);
    }
    utils::Result<void> sync() override {
      ORV_TRY(fs_.beforeSync(path_));
      return inner_->sync();
    }
    utils::Result<uint64_t> size() const override { return inner_->size(); }
    utils::Result<void> truncate(uint64_t size) override { return inner_->truncate(size); }
    utils::Result<int64_t> mtimeSeconds() const override { return inner_->mtimeSeconds(); }
    utils::Result<void> close() override { return inner_->close(); }

   private:
    std::unique_ptr<::common::file_io::FileHandle> inner_;
    // The path given to open; a rename while the handle is open does not change what the hooks
    // see.
    std::string path_;
    HookedFs& fs_;
  };
};

// Fails every sync of a log file while `failing` is set.
class FailingLogSyncFs final : public HookedFs {
 public:
  // Atomic because the test flips it while engine threads may be syncing; each sync looks at it
  // anew.
  std::atomic<bool> failing{false};

  // Writes still succeed, so the log's bytes reach the file and only the promise that they are
  // durable fails. Files with other endings sync as usual.
  utils::Result<void> beforeSync(const std::string& path) override {
    if (failing.load() && path.ends_with(".wal")) return utils::fail(utils::Error::IoError);
    return {};
  }
};

}  // namespace engine_test
