// The primary index under its main loads: 1,000,000 inserts of random
// document keys, 1,000,000 lookups of those keys in another random order,
// and one full scan with the prefetching iterator. The pool has the server's
// default primary-index size (4,096 frames), so the whole tree stays in
// memory and the figures show the tree's own cost; the file is flushed and
// synced between the insert and lookup phases. Prints one RESULT line per
// phase and the file's size.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "db/src/common/metrics.h"
#include "db/src/storage/index.h"

namespace {

using bench::Clock;
using bench::microsSince;
using bench::reportPhase;
using storage::bptree::Index;
using storage::bptree::IndexConfig;
using storage::bptree::u128;
using U128Index = Index<u128, uint64_t>;

constexpr size_t kKeys = 1'000'000;
constexpr uint32_t kPoolSize = 4096;

int fail(const char* what, utils::Error e) {
  std::fprintf(stderr, "%s failed: %s\n", what, std::string(utils::errorName(e)).c_str());
  return 1;
}

int run(const std::string& dir) {
  common::metrics::EngineMetrics metrics;
  auto opened = U128Index::init(IndexConfig{dir, "primary", nullptr, kPoolSize}, metrics);
  if (!opened) return fail("open", opened.error());
  U128Index& index = *opened;

  std::mt19937_64 rng(42);
  std::vector<u128> keys(kKeys);
  for (auto& k : keys) k = u128{rng()} << 64 | rng();
  std::vector<double> latencies;
  latencies.reserve(kKeys);

  auto phase_start = Clock::now();
  for (size_t i = 0; i < kKeys; ++i) {
    const auto start = Clock::now();
    auto r = index.insert(keys[i], i);
    latencies.push_back(microsSince(start));
    if (!r) return fail("insert", r.error());
  }
  reportPhase("insert", latencies, microsSince(phase_start) / 1e6);
  if (auto r = index.flush(); !r) return fail("flush", r.error());

  std::shuffle(keys.begin(), keys.end(), rng);
  latencies.clear();
  phase_start = Clock::now();
  for (size_t i = 0; i < kKeys; ++i) {
    const auto start = Clock::now();
    auto r = index.search(keys[i]);
    latencies.push_back(microsSince(start));
    if (!r) return fail("search", r.error());
    if (!*r) {
      std::fprintf(stderr, "key %zu not found\n", i);
      return 1;
    }
  }
  reportPhase("get", latencies, microsSince(phase_start) / 1e6);

  latencies.clear();
  phase_start = Clock::now();
  auto it = index.prefetchIterator();
  if (!it) return fail("scan", it.error());
  while (true) {
    const auto start = Clock::now();
    auto cell = it->next();
    if (!cell) return fail("scan", cell.error());
    if (!*cell) break;
    latencies.push_back(microsSince(start));
  }
  const double scan_s = microsSince(phase_start) / 1e6;
  if (latencies.size() != kKeys) {
    std::fprintf(stderr, "scan saw %zu entries\n", latencies.size());
    return 1;
  }
  reportPhase("scan", latencies, scan_s);
  it->deinit();

  const auto bytes = std::filesystem::file_size(index.path());
  std::printf("RESULT file_mb=%.0f\n", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orv_index_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const int rc = run(tmpl);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
