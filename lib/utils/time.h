#pragma once
// Clock readings. Wall-clock values stamp records, log lines and replies;
// the monotonic clock measures durations, because it does not jump when the
// wall clock is set.
//
// Thread-safety: all functions may be called from any thread.

#include <cstdint>

namespace utils::time {

// Wall clock in nanoseconds since the Unix epoch.
int64_t nowNanos();
// Wall clock in milliseconds since the Unix epoch: nanoseconds divided by
// 1,000,000, truncating toward zero.
int64_t nowMillis();
// Monotonic clock in nanoseconds from an arbitrary origin.
int64_t monotonicNanos();
// Monotonic clock in milliseconds from an arbitrary origin: the clock of
// every interval, time-out and age a process measures. Its readings mean
// nothing outside the process and are never stored or shown.
int64_t monotonicMillis();

}  // namespace utils::time
