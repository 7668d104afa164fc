#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/proto/tests/alloc_probe.h"

namespace {
// Relaxed is enough: the probe is armed, read and disarmed by the test's own
// thread around single-threaded decoder calls; other threads (none in these
// tests) could only make the maximum larger, never hide an allocation.
std::atomic<bool> g_armed_relaxed{false};
std::atomic<size_t> g_max_relaxed{0};

void* allocate(size_t n) {
  if (g_armed_relaxed.load(std::memory_order_relaxed)) {
    size_t seen = g_max_relaxed.load(std::memory_order_relaxed);
    while (n > seen && !g_max_relaxed.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace proto::testing {

void armAllocProbe() {
  g_max_relaxed.store(0, std::memory_order_relaxed);
  g_armed_relaxed.store(true, std::memory_order_relaxed);
}

size_t disarmAllocProbe() {
  g_armed_relaxed.store(false, std::memory_order_relaxed);
  return g_max_relaxed.load(std::memory_order_relaxed);
}

}  // namespace proto::testing
