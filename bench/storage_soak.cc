// Crash soak of the document store: many kill-and-restart rounds (SIGKILL
// at random moments during inserts, updates, deletes and flushes), checking
// after each restart that every acknowledged change is there and nothing
// deleted came back. Longer than the test suite's version of the same run.
//
//   bench_storage_soak [--rounds N] [--seed S] [--keys K] [--dir DIR]
//
// Prints one RESULT line (acknowledged changes per second of run time) and
// exits with status 1 at the first failed check.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "db/tests/db/crash_harness.h"

int main(int argc, char** argv) {
  storage::db::testing::CrashRunConfig run;
  run.rounds = 20;
  run.seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string base = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--rounds") run.rounds = std::atoi(v);
    else if (flag == "--seed") run.seed = std::strtoull(v, nullptr, 10);
    else if (flag == "--keys") run.keys = static_cast<uint32_t>(std::atoi(v));
    else if (flag == "--dir") base = v;
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  std::string tmpl = base + "/orv-soak-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  utils::log::setMinLevel(utils::log::Level::error);
  const auto start = std::chrono::steady_clock::now();
  const auto result = storage::db::testing::runCrashRounds(tmpl, run);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::printf("soak: seed=%llu rounds=%d acknowledged=%llu keys_checked=%llu\n",
              static_cast<unsigned long long>(run.seed), run.rounds,
              static_cast<unsigned long long>(result.acknowledged),
              static_cast<unsigned long long>(result.keys_checked));
  if (!result.failure.empty()) {
    std::printf("soak FAILED: %s\n", result.failure.c_str());
    return 1;
  }
  std::printf("RESULT phase=crash_soak ops_per_s=%.0f p50_us=0 p99_us=0\n",
              secs > 0 ? static_cast<double>(result.acknowledged) / secs : 0.0);
  return 0;
}
