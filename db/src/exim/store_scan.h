#pragma once
// The walk with which every export reads one store: the store's current
// documents in ascending key order, those not flushed yet from the
// memtable, the others from their value logs, the filter applied.
//
// The walk goes in the bounded steps of a full scan (ReadStep, given by
// the caller: query_executor::readStoreStep), each holding the engine's
// read locks and going on just past the last key the step before met, so
// writes wait for one step, not for the export. A document written or
// deleted while the export runs is exported as it stands when the walk
// reaches it; a store dropped meanwhile fails the walk. One step keeps at
// most kStepBytes of documents (and one more) until next() hands them out.
//
// What it passes over, and counts: entries whose value log is not open
// (vlog), entries that cannot be read (get), deleted entries (tomb).
// Documents the filter rejects are not counted.
//
// Entries already in a value log's file are read through a window of
// 1 MiB per log (documents of one store lie mostly in key order in their
// logs), read afresh each step, each entry checked with its checksum;
// entries still in a log's write buffer are read from the log.
//
// Thread-safety: REQUIRES no engine lock held by the caller: each step
// takes them. Each value-log read holds the store's leaf latch shared, like
// every reader.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/exim/files.h"
#include "db/src/storage/db.h"
#include "db/src/query/query_engine.h"
#include "db/src/query/query_executor.h"
#include "db/src/query/query_helpers.h"
#include "lib/utils/error.h"

namespace exim {

// Scope of the walk's log lines.
inline constexpr std::string_view kScanScope = "exim_export";

using Key = ::common::common::Key;

struct ScanCounts {
  uint64_t cells = 0;
  uint64_t skipped_vlog = 0;
  uint64_t skipped_get = 0;
  uint64_t skipped_tomb = 0;
};

// One bounded step of the walk over the current documents of a store
// (query_executor::readStoreStep without the engine): the key to go on
// from, nothing once over.
using ReadStep = std::function<utils::Result<std::optional<Key>>(
    uint16_t store_id, Key from, Key to, const query::query_executor::StepFresh& fresh,
    const query::query_executor::StepStored& stored)>;

class StoreScan {
 public:
  // The most bytes of documents one step keeps (and one more document).
  static constexpr uint64_t kStepBytes = 1 << 20;

  // `db`, `read` and `filter` (may be null: every document) must outlive
  // the scan; so must `why` (may be null), which is set to the sentence of
  // a refusal by next().
  StoreScan(storage::db::Db& db, const ReadStep& read, uint16_t store_id,
            const query::query_engine::ParsedQuery* filter, std::string* why = nullptr);
  StoreScan(const StoreScan&) = delete;
  StoreScan& operator=(const StoreScan&) = delete;

  // The next document of the store that passes the filter: its key and
  // bytes (valid until the next call). Nothing at the end; fails with the
  // walk's error, or, for a document that is not well-formed BSON (stored
  // before the write paths refused such documents; the filter aside, as it
  // cannot read one), with the error of its fault
  // (bson::document::findFault), `why` naming the document by its key and
  // saying what is wrong.
  [[nodiscard]] utils::Result<std::optional<std::pair<Key, std::string_view>>> next();

  const ScanCounts& counts() const { return counts_; }

 private:
  // Runs steps until one keeps a document or the walk is over.
  [[nodiscard]] utils::Result<void> refill();
  // Keeps the document `doc` of `key` if it passes the filter; false once
  // the step holds kStepBytes, or when the document is not well-formed
  // (failed_ set).
  bool keep(Key key, std::string_view doc);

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
  const ReadStep& read_;
  uint16_t store_id_;
  std::string* why_;
  // The error of a document that is not well-formed: ends the walk.
  std::optional<utils::Error> failed_;
  Key to_;
  // Decides the filter (none: every document), reading each document once
  // for all its conditions.
  std::optional<query::query_helpers::Matcher> match_;
  // Where the next step starts; nothing once the walk is over.
  std::optional<Key> from_;
  std::vector<std::pair<Key, std::string>> batch_;
  uint64_t batch_bytes_ = 0;
  size_t batch_pos_ = 0;
  ScanCounts counts_;
  std::map<uint16_t, Window> windows_;
};

}  // namespace exim
