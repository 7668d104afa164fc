#pragma once
// Mutual-exclusion and reader-writer locks, their scoped holders and a
// condition variable, annotated for clang's thread-safety analysis.
//
// Waiting for a lock is not interrupted by anything: a thread blocked in
// lock() stays blocked until the holder releases the lock, so callers must
// never hold one across a wait for another thread's progress that itself
// needs the lock.
//
// The annotations: a member written `GUARDED_BY(mu_)` may be touched only
// with `mu_` held; a function marked `REQUIRES(mu_)` (or
// `REQUIRES_SHARED(mu_)`) may be called only with it held (at least
// shared); `EXCLUDES(mu_)` only without it. Under clang with
// -Wthread-safety every such rule is checked at compile time (the
// ORV_THREAD_SAFETY build); under g++ the macros are empty. The standard
// scoped locks (std::lock_guard, std::unique_lock) are not annotated, so
// code that touches guarded members takes these types' scoped holders
// (MutexLock, WriterLock, ReaderLock) and waits through CondVar.
//
// assertHeld() checks, in builds without NDEBUG, that the calling thread
// holds the lock exclusively, and tells the analysis that it does: a
// function that cannot carry REQUIRES (a callback, a lambda) states its
// lock rule with it. assertReaderHeld() checks that the lock is held at
// least shared (by some thread: readers are counted, not named).
//
// Thread-safety: these are the synchronisation objects themselves. Mutex
// and RwLock satisfy the standard Lockable concepts, so the standard
// scoped locks still work with them where no guarded member is involved.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#if defined(__clang__)
#define ORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ORV_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ORV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace utils::sync {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    impl_.lock();
    markOwned();
  }
  void unlock() RELEASE() {
    markReleased();
    impl_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!impl_.try_lock()) return false;
    markOwned();
    return true;
  }
  // Asserts (without NDEBUG) that the calling thread holds the lock.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }
  // Asserts (without NDEBUG) that the calling thread does not hold it.
  void assertNotHeld() const {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) != std::this_thread::get_id());
#endif
  }

 private:
  friend class CondVar;
  // Only the holder writes owner_, and only a thread comparing against its
  // own id reads it: that thread wrote the value itself if it matches, so
  // relaxed order is enough for the check.
  void markOwned() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void markReleased() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  std::mutex impl_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

class CAPABILITY("rwlock") RwLock {
 public:
  void lock() ACQUIRE() {
    impl_.lock();
    markOwned();
  }
  void unlock() RELEASE() {
    markReleased();
    impl_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!impl_.try_lock()) return false;
    markOwned();
    return true;
  }
  void lockShared() ACQUIRE_SHARED() {
    impl_.lock_shared();
    addReader(1);
  }
  void unlockShared() RELEASE_SHARED() {
    addReader(-1);
    impl_.unlock_shared();
  }
  // Spellings required by std::shared_lock.
  void lock_shared() ACQUIRE_SHARED() { lockShared(); }
  void unlock_shared() RELEASE_SHARED() { unlockShared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    if (!impl_.try_lock_shared()) return false;
    addReader(1);
    return true;
  }
  // Asserts (without NDEBUG) that the calling thread holds the lock
  // exclusively.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }
  // Asserts (without NDEBUG) that the calling thread holds the lock
  // exclusively, or that it is held shared (by this thread, assumed).
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ||
           readers_.load(std::memory_order_relaxed) > 0);
#endif
  }
  // Asserts (without NDEBUG) that the calling thread does not hold the
  // lock exclusively (shared holds are not told apart by thread).
  void assertNotHeld() const {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) != std::this_thread::get_id());
#endif
  }

 private:
  void markOwned() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void markReleased() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }
  // A reader checking the count holds the lock itself, so the count is at
  // least its own 1 whatever order the other readers' updates arrive in.
  void addReader(int delta) {
#ifndef NDEBUG
    readers_.fetch_add(delta, std::memory_order_relaxed);
#else
    (void)delta;
#endif
  }

  std::shared_mutex impl_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> readers_{0};
#endif
};

// Holds a Mutex for its scope. unlock() and lock() release and retake it
// inside the scope; the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a lock the caller already holds (after a try_lock()).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a RwLock exclusively for its scope; unlock()/lock() as MutexLock.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RwLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  RwLock& mu_;
  bool held_ = true;
};

// Holds a RwLock shared for its scope; unlock()/lock() as MutexLock.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RwLock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlockShared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void lock() ACQUIRE_SHARED() {
    mu_.lockShared();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlockShared();
  }

 private:
  RwLock& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex. Every wait needs the mutex held (the
// analysis checks it); it is released while waiting and held again on
// return. Wakeups may be spurious: callers wait in a loop over their
// condition, which the analysis then sees read under the mutex.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.impl_, std::adopt_lock);
    mu.markReleased();
    cv_.wait(lk);
    mu.markOwned();
    lk.release();
  }
  // False when `deadline` passed before a notification.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.impl_, std::adopt_lock);
    mu.markReleased();
    bool notified = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    mu.markOwned();
    lk.release();
    return notified;
  }
  // False when `timeout` passed before a notification.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace utils::sync
