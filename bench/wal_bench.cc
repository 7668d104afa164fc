// Write-ahead-log appends of 1 KiB records: with an interval of 0 (every
// append synced before it returns) and with 1,000 ms (synced when the buffer
// fills or the interval has passed). Prints one RESULT line per phase and
// the fsyncs each phase issued.
//
//   bench_wal_bench [--n-sync N] [--n-buffered N] [--dir DIR]

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "db/src/common/metrics.h"
#include "db/src/durability/write_ahead_log.h"

namespace {

using durability::write_ahead_log::WalConfig;
using durability::write_ahead_log::WriteAheadLog;
using bench::Clock;

// Appends `n` records into a fresh log under `dir`; returns the fsyncs, or
// -1 on failure.
long runPhase(const char* phase, const std::string& dir, int64_t interval_ms, size_t n) {
  common::metrics::EngineMetrics metrics;
  WalConfig cfg;
  cfg.dir_path = dir;
  cfg.max_file_size = 64ull << 20;
  cfg.max_buffer_size = 1ull << 20;
  cfg.flush_interval_in_ms = interval_ms;
  auto wal = WriteAheadLog::init(cfg, &metrics);
  if (!wal) {
    std::fprintf(stderr, "%s: open failed: %s\n", phase, std::string(utils::errorName(wal.error())).c_str());
    return -1;
  }
  const std::string value(1024, 'v');
  std::vector<double> latencies;
  latencies.reserve(n);
  const auto phase_start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const auto start = Clock::now();
    common::common::LogRecord r;
    r.lsn = (*wal)->incrementLSN();
    r.key = static_cast<common::common::Key>(r.lsn) * 0x9e3779b97f4a7c15ull;
    r.value = value;
    r.timestamp = static_cast<int64_t>(i);
    if (auto a = (*wal)->append(r); !a) {
      std::fprintf(stderr, "%s: append failed: %s\n", phase, std::string(utils::errorName(a.error())).c_str());
      return -1;
    }
    latencies.push_back(bench::microsSince(start));
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - phase_start).count();
  bench::reportPhase(phase, latencies, total_s);
  return static_cast<long>(metrics.wal.total_fsyncs.load());
}

}  // namespace

int main(int argc, char** argv) {
  size_t n_sync = 2000;
  size_t n_buffered = 200000;
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--n-sync") == 0) n_sync = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--n-buffered") == 0) n_buffered = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  bool own_dir = base.empty();
  if (own_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wal_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    base = tmpl;
  }
  const long sync_fsyncs = runPhase("append_sync", base + "/sync", 0, n_sync);
  const long buffered_fsyncs = runPhase("append_buffered", base + "/buffered", 1000, n_buffered);
  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  if (sync_fsyncs < 0 || buffered_fsyncs < 0) return 1;
  std::printf("RESULT fsyncs_append_sync=%ld fsyncs_append_buffered=%ld\n", sync_fsyncs,
              buffered_fsyncs);
  return 0;
}
