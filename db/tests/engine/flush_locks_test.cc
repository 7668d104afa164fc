// The flush task lets reads go on while it syncs its checkpoint: only the
// switch-over of the drained lists holds the database lock exclusively.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/src/common/constants.h"
#include "lib/bson/document.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/engine/hooked_fs.h"
#include "lib/utils/tests/wait.h"

namespace engine_test {
namespace {

namespace fio = ::common::file_io;

// The "n" of the document that a read of `key` answers, or -1.
int64_t nOf(EngineHarness& h, Key key) {
  auto reply = h.read("docs", key);
  if (!reply) return -1;
  auto d = bson::BsonDocument::init(*reply);
  if (!d) return -1;
  auto n = d->getInt64("n");
  return n && *n ? **n : -1;
}

// Holds the sync of the checkpoint file while `hold` is set, and says when
// a sync is being held.
class CheckpointGateFs final : public HookedFs {
 public:
  std::atomic<bool> held{false};

  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  utils::Result<void> beforeSync(const std::string& path) override {
    if (!path.ends_with(::common::constants::kCheckpointTmpFileName)) return {};
    std::unique_lock lock(mu_);
    if (hold_) held = true;
    cv_.wait(lock, [&] { return !hold_; });
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
};

TEST(FlushLocks, ReadsGoOnWhileTheFlushTaskSyncsItsCheckpoint) {
  CheckpointGateFs fs;
  fio::setFileSystem(&fs);
  {
    EngineHarness h;
    ASSERT_TRUE(h.open());
    const Key stored = h.insert("docs", doc(0, 100));
    ASSERT_TRUE(h.engine().flush());

    // A writer fills the memtable until the flush task has drained a list
    // and waits in its checkpoint's sync (the writer then waits too: the
    // checkpoint keeps the log's lock).
    fs.hold();
    std::mutex keys_mu;
    std::vector<std::pair<Key, int64_t>> written;
    std::thread writer([&] {
      for (int64_t i = 1; !fs.held && i < 200000; ++i) {
        const Key k = h.insert("docs", doc(i, 100));
        std::lock_guard lock(keys_mu);
        written.emplace_back(k, i);
      }
    });
    const bool held = utils_test::waitFor([&] { return fs.held.load(); });
    if (!held) {
      fs.release();
      writer.join();
      FAIL() << "no checkpoint was taken while documents were written";
    }

    std::vector<std::pair<Key, int64_t>> some;
    {
      std::lock_guard lock(keys_mu);
      some.assign(written.begin(), written.begin() + std::min<size_t>(written.size(), 50));
    }
    auto reads = std::async(std::launch::async, [&] {
      std::string wrong;
      if (nOf(h, stored) != 0) wrong += " 0";
      for (const auto& [k, n] : some) {
        if (nOf(h, k) != n) wrong += " " + std::to_string(n);
      }
      return wrong;
    });
    // The reads need no file sync: they end unless they wait for it.
    const bool answered = utils_test::waitForReady(reads);
    fs.release();
    writer.join();
    ASSERT_TRUE(answered) << "reads waited for the checkpoint's sync";
    EXPECT_EQ(reads.get(), "");
    for (const auto& [k, n] : written) ASSERT_EQ(nOf(h, k), n);
    h.close();
  }
  fio::setFileSystem(nullptr);
}

}  // namespace
}  // namespace engine_test
