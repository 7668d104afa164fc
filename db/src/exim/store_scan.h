#pragma once
// The walk with which every export reads one store: the store's key range
// of the primary index in ascending key order, each entry read from its
// value log (or from the memtable when a newer version waits there), the
// filter applied.
//
// What it passes over, and counts: cells that are no entries of this store
// (key), entries whose value log is not open (vlog), entries that cannot be
// read (get), deleted entries (tomb). Documents the filter rejects are not
// counted.
//
// Entries already in a value log's file are read through a window of
// 1 MiB per log (documents of one store lie mostly in key order in their
// logs), each entry checked with its checksum; entries still in a log's
// write buffer are read from the log.
//
// Thread-safety: REQUIRES the engine's database lock held (shared at least)
// for the scan's whole life. Each step into the primary index and each
// value-log read holds the store's leaf latch shared, like every reader.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/exim/files.h"
#include "db/src/storage/db.h"
#include "db/src/query/query_engine.h"
#include "db/src/query/query_helpers.h"
#include "lib/utils/error.h"

namespace exim {

using Key = ::common::common::Key;

struct ScanCounts {
  uint64_t cells = 0;
  uint64_t skipped_key = 0;
  uint64_t skipped_vlog = 0;
  uint64_t skipped_get = 0;
  uint64_t skipped_tomb = 0;
};

class StoreScan {
 public:
  // `db` and `filter` (may be null: every document) must outlive the scan.
  StoreScan(storage::db::Db& db, uint16_t store_id, const query::query_engine::ParsedQuery* filter);
  ~StoreScan();
  StoreScan(const StoreScan&) = delete;
  StoreScan& operator=(const StoreScan&) = delete;

  // The next document of the store that passes the filter: its key and
  // bytes (valid until the next call). Nothing at the end; fails with the
  // index's error.
  [[nodiscard]] utils::Result<std::optional<std::pair<Key, std::string_view>>> next();

  const ScanCounts& counts() const { return counts_; }

 private:
  [[nodiscard]] utils::Result<void> refill();

  // One value log's file, read in windows.
  struct Window {
    Fd fd;
    uint64_t start = 0;
    std::string bytes;
  };
  // The entry at `offset` of `log`; any failure counts as a failed read.
  utils::Result<::common::common::VlogEntry> readEntry(uint16_t id, storage::vlog::ValueLog& log,
                                                       uint64_t offset);

  storage::db::Db& db_;
  uint16_t store_id_;
  // Decides the filter (none: every document), reading each document once
  // for all its conditions.
  std::optional<query::query_helpers::Matcher> match_;
  std::optional<storage::bptree::RangeIterator> it_;
  bool index_done_ = false;
  std::vector<std::pair<Key, uint64_t>> batch_;
  size_t batch_pos_ = 0;
  std::string doc_;                       // a memtable version's copy
  std::optional<::common::common::VlogEntry> entry_;  // or the value log's entry
  ScanCounts counts_;
  std::map<uint16_t, Window> windows_;
};

}  // namespace exim
