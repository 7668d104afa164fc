#pragma once
// One subscribed HTTP connection of a server-sent-events stream: a bounded
// queue of event envelopes that publishers fill without ever waiting, the
// writer loop that drains it onto the socket, and the reader loop that
// discards what the client sends and notices when it goes away.
//
// Lifetime: shared. The connection's own thread creates it and runs the
// writer; the bus keeps references while it is subscribed and publishers
// and the heartbeat hold them in their snapshots, so a record is never
// freed while any of them can still reach it. Only the writer loop touches
// the socket writer (heartbeats are queued like events), so nothing writes
// to the socket once the connection's thread has left.
//
// Thread-safety: tryPut, close, markDead and alive may be called from any
// thread; runWriter and runReader each on one thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "lib/bramb/io.h"
#include "lib/bramb/sse/replay_ring.h"

namespace bramb::sse {

// What a publisher hands to the bus.
struct SseEvent {
  std::string_view event;
  std::string_view data;
};

// A subscriber's predicate: an event it rejects is not delivered to it.
using EventFilter = std::function<bool(const SseEvent&)>;

// The event name that the writer turns into the keep-alive comment.
inline constexpr std::string_view kHeartbeatName = "heartbeat";

class SseConnection {
 public:
  enum class Put { placed, full, closed };

  // `stream` must outlive runWriter(); the writer buffer holds 4,096 bytes.
  SseConnection(io::Stream& stream, size_t queue_size);

  // Queues `e` unless the queue is full or closed; never waits.
  Put tryPut(Envelope e);
  // Closes the queue: further puts fail, the writer ends once it is empty.
  void close();

  bool alive() const { return alive_.load(std::memory_order_acquire); }
  void markDead() { alive_.store(false, std::memory_order_release); }

  // Writes the stream head and the reconnection delay and flushes.
  [[nodiscard]] utils::Result<void> writeHead(uint32_t retry_ms);
  // Writes queued envelopes until the queue is closed and drained, a write
  // fails, or the connection is found dead; then marks it dead.
  void runWriter();
  // Reads and discards client bytes until the client closes or reading
  // fails; then closes the queue and marks the connection dead. A receive
  // time-out while alive just reads on.
  void runReader(io::Stream& stream);

  EventFilter filter;
  int64_t subscribed_at_ms = 0;

 private:
  bool take(Envelope& out);
  bool writeEnvelope(const Envelope& e);

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<Envelope> queue_;
  size_t capacity_;
  bool closed_ = false;

  io::Writer writer_;
  std::atomic<bool> alive_{true};
};

}  // namespace bramb::sse
