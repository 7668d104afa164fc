/*
 * Moves event envelopes from publishers to one subscriber's socket. deliver() either sends on the
 * caller's thread or queues, and runWriter() takes what was queued in batches, after any bytes
 * that a partial direct send left in carry_. Where both mutexes are needed, write_mu_ is taken
 * before q_mu_. The reader and the writer end each other through close(), which wakes a sleeping
 * writer, and markDead(), a flag their loops test between steps.
 */
#include "lib/bramb/sse/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "lib/bramb/log.h"
#include "lib/bramb/sse/wire.h"

namespace bramb::sse {

using utils::sync::MutexLock;

namespace {

constexpr size_t kWriterBuffer = 4096;
constexpr size_t kReaderBuffer = 256;
constexpr size_t kReadChunk = 64;
constexpr size_t kBatch = 64;

// A write that timed out means the client stopped reading.
void warnIfTooSlow(utils::Error e, const ClientLog& lines) {
  if (e == utils::Error::WriteTimeout) {
    lines.printf(LogLevel::warn, kScope, "sse slow subscriber",
                 "sse: subscriber cannot keep up (write timed out), dropping it");
  }
}

// The wire bytes of one envelope; nothing for a wake-only envelope.
void appendEnvelope(std::string& out, const Envelope& e) {
  if (!e.body) return;
  // publish() fills wire once for its subscribers, so they share one encoding; envelopes from
  // heartbeatLoop() have an empty wire and are recognised by name below.
  if (!e.body->wire.empty()) {
    out.append(e.body->wire);
  } else if (e.body->name == kHeartbeatName) {
    wire::appendHeartbeat(out);
  } else {
    wire::appendEvent(out, e.id, e.body->name, e.body->data);
  }
}

// Debug only: a line per event and subscriber would crowd every other line
// out of the log.
void traceFlushed(const Envelope& e) {
  if (!e.body || e.body->name == kHeartbeatName) return;
  logPrintf(LogLevel::debug, kScope,
            "sse-trace[bus\u2192socket] id=%llu event='%s' data_len=%zu flushed",
            static_cast<unsigned long long>(e.id), e.body->name.c_str(), e.body->data.size());
}

}  // namespace

SseConnection::SseConnection(net::io::Stream& stream, size_t queue_size, int fd, ClientLog lines)
    : capacity_(queue_size), writer_(stream, kWriterBuffer), fd_(fd), lines_(std::move(lines)) {}

SseConnection::Put SseConnection::tryPutQuiet(Envelope e) {
  MutexLock lock(q_mu_);
  // Closed is tested before full: on closed the bus marks the subscriber dead, while full costs it
  // only this event.
  if (closed_) return Put::closed;
  if (queue_.size() >= capacity_) return Put::full;
  queue_.push_back(std::move(e));
  return Put::placed;
}

SseConnection::Put SseConnection::tryPut(Envelope e) {
  Put p = tryPutQuiet(std::move(e));
  if (p == Put::placed) wake();
  return p;
}

void SseConnection::close() {
  {
    MutexLock lock(q_mu_);
    closed_ = true;
  }
  q_cv_.notifyAll();
}

// A sleeping writer rechecks its condition when wake() or close() notifies it; markDead() notifies
// nobody, so ending an idle writer takes close() as well.
bool SseConnection::waitQueued() {
  MutexLock lock(q_mu_);
  while (!closed_ && queue_.empty() && alive()) q_cv_.wait(q_mu_);
  // A closed queue ends the stream at once: shutdown must not wait for a
  // backlog to drain.
  return !closed_ && alive() && !queue_.empty();
}

// With 150 envelopes queued, three calls take 64, 64 and 22.
void SseConnection::popBatch(std::vector<Envelope>& out) {
  out.clear();
  MutexLock lock(q_mu_);
  while (!queue_.empty() && out.size() < kBatch) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

SseConnection::Delivery SseConnection::deliver(const Envelope& e) {
  if (fd_ >= 0 && write_mu_.try_lock()) {
    MutexLock wl(write_mu_, std::adopt_lock);
    // Sending past a non-empty carry_ would put this event in the middle of a half-sent one.
    if (attached_ && carry_.empty() && alive()) {
      MutexLock ql(q_mu_);
      if (closed_) return {Put::closed, false};
      if (queue_.empty()) {
        // Other publishers can queue during the system call; write_mu_ still keeps the writer from
        // sending their events first.
        ql.unlock();
        std::string out;
        appendEnvelope(out, e);
        ssize_t n;
        do {
          n = ::send(fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // With 60 of 100 bytes accepted, the last 40 go to carry_ below; on EAGAIN n is -1 and all
        // 100 do.
        if (n == static_cast<ssize_t>(out.size())) {
          traceFlushed(e);
          return {Put::placed, false};
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          markDead();
          close();
          return {Put::closed, false};
        }
        // The writer sends the rest before anything queued later; an
        // envelope without body only wakes it for that.
        carry_.assign(out, n > 0 ? static_cast<size_t>(n) : 0, std::string::npos);
        ql.lock();
        // Pushed without a capacity test, since the client may already hold the start of this
        // event.
        queue_.push_back(Envelope{});
        return {Put::placed, true};
      }
    }
  }
  Put p = tryPutQuiet(e);
  return {p, p == Put::placed};
}

void SseConnection::detach() {
  // Waits for a direct send in progress; later deliver() calls find attached_ false and only
  // queue.
  MutexLock lock(write_mu_);
  attached_ = false;
}

// Takes no write_mu_, so it must finish before publishers can reach this connection, or an event
// could precede the head.
utils::Result<void> SseConnection::writeHead(uint32_t retry_ms) {
  std::string out(wire::kStreamHead);
  wire::appendRetry(out, retry_ms);
  ORV_TRY(writer_.write(out));
  return writer_.flush();
}

bool SseConnection::writeBatch(const std::vector<Envelope>& batch) {
  std::string out = std::move(carry_);
  // A moved-from string has an unspecified value; without this, old bytes could be sent twice.
  carry_.clear();
  for (const Envelope& e : batch) appendEnvelope(out, e);
  auto w = writer_.write(out);
  auto f = w ? writer_.flush() : w;
  for (const Envelope& e : batch) {
    // Heartbeat comments end the stream silently when they fail.
    if (!e.body || e.body->name == kHeartbeatName) continue;
    const std::string_view name = e.body->name;
    const unsigned long long id = e.id;
    if (f) {
      traceFlushed(e);
    } else {
      lines_.printf(LogLevel::warn, kScope, "sse write failed",
                    "sse-trace[bus\u2192socket] id=%llu event='%.*s' %s FAILED: %s", id,
                    static_cast<int>(name.size()), name.data(), w ? "flush" : "write",
                    std::string(utils::errorName(f.error())).c_str());
      // One flush covers the batch, so one line reports its failure.
      break;
    }
  }
  if (!f) warnIfTooSlow(f.error(), lines_);
  return static_cast<bool>(f);
}

void SseConnection::runWriter() {
  std::vector<Envelope> batch;
  while (alive() && waitQueued()) {
    // Taken under the write mutex, so no direct write slips in between.
    MutexLock wl(write_mu_);
    popBatch(batch);
    if (!writeBatch(batch)) break;
  }
  markDead();
}

void SseConnection::runReader(net::io::Stream& stream) {
  net::io::BufReader reader(stream, kReaderBuffer);
  char chunk[kReadChunk];
  while (alive()) {
    auto got = reader.readExact(chunk, kReadChunk);
    if (got) {
      lines_.printf(LogLevel::warn, kScope, "sse unexpected bytes",
                    "sse: unexpected %zu bytes from SSE subscriber, discarding", kReadChunk);
      continue;
    }
    // The receive time-out also sets how soon this loop notices a markDead() made elsewhere.
    if (got.error() == utils::Error::ReadTimeout) continue;
    break;
  }
  close();
  markDead();
}

}  // namespace bramb::sse
