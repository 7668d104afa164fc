#pragma once
// Mutual-exclusion and reader-writer locks. Waiting for either is not
// interrupted by anything: a thread blocked in lock() stays blocked until the
// holder releases the lock, so callers must never hold one across a wait for
// another thread's progress that itself needs the lock.
//
// Thread-safety: these are the synchronisation objects themselves. Both
// satisfy the standard Lockable concepts, so std::lock_guard,
// std::unique_lock and std::shared_lock work with them.

#include <mutex>
#include <shared_mutex>

namespace utils::sync {

class Mutex {
 public:
  void lock() { impl_.lock(); }
  void unlock() { impl_.unlock(); }
  bool try_lock() { return impl_.try_lock(); }

 private:
  std::mutex impl_;
};

class RwLock {
 public:
  void lock() { impl_.lock(); }
  void unlock() { impl_.unlock(); }
  bool try_lock() { return impl_.try_lock(); }
  void lockShared() { impl_.lock_shared(); }
  void unlockShared() { impl_.unlock_shared(); }
  // Spellings required by std::shared_lock.
  void lock_shared() { impl_.lock_shared(); }
  void unlock_shared() { impl_.unlock_shared(); }
  bool try_lock_shared() { return impl_.try_lock_shared(); }

 private:
  std::shared_mutex impl_;
};

}  // namespace utils::sync
