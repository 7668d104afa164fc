/*
 * Keeps an account of one connection's phase and bytes, and turns a snapshot of it into a rank for
 * giving up its place. TrackedStream feeds the account: reads go to received(), bytes the kernel
 * takes to sent(), and writeAll() wraps the inner write in set() and resume(). rankForRoom() works
 * on the copy made by load(). set() stores the phase word last and load() reads it first, so a new
 * phase is seen with its transfer counters already reset.
 */
#include "lib/bramb/conn_progress.h"

#include <algorithm>
#include <limits>

namespace bramb::conn_progress {

namespace {

constexpr unsigned kPhaseBits = 3;
static_assert(static_cast<unsigned>(Phase::stream) < (1u << kPhaseBits));

// The rate that judges places when bodies have no minimum rate.
constexpr uint64_t kDefaultFloor = 16384;
constexpr uint64_t kUnknownRate = std::numeric_limits<uint64_t>::max();

// Clamped at 0 because store() shifts the value as unsigned, where a negative time would lose its
// top bits.
int64_t toMs(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return std::max<int64_t>(0, ms.count());
}

Clock::time_point fromMs(int64_t ms) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

int64_t msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Bytes per second of `bytes` over `ms`; kUnknownRate for no time at all.
uint64_t rateOf(uint64_t bytes, int64_t ms) {
  if (ms <= 0) return kUnknownRate;
  // Dividing first avoids overflow for large byte counts, and the remainder term restores
  // precision: 2500 bytes over 2000 ms give 1000 + 250 = 1250.
  return bytes / static_cast<uint64_t>(ms) * 1000 + bytes % static_cast<uint64_t>(ms) * 1000 /
                                                        static_cast<uint64_t>(ms);
}

}  // namespace

Floors floorsFor(uint32_t min_body_rate) {
  const uint64_t rate = min_body_rate != 0 ? min_body_rate : kDefaultFloor;
  return Floors{rate, 2 * rate, rate};
}

Progress::Progress(Clock::time_point now) {
  const int64_t ms = toMs(now);
  opened_ms_.store(ms);
  last_ms_.store(ms);
  last_in_ms_.store(ms);
  store(Phase::waiting, now);
}

void Progress::store(Phase phase, Clock::time_point since) {
  // A body (phase 2) begun at 5000 ms packs to 5000 * 8 + 2 = 40002.
  word_.store((static_cast<uint64_t>(toMs(since)) << kPhaseBits) | static_cast<uint64_t>(phase));
}

void Progress::set(Phase phase, Clock::time_point now) {
  const Snapshot was = load();
  // Finished heads add up, so several short ones count against kHeadGrace like one long head.
  if (was.phase == Phase::head && phase != Phase::head) {
    heads_ms_.fetch_add(std::max<int64_t>(0, msBetween(was.since, now)));
  }
  Clock::time_point since = now;
  // A write with no open transfer is an answer's first and resets the counters. resume() leaves
  // the transfer open, so the next write takes the branch below and keeps count and start.
  if (phase == Phase::body || phase == Phase::draining ||
      (phase == Phase::writing && !transfer_open_.load())) {
    transfer_.store(0);
    resumed_.store(false);
    transfer_start_ms_.store(toMs(now));
    transfer_open_.store(true);
  } else if (phase == Phase::writing) {
    // A further write of the same answer: the answer's time goes on.
    since = fromMs(transfer_start_ms_.load());
  } else {
    transfer_open_.store(false);
  }
  store(phase, since);
}

void Progress::beginHead(Clock::time_point start) {
  transfer_open_.store(false);
  store(Phase::head, start);
}

// Unlike set(), this leaves the transfer and head totals alone; the restored phase's time starts
// again at `now`.
void Progress::resume(Phase phase, Clock::time_point now) { store(phase, now); }

void Progress::received(size_t n, Clock::time_point now) {
  const int64_t ms = toMs(now);
  moved_.fetch_add(n);
  last_ms_.store(ms);
  last_in_ms_.store(ms);
  const Phase phase = static_cast<Phase>(word_.load() & ((1u << kPhaseBits) - 1));
  if (phase == Phase::body || phase == Phase::draining) transfer_.fetch_add(n);
}

void Progress::sent(size_t n, Clock::time_point now) {
  const int64_t ms = toMs(now);
  moved_.fetch_add(n);
  const Phase phase = static_cast<Phase>(word_.load() & ((1u << kPhaseBits) - 1));
  if (phase == Phase::writing && transfer_open_.load()) {
    const uint64_t before = transfer_.load();
    // Must be read before last_ms_ is overwritten below. With 200000 bytes taken by 1000 ms and
    // the next piece at 1300 ms, the 300 ms gap sets the resume point to 1000 ms and 200000 bytes.
    const int64_t last = last_ms_.load();
    // Taken after a pause: the reader shows its rate from here on.
    if (before > 0 && !resumed_.load() && ms - last >= kBurstGap.count()) {
      resumed_from_ms_.store(last);
      resumed_bytes_.store(before);
      resumed_.store(true);
    }
    transfer_.fetch_add(n);
  }
  last_ms_.store(ms);
}

Clock::time_point Progress::lastReceived() const { return fromMs(last_in_ms_.load()); }

Progress::Snapshot Progress::load() const {
  const uint64_t w = word_.load();
  Snapshot s;
  s.phase = static_cast<Phase>(w & ((1u << kPhaseBits) - 1));
  s.since = fromMs(static_cast<int64_t>(w >> kPhaseBits));
  s.opened = fromMs(opened_ms_.load());
  s.last = fromMs(last_ms_.load());
  s.moved = moved_.load();
  s.heads = std::chrono::milliseconds(heads_ms_.load());
  s.transfer = transfer_.load();
  s.resumed = resumed_.load();
  s.resumed_from = fromMs(resumed_from_ms_.load());
  s.resumed_bytes = resumed_bytes_.load();
  return s;
}

std::optional<Rank> rankForRoom(const Progress::Snapshot& s, Clock::time_point now,
                                const Floors& floors,
                                const std::function<bool()>& requests_waiting) {
  const int64_t age = msBetween(s.opened, now);
  // Below kLifeGrace the unknown rate passes the life checks. At 5000 ms, 40000 bytes make 8000
  // per second, under a floor of 16384.
  const uint64_t life = age >= kLifeGrace.count() ? rateOf(s.moved, age) : kUnknownRate;
  // The phase start counts as movement, so a stall never reaches back before the body or answer
  // began.
  const Clock::time_point moved_last = std::max(s.last, s.since);
  const bool stalled = now - moved_last >= kUnprovenStall;
  switch (s.phase) {
    case Phase::waiting:
      if (now - s.since >= kStallGrace) return Rank{0, 0, s.since};
      if (life < floors.life) return Rank{1, life, s.since};
      return std::nullopt;
    case Phase::head:
      if (s.heads + (now - s.since) >= kHeadGrace) {
        return Rank{1, rateOf(s.moved, std::max<int64_t>(age, 1)), s.since};
      }
      if (life < floors.life) return Rank{1, life, s.since};
      return std::nullopt;
    case Phase::body:
    case Phase::draining: {
      const int64_t spent = msBetween(s.since, now);
      // With no time elapsed this is kUnknownRate, which would sort last in tier 1; draining turns
      // it into 0 to go first.
      const uint64_t rate = rateOf(s.transfer, spent);
      // A refused body is drained as a courtesy: it never holds a place.
      if (s.phase == Phase::draining) return Rank{1, rate == kUnknownRate ? 0 : rate, s.since};
      if (spent >= kStallGrace.count() && rate < floors.body) return Rank{1, rate, s.since};
      if (stalled) return Rank{2, 0, moved_last};
      return std::nullopt;
    }
    case Phase::writing:
      if (s.resumed) {
        // Counting from the pause leaves out the first burst into the socket buffers. Fields read
        // at different moments may give a span of zero or less; the rate is then unknown and the
        // place is kept.
        const int64_t span = msBetween(s.resumed_from, s.last);
        const uint64_t taken = s.transfer > s.resumed_bytes ? s.transfer - s.resumed_bytes : 0;
        const uint64_t rate = rateOf(taken, span);
        if (rate < floors.answer) return Rank{1, rate, s.since};
        return std::nullopt;
      }
      if (stalled || (now - moved_last >= kStallGrace && requests_waiting && requests_waiting())) {
        return Rank{2, 0, moved_last};
      }
      return std::nullopt;
    case Phase::busy:
    case Phase::stream:
      break;
  }
  return std::nullopt;
}

TrackedStream::TrackedStream(net::io::Stream& inner, Progress& progress)
    : inner_(inner), progress_(progress) {
  inner_.setSendObserver(this);
}

TrackedStream::~TrackedStream() { inner_.setSendObserver(nullptr); }

utils::Result<size_t> TrackedStream::read(char* buf, size_t n) {
  auto r = inner_.read(buf, n);
  if (r && *r > 0) progress_.received(*r);
  return r;
}

utils::Result<void> TrackedStream::writeAll(const char* buf, size_t n) {
  const Phase before = progress_.load().phase;
  if (before == Phase::stream) return inner_.writeAll(buf, n);
  progress_.set(Phase::writing);
  auto done = inner_.writeAll(buf, n);
  // Runs after a failed write too, so the connection does not stay marked as writing.
  progress_.resume(before);
  return done;
}

}  // namespace bramb::conn_progress
