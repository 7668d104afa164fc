#pragma once
// What an open connection of the HTTP server has got done and is doing, as
// admission reads it when every place is taken and one must be freed, and
// the stream that keeps it up to date as bytes arrive and leave.
//
// A place is judged by what the connection gets done over time, not by the
// phase it is in: a connection waiting for a request, one that has spent
// long on request heads, one that has moved little over its life, and a
// body or answer moving slower than its floor may give way; a body or an
// answer moving at a steady rate above its floor is never closed for room.
//
// Thread-safety: a connection's own threads write its Progress; admission
// reads it from the accept thread without a lock. Each field is an atomic
// word of its own (phase and its start share one), so a reader may see
// fields of two moments: every judgement below tolerates that.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "lib/net/io.h"

namespace bramb::conn_progress {

using Clock = std::chrono::steady_clock;

enum class Phase : uint8_t {
  waiting,   // for a request's first byte: new, or kept alive between requests
  head,      // reading a request head (its own deadline bounds it)
  body,      // reading a request body
  draining,  // reading and dropping the body of a refused request
  busy,      // the request is being handled
  writing,   // inside a write of an answer
  stream,    // serving an event stream
};

// How long a connection may wait for a request, or go without any byte of
// its body or answer moving, before it may give way: a new connection's
// first request has that long to arrive.
inline constexpr std::chrono::milliseconds kStallGrace{1000};
// The time a connection's request heads may take together (the bytes of a
// head come in one go from any client that means it) before it may give
// way while in a head.
inline constexpr std::chrono::milliseconds kHeadGrace{1000};
// A pause this long between the pieces of an answer the kernel takes ends
// its first burst (the socket buffers filling at once): from then on the
// rate the client reads at shows.
inline constexpr std::chrono::milliseconds kBurstGap{200};
// How long a body or answer that has not shown its rate yet may move
// nothing before it may give way: once the socket buffers are full, a
// client on loopback reading 20 KB/s shows its reading only in steps about
// five seconds apart. An answer whose client sends further requests while
// it does not read this one may go after kStallGrace.
inline constexpr std::chrono::milliseconds kUnprovenStall{8000};
// The age before which a connection is not judged by what it did over its
// life (a body is judged by its rate after kStallGrace).
inline constexpr std::chrono::milliseconds kLifeGrace{2000};

// Rates in bytes per second below which a connection does too little to
// keep its place when a newcomer needs one.
struct Floors {
  uint64_t life;    // bytes moved over its life, judged between requests and in heads
  uint64_t body;    // a request body arriving, since its start
  uint64_t answer;  // an answer taken, once its client has resumed after a stall
};
// The floors for a server whose bodies must arrive at `min_body_rate`
// (0: the default 16 KiB/s still judges places): life and answers at that
// rate, bodies at twice it (a body only just keeping up does not hold a
// place another needs).
Floors floorsFor(uint32_t min_body_rate);

class Progress {
 public:
  struct Snapshot {
    Phase phase;
    Clock::time_point since;   // the phase's start (an answer's: its first write)
    Clock::time_point opened;  // the connection's opening
    Clock::time_point last;    // the last byte received or taken by the kernel
    uint64_t moved;            // bytes received and taken over its life
    std::chrono::milliseconds heads;  // time of its finished heads together
    uint64_t transfer;         // bytes of the current body or answer moved
    // The answer's client took more after a pause of at least kBurstGap:
    // from `resumed_from` (the pause's start, `resumed_bytes` of the answer
    // taken then) to `last` it has shown the rate it reads at.
    bool resumed;
    Clock::time_point resumed_from;
    uint64_t resumed_bytes;
  };

  // Opened and waiting since `now`.
  explicit Progress(Clock::time_point now = Clock::now());
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Enters `phase`. Ending a head adds its time to the heads; a body
  // starts a transfer, and so does the first write of an answer (further
  // writes of the same answer continue it, see TrackedStream).
  void set(Phase phase, Clock::time_point now = Clock::now());
  // Enters a head whose first bytes arrived at `start` (they may have
  // come with the bytes of the last request).
  void beginHead(Clock::time_point start);
  // Gives back `phase` after a write, the answer's transfer left open.
  void resume(Phase phase, Clock::time_point now = Clock::now());
  void received(size_t n, Clock::time_point now = Clock::now());
  void sent(size_t n, Clock::time_point now = Clock::now());
  // When bytes last arrived.
  Clock::time_point lastReceived() const;
  Snapshot load() const;

 private:
  void store(Phase phase, Clock::time_point since);

  // Milliseconds of the clock shifted left by 3, the phase in the low bits.
  std::atomic<uint64_t> word_{0};
  std::atomic<int64_t> opened_ms_{0};
  std::atomic<int64_t> last_ms_{0};
  std::atomic<int64_t> last_in_ms_{0};
  std::atomic<uint64_t> moved_{0};
  std::atomic<int64_t> heads_ms_{0};
  std::atomic<bool> transfer_open_{false};
  std::atomic<int64_t> transfer_start_ms_{0};
  std::atomic<uint64_t> transfer_{0};
  std::atomic<bool> resumed_{false};
  std::atomic<int64_t> resumed_from_ms_{0};
  std::atomic<uint64_t> resumed_bytes_{0};
};

// Where a connection that may give way stands: lower goes first. Tier 0:
// waiting for a request (the oldest first); tier 1: doing too little
// (the slowest first); tier 2: a body or answer that has moved nothing
// for kUnprovenStall (an answer kStallGrace, while `requests_waiting`)
// without having shown a rate yet, the longest stalled first.
struct Rank {
  uint8_t tier;
  uint64_t rate;  // bytes per second; 0 outside tier 1
  Clock::time_point since;
  auto operator<=>(const Rank&) const = default;
};

// The rank of a connection in `s` at `now`, or none when it must keep its
// place: handled by its handler, an event stream (streams have a share of
// the places of their own), or moving its body or answer above the floor.
// `requests_waiting` tells whether the client has sent bytes the
// connection has yet to read; it is asked only of a stalled answer.
std::optional<Rank> rankForRoom(const Progress::Snapshot& s, Clock::time_point now,
                                const Floors& floors,
                                const std::function<bool()>& requests_waiting = {});

// A connection's stream that tells its Progress of every byte received and
// every byte the kernel takes of a write, and marks it writing while a
// write is under way, giving it back its phase after. The writes of an
// event stream leave its phase alone. Deadlines and stall limits go to
// `inner`. REQUIRES: `inner` and `progress` outlive it.
class TrackedStream final : public net::io::Stream, private net::io::SendObserver {
 public:
  TrackedStream(net::io::Stream& inner, Progress& progress);
  ~TrackedStream() override;
  TrackedStream(const TrackedStream&) = delete;
  TrackedStream& operator=(const TrackedStream&) = delete;

  utils::Result<size_t> read(char* buf, size_t n) override;
  utils::Result<void> writeAll(const char* buf, size_t n) override;
  void setDeadline(int64_t deadline_ms) override { inner_.setDeadline(deadline_ms); }
  void setWriteStallLimit(uint64_t ms) override { inner_.setWriteStallLimit(ms); }

 private:
  void sent(size_t n) override { progress_.sent(n); }

  net::io::Stream& inner_;
  Progress& progress_;
};

}  // namespace bramb::conn_progress
