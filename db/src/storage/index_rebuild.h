#pragma once
// Crash safety of the key -> offset indexes.
//
// An index file is rewritten page by page (a flush writes its dirty pages one
// at a time, and a full buffer pool writes pages back whenever it needs a
// frame), so a process that dies while an index is being changed can leave
// a file whose pages disagree with each other. The value logs, in contrast,
// only ever grow at their end or have one entry's tombstone byte rewritten,
// and each entry carries its key, log sequence number and checksum. So:
//
//   - before an index is changed, a marker file (the index path followed by
//     ".dirty") is created and its directory synced;
//   - once the change and the index flush have completed, the marker is
//     removed;
//   - a new index file is created under the marker too, which goes once
//     its first pages and its name are synced;
//   - at start-up, a marker that still exists means the index cannot be
//     trusted: it is rebuilt from the value logs it points into, taking for
//     every key its entry with the highest log sequence number (a live
//     entry wins a tie, since retiring a duplicate keeps the number), and
//     leaving out keys whose newest entry is retired.
//
// Index pages are written in place and may be torn by a power cut (part of
// a page new, part old, the file's length anywhere in a page), but only
// while the marker is on disk: a file with its marker is never read, only
// replaced.
//
// The write-ahead log then replays everything after the last checkpoint on
// top of the rebuilt index, as after any restart.
//
// Thread-safety: none; used by start-up and under the engine's write locks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/src/common/metrics.h"
#include "db/src/storage/index.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/error.h"

namespace storage::index_rebuild {

using u128 = utils::coding::u128;

inline constexpr std::string_view kDirtySuffix = ".dirty";

class DirtyMarker {
 public:
  DirtyMarker() = default;
  // `index_path`: the index file the marker guards; the marker is that path
  // followed by ".dirty".
  explicit DirtyMarker(const std::string& index_path);

  // True when the marker file exists (a change was interrupted).
  bool exists() const;
  // Creates the marker and syncs its directory so that it is on disk before
  // any page of the index is. Does nothing when this object already set it.
  [[nodiscard]] utils::Result<void> set();
  // Removes the marker (also one left by an earlier process). A failure is
  // returned; the marker then stays and the next start rebuilds needlessly.
  [[nodiscard]] utils::Result<void> clear();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string dir_;
  bool set_ = false;
};

// One entry met by scanValueLogFile.
struct ScannedEntry {
  u128 key = 0;
  uint64_t lsn = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // value length + 49
  bool tombstone = false;
};

struct ScanResult {
  uint16_t header_id = 0;
  // Offset after the last whole, valid entry.
  uint64_t valid_end = 0;
  // Bytes cut off the end of the file (damage past its durable end).
  uint64_t truncated = 0;
  // Retirements cut short that the scan completed (see
  // vlog::isTornRetirement).
  uint64_t retirements_completed = 0;
};

// Reads every entry of the value-log file at `path` in file order and hands
// it to `on_entry`, checking the file against `durable_end`, the length a
// sync covered before the last checkpoint (see checkpoint.h):
//   - a file shorter than its durable end lost synced bytes: fails with
//     UnexpectedEof;
//   - a damaged entry (a bad checksum, or a length that runs past the end
//     of the file) that starts at or after the durable end is where the
//     bytes never synced begin: the file is cut there, with a warning
//     naming the file and the bytes cut, and the write-ahead log restores
//     what they held;
//   - a damaged entry before the durable end fails with InvalidChecksum;
//   - a retirement cut short (only the tombstone and checksum half
//     written) is completed in place, wherever it is.
// With no durable end known (a checkpoint from before value-log ends were
// kept), only damage followed by nothing but zero bytes, or a last entry
// that runs past the end of the file, is cut. Every failure is logged with
// the file and offset. Whatever was changed is synced. A file shorter than
// its header fails with InvalidMagic.
[[nodiscard]] utils::Result<ScanResult> scanValueLogFile(
    const std::string& path, std::optional<uint64_t> durable_end,
    const std::function<void(const ScannedEntry&)>& on_entry);

// The newest entry of each key among the entries added.
class LatestEntries {
 public:
  void add(const ScannedEntry& entry);
  // The keys whose newest entry is live, with its offset, in key order.
  std::vector<std::pair<u128, uint64_t>> liveSorted() const;
  // Highest log sequence number seen.
  uint64_t maxLsn() const { return max_lsn_; }

 private:
  struct Newest {
    uint64_t lsn;
    uint64_t offset;
    bool tombstone;
  };
  std::unordered_map<u128, Newest, key_util::U128Hash> newest_;
  uint64_t max_lsn_ = 0;
};

// True when `path` names an existing file; other failures than a missing
// file are returned.
[[nodiscard]] utils::Result<bool> fileExists(const std::string& path);

// Opens the index file named by `config`, creating it under `marker` when it
// does not exist yet (the marker is cleared once the new file is durable).
// REQUIRES: `marker` guards that file, and it is not set (an interrupted
// change calls for rebuildIndex instead).
[[nodiscard]] utils::Result<bptree::Index<u128, uint64_t>> openIndex(
    const bptree::IndexConfig& config, ::common::metrics::EngineMetrics& metrics,
    DirtyMarker& marker);

// Replaces the index file named by `config` with a new one holding exactly
// `entries` (sorted by key) and flushes it. The previous file is removed
// first, so a damaged file never has to be opened.
[[nodiscard]] utils::Result<bptree::Index<u128, uint64_t>> rebuildIndex(
    const bptree::IndexConfig& config, ::common::metrics::EngineMetrics& metrics,
    const std::vector<std::pair<u128, uint64_t>>& entries);

}  // namespace storage::index_rebuild
