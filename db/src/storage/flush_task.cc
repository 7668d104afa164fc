/*
 * Counts flush requests under one mutex and lets a worker thread run the runner once for each,
 * outside the lock, so request() never waits for a flush to finish.
 */
#include "db/src/storage/flush_task.h"

#include <cassert>

#include "lib/utils/log.h"

namespace storage::flush_task {

std::atomic<bool> FlushTask::held_for_testing_{false};

FlushTask::FlushTask(Runner run) : run_(std::move(run)) {
  if (!held_for_testing_.load()) worker_ = std::thread([this] { loop(); });
}

FlushTask::~FlushTask() {
  {
    utils::sync::MutexLock lock(mutex_);
    closed_ = true;
  }
  cv_.notifyAll();
  // A flush already running is finished before join returns; a held task has no thread to join.
  if (worker_.joinable()) worker_.join();
}

bool FlushTask::request() {
  {
    utils::sync::MutexLock lock(mutex_);
    // The running flush has already left the count, so sixteen more can wait behind it.
    if (closed_ || pending_ >= kQueueSlots) return false;
    ++pending_;
  }
  cv_.notifyOne();
  return true;
}

void FlushTask::holdForTesting(bool hold) { held_for_testing_.store(hold); }

bool FlushTask::takeRequest() {
  utils::sync::MutexLock lock(mutex_);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

utils::Result<bool> FlushTask::runOneHeldForTesting() {
  assert(!worker_.joinable());
  if (!takeRequest()) return false;
  ORV_TRY(run_());
  return true;
}

void FlushTask::loop() {
  while (true) {
    {
      utils::sync::MutexLock lock(mutex_);
      while (!closed_ && pending_ == 0) cv_.wait(mutex_);
      if (closed_) return;
      --pending_;
    }
    // A failed flush is logged and not queued again; the loop goes on to the next request.
    if (auto r = run_(); !r) {
      const auto name = utils::errorName(r.error());
      utils::log::error("flush_task", "async flush failed: %.*s", static_cast<int>(name.size()),
                        name.data());
    }
  }
}

}  // namespace storage::flush_task
