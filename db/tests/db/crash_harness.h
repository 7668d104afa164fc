#pragma once
// Kill-and-restart rounds against a document store in a real child process.
//
// Each round forks a child that opens the store in `dir` and applies a
// random stream of inserts, updates and deletes over a fixed set of keys,
// the way the engine does (log sequence number, write-ahead-log append,
// store write). Before each change the child tells the parent what it is
// about to do, and after the change returns it tells the parent that it
// was acknowledged. The parent kills the child with SIGKILL at a random
// moment, reopens the store and checks every key against what was
// acknowledged: the exact bytes of the last acknowledged version, or
// absence after an acknowledged delete. Only the one change in flight at
// the moment of the kill may show either its old or its new state.
//
// A value is derived from (key index, log sequence number), so the parent
// can recompute the bytes of any version without receiving them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/tests/db/db_test_util.h"
#include "lib/utils/log.h"

namespace storage::db::testing {

struct CrashRunConfig {
  uint64_t seed = 1;
  int rounds = 3;
  // Each child is killed after a random time in this range.
  int min_run_ms = 100;
  int max_run_ms = 500;
  uint32_t keys = 300;
  size_t max_value = 2000;
  // Memtable size: small, so flushes (and kills during them) are frequent.
  uint64_t memtable_bytes = 8 * 1024;
};

struct CrashRunResult {
  uint64_t acknowledged = 0;  // changes acknowledged over all rounds
  uint64_t keys_checked = 0;
  std::string failure;  // empty when every check held
};

namespace crash_detail {

enum class Kind : uint8_t { Insert = 0, Update = 1, Delete = 2 };

// What the child reports through the pipe.
struct Report {
  uint8_t acked;  // 0: about to apply, 1: applied
  uint8_t kind;
  uint16_t pad;
  uint32_t index;
  uint64_t lsn;
};
static_assert(sizeof(Report) == 16);

inline u128 keyOf(uint32_t index) { return docKey(101, index); }

inline std::string valueOf(uint32_t index, uint64_t lsn, size_t max_value) {
  uint64_t x = (uint64_t{index} << 40) ^ lsn ^ 0x9E3779B97F4A7C15ull;
  auto step = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string v(1 + step() % max_value, '\0');
  for (auto& c : v) c = static_cast<char>(step());
  return v;
}

inline void writeReport(int fd, const Report& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  size_t left = sizeof(r);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::_exit(3);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] inline void childMain(const ::common::config::Config& config,
                                   const CrashRunConfig& run, uint64_t seed, int fd) {
  utils::log::setMinLevel(utils::log::Level::error);
  StoreHarness store(config);
  if (!store.open()) ::_exit(2);
  std::mt19937_64 rng(seed);
  while (true) {
    const uint32_t index = static_cast<uint32_t>(rng() % run.keys);
    const u128 key = keyOf(index);
    const bool exists = store.db().get(key).has_value();
    Kind kind = Kind::Insert;
    if (exists) kind = rng() % 3 == 0 ? Kind::Delete : Kind::Update;
    const uint64_t lsn = store.db().wal().currentLSN() + 1;
    writeReport(fd, Report{0, static_cast<uint8_t>(kind), 0, index, lsn});
    utils::Result<uint64_t> done = utils::fail(utils::Error::InvalidOperation);
    const std::string value = valueOf(index, lsn, run.max_value);
    switch (kind) {
      case Kind::Insert: done = store.insert(key, value); break;
      case Kind::Update: done = store.update(key, value); break;
      case Kind::Delete: done = store.remove(key); break;
    }
    if (!done || *done != lsn) ::_exit(4);
    writeReport(fd, Report{1, static_cast<uint8_t>(kind), 0, index, lsn});
  }
}

// The acknowledged state of every key: the log sequence number of its
// stored version, or nothing when absent.
using Model = std::vector<std::optional<uint64_t>>;

inline std::string describe(uint32_t index, const std::optional<uint64_t>& state) {
  return "key " + std::to_string(index) +
         (state ? " at lsn " + std::to_string(*state) : std::string(" absent"));
}

// Whether the store shows `state` for the key.
inline bool shows(Db& db, uint32_t index, const std::optional<uint64_t>& state,
                  size_t max_value, std::string* why) {
  auto got = db.get(keyOf(index));
  if (!state) {
    if (!got && got.error() == utils::Error::NotFound) return true;
    *why = got ? "present" : "read failed: " + std::string(utils::errorName(got.error()));
    return false;
  }
  if (!got) {
    *why = "read failed: " + std::string(utils::errorName(got.error()));
    return false;
  }
  if (*got != valueOf(index, *state, max_value)) {
    *why = "different bytes";
    return false;
  }
  return true;
}

}  // namespace crash_detail

// Runs `run.rounds` kill-and-restart rounds in `dir` (which must be empty).
inline CrashRunResult runCrashRounds(const std::string& dir, const CrashRunConfig& run) {
  using namespace crash_detail;
  CrashRunResult result;
  auto config = smallConfig(dir);
  config.buffers.memtable = run.memtable_bytes;
  Model model(run.keys);
  std::mt19937_64 rng(run.seed);

  for (int round = 0; round < run.rounds; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) {
      result.failure = "pipe failed";
      return result;
    }
    const uint64_t child_seed = rng();
    const pid_t pid = ::fork();
    if (pid < 0) {
      result.failure = "fork failed";
      return result;
    }
    if (pid == 0) {
      ::close(fds[0]);
      childMain(config, run, child_seed, fds[1]);
    }
    ::close(fds[1]);

    // Collect reports until the kill, then whatever is still in the pipe.
    std::vector<Report> reports;
    std::string pending_bytes;
    auto readSome = [&](int timeout_ms) -> bool {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return true;
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof(buf));
      if (n <= 0) return false;
      pending_bytes.append(buf, static_cast<size_t>(n));
      size_t whole = pending_bytes.size() / sizeof(Report) * sizeof(Report);
      for (size_t off = 0; off < whole; off += sizeof(Report)) {
        Report r;
        std::memcpy(&r, pending_bytes.data() + off, sizeof(r));
        reports.push_back(r);
      }
      pending_bytes.erase(0, whole);
      return true;
    };
    const int run_ms = run.min_run_ms + static_cast<int>(rng() % uint64_t(run.max_run_ms - run.min_run_ms + 1));
    // The run time counts from the child's first acknowledged change: on a
    // loaded machine opening the store alone can take longer than a run.
    const auto acked = [&] {
      return std::any_of(reports.begin(), reports.end(), [](const Report& r) { return r.acked; });
    };
    const auto start_limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!acked() && std::chrono::steady_clock::now() < start_limit) {
      if (!readSome(5)) break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readSome(5)) break;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (true) {
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      pending_bytes.append(buf, static_cast<size_t>(n));
    }
    for (size_t off = 0; off + sizeof(Report) <= pending_bytes.size(); off += sizeof(Report)) {
      Report r;
      std::memcpy(&r, pending_bytes.data() + off, sizeof(r));
      reports.push_back(r);
    }
    ::close(fds[0]);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      result.failure = "round " + std::to_string(round) + ": child ended on its own, status " +
                       std::to_string(status);
      return result;
    }

    // Replay the reports onto the model; the last intent may be unacknowledged.
    const Report* in_flight = nullptr;  // into reports
    for (const Report& r : reports) {
      if (r.acked == 0) {
        in_flight = &r;
        continue;
      }
      model[r.index] = r.kind == static_cast<uint8_t>(Kind::Delete) ? std::nullopt
                                                                      : std::optional(r.lsn);
      in_flight = nullptr;
      ++result.acknowledged;
    }

    StoreHarness store(config);
    if (auto opened = store.open(); !opened) {
      result.failure = "round " + std::to_string(round) + ": reopen failed: " +
                       std::string(utils::errorName(opened.error()));
      return result;
    }
    for (uint32_t i = 0; i < run.keys; ++i) {
      std::string why;
      ++result.keys_checked;
      if (shows(store.db(), i, model[i], run.max_value, &why)) continue;
      if (in_flight && in_flight->index == i) {
        const std::optional<uint64_t> next =
            in_flight->kind == static_cast<uint8_t>(Kind::Delete) ? std::nullopt
                                                                   : std::optional(in_flight->lsn);
        std::string why_next;
        if (shows(store.db(), i, next, run.max_value, &why_next)) {
          model[i] = next;
          continue;
        }
      }
      result.failure = "round " + std::to_string(round) + ": expected " + describe(i, model[i]) +
                       ", found " + why;
      return result;
    }
  }
  return result;
}

}  // namespace storage::db::testing
