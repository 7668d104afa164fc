#pragma once
// Value-log garbage collection: rewrites one value log so that it holds only
// the entries the primary index still points to, builds a primary index
// with the new offsets beside the live one, and switches both files over,
// keeping the replaced files in the folders "collected".
//
// Files (value-log directory V, index directory I):
//   V/<id>.vlog               the log being collected
//   V/gc_<id>.vlog            its rewrite (the shadow log)
//   I/primary.idx             the live primary index
//   I/gc_primary.idx          the index with the new offsets (shadow index)
//   I/gc_switch               switch-over marker: "<id>\n"
//   V/collected/<id>.vlog, I/collected/primary.idx   the replaced files
//
// Crash safety. The shadow files are built, flushed and synced while the
// live files stay authoritative. Only then is the marker written (through
// a temporary file, synced, renamed, directory synced). The switch-over
// first hard-links each live file into "collected" and then renames the
// shadow file over it, so "<id>.vlog" and "primary.idx" always exist and
// are each either wholly old or wholly new. At start-up
// finishInterruptedCollection() completes a switch-over whose marker
// exists (every step is repeatable) or, without a marker, removes shadow
// files left by a collection that never reached the switch. Once both files
// are switched, and before the marker goes, the switched hook records the
// rewritten log's length (all of it synced) as its new durable end.
//
// Thread-safety: none. The caller holds the store exclusively (the engine's
// database lock, with the server offline) for the whole collection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/storage/index.h"
#include "db/src/storage/vlog.h"
#include "lib/utils/error.h"

namespace storage::gc {

using u128 = utils::coding::u128;
using PrimaryIndex = bptree::Index<u128, uint64_t>;

inline constexpr std::string_view kCollectedDir = "collected";
inline constexpr std::string_view kPrimaryIndexName = "primary";
inline constexpr std::string_view kShadowIndexName = "gc_primary";
inline constexpr std::string_view kSwitchMarker = "gc_switch";

// Called when a switch-over has put the rewritten log `id` (at
// `vlog_path`, synced whole) in place, before its marker is removed; its
// failure leaves the marker, so the next start calls it again.
using SwitchedHook =
    std::function<utils::Result<void>(uint16_t id, const std::string& vlog_path)>;

struct Settings {
  std::string vlog_dir;
  std::string index_dir;
  uint32_t primary_pool_size = 0;
  uint64_t vlog_block_size = 0;
  uint64_t vlog_max_file_size = 0;
  // Wall clock in Unix milliseconds for the rewritten log's last_gc_ts;
  // the system clock when empty.
  std::function<int64_t()> now_ms;
  // Empty: nothing to record.
  SwitchedHook on_switched;

  static Settings fromConfig(const ::common::config::Config& config);
};

struct CollectResult {
  // Entries copied into the rewritten log.
  uint64_t live_entries = 0;
  // Keys taken out of the index because their entry was retired or could
  // not be read (a stale offset would lead into the rewritten file).
  uint64_t dropped_keys = 0;
  // File lengths of the log before and after.
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
};

class Collector {
 public:
  // `metrics` must outlive the collector.
  Collector(Settings settings, ::common::metrics::EngineMetrics& metrics)
      : settings_(std::move(settings)), metrics_(metrics) {}

  // Rewrites log `id`. REQUIRES: every write is in the value logs and the
  // primary index (the memtable flushed); `log` is the open log of `id`.
  //
  // On success `primary` and `log` hold the new files (the old objects are
  // closed) and the line "GC complete for vlog <id>: <n> live entries -
  // vlog and primary index switched over" is logged.
  //
  // On failure `primary` and `log` stay the open old files, and the error
  // of the failing step is returned. When switchPending() is false nothing
  // changed. When it is true the switch-over had begun: the on-disk files
  // are completed at the next start, and until then nothing may be written
  // through `primary` or `log` (their files are the copies in "collected").
  [[nodiscard]] utils::Result<CollectResult> collect(uint16_t id, PrimaryIndex& primary,
                                                     std::unique_ptr<vlog::ValueLog>& log);

  bool switchPending() const { return switch_pending_; }

 private:
  [[nodiscard]] utils::Result<CollectResult> buildShadow(uint16_t id, PrimaryIndex& primary,
                                                         vlog::ValueLog& log);

  Settings settings_;
  ::common::metrics::EngineMetrics& metrics_;
  bool switch_pending_ = false;
};

// Start-up: completes a switch-over interrupted by a crash, or removes the
// shadow files of a collection that never reached it. Must run before the
// primary index and the value logs are opened. Returns true when a
// switch-over was completed. Fails with the file system's errors, or
// InvalidData when the marker cannot be read.
[[nodiscard]] utils::Result<bool> finishInterruptedCollection(const std::string& vlog_dir,
                                                              const std::string& index_dir,
                                                              const SwitchedHook& on_switched = {});

// Test-only: called with the name of each crash-safety step as it is
// reached ("shadow-built", "marker-written", "vlog-saved", "index-saved",
// "vlog-switched", "index-switched", "marker-removed"); returning true makes
// that step fail with IoError. Empty: no hook.
void setStepHookForTesting(std::function<bool(std::string_view step)> hook);

}  // namespace storage::gc
