#include "lib/bramb/sse/connection.h"

#include <string>

#include "lib/bramb/log.h"
#include "lib/bramb/sse/wire.h"

namespace bramb::sse {

namespace {

constexpr std::string_view kScope = "sse";
constexpr size_t kWriterBuffer = 4096;
constexpr size_t kReaderBuffer = 256;
constexpr size_t kReadChunk = 64;

// A write that timed out means the client stopped reading.
void warnIfTooSlow(utils::Error e) {
  if (e == utils::Error::WriteTimeout) {
    logPrintf(LogLevel::warn, kScope, "sse: subscriber cannot keep up (write timed out), dropping it");
  }
}

}  // namespace

SseConnection::SseConnection(io::Stream& stream, size_t queue_size)
    : capacity_(queue_size), writer_(stream, kWriterBuffer) {}

SseConnection::Put SseConnection::tryPut(Envelope e) {
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    if (closed_) return Put::closed;
    if (queue_.size() >= capacity_) return Put::full;
    queue_.push_back(std::move(e));
  }
  q_cv_.notify_one();
  return Put::placed;
}

void SseConnection::close() {
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    closed_ = true;
  }
  q_cv_.notify_all();
}

bool SseConnection::take(Envelope& out) {
  std::unique_lock<std::mutex> lock(q_mu_);
  q_cv_.wait(lock, [this] { return closed_ || !queue_.empty() || !alive(); });
  // A closed queue ends the stream at once: shutdown must not wait for a
  // backlog to drain.
  if (closed_ || !alive() || queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

utils::Result<void> SseConnection::writeHead(uint32_t retry_ms) {
  std::string out(wire::kStreamHead);
  wire::appendRetry(out, retry_ms);
  ORV_TRY(writer_.write(out));
  return writer_.flush();
}

bool SseConnection::writeEnvelope(const Envelope& e) {
  const std::string_view name = e.body ? std::string_view(e.body->name) : std::string_view();
  const std::string_view data = e.body ? std::string_view(e.body->data) : std::string_view();
  std::string out;
  if (name == kHeartbeatName) {
    wire::appendHeartbeat(out);
    return writer_.write(out) && writer_.flush();
  }
  wire::appendEvent(out, e.id, name, data);
  const unsigned long long id = e.id;
  if (auto w = writer_.write(out); !w) {
    warnIfTooSlow(w.error());
    logPrintf(LogLevel::warn, kScope, "sse-trace[bus\u2192socket] id=%llu event='%.*s' write FAILED: %s",
              id, static_cast<int>(name.size()), name.data(),
              std::string(utils::errorName(w.error())).c_str());
    return false;
  }
  if (auto f = writer_.flush(); !f) {
    warnIfTooSlow(f.error());
    logPrintf(LogLevel::warn, kScope, "sse-trace[bus\u2192socket] id=%llu event='%.*s' flush FAILED: %s",
              id, static_cast<int>(name.size()), name.data(),
              std::string(utils::errorName(f.error())).c_str());
    return false;
  }
  logPrintf(LogLevel::info, kScope, "sse-trace[bus\u2192socket] id=%llu event='%.*s' data_len=%zu flushed",
            id, static_cast<int>(name.size()), name.data(), data.size());
  return true;
}

void SseConnection::runWriter() {
  Envelope e;
  while (alive() && take(e)) {
    if (!writeEnvelope(e)) break;
  }
  markDead();
}

void SseConnection::runReader(io::Stream& stream) {
  io::BufReader reader(stream, kReaderBuffer);
  char chunk[kReadChunk];
  while (alive()) {
    auto got = reader.readExact(chunk, kReadChunk);
    if (got) {
      logPrintf(LogLevel::warn, kScope,
                "sse: unexpected %zu bytes from SSE subscriber, discarding", kReadChunk);
      continue;
    }
    if (got.error() == utils::Error::ReadTimeout) continue;
    break;
  }
  close();
  markDead();
}

}  // namespace bramb::sse
