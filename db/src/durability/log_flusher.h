#pragma once
// The log flusher: with a sync interval above 0, appends leave their
// records buffered and a later append syncs them once the interval is due.
// A log that goes quiet would keep its last records in memory for as long
// as no write follows, so a kill or a power cut hours later would still
// lose them. The flusher is one thread that sleeps while nothing waits for
// a sync and, once a record waits, wakes when the interval has passed since
// that record was appended, seals the buffer under the WAL lock, and writes
// and fsyncs it outside the lock (WriteAheadLog::sealForSync and
// syncWritten), so every acknowledged change is durable within about the
// interval of its append whether or not more writes follow.
//
// A failed round is logged once (a failed fsync is sticky in the log, so
// every round after it fails alike) and tried again an interval later;
// records whose write failed stay owed to the next round.
//
// Tests can hold the flusher back (holdForTesting): flushers made while
// held start no thread, and records then reach the disk only as the
// appends and the test (flushNow) make them, at the same points on every
// run.
//
// Thread-safety: flushNow() and stop() may be called from any thread that
// does not hold the WAL lock.

#include <atomic>
#include <cstdint>
#include <thread>

#include "db/src/durability/write_ahead_log.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace durability::log_flusher {

class LogFlusher {
 public:
  // Starts flushing `wal`, whose appends hold `wal_lock` (the engine's WAL
  // lock); both must outlive the flusher. REQUIRES: the log buffers
  // (!wal.syncsEveryAppend()); `wal_lock` not held.
  LogFlusher(write_ahead_log::WriteAheadLog& wal, utils::sync::Mutex& wal_lock);
  // stop().
  ~LogFlusher();
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

  // Ends the thread (a round under way finishes first) and detaches from
  // the log. Records appended later are synced only by appends and
  // flushes. Idempotent.
  void stop() EXCLUDES(wal_lock_);

  // One round now: when a record waits for a sync (or a failed round owes
  // one), makes every record appended so far durable. Fails with the
  // errors of WriteAheadLog::sealForSync and syncWritten.
  [[nodiscard]] utils::Result<void> flushNow() EXCLUDES(wal_lock_);

  // Rounds that synced something, since the flusher was made.
  uint64_t rounds() const { return rounds_.load(); }

  // Test-only: while held, flushers made from then on start no thread.
  // Process-wide.
  static void holdForTesting(bool hold);

 private:
  void loop();
  void wake();

  static std::atomic<bool> held_for_testing_;

  write_ahead_log::WriteAheadLog& wal_;
  utils::sync::Mutex& wal_lock_;
  const int64_t interval_ms_;
  // The newest sealed buffer whose write or sync failed, which the next
  // round makes durable first (0: none).
  std::atomic<uint64_t> owed_{0};
  std::atomic<uint64_t> rounds_{0};
  utils::sync::Mutex mutex_ ACQUIRED_AFTER(wal_lock_);
  utils::sync::CondVar cv_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace durability::log_flusher
