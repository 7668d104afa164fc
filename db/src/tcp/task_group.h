#pragma once
// A group of tasks, each on a thread of its own, that can be cancelled and
// waited for as a whole. The wire server runs one task per connection in a
// group and, at shutdown, cancels the group (every task's cancel hook runs,
// which closes its socket so a blocked read returns) and waits until every
// task has ended.
//
// Threads get a modest stack (kStackSize) instead of the platform default,
// so a thousand idle connections reserve and touch little memory.
//
// Thread-safety: every member function may be called from any thread. A
// task's body runs on its own thread; its cancel hook runs on the thread
// that calls cancelAll(), possibly while the body is still running, so the
// hook must only do what is safe to do concurrently with the body (closing
// the read side of a socket is).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "lib/utils/error.h"

namespace tcp::task_group {

class TaskGroup {
 public:
  // Stack of every task thread: deep enough for the query executor and the
  // BSON readers under the sanitizers, far below the 8 MiB default.
  static constexpr size_t kStackSize = 1 << 20;

  // A task's handle inside the group; lets the body install its cancel hook.
  class Task {
   public:
    // Installs the hook that cancelAll() runs for this task. When the group
    // was cancelled already, runs it at once. An empty hook removes the
    // installed one: a body clears its hook before it closes the socket the
    // hook refers to, so a cancel can never reach a reused descriptor.
    void setCancel(std::function<void()> hook);

   private:
    friend class TaskGroup;
    TaskGroup* group_ = nullptr;
    std::function<void()> cancel_;  // guarded by group_->mu_
  };

  TaskGroup() = default;
  // REQUIRES: no task is running (wait() has returned).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a new thread. Fails with Canceled after cancelAll(),
  // or with OutOfMemory when no thread can be created; `body` is not run
  // then.
  [[nodiscard]] utils::Result<void> spawn(std::function<void(Task&)> body);

  // Marks the group cancelled and runs the cancel hook of every running
  // task. Later spawns fail.
  void cancelAll();
  bool cancelled() const;

  // Blocks until every task has ended.
  void wait();

  // Number of tasks that have not ended.
  size_t size() const;

 private:
  struct Start;
  static void* threadMain(void* arg);
  void finish(std::list<Task>::iterator it);

  mutable std::mutex mu_;
  std::condition_variable all_done_;
  std::list<Task> tasks_;  // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

}  // namespace tcp::task_group
