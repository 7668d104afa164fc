#pragma once
// One subscribed HTTP connection of a server-sent-events stream: a bounded
// queue of event envelopes that publishers fill without ever waiting, the
// writer loop that drains it onto the socket, and the reader loop that
// discards what the client sends and notices when it goes away.
//
// Delivery: a publisher whose event finds the queue empty and no write in
// progress sends it straight to the socket without blocking (one system
// call, no thread to wake); bytes the socket does not take at once, and
// every event that finds others queued before it, go through the queue and
// the writer thread, in order. The write mutex serialises the two paths.
//
// Lifetime: shared. The connection's own thread creates it and runs the
// writer; the bus keeps references while it is subscribed and publishers
// and the heartbeat hold them in their snapshots, so a record is never
// freed while any of them can still reach it. detach() (under the write
// mutex) ends direct writes before the connection's socket is closed.
//
// Thread-safety: tryPut, close, markDead and alive may be called from any
// thread; runWriter and runReader each on one thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bramb/log.h"
#include "lib/bramb/sse/replay_ring.h"
#include "lib/net/io.h"
#include "lib/utils/sync.h"

namespace bramb::sse {

// Scope of the event stream's log lines (connections and the bus).
inline constexpr std::string_view kScope = "sse";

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
  // `fd` is the plain socket under the stream, for direct delivery; -1
  // (a TLS stream) queues every event. `lines` takes the lines this
  // subscriber causes, its own and the bus's for it.
  SseConnection(net::io::Stream& stream, size_t queue_size, int fd = -1,
                ClientLog lines = {});

  // Delivers `e` without ever waiting: straight to the socket when nothing
  // is queued before it, else into the queue. `wake` tells the caller to
  // wake() the writer once it has delivered to everyone.
  struct Delivery {
    Put put;
    bool wake;
  };
  Delivery deliver(const Envelope& e);
  // Ends direct writes; called by the connection's thread before its socket
  // closes.
  void detach();

  // Queues `e` unless the queue is full or closed; never waits.
  Put tryPut(Envelope e);
  // tryPut without waking the writer; wake() does that afterwards, so a
  // publisher fills every queue before the writers start to run.
  Put tryPutQuiet(Envelope e);
  void wake() { q_cv_.notifyOne(); }
  // Closes the queue: further puts fail, the writer ends once it is empty.
  void close();

  bool alive() const { return alive_.load(); }
  const ClientLog& lines() const { return lines_; }
  void markDead() { alive_.store(false); }

  // Writes the stream head and the reconnection delay and flushes.
  [[nodiscard]] utils::Result<void> writeHead(uint32_t retry_ms);
  // Writes queued envelopes until the queue is closed and drained, a write
  // fails, or the connection is found dead; then marks it dead.
  void runWriter();
  // Reads and discards client bytes until the client closes or reading
  // fails; then closes the queue and marks the connection dead. A receive
  // time-out while alive just reads on.
  void runReader(net::io::Stream& stream);

  EventFilter filter;
  // utils::time::monotonicMillis when it subscribed; 0 before.
  int64_t subscribed_at_ms = 0;

 private:
  // Waits for queued envelopes; false once the queue is closed or the
  // connection dead.
  bool waitQueued();
  // Moves up to kBatch queued envelopes into `out` (under the write mutex).
  void popBatch(std::vector<Envelope>& out) REQUIRES(write_mu_);
  // Writes the carried bytes and a batch with one flush: a writer that fell
  // behind catches up in one system call instead of one per event.
  bool writeBatch(const std::vector<Envelope>& batch) REQUIRES(write_mu_);

  // Guards queue_ and closed_; q_cv_ signals a put or the close.
  utils::sync::Mutex q_mu_;
  utils::sync::CondVar q_cv_;
  std::deque<Envelope> queue_ GUARDED_BY(q_mu_);
  const size_t capacity_;
  bool closed_ GUARDED_BY(q_mu_) = false;

  net::io::Writer writer_;
  std::atomic<bool> alive_{true};
  const int fd_;
  const ClientLog lines_;
  // Guards the socket's write side, attached_ and carry_.
  utils::sync::Mutex write_mu_ ACQUIRED_BEFORE(q_mu_);
  bool attached_ GUARDED_BY(write_mu_) = true;
  // Bytes of a direct write the socket did not take; written before
  // anything queued after them.
  std::string carry_ GUARDED_BY(write_mu_);
};

}  // namespace bramb::sse
