#pragma once
// The document store's background flush worker: one thread waiting on a
// queue of at most 16 flush requests and running the flush for each.
//
// The document store asks for a flush when a write freezes a memtable list;
// the engine gives the worker a runner that takes its locks around each
// step of the flush (see db.h).
//
// Thread-safety: request() may be called from any thread.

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

 private:
  void loop();

  Runner run_;
  utils::sync::Mutex mutex_;
  utils::sync::CondVar cv_;
  size_t pending_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace storage::flush_task
