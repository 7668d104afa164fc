/*
 * Turns the engine's live counters into BSON reports and can set those counters back to zero.
 * getStats picks the group by kind, has its put function append the fields to one document, and
 * releases the bytes; for the all-groups report each group is first filled in a document of its
 * own. The first append that fails ends the report with its error, so getStats returns no partial
 * document. getVlogHeaders uses no counters: it walks the open value logs under a lock that the
 * caller holds.
 */
#include "db/src/engine/engine_stats.h"

#include <array>
#include <atomic>
#include <initializer_list>
#include <string_view>

namespace engine::engine {

namespace {

using bson::document::BsonDocument;
using ::common::metrics::Counter;

// Counters are read one relaxed load at a time: a report is not a snapshot
// (see the header), so no ordering between the loads is needed.
uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }

// A counter goes out with its 64 bits unchanged; the int64 is only the
// carrier type.
utils::Result<void> putCount(BsonDocument& doc, std::string_view name, const Counter& c) {
  // A count of 2^63 or more shows as negative, 2^64 - 1 as -1, and a reader gets it back by
  // casting to uint64.
  return doc.putInt64(name, static_cast<int64_t>(load(c)));
}

utils::Result<void> putAvg(BsonDocument& doc, std::string_view name, const Counter& sum,
                           const Counter& count) {
  // The count is loaded once, so the zero test and the divisor agree. The sum is loaded after it
  // and may cover slightly different operations.
  const uint64_t n = load(count);
  // Both sides become doubles before the division, which keeps the fraction: 7 us over 2
  // operations gives 3.5, not 3. Without the zero case, 0 over 0 would put a NaN in the report.
  const double avg = n == 0 ? 0.0 : static_cast<double>(load(sum)) / static_cast<double>(n);
  return doc.putDouble(name, avg);
}

struct MethodName {
  ::common::metrics::HttpMethodTag tag;
  std::string_view name;
};
// The order here is the order of the sub-documents in the http group, and a method without a row
// is left out of the report.
constexpr std::array<MethodName, 7> kMethodNames = {{
    {::common::metrics::HttpMethodTag::GET, "GET"},
    {::common::metrics::HttpMethodTag::POST, "POST"},
    {::common::metrics::HttpMethodTag::PUT, "PUT"},
    {::common::metrics::HttpMethodTag::DELETE, "DELETE"},
    {::common::metrics::HttpMethodTag::PATCH, "PATCH"},
    {::common::metrics::HttpMethodTag::HEAD, "HEAD"},
    {::common::metrics::HttpMethodTag::OPTIONS, "OPTIONS"},
}};

utils::Result<void> putStatus(BsonDocument& doc, std::string_view text) {
  return doc.putString("status", text);
}

// The all-groups document: each group built on its own, then embedded.
utils::Result<void> putAllGroups(BsonDocument& doc,
                                 const ::common::metrics::EngineMetrics& metrics) {
  // fill is a plain function pointer, which the lambdas below convert to because they capture
  // nothing; their auto parameter is deduced as EngineMetrics from the pointer's type.
  struct Group {
    std::string_view name;
    utils::Result<void> (*fill)(BsonDocument&, const ::common::metrics::EngineMetrics&);
  };
  static constexpr std::array<Group, 6> kGroups = {{
      {"wal", [](BsonDocument& d, const auto& m) { return putWalStats(d, m.wal); }},
      {"db", [](BsonDocument& d, const auto& m) { return putDbStats(d, m.db); }},
      {"index", [](BsonDocument& d, const auto& m) { return putIndexStats(d, m.index); }},
      {"vlog", [](BsonDocument& d, const auto& m) { return putVlogStats(d, m.vlog); }},
      {"wasm", [](BsonDocument& d, const auto& m) { return putWasmStats(d, m.wasm); }},
      {"http", [](BsonDocument& d, const auto& m) { return putHttpStats(d, m.http); }},
  }};
  for (const Group& g : kGroups) {
    // A new document for each group keeps apart the names that groups share, such as total_flushes
    // in four of them.
    BsonDocument sub;
    ORV_TRY(g.fill(sub, metrics));
    ORV_TRY(doc.putDocument(g.name, sub));
  }
  return {};
}

}  // namespace

