#pragma once
// The document store's background flush worker: one thread waiting on a
// queue of at most 16 flush requests and running the flush for each.
//
// The document store asks for a flush when a write freezes a memtable list;
// the engine gives the worker a runner that takes its locks around each
// step of the flush (see db.h).
//
// Tests can hold the worker back (holdForTesting), so that each flush runs
// when the test runs it, at a point its seed chose, and a failing seed fails
// again on its own instead of depending on when a thread was scheduled.
//
// Thread-safety: request() may be called from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace storage::flush_task {

class FlushTask {
 public:
  using Runner = std::function<utils::Result<void>()>;
  static constexpr size_t kQueueSlots = 16;

  // Starts the worker, which calls `run` once per request.
  explicit FlushTask(Runner run);
  // Closes the queue (pending requests are dropped) and joins the worker.
  ~FlushTask();
  FlushTask(const FlushTask&) = delete;
  FlushTask& operator=(const FlushTask&) = delete;

  // Queues one request; false when the queue is full or closed.
  bool request();

  // Test-only: while held, tasks made from then on start no worker, and
  // their requests wait for runOneHeldForTesting(). Process-wide.
  static void holdForTesting(bool hold);
  // Test-only: runs one queued request on the caller's thread: true when
  // one ran, false when none was queued, or the run's failure. REQUIRES: a
  // task made while held, and whatever locks its runner excludes let go.
  [[nodiscard]] utils::Result<bool> runOneHeldForTesting();
  // Whether this task was made held (it has no worker).
  bool heldForTesting() const { return !worker_.joinable(); }

 private:
  void loop();
  // Takes one queued request; false when none is.
  bool takeRequest();

  static std::atomic<bool> held_for_testing_;

  Runner run_;
  utils::sync::Mutex mutex_;
  utils::sync::CondVar cv_;
  size_t pending_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace storage::flush_task
