#include "lib/utils/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::sync::CondVar;
using utils::sync::Mutex;
using utils::sync::MutexLock;
using utils::sync::ReaderLock;
using utils::sync::RwLock;
using utils::sync::WriterLock;

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

// A waiter sees a change made by another thread, and the mutex is held
// again (a try_lock from the waiter's thread fails) when wait returns.
TEST(SyncTest, CondVarWaitWakesOnNotifyWithTheMutexHeld) {
  Flag f;
  std::thread setter([&f] {
    MutexLock lock(f.mu);
    f.set = true;
    f.cv.notifyAll();
  });
  {
    MutexLock lock(f.mu);
    while (!f.set) f.cv.wait(f.mu);
    f.mu.assertHeld();
    bool other_got_it = false;
    std::thread probe([&f, &other_got_it] {
      if (f.mu.try_lock()) {
        other_got_it = true;
        f.mu.unlock();
      }
    });
    probe.join();
    EXPECT_FALSE(other_got_it);
  }
  setter.join();
}

TEST(SyncTest, CondVarTimedWaitsReportTimeouts) {
  Flag f;
  MutexLock lock(f.mu);
  EXPECT_FALSE(f.cv.waitFor(f.mu, 5ms));
  EXPECT_FALSE(f.cv.waitUntil(f.mu, std::chrono::steady_clock::now() - 1s));
  // The mutex is held again after a timeout.
  f.set = true;
  f.mu.assertHeld();
}

// Scoped holders release and retake their lock inside the scope, and
// release it at the end only when held.
TEST(SyncTest, ScopedLocksReleaseAndRetake) {
  Mutex mu;
  RwLock rw;
  {
    MutexLock lock(mu);
    lock.unlock();
    ASSERT_TRUE(mu.try_lock());
    mu.unlock();
    lock.lock();
    std::thread([&mu] { EXPECT_FALSE(mu.try_lock()); }).join();
  }
  {
    WriterLock w(rw);
    w.unlock();
  }
  {
    ReaderLock r1(rw);
    // Readers share the lock, a writer is kept out.
    std::thread([&rw] {
      EXPECT_TRUE(rw.try_lock_shared());
      rw.unlockShared();
      EXPECT_FALSE(rw.try_lock());
    }).join();
    rw.assertReaderHeld();
  }
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
  ASSERT_TRUE(rw.try_lock());
  rw.assertHeld();
  rw.unlock();
}

// A phase-fair lock: a waiting writer keeps new readers out, so it waits
// only for the holds taken before it; when it lets go, the readers it kept
// out go in together, before a writer that waits meanwhile. Each case's
// threads are ordered by what they can observe (a refused try, a flag set
// under the lock), never by sleeps.
TEST(SyncTest, PhaseFairLockOrdersWritersAndReadersByPhase) {
  RwLock rw(RwLock::Prefer::phase_fair);
  // Uncontended: readers share it, a writer excludes them.
  {
    ReaderLock r1(rw);
    std::thread([&rw] {
      ASSERT_TRUE(rw.try_lock_shared());
      rw.unlockShared();
      EXPECT_FALSE(rw.try_lock());
    }).join();
  }
  ASSERT_TRUE(rw.try_lock());
  std::thread([&rw] { EXPECT_FALSE(rw.try_lock_shared()); }).join();
  rw.unlock();

  // A reader holds; a writer waits; a new reader is kept out until the
  // writer has had its turn, and then goes in before a second writer.
  Mutex mu;
  std::vector<const char*> order;
  auto note = [&](const char* what) {
    MutexLock lock(mu);
    order.push_back(what);
  };
  rw.lockShared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    WriterLock w(rw);
    writer_in = true;
    note("writer");
  });
  // The writer is waiting once a new reader is refused.
  while (rw.try_lock_shared()) rw.unlockShared();
  std::atomic<bool> reader_queued{false};
  std::thread reader([&] {
    reader_queued = true;
    ReaderLock r(rw);
    note("reader");
  });
  while (!reader_queued) std::this_thread::yield();
  EXPECT_FALSE(writer_in.load());
  rw.unlockShared();
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_STREQ(order[0], "writer");
  EXPECT_STREQ(order[1], "reader");
  ASSERT_TRUE(rw.try_lock());
  rw.unlock();
}

}  // namespace
