#pragma once
// Waits of the tests that start servers or wait on background work.
//
// A wait is bounded by progress, not by a fixed deadline: it gives up only
// once nothing it watches has changed for a long while, or after a generous
// overall cap. A loaded machine makes such a wait slow, never failed; a
// stuck program still fails it, after the idle time.
//
// What counts as progress: the files below every directory registered with
// WatchedDir (names, sizes and modification times: a server's log and data,
// a workbench's services), plus whatever the caller's `progress` returns.
// The harnesses register the directories of the programs they start, so a
// plain waitFor(cond) watches every program the test runs.
//
// Thread-safety: the registry has its own lock; waits may run on any thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace utils_test {

struct WaitLimits {
  // Gives up once nothing watched has changed for this long.
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  // Gives up after this long whatever happens: a program that keeps
  // writing but never gets there (or logs every poll of the wait).
  std::chrono::milliseconds cap = std::chrono::minutes(5);
  // How often the condition is asked: at first, then less and less often
  // up to max_poll, so a long wait does not take the machine's time from
  // the programs it waits for.
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);
  std::chrono::milliseconds max_poll = std::chrono::milliseconds(250);
  // How often the watched state is sampled (a directory walk each time).
  std::chrono::milliseconds sample = std::chrono::milliseconds(500);
};

namespace wait_detail {

struct Registry {
  std::mutex mu;
  std::multiset<std::string> dirs;  // GUARDED_BY(mu)
};

inline Registry& registry() {
  static Registry r;
  return r;
}

inline uint64_t mix(uint64_t h, uint64_t v) {
  // FNV-1a over the value's bytes: cheap, and any change moves it.
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 1099511628211ULL;
  }
  return h;
}

// A fingerprint of every regular file below `dir`. Files may come and go
// while it walks: errors only end the walk early.
inline uint64_t dirFingerprint(const std::string& dir, uint64_t h) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    h = mix(h, std::hash<std::string>{}(it->path().native()));
    const auto size = it->file_size(e);
    h = mix(h, e ? 0 : size);
    const auto when = it->last_write_time(e);
    h = mix(h, e ? 0 : static_cast<uint64_t>(when.time_since_epoch().count()));
  }
  return h;
}

}  // namespace wait_detail

// Adds `dir` to what waits watch for as long as it lives.
class WatchedDir {
 public:
  explicit WatchedDir(std::string dir) : dir_(std::move(dir)) {
    auto& r = wait_detail::registry();
    std::lock_guard lock(r.mu);
    r.dirs.insert(dir_);
  }
  ~WatchedDir() {
    auto& r = wait_detail::registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.dirs.find(dir_); it != r.dirs.end()) r.dirs.erase(it);
  }
  WatchedDir(const WatchedDir&) = delete;
  WatchedDir& operator=(const WatchedDir&) = delete;

 private:
  std::string dir_;
};

// A fingerprint of every watched directory.
inline uint64_t watchedState() {
  std::multiset<std::string> dirs;
  {
    auto& r = wait_detail::registry();
    std::lock_guard lock(r.mu);
    dirs = r.dirs;
  }
  uint64_t h = 14695981039346656037ULL;
  for (const std::string& d : dirs) h = wait_detail::dirFingerprint(d, h);
  return h;
}

// Asks `cond` every limits.poll until it holds; true then. False once
// neither the watched directories nor `progress()` (may be empty) have
// changed for limits.idle, or after limits.cap; `cond` is asked a last
// time before giving up.
inline bool waitFor(const std::function<bool()>& cond,
                    const std::function<std::string()>& progress, WaitLimits limits = {}) {
  using Clock = std::chrono::steady_clock;
  const auto state = [&] {
    return std::to_string(watchedState()) + "|" + (progress ? progress() : std::string());
  };
  const auto start = Clock::now();
  auto changed_at = start;
  auto sampled_at = start;
  auto poll = limits.poll;
  std::string last = state();
  for (;;) {
    if (cond()) return true;
    const auto now = Clock::now();
    if (now - start >= limits.cap) return cond();
    if (now - sampled_at >= limits.sample) {
      sampled_at = now;
      std::string current = state();
      if (current != last) {
        last = std::move(current);
        changed_at = now;
      } else if (now - changed_at >= limits.idle) {
        return cond();
      }
    }
    std::this_thread::sleep_for(poll);
    poll = std::min(limits.max_poll, poll * 3 / 2 + std::chrono::milliseconds(1));
  }
}

// The same, watching the registered directories only.
inline bool waitFor(const std::function<bool()>& cond, WaitLimits limits = {}) {
  return waitFor(cond, std::function<std::string()>(), limits);
}

// Waits for `f` to be ready, bounded as waitFor is.
template <typename T>
bool waitForReady(const std::future<T>& f, WaitLimits limits = {}) {
  return waitFor(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limits);
}

}  // namespace utils_test
