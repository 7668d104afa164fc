#pragma once
// The line every benchmark prints per phase:
//   RESULT phase=NAME ops_per_s=N p50_us=N p99_us=N
// with per-operation latencies in microseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sorts `latencies_us` and prints the phase's line; `total_s` is the wall
// time of the whole phase. `extra`, when not empty, ends the line (further
// "key=value" fields, space-separated).
inline void reportPhase(const char* phase, std::vector<double>& latencies_us, double total_s,
                        const std::string& extra = "") {
  if (latencies_us.empty()) latencies_us.push_back(0);
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us[std::min(latencies_us.size() - 1,
                                 static_cast<size_t>(q * static_cast<double>(latencies_us.size())))];
  };
  std::printf("RESULT phase=%s ops_per_s=%.0f p50_us=%.0f p99_us=%.0f%s%s\n", phase,
              static_cast<double>(latencies_us.size()) / total_s, at(0.50), at(0.99),
              extra.empty() ? "" : " ", extra.c_str());
}

// A throughput phase in the same line format: ops_per_s is MiB per second
// (one operation is one MiB, 2^20 bytes), and p50_us and p99_us are both
// the microseconds one MiB took on average.
inline void reportMiBPerSecond(const char* phase, uint64_t bytes, double total_s) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double us_per_mib = mib > 0 ? total_s * 1e6 / mib : 0;
  std::printf("RESULT phase=%s ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n", phase,
              total_s > 0 ? mib / total_s : 0, us_per_mib, us_per_mib);
}

}  // namespace bench
