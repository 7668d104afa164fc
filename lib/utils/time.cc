#include "lib/utils/time.h"

#include <ctime>

namespace utils::time {

namespace {

int64_t readClock(clockid_t id) {
  timespec ts{};
  // Only an invalid clock id can fail, and both ids used here exist on Linux.
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t nowNanos() { return readClock(CLOCK_REALTIME); }
int64_t nowMillis() { return nowNanos() / 1'000'000; }
int64_t monotonicNanos() { return readClock(CLOCK_MONOTONIC); }
int64_t monotonicMillis() { return monotonicNanos() / 1'000'000; }

}  // namespace utils::time
