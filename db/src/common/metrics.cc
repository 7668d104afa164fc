/*
 * Turns a finished Timer into counter additions: each stop() reads the elapsed time once, adds one
 * to the operation's count and, where the struct keeps a latency sum for that operation, adds the
 * microseconds to it. A mean latency is therefore the sum divided by the matching count. Byte
 * counters are not touched here.
 */
#include "db/src/common/metrics.h"

namespace common::metrics {

void DbMetrics::stop(DbOperation op, const Timer& t) {
  uint64_t us = t.elapsedUs();
  switch (op) {
    case DbOperation::Read: add(total_reads, 1); add(read_latency_sum_us, us); break;
    case DbOperation::Write: add(total_writes, 1); add(write_latency_sum_us, us); break;
    // Deletes are counted without a latency, as DbMetrics has no sum for them.
    case DbOperation::Delete: add(total_deletes, 1); break;
    case DbOperation::Update: add(total_updates, 1); add(update_latency_sum_us, us); break;
    case DbOperation::Flush: add(total_flushes, 1); add(flush_latency_sum_us, us); break;
  }
}

// Elapsed time is cut to whole microseconds, so an append of 2,700 ns adds 2 to its sum and one of
// 900 ns adds 0, though both are counted.
void WalMetrics::stop(WalOperation op, const Timer& t) {
  uint64_t us = t.elapsedUs();
  switch (op) {
    case WalOperation::Append: add(total_appends, 1); add(append_latency_sum_us, us); break;
    case WalOperation::Flush: add(total_flushes, 1); add(flush_latency_sum_us, us); break;
    case WalOperation::Truncate: add(total_truncates, 1); add(truncate_latency_sum_us, us); break;
    case WalOperation::Fsync: add(total_fsyncs, 1); add(fsync_latency_sum_us, us); break;
    case WalOperation::Replay: add(total_replays, 1); break;
  }
}

void VlogMetrics::stop(VlogOperation op, const Timer& t) {
  uint64_t us = t.elapsedUs();
  switch (op) {
    case VlogOperation::Write: add(total_writes, 1); add(write_latency_sum_us, us); break;
    case VlogOperation::Read: add(total_reads, 1); add(read_latency_sum_us, us); break;
    case VlogOperation::Flush: add(total_flushes, 1); add(flush_latency_sum_us, us); break;
    // Only the run is counted; bytes_reclaimed has to be added separately.
    case VlogOperation::Gc: add(total_gc_runs, 1); break;
  }
}

void IndexMetrics::stop(IndexOperation op, const Timer& t) {
  uint64_t us = t.elapsedUs();
  switch (op) {
    case IndexOperation::Insert: add(total_inserts, 1); add(insert_latency_sum_us, us); break;
    case IndexOperation::Update: add(total_updates, 1); add(update_latency_sum_us, us); break;
    case IndexOperation::Search: add(total_searches, 1); add(search_latency_sum_us, us); break;
    case IndexOperation::Delete: add(total_deletes, 1); break;
    case IndexOperation::RangeScan: add(total_scans, 1); break;
    case IndexOperation::Flush: add(total_flushes, 1); add(flush_latency_sum_us, us); break;
  }
}

}  // namespace common::metrics
