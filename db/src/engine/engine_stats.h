#pragma once
// The engine's read-only reports: the statistics document of the Stats admin
// operation and the value-log listing of the Vlogs admin operation.
//
// Statistics document, by kind (the Stats payload byte, taken as it is):
//   1 WalStats, 2 DbStats, 3 IndexStats, 4 VLogStats: that group's fields at
//     top level;
//   5 GcStats: {"status": "gc metrics not enabled"};
//   6 HistoryStats: {"status": "stats history not available"};
//   255 and every other byte: the sub-documents "wal", "db", "index", "vlog",
//     "wasm", "http", in that order, then "replication" on a node that
//     replicates (`replication` given): "rejected_records", "failed_runs"
//     (delivery runs in a row that failed), "last_failure" (why the last
//     one failed, "" once a file is delivered) and "restore_check" ("none"
//     when no restore awaits the query node's word since this start,
//     "pending" until it shows that it holds nothing beyond the restored
//     data, "passed" once it has).
// The workbench stores these documents as they are, so the field names, their
// order and their BSON types are a contract; the order of the put* functions
// below is that order. Every "avg_" field is its latency sum over its count as
// a double, 0.0 when the count is 0.
//
// Value-log listing: one document per open value log, concatenated, in the
// table's iteration order: "vlog_id" (int32), "count", "deleted",
// "total_bytes", "live_bytes", "dead_bytes" (int64), "dead_ratio" (double),
// "is_tail" (bool).
//
// Thread-safety: the statistics read each counter with one atomic load and
// take no lock but the one around "last_failure", so one report may mix values taken at slightly different
// moments. The listing reads the value-log table, which flushes and garbage
// collection change; see its REQUIRES.

#include <cstdint>
#include <string>

#include "db/src/common/metrics.h"
#include "db/src/storage/db.h"
#include "lib/bson/document.h"
#include "lib/proto/operation.h"
#include "lib/utils/error.h"

namespace engine::engine {

// The encoded statistics document for `kind`, owned by the caller; the
// replication manager's counters go with it when `replication` is given.
// Fails only with the document builder's errors.
[[nodiscard]] utils::Result<std::string> getStats(
    const ::common::metrics::EngineMetrics& metrics, proto::operation::StatsTag kind,
    const ::common::metrics::ReplicationMetrics* replication = nullptr);

// Append one group's fields to `doc`, in report order; each stops at the
// first failing append and returns its error.
[[nodiscard]] utils::Result<void> putWalStats(bson::document::BsonDocument& doc,
                                              const ::common::metrics::WalMetrics& m);
[[nodiscard]] utils::Result<void> putDbStats(bson::document::BsonDocument& doc,
                                             const ::common::metrics::DbMetrics& m);
[[nodiscard]] utils::Result<void> putIndexStats(bson::document::BsonDocument& doc,
                                                const ::common::metrics::IndexMetrics& m);
[[nodiscard]] utils::Result<void> putVlogStats(bson::document::BsonDocument& doc,
                                               const ::common::metrics::VlogMetrics& m);
[[nodiscard]] utils::Result<void> putWasmStats(bson::document::BsonDocument& doc,
                                               const ::common::metrics::WasmMetrics& m);
[[nodiscard]] utils::Result<void> putHttpStats(bson::document::BsonDocument& doc,
                                               const ::common::metrics::HttpMetrics& m);
[[nodiscard]] utils::Result<void> putReplicationStats(
    bson::document::BsonDocument& doc, const ::common::metrics::ReplicationMetrics& m);

// Zeroes every counter and latency sum (the gauges and limits of the wasm
// group are states, not counts, and stay). The server calls it once its
// start-up is done, so that the statistics count only the work it serves and
// not the catalog's own start-up records. REQUIRES: no other thread is
// counting yet.
void resetCounters(::common::metrics::EngineMetrics& metrics);

// The value-log listing (see the file comment); empty when no value log is
// open. REQUIRES: the engine's db_mutex held, at least shared, so that no
// flush or collection changes the table during the walk.
[[nodiscard]] utils::Result<std::string> getVlogHeaders(const storage::db::Db& db);

}  // namespace engine::engine
