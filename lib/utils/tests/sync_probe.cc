// Seeded lock faults for the thread-safety build: compiled by
// scripts/thread_safety.sh once as it is (it must compile cleanly) and once
// per SYNC_PROBE_FAULT value (each must be refused), so a change that
// silences the analysis fails the check. Not a test program of its own.
#include "lib/utils/sync.h"

namespace {

using utils::sync::CondVar;
using utils::sync::Mutex;
using utils::sync::MutexLock;
using utils::sync::ReaderLock;
using utils::sync::RwLock;
using utils::sync::WriterLock;

class Probe {
 public:
  void correct() {
    {
      MutexLock lock(mu_);
      ++count_;
      while (count_ < 1) cv_.wait(mu_);
      lock.unlock();
      lock.lock();
      bump();
    }
    {
      WriterLock w(rw_);
      ++shared_;
    }
    int seen = 0;
    {
      ReaderLock r(rw_);
      seen = shared_;
      r.unlock();
      r.lock();
      seen += shared_;
    }
    if (mu_.try_lock()) {
      MutexLock adopted(mu_, std::adopt_lock);
      count_ += seen;
    }
  }
  void asserted() {
    mu_.assertHeld();
    ++count_;
  }

#if SYNC_PROBE_FAULT == 1
  void fault() { ++count_; }  // no lock
#elif SYNC_PROBE_FAULT == 2
  void fault() {
    ReaderLock r(rw_);
    ++shared_;  // written under a shared hold
  }
#elif SYNC_PROBE_FAULT == 3
  void fault() { bump(); }  // REQUIRES not met
#elif SYNC_PROBE_FAULT == 4
  void fault() {
    MutexLock lock(mu_);
    lock.unlock();
    ++count_;  // after an early release
  }
#elif SYNC_PROBE_FAULT == 5
  void fault() { cv_.wait(mu_); }  // waiting without the mutex
#elif SYNC_PROBE_FAULT == 7
  void fault() {
    ReaderLock r(rw_);
    r.unlock();
    r.lock();
    shared_ = 1;  // written after retaking a shared hold
  }
#elif SYNC_PROBE_FAULT == 6
  void fault() EXCLUDES(mu_) {}
  void caller() {
    MutexLock lock(mu_);
    fault();  // called with an excluded lock held
  }
#endif

 private:
  void bump() REQUIRES(mu_) { ++count_; }

  Mutex mu_;
  CondVar cv_;
  RwLock rw_;
  int count_ GUARDED_BY(mu_) = 0;
  int shared_ GUARDED_BY(rw_) = 0;
};

}  // namespace

int syncProbe() {
  Probe p;
  p.correct();
  return 0;
}
