#pragma once
// The engine's shared operation counters. Every component that the engine
// opens gets a reference to one EngineMetrics and counts into it without a
// lock: each update is a single relaxed atomic addition, and a report may mix
// values read at slightly different moments.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/utils/sync.h"

namespace common::metrics {

using Counter = std::atomic<uint64_t>;

// A started timing; stop() yields whole elapsed microseconds (fraction
// dropped).
class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  uint64_t elapsedUs() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    return ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

inline void add(Counter& c, uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }

enum class DbOperation { Read, Write, Delete, Update, Flush };
enum class WalOperation { Append, Flush, Truncate, Fsync, Replay };
enum class VlogOperation { Write, Read, Flush, Gc };
enum class IndexOperation { Insert, Update, Search, Delete, RangeScan, Flush };

struct DbMetrics {
  Counter total_reads{0}, total_writes{0}, total_deletes{0}, total_updates{0},
      total_flushes{0};
  Counter read_latency_sum_us{0}, write_latency_sum_us{0},
      update_latency_sum_us{0}, flush_latency_sum_us{0};

  Timer start() const { return Timer(); }
  void stop(DbOperation op, const Timer& t);
};

struct WalMetrics {
  Counter total_appends{0}, total_bytes_written{0}, total_fsyncs{0},
      total_replays{0}, total_flushes{0}, total_truncates{0};
  Counter append_latency_sum_us{0}, fsync_latency_sum_us{0},
      flush_latency_sum_us{0}, truncate_latency_sum_us{0};

  Timer start() const { return Timer(); }
  void stop(WalOperation op, const Timer& t);
};

struct VlogMetrics {
  Counter total_writes{0}, total_reads{0}, total_bytes_written{0},
      total_gc_runs{0}, bytes_reclaimed{0}, total_flushes{0};
  Counter write_latency_sum_us{0}, read_latency_sum_us{0},
      flush_latency_sum_us{0};

  Timer start() const { return Timer(); }
  void stop(VlogOperation op, const Timer& t);
};

struct IndexMetrics {
  Counter total_inserts{0}, total_searches{0}, total_deletes{0},
      total_scans{0}, total_flushes{0}, total_updates{0};
  Counter update_latency_sum_us{0}, insert_latency_sum_us{0},
      search_latency_sum_us{0}, flush_latency_sum_us{0};

  Timer start() const { return Timer(); }
  void stop(IndexOperation op, const Timer& t);
};

struct GcMetrics {
  Counter total_runs{0}, total_bytes_reclaimed{0}, last_run_duration_ms{0};
};

struct WasmMetrics {
  Counter total_requests_processed{0}, total_instances_recycled{0},
      request_latency_sum_us{0};
  std::atomic<uint32_t> active_instances{0}, pool_size{0};
  uint32_t min_instances = 0, max_instances = 0;
};

enum class HttpMethodTag { GET = 0, POST, PUT, DELETE, PATCH, HEAD, OPTIONS };

struct MethodMetrics {
  Counter count{0}, latency_sum_us{0};
};

struct HttpMetrics {
  Counter total_requests{0}, total_latency_sum_us{0};
  std::array<MethodMetrics, 7> method_metrics;
};

// Kept by the replication manager of a command node, not by the engine: a
// node that does not replicate has none.
struct ReplicationMetrics {
  // Records the query node refused for good, set aside instead of delivered.
  Counter rejected_records{0};
  // Delivery runs in a row that failed since a file was last delivered.
  Counter failed_runs{0};
  // Whether the query node has shown, since this start, that it holds
  // nothing beyond data restored here: a restore is only known to be safe
  // for the pair once this says passed.
  enum class RestoreCheck : uint8_t { none, pending, passed };
  std::atomic<RestoreCheck> restore_check{RestoreCheck::none};

  // Why the last delivery run failed, empty once a file is delivered; or
  // the last record set aside (not delivered), until a later failure.
  void setFailure(std::string text) {
    utils::sync::MutexLock lock(mu_);
    failure_ = std::move(text);
  }
  std::string failure() const {
    utils::sync::MutexLock lock(mu_);
    return failure_;
  }

 private:
  mutable utils::sync::Mutex mu_;
  std::string failure_ GUARDED_BY(mu_);
};

struct EngineMetrics {
  DbMetrics db;
  WalMetrics wal;
  VlogMetrics vlog;
  IndexMetrics index;
  GcMetrics gc;
  WasmMetrics wasm;
  HttpMetrics http;
};

}  // namespace common::metrics
