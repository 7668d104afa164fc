#include "lib/bramb/conn_progress.h"

#include <algorithm>

namespace bramb::conn_progress {

namespace {

constexpr unsigned kPhaseBits = 3;
static_assert(static_cast<unsigned>(Phase::stream) < (1u << kPhaseBits));

}  // namespace

void Progress::set(Phase phase, Clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const uint64_t t = static_cast<uint64_t>(std::max<int64_t>(0, ms.count()));
  word_.store((t << kPhaseBits) | static_cast<uint64_t>(phase));
}

Progress::Snapshot Progress::load() const {
  const uint64_t w = word_.load();
  const auto ms = std::chrono::milliseconds(static_cast<int64_t>(w >> kPhaseBits));
  return Snapshot{static_cast<Phase>(w & ((1u << kPhaseBits) - 1)),
                  Clock::time_point(std::chrono::duration_cast<Clock::duration>(ms))};
}

bool closableForRoom(const Progress::Snapshot& s, Clock::time_point now) {
  switch (s.phase) {
    case Phase::waiting:
    case Phase::body:
    case Phase::writing:
      return now - s.since >= kStallGrace;
    case Phase::head:
    case Phase::busy:
    case Phase::stream:
      break;
  }
  return false;
}

utils::Result<void> TrackedStream::writeAll(const char* buf, size_t n) {
  const Phase before = progress_.load().phase;
  if (before == Phase::stream) return inner_.writeAll(buf, n);
  progress_.set(Phase::writing);
  utils::Result<void> done;
  while (n > 0 && done) {
    const size_t piece = std::min(n, kWritePiece);
    done = inner_.writeAll(buf, piece);
    buf += piece;
    n -= piece;
    progress_.set(Phase::writing);
  }
  progress_.set(before);
  return done;
}

}  // namespace bramb::conn_progress
