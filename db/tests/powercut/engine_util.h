#pragma once
// Shared pieces of the power-cut workloads: an engine small enough that a
// short run fills memtables (background flushes), spills value-log buffers
// and rotates log files, and the documents they write.

#include <cstdint>
#include <functional>
#include <string>

#include "db/src/common/config.h"
#include "db/src/common/file_io.h"
#include "db/src/durability/log_flusher.h"
#include "db/src/engine/engine.h"
#include "db/src/storage/flush_task.h"
#include "lib/bson/document.h"

namespace powercut_test {

// Settings of such an engine under `base`, syncing its log every
// `flush_interval_ms`.
inline ::common::config::Config smallEngineConfig(const std::string& base,
                                                  int64_t flush_interval_ms) {
  ::common::config::Config c;
  c.base_dir = base;
  c.paths.vlog = c.base_dir + "/logs";
  c.paths.wal = c.base_dir + "/wals";
  c.paths.index = c.base_dir + "/indexes";
  c.buffers.memtable = 8 * 1024;
  c.buffers.vlog = 16 * 1024;
  c.buffers.wal = 16 * 1024;
  c.durability.flush_interval_in_ms = flush_interval_ms;
  c.file_sizes.vlog = uint64_t{1} << 30;
  c.file_sizes.wal = 24 * 1024;
  c.index.primary.pool_size = 64;
  c.index.secondary.pool_size = 64;
  c.cache.enabled = false;
  return c;
}

// Holds back the flush task and the log flusher of every engine opened
// while it lives: flushes run only when the workload runs them (at points
// its seed chose), and the log is synced only by the appends, so a seed
// cuts at the same point of the same flush on every run.
class HeldFlushes {
 public:
  HeldFlushes() {
    storage::flush_task::FlushTask::holdForTesting(true);
    durability::log_flusher::LogFlusher::holdForTesting(true);
  }
  ~HeldFlushes() {
    storage::flush_task::FlushTask::holdForTesting(false);
    durability::log_flusher::LogFlusher::holdForTesting(false);
  }
  HeldFlushes(const HeldFlushes&) = delete;
  HeldFlushes& operator=(const HeldFlushes&) = delete;
};

// A BSON document {"n": n, "pad": <pad letters>}.
inline std::string makeDoc(int64_t n, size_t pad) {
  bson::BsonDocument d;
  (void)d.putInt64("n", n);
  (void)d.putString("pad", std::string(pad, static_cast<char>('a' + n % 26)));
  return d.release();
}

// Opens an engine over what a cut left twice: as it is, then with the
// primary index, and with it every secondary one, rebuilt from the value
// logs, which must hold everything the first start relied on. `check`
// tells what is wrong with each ("" when nothing, `rebuilt` for the
// second); the first fault found, or "".
inline std::string checkBothStarts(
    const ::common::config::Config& config,
    const std::function<std::string(engine::engine::Engine&, bool rebuilt)>& check) {
  for (const bool rebuilt : {false, true}) {
    auto reopened = engine::engine::Engine::init(config);
    if (!reopened) return "reopen failed: " + std::string(utils::errorName(reopened.error()));
    if (std::string f = check(**reopened, rebuilt); !f.empty()) {
      return (rebuilt ? "with the indexes rebuilt: " : "") + f;
    }
    reopened->reset();
    if (rebuilt) break;
    auto marker = ::common::file_io::File::open(config.paths.index + "/primary.idx.dirty",
                                                ::common::file_io::OpenMode::CreateReadWrite);
    if (!marker || !marker->close() || !::common::file_io::syncDir(config.paths.index)) {
      return "marking the index failed";
    }
  }
  return {};
}

}  // namespace powercut_test
