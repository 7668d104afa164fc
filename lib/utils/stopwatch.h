#pragma once
// Measures one elapsed time on the monotonic clock, for latency counters.
// Lives on the stack of the operation it times; not for concurrent use.

#include <cstdint>
#include <optional>

#include "lib/utils/time.h"

namespace utils::stopwatch {

class StopWatch {
 public:
  void start() { start_ns_ = time::monotonicNanos(); }
  // Records the time since start(); does nothing when start() never ran.
  void stop() {
    if (start_ns_) elapsed_ns_ = time::monotonicNanos() - *start_ns_;
  }
  int64_t elapsedNs() const { return elapsed_ns_; }
  // Microseconds with a fraction; callers adding to an integer counter
  // truncate toward zero.
  double elapsedUs() const { return static_cast<double>(elapsed_ns_) / 1000.0; }

 private:
  std::optional<int64_t> start_ns_;
  int64_t elapsed_ns_ = 0;
};

}  // namespace utils::stopwatch
