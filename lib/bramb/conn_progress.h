#pragma once
// What an open connection of the HTTP server is doing and since when, as
// admission reads it when every place is taken and one must be freed, and
// the stream that keeps it up to date while answers are written.
//
// Thread-safety: a connection's own threads write its Progress; admission
// reads it from the accept thread without a lock. Phase and time are one
// atomic word, so a reader never sees a phase with another phase's time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "lib/net/io.h"

namespace bramb::conn_progress {

using Clock = std::chrono::steady_clock;

enum class Phase : uint8_t {
  waiting,  // for a request's first byte: new, or kept alive between requests
  head,     // reading a request head (its own deadline bounds it)
  body,     // reading a request body, or draining a refused one
  busy,     // the request is being handled
  writing,  // inside a write of an answer
  stream,   // serving an event stream
};

// How long a connection must have gone without progress in its phase
// before admission may close it for room: a new connection's first request
// has had time to arrive, a body just begun time to come, and an answer
// that is being taken is left alone.
inline constexpr std::chrono::milliseconds kStallGrace{1000};

// The writes of an answer are made in pieces of at most this many bytes,
// each taken counting as progress (a TLS record's data: no extra records).
inline constexpr size_t kWritePiece = 16384;

class Progress {
 public:
  struct Snapshot {
    Phase phase;
    Clock::time_point since;  // the phase's start, or its last progress
  };

  // Waiting since `now`.
  explicit Progress(Clock::time_point now = Clock::now()) { set(Phase::waiting, now); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void set(Phase phase, Clock::time_point now = Clock::now());
  Snapshot load() const;

 private:
  // Milliseconds of the clock shifted left by 3, the phase in the low bits.
  std::atomic<uint64_t> word_{0};
};

// Whether a connection in `s` may be closed at `now` to make room for a
// newcomer: one waiting for a request, reading or draining a body, or
// blocked in a write, once kStallGrace has passed without progress. A
// head is bounded by its own deadline, a handler is never cut short, and
// event streams have a share of the places of their own.
bool closableForRoom(const Progress::Snapshot& s, Clock::time_point now);

// A connection's stream that marks the connection writing while a write is
// under way, each piece of kWritePiece bytes taken counting as progress,
// and gives it back its phase after. The writes of an event stream leave
// its phase alone. Reads, deadlines and stall limits go to `inner`.
// REQUIRES: `inner` and `progress` outlive it.
class TrackedStream final : public net::io::Stream {
 public:
  TrackedStream(net::io::Stream& inner, Progress& progress) : inner_(inner), progress_(progress) {}
  utils::Result<size_t> read(char* buf, size_t n) override { return inner_.read(buf, n); }
  utils::Result<void> writeAll(const char* buf, size_t n) override;
  void setDeadline(int64_t deadline_ms) override { inner_.setDeadline(deadline_ms); }
  void setWriteStallLimit(uint64_t ms) override { inner_.setWriteStallLimit(ms); }

 private:
  net::io::Stream& inner_;
  Progress& progress_;
};

}  // namespace bramb::conn_progress
