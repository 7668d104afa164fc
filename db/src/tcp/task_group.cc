#include "db/src/tcp/task_group.h"

#include <pthread.h>

#include <cassert>
#include <memory>

namespace tcp::task_group {

struct TaskGroup::Start {
  TaskGroup* group;
  std::list<Task>::iterator task;
  std::function<void(Task&)> body;
};

void TaskGroup::Task::setCancel(std::function<void()> hook) {
  std::unique_lock lock(group_->mu_);
  if (group_->cancelled_ && hook) {
    lock.unlock();
    hook();
    return;
  }
  cancel_ = std::move(hook);
}

TaskGroup::~TaskGroup() { assert(tasks_.empty()); }

utils::Result<void> TaskGroup::spawn(std::function<void(Task&)> body) {
  std::list<Task>::iterator it;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return utils::fail(utils::Error::Canceled);
    it = tasks_.emplace(tasks_.end());
    it->group_ = this;
  }
  auto start = std::make_unique<Start>(Start{this, it, std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &TaskGroup::threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard lock(mu_);
    tasks_.erase(it);
    if (tasks_.empty()) all_done_.notify_all();
    return utils::fail(utils::Error::OutOfMemory);
  }
  start.release();  // the thread owns it now
  return {};
}

void* TaskGroup::threadMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  start->body(*start->task);
  TaskGroup* group = start->group;
  auto it = start->task;
  start.reset();
  group->finish(it);
  return nullptr;
}

void TaskGroup::finish(std::list<Task>::iterator it) {
  // The notification happens under the lock: a waiter can only return (and
  // destroy the group) after this thread has released it, and nothing of
  // the group is touched after that.
  std::lock_guard lock(mu_);
  tasks_.erase(it);
  if (tasks_.empty()) all_done_.notify_all();
}

void TaskGroup::cancelAll() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Hooks run under the lock so that a task cannot end (and its hook's
  // captures die) while its hook runs; hooks only shut sockets down.
  for (Task& t : tasks_) {
    if (t.cancel_) t.cancel_();
  }
}

bool TaskGroup::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  all_done_.wait(lock, [this] { return tasks_.empty(); });
}

size_t TaskGroup::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace tcp::task_group