// Each average divides by the count of its own operation: 10 appends with a sum of 250 us give
// 25.0. Bytes written and replays go out as counts alone.
utils::Result<void> putWalStats(BsonDocument& doc, const ::common::metrics::WalMetrics& m) {
  ORV_TRY(putCount(doc, "total_appends", m.total_appends));
  ORV_TRY(putCount(doc, "total_bytes_written", m.total_bytes_written));
  ORV_TRY(putCount(doc, "total_fsyncs", m.total_fsyncs));
  ORV_TRY(putCount(doc, "total_flushes", m.total_flushes));
  ORV_TRY(putCount(doc, "total_truncates", m.total_truncates));
  ORV_TRY(putCount(doc, "total_replays", m.total_replays));
  ORV_TRY(putAvg(doc, "avg_append_latency_us", m.append_latency_sum_us, m.total_appends));
  ORV_TRY(putAvg(doc, "avg_fsync_latency_us", m.fsync_latency_sum_us, m.total_fsyncs));
  ORV_TRY(putAvg(doc, "avg_flush_latency_us", m.flush_latency_sum_us, m.total_flushes));
  return putAvg(doc, "avg_truncate_latency_us", m.truncate_latency_sum_us, m.total_truncates);
}

utils::Result<void> putDbStats(BsonDocument& doc, const ::common::metrics::DbMetrics& m) {
  ORV_TRY(putCount(doc, "total_reads", m.total_reads));
  ORV_TRY(putCount(doc, "total_writes", m.total_writes));
  ORV_TRY(putCount(doc, "total_deletes", m.total_deletes));
  ORV_TRY(putCount(doc, "total_updates", m.total_updates));
  ORV_TRY(putCount(doc, "total_flushes", m.total_flushes));
  ORV_TRY(putAvg(doc, "avg_read_latency_us", m.read_latency_sum_us, m.total_reads));
  ORV_TRY(putAvg(doc, "avg_write_latency_us", m.write_latency_sum_us, m.total_writes));
  ORV_TRY(putAvg(doc, "avg_update_latency_us", m.update_latency_sum_us, m.total_updates));
  return putAvg(doc, "avg_flush_latency_us", m.flush_latency_sum_us, m.total_flushes);
}

utils::Result<void> putIndexStats(BsonDocument& doc, const ::common::metrics::IndexMetrics& m) {
  ORV_TRY(putCount(doc, "total_inserts", m.total_inserts));
  ORV_TRY(putCount(doc, "total_searches", m.total_searches));
  ORV_TRY(putCount(doc, "total_deletes", m.total_deletes));
  ORV_TRY(putCount(doc, "total_scans", m.total_scans));
  ORV_TRY(putCount(doc, "total_flushes", m.total_flushes));
  ORV_TRY(putCount(doc, "total_updates", m.total_updates));
  ORV_TRY(putAvg(doc, "avg_insert_latency_us", m.insert_latency_sum_us, m.total_inserts));
  ORV_TRY(putAvg(doc, "avg_search_latency_us", m.search_latency_sum_us, m.total_searches));
  return putAvg(doc, "avg_flush_latency_us", m.flush_latency_sum_us, m.total_flushes);
}

utils::Result<void> putVlogStats(BsonDocument& doc, const ::common::metrics::VlogMetrics& m) {
  ORV_TRY(putCount(doc, "total_writes", m.total_writes));
  ORV_TRY(putCount(doc, "total_reads", m.total_reads));
  ORV_TRY(putCount(doc, "total_bytes_written", m.total_bytes_written));
  ORV_TRY(putCount(doc, "total_gc_runs", m.total_gc_runs));
  ORV_TRY(putCount(doc, "bytes_reclaimed", m.bytes_reclaimed));
  ORV_TRY(putCount(doc, "total_flushes", m.total_flushes));
  ORV_TRY(putAvg(doc, "avg_write_latency_us", m.write_latency_sum_us, m.total_writes));
  ORV_TRY(putAvg(doc, "avg_read_latency_us", m.read_latency_sum_us, m.total_reads));
  return putAvg(doc, "avg_flush_latency_us", m.flush_latency_sum_us, m.total_flushes);
}

