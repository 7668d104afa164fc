#include "db/src/durability/log_flusher.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string_view>

#include "lib/utils/log.h"

namespace durability::log_flusher {

namespace {
constexpr std::string_view kScope = "wal";
}  // namespace

std::atomic<bool> LogFlusher::held_for_testing_{false};

void LogFlusher::holdForTesting(bool hold) { held_for_testing_.store(hold); }

LogFlusher::LogFlusher(write_ahead_log::WriteAheadLog& wal, utils::sync::Mutex& wal_lock)
    : wal_(wal), wal_lock_(wal_lock), interval_ms_(wal.flushIntervalMs()) {
  assert(!wal.syncsEveryAppend());
  if (held_for_testing_.load()) return;
  {
    utils::sync::MutexLock lock(wal_lock_);
    wal_.setPendingHook([this] { wake(); });
  }
  worker_ = std::thread([this] { loop(); });
}

LogFlusher::~LogFlusher() { stop(); }

void LogFlusher::stop() {
  if (!worker_.joinable()) return;
  {
    // Appenders call the hook under the WAL lock: none runs once it is
    // cleared under it.
    utils::sync::MutexLock lock(wal_lock_);
    wal_.setPendingHook({});
  }
  {
    utils::sync::MutexLock lock(mutex_);
    stopping_ = true;
  }
  cv_.notifyAll();
  worker_.join();
}

void LogFlusher::wake() {
  // Taking the mutex orders this with the loop's look at the log: the loop
  // either sees the pending record or is already waiting for this notice.
  utils::sync::MutexLock lock(mutex_);
  cv_.notifyOne();
}

utils::Result<void> LogFlusher::flushNow() {
  uint64_t upto = 0;
  {
    utils::sync::MutexLock lock(wal_lock_);
    const uint64_t owed = owed_.load();
    if (owed == 0 && wal_.pendingSinceMs() == 0) return {};
    auto sealed = wal_.sealForSync();
    if (!sealed) return utils::fail(sealed.error());
    upto = std::max(*sealed, owed);
  }
  if (auto synced = wal_.syncWritten(upto); !synced) {
    // The sealed bytes stay queued in the log (or the log refuses all work
    // from now on): the next round tries again.
    uint64_t owed = owed_.load();
    while (owed < upto && !owed_.compare_exchange_weak(owed, upto)) {
    }
    return synced;
  }
  uint64_t owed = owed_.load();
  while (owed != 0 && owed <= upto && !owed_.compare_exchange_weak(owed, 0)) {
  }
  rounds_.fetch_add(1);
  return {};
}

void LogFlusher::loop() {
  // After a failed round the next waits a whole interval, by the log's
  // clock: a failing disk is not retried in a busy loop.
  int64_t not_before = 0;
  bool failing = false;
  while (true) {
    {
      utils::sync::MutexLock lock(mutex_);
      while (true) {
        if (stopping_) return;
        const int64_t since = wal_.pendingSinceMs();
        if (since == 0 && owed_.load() == 0) {
          cv_.wait(mutex_);
          continue;
        }
        const int64_t due = std::max(since == 0 ? 0 : since + interval_ms_, not_before);
        const int64_t left = due - wal_.clockMs();
        if (left <= 0) break;
        // At most an interval at a time: a round is never put off for
        // longer, whatever a test's clock does.
        cv_.waitFor(mutex_, std::chrono::milliseconds(std::min(left, interval_ms_)));
      }
    }
    if (auto r = flushNow(); !r) {
      if (!failing) {
        utils::log::error(kScope, "the log flusher could not sync the log: %s",
                          utils::log::errorText(r.error()));
      }
      failing = true;
      not_before = wal_.clockMs() + interval_ms_;
    } else {
      if (failing) utils::log::info(kScope, "the log flusher synced the log again");
      failing = false;
      not_before = 0;
    }
  }
}

}  // namespace durability::log_flusher
