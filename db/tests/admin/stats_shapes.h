/*
 * Holds one string literal per statistics section, each a braced list of name:type pairs, and
 * allShape() nests all six under their section names to give the shape of the combined document.
 * Adjacent literals are joined by the compiler with nothing in between, so every piece but a
 * section's last must end with its own comma.
 */
#pragma once
// The shapes (names, order, types) of the statistics documents, which the
// workbench stores as they are.

#include <string>

namespace admin_test {

inline constexpr const char* kWalShape =
    "{total_appends:int64,total_bytes_written:int64,total_fsyncs:int64,total_flushes:int64,"
    "total_truncates:int64,total_replays:int64,avg_append_latency_us:double,"
    "avg_fsync_latency_us:double,avg_flush_latency_us:double,avg_truncate_latency_us:double}";
inline constexpr const char* kDbShape =
    "{total_reads:int64,total_writes:int64,total_deletes:int64,total_updates:int64,"
    "total_flushes:int64,avg_read_latency_us:double,avg_write_latency_us:double,"
    "avg_update_latency_us:double,avg_flush_latency_us:double}";
inline constexpr const char* kIndexShape =
    "{total_inserts:int64,total_searches:int64,total_deletes:int64,total_scans:int64,"
    "total_flushes:int64,total_updates:int64,avg_insert_latency_us:double,"
    "avg_search_latency_us:double,avg_flush_latency_us:double}";
inline constexpr const char* kVlogShape =
    "{total_writes:int64,total_reads:int64,total_bytes_written:int64,total_gc_runs:int64,"
    "bytes_reclaimed:int64,total_flushes:int64,avg_write_latency_us:double,"
    "avg_read_latency_us:double,avg_flush_latency_us:double}";
inline constexpr const char* kWasmShape =
    "{active_instances:int32,pool_size:int32,min_instances:int32,max_instances:int32,"
    "total_requests_processed:int64,total_instances_recycled:int64,"
    "avg_request_latency_us:double}";
inline constexpr const char* kHttpShape = "{total_requests:int64,avg_latency_us:double}";

// Gives "{wal:{total_appends:int64,...},db:{...},...,http:{...,avg_latency_us:double}}". The
// leading std::string is needed because two const char pointers cannot be joined with +.
inline std::string allShape() {
  return std::string("{wal:") + kWalShape + ",db:" + kDbShape + ",index:" + kIndexShape +
         ",vlog:" + kVlogShape + ",wasm:" + kWasmShape + ",http:" + kHttpShape + "}";
}

}  // namespace admin_test
