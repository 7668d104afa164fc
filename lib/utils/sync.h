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
#include <cstdint>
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

namespace detail {

// The thread holding a lock exclusively, tracked only in builds without
// NDEBUG. Only the holder writes it, and only a thread comparing against its
// own id reads it: when the id matches, that thread wrote it itself, so
// relaxed order is enough for the check.
class ExclusiveOwner {
 public:
  void take() {
#ifndef NDEBUG
    id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void drop() {
#ifndef NDEBUG
    id_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }
  // Meaningful only without NDEBUG (only asserts ask).
  bool heldByMe() const {
#ifndef NDEBUG
    return id_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return true;
#endif
  }

 private:
#ifndef NDEBUG
  std::atomic<std::thread::id> id_{};
#endif
};

}  // namespace detail

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    impl_.lock();
    owner_.take();
  }
  void unlock() RELEASE() {
    owner_.drop();
    impl_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!impl_.try_lock()) return false;
    owner_.take();
    return true;
  }
  // Asserts (without NDEBUG) that the calling thread holds the lock.
  void assertHeld() const ASSERT_CAPABILITY(this) { assert(owner_.heldByMe()); }
  // Asserts (without NDEBUG) that the calling thread does not hold it.
  void assertNotHeld() const { assert(!owner_.heldByMe()); }

 private:
  friend class CondVar;

  std::mutex impl_;
  detail::ExclusiveOwner owner_;
};

class CAPABILITY("rwlock") RwLock {
 public:
  // Who goes first while the lock is held shared and a writer waits.
  //   readers:    a new reader joins those holding the lock, so readers
  //               that overlap without end keep a writer out for as long
  //               as they go on.
  //   phase_fair: a waiting writer keeps every new reader out, so it waits
  //               only for the holds already taken; the readers it kept
  //               out all go in together when it lets go, before any other
  //               writer, so a stream of writers cannot keep them out
  //               either. A thread holding the lock shared must then never
  //               ask for it shared again: it would queue behind the
  //               writer, which waits for it.
  enum class Prefer : uint8_t { readers, phase_fair };

  explicit RwLock(Prefer prefer = Prefer::readers) : fair_(prefer == Prefer::phase_fair) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() ACQUIRE() {
    if (fair_) {
      (void)lockNotingWait();
      return;
    }
    impl_.lock();
    owner_.take();
  }
  void unlock() RELEASE() {
    owner_.drop();
    if (!fair_) {
      impl_.unlock();
      return;
    }
    std::lock_guard<std::mutex> lk(state_mu_);
    writer_ = false;
    if (readers_waiting_ > 0) {
      // The readers kept out go in now, counted here so that no writer
      // slips in before they wake.
      readers_in_ += readers_waiting_;
      readers_waiting_ = 0;
      ++admitted_;
      readers_cv_.notify_all();
    } else if (writers_waiting_ > 0) {
      writers_cv_.notify_one();
    }
  }
  // lock(), telling whether the lock was held by others when asked for
  // (the caller had to wait).
  bool lockNotingWait() ACQUIRE() {
    if (!fair_) {
      const bool busy = !impl_.try_lock();
      if (busy) impl_.lock();
      owner_.take();
      return busy;
    }
    std::unique_lock<std::mutex> lk(state_mu_);
    const bool busy = writer_ || readers_in_ > 0;
    ++writers_waiting_;
    writers_cv_.wait(lk, [this] { return !writer_ && readers_in_ == 0; });
    --writers_waiting_;
    writer_ = true;
    owner_.take();
    return busy;
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (fair_) {
      std::lock_guard<std::mutex> lk(state_mu_);
      if (writer_ || readers_in_ > 0) return false;
      writer_ = true;
    } else if (!impl_.try_lock()) {
      return false;
    }
    owner_.take();
    return true;
  }
  void lockShared() ACQUIRE_SHARED() {
    if (fair_) {
      std::unique_lock<std::mutex> lk(state_mu_);
      if (writer_ || writers_waiting_ > 0) {
        const uint64_t round = admitted_;
        ++readers_waiting_;
        readers_cv_.wait(lk, [&] { return admitted_ != round; });
      } else {
        ++readers_in_;
      }
    } else {
      impl_.lock_shared();
    }
    addReader(1);
  }
  void unlockShared() RELEASE_SHARED() {
    addReader(-1);
    if (!fair_) {
      impl_.unlock_shared();
      return;
    }
    std::lock_guard<std::mutex> lk(state_mu_);
    if (--readers_in_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
  }
  // Spellings required by std::shared_lock.
  void lock_shared() ACQUIRE_SHARED() { lockShared(); }
  void unlock_shared() RELEASE_SHARED() { unlockShared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    if (fair_) {
      std::lock_guard<std::mutex> lk(state_mu_);
      if (writer_ || writers_waiting_ > 0) return false;
      ++readers_in_;
    } else if (!impl_.try_lock_shared()) {
      return false;
    }
    addReader(1);
    return true;
  }
  // Asserts (without NDEBUG) that the calling thread holds the lock
  // exclusively.
  void assertHeld() const ASSERT_CAPABILITY(this) { assert(owner_.heldByMe()); }
  // Asserts (without NDEBUG) that the calling thread holds the lock
  // exclusively, or that it is held shared (by this thread, assumed).
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.heldByMe() || readers_.load(std::memory_order_relaxed) > 0);
#endif
  }
  // Asserts (without NDEBUG) that the calling thread does not hold the
  // lock exclusively (shared holds are not told apart by thread).
  void assertNotHeld() const { assert(!owner_.heldByMe()); }

 private:
  // A reader checking the count holds the lock itself, so the count is at
  // least its own 1 whatever order the other readers' updates arrive in.
  void addReader(int delta) {
#ifndef NDEBUG
    readers_.fetch_add(delta, std::memory_order_relaxed);
#else
    (void)delta;
#endif
  }

  const bool fair_;
  // Prefer::readers.
  std::shared_mutex impl_;
  // Prefer::phase_fair: the holders and waiters, under state_mu_.
  std::mutex state_mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  bool writer_ = false;
  uint32_t readers_in_ = 0;
  uint32_t readers_waiting_ = 0;
  uint32_t writers_waiting_ = 0;
  // Bumped each time a writer lets the waiting readers in.
  uint64_t admitted_ = 0;
  detail::ExclusiveOwner owner_;
#ifndef NDEBUG
  std::atomic<int> readers_{0};
#endif
};

// Holds a lock exclusively for its scope. unlock() and lock() release and
// retake it inside the scope; the destructor releases it only when held.
template <class Lock>
class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(Lock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a lock the caller already holds (after a try_lock()).
  ExclusiveHold(Lock& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~ExclusiveHold() RELEASE() {
    if (held_) mu_.unlock();
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Lock& mu_;
  bool held_ = true;
};

using MutexLock = ExclusiveHold<Mutex>;
using WriterLock = ExclusiveHold<RwLock>;

// Holds a RwLock shared for its scope; unlock()/lock() as ExclusiveHold.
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
    mu.owner_.drop();
    cv_.wait(lk);
    mu.owner_.take();
    lk.release();
  }
  // False when `deadline` passed before a notification.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.impl_, std::adopt_lock);
    mu.owner_.drop();
    bool notified = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    mu.owner_.take();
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