// The first four fields are int32 states, not int64 counts, so a state above 2147483647 would not
// keep its value. The two gauges are loaded one after the other and need not describe the same
// moment.
utils::Result<void> putWasmStats(BsonDocument& doc, const ::common::metrics::WasmMetrics& m) {
  ORV_TRY(doc.putInt32("active_instances",
                       static_cast<int32_t>(m.active_instances.load(std::memory_order_relaxed))));
  ORV_TRY(
      doc.putInt32("pool_size", static_cast<int32_t>(m.pool_size.load(std::memory_order_relaxed))));
  ORV_TRY(doc.putInt32("min_instances", static_cast<int32_t>(m.min_instances)));
  ORV_TRY(doc.putInt32("max_instances", static_cast<int32_t>(m.max_instances)));
  ORV_TRY(putCount(doc, "total_requests_processed", m.total_requests_processed));
  ORV_TRY(putCount(doc, "total_instances_recycled", m.total_instances_recycled));
  return putAvg(doc, "avg_request_latency_us", m.request_latency_sum_us,
                m.total_requests_processed);
}

utils::Result<void> putHttpStats(BsonDocument& doc, const ::common::metrics::HttpMetrics& m) {
  ORV_TRY(putCount(doc, "total_requests", m.total_requests));
  ORV_TRY(putAvg(doc, "avg_latency_us", m.total_latency_sum_us, m.total_requests));
  for (const MethodName& method : kMethodNames) {
    const auto& mm = m.method_metrics[static_cast<size_t>(method.tag)];
    // A method with no requests gets no sub-document, so readers have to take a missing name as
    // zero. The count is loaded again for each field below and may have grown since this test.
    if (load(mm.count) == 0) continue;
    // Three GET requests with a sum of 900 us become a GET document with count 3 and
    // avg_latency_us 300.0.
    BsonDocument sub;
    ORV_TRY(putCount(sub, "count", mm.count));
    ORV_TRY(putAvg(sub, "avg_latency_us", mm.latency_sum_us, mm.count));
    ORV_TRY(doc.putDocument(method.name, sub));
  }
  return {};
}

utils::Result<std::string> getStats(const ::common::metrics::EngineMetrics& metrics,
                                    proto::operation::StatsTag kind,
                                    const ::common::metrics::ReplicationMetrics* replication) {
  using proto::operation::StatsTag;
  BsonDocument doc;
  switch (kind) {
    case StatsTag::WalStats:
      ORV_TRY(putWalStats(doc, metrics.wal));
      break;
    case StatsTag::DbStats:
      ORV_TRY(putDbStats(doc, metrics.db));
      break;
    case StatsTag::IndexStats:
      ORV_TRY(putIndexStats(doc, metrics.index));
      break;
    case StatsTag::VLogStats:
      ORV_TRY(putVlogStats(doc, metrics.vlog));
      break;
    // This kind and the next succeed with a status text in place of figures, so a caller sees no
    // error and has to look for the status field.
    case StatsTag::GcStats:
      ORV_TRY(putStatus(doc, "gc metrics not enabled"));
      break;
    case StatsTag::HistoryStats:
      ORV_TRY(putStatus(doc, "stats history not available"));
      break;
    default:
      // AllStats, and any byte that names no kind.
      ORV_TRY(putAllGroups(doc, metrics));
      if (replication != nullptr) {
        BsonDocument sub;
        ORV_TRY(putReplicationStats(sub, *replication));
        ORV_TRY(doc.putDocument("replication", sub));
      }
      break;
  }
  return doc.release();
}

utils::Result<void> putReplicationStats(BsonDocument& doc,
                                        const ::common::metrics::ReplicationMetrics& m) {
  ORV_TRY(putCount(doc, "rejected_records", m.rejected_records));
  ORV_TRY(putCount(doc, "failed_runs", m.failed_runs));
  // failure() takes the lock around the text, while the counts are plain atomic loads, so the text
  // and the failed_runs value above it may come from different moments.
  ORV_TRY(doc.putString("last_failure", m.failure()));
  using Check = ::common::metrics::ReplicationMetrics::RestoreCheck;
  // The switch has no default, so a compiler that checks enum switches can point out a new
  // enumerator; until it gets a case it would be reported as none.
  switch (m.restore_check.load(std::memory_order_relaxed)) {
    case Check::pending:
      return doc.putString("restore_check", "pending");
    case Check::passed:
      return doc.putString("restore_check", "passed");
    case Check::none:
      break;
  }
  return doc.putString("restore_check", "none");
}

// A count and its latency sum have to be cleared together: if a sum of 5000 us stayed behind, ten
// later operations of 10 us each would average 510 instead of 10. A counter added to a group must
// be added here too, or it keeps its start-up value.
void resetCounters(::common::metrics::EngineMetrics& m) {
  auto zero = [](std::initializer_list<Counter*> counters) {
    for (Counter* c : counters) c->store(0, std::memory_order_relaxed);
  };
  zero({&m.db.total_reads, &m.db.total_writes, &m.db.total_deletes, &m.db.total_updates,
        &m.db.total_flushes, &m.db.read_latency_sum_us, &m.db.write_latency_sum_us,
        &m.db.update_latency_sum_us, &m.db.flush_latency_sum_us});
  zero({&m.wal.total_appends, &m.wal.total_bytes_written, &m.wal.total_fsyncs, &m.wal.total_replays,
        &m.wal.total_flushes, &m.wal.total_truncates, &m.wal.append_latency_sum_us,
        &m.wal.fsync_latency_sum_us, &m.wal.flush_latency_sum_us, &m.wal.truncate_latency_sum_us});
  zero({&m.vlog.total_writes, &m.vlog.total_reads, &m.vlog.total_bytes_written,
        &m.vlog.total_gc_runs, &m.vlog.bytes_reclaimed, &m.vlog.total_flushes,
        &m.vlog.write_latency_sum_us, &m.vlog.read_latency_sum_us, &m.vlog.flush_latency_sum_us});
  zero({&m.index.total_inserts, &m.index.total_searches, &m.index.total_deletes,
        &m.index.total_scans, &m.index.total_flushes, &m.index.total_updates,
        &m.index.update_latency_sum_us, &m.index.insert_latency_sum_us,
        &m.index.search_latency_sum_us, &m.index.flush_latency_sum_us});
  zero({&m.gc.total_runs, &m.gc.total_bytes_reclaimed, &m.gc.last_run_duration_ms});
  zero({&m.wasm.total_requests_processed, &m.wasm.total_instances_recycled,
        &m.wasm.request_latency_sum_us});
  zero({&m.http.total_requests, &m.http.total_latency_sum_us});
  for (auto& method : m.http.method_metrics) zero({&method.count, &method.latency_sum_us});
}

utils::Result<std::string> getVlogHeaders(const storage::db::Db& db) {
  // The lock has to last until the return: the loop holds references into the table and to each
  // log's header.
  db.assertReadLock();
  std::string out;
  for (const auto& [id, log] : db.vlogs()) {
    const storage::vlog::Header& h = log->header();
    BsonDocument doc;
    ORV_TRY(doc.putInt32("vlog_id", static_cast<int32_t>(id)));
    ORV_TRY(doc.putInt64("count", static_cast<int64_t>(h.count)));
    ORV_TRY(doc.putInt64("deleted", static_cast<int64_t>(h.deleted)));
    ORV_TRY(doc.putInt64("total_bytes", static_cast<int64_t>(h.total_bytes)));
    ORV_TRY(doc.putInt64("live_bytes", static_cast<int64_t>(h.live_bytes)));
    ORV_TRY(doc.putInt64("dead_bytes", static_cast<int64_t>(h.dead_bytes)));
    ORV_TRY(doc.putDouble("dead_ratio", h.deadRatio()));
    ORV_TRY(doc.putBool("is_tail", id == db.tailVlogId()));
    // No separator is needed, because a BSON document starts with its own length: after a first
    // document of 150 bytes the next one starts at offset 150. If a later append fails, the
    // documents gathered so far are dropped.
    out += doc.data();
  }
  return out;
}

}  // namespace engine::engine
