#include "db/src/replication/replication.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <deque>
#include <optional>
#include <utility>

#include "db/src/engine/engine.h"
#include "db/src/storage/key_util.h"
#include "db/src/storage/vlog.h"
#include "lib/bson/document.h"
#include "lib/net/socket.h"
#include "lib/proto/frame.h"
#include "lib/proto/packet.h"
#include "lib/proto/protoa/packet.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"
#include "lib/utils/line_budget.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/time.h"

namespace replication::replication {

using ::replication::repl_wal::ReplWal;
using ::replication::repl_wal::ReplWalConfig;
using utils::Error;
using utils::Result;
using utils::fail;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kScope = "replication";
// Room for the Authenticate request of the sync login.
constexpr size_t kLoginBufferSize = 64 * 1024;
// Bytes of a Reply that tell its tag and status.
constexpr size_t kReplyHeadSize = proto::wire::kHeaderSize + 1;
// Shortest wait before a failed delivery run is tried again.
constexpr std::chrono::milliseconds kRetryFloor{100};
// How often the flush thread looks whether the engine has called resume().
constexpr std::chrono::milliseconds kResumePoll{20};

// ---- the delivery connection ------------------------------------------------

// A socket that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }
  // Hands the descriptor over; the Socket no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

Error errorOfErrno(int err, Error timeout_error) {
  switch (err) {
    case EAGAIN: return timeout_error;
    case ECONNREFUSED: return Error::ConnectionRefused;
    case ECONNRESET:
    case EPIPE: return Error::ConnectionReset;
    default: return Error::ConnectionFailed;
  }
}

// Connects to the dotted IPv4 `address` (no name resolution) within
// `timeout`; the socket is blocking afterwards, with `io_timeout` on every
// read and write, and buffers of `buffer_bytes` each when above 0.
Result<Socket> connectTo(const std::string& address, uint16_t port,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds io_timeout,
                         int buffer_bytes) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return fail(Error::InvalidHost);
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return fail(Error::ConnectionFailed);
  if (buffer_bytes > 0) {
    // Before the connection: the receive window is scaled to the buffer.
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
  }
  ORV_TRY(net::socket::connectWithin(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa),
                                     static_cast<int>(timeout.count())));
  net::socket::setBlocking(s.fd());
  net::socket::setReceiveTimeout(s.fd(), static_cast<uint64_t>(io_timeout.count()));
  net::socket::setSendTimeout(s.fd(), static_cast<uint64_t>(io_timeout.count()));
  net::socket::setNoDelay(s.fd());
  return s;
}

Result<void> sendAll(int fd, std::span<const uint8_t> bytes, int flags) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorOfErrno(errno, Error::WriteTimeout));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> recvExact(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorOfErrno(errno, Error::ReadTimeout));
    }
    if (n == 0) return fail(Error::ConnectionClosed);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads the length prefix of a reply. Fails with the connection's error.
Result<uint64_t> recvReplyLength(int fd) {
  uint8_t prefix[proto::frame::kPrefixSize];
  ORV_TRY(recvExact(fd, prefix));
  return uint64_t{utils::coding::decodeFixed<uint32_t>(prefix)};
}

// Sends one frame (length prefix, packet) and reads the length prefix of
// its reply. Fails with the connection's error.
Result<uint64_t> sendFrame(int fd, std::span<const uint8_t> packet) {
  uint8_t prefix[proto::frame::kPrefixSize];
  utils::coding::encodeFixed<uint32_t>(prefix, static_cast<uint32_t>(packet.size()));
  ORV_TRY(sendAll(fd, prefix, MSG_MORE));
  ORV_TRY(sendAll(fd, packet, 0));
  return recvReplyLength(fd);
}

// Reads and drops `left` bytes.
Result<void> skipBytes(int fd, uint64_t left) {
  uint8_t scrap[512];
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof(scrap)));
    ORV_TRY(recvExact(fd, {scrap, n}));
    left -= n;
  }
  return {};
}

// A refusal's text is read from replies up to this size, and kept to the
// printable part of its first kMaxRefusalText bytes: it goes into log lines
// (utils::log::kLineMaxLimit) with this node's own words around it. The
// longest reason a query node gives, a store-id clash naming two stores
// (each quoted in up to about 280 bytes) in about 250 bytes of its own,
// fits whole; a longer text is cut visibly, with "...".
constexpr uint64_t kMaxRefusalReply = 64 * 1024;
constexpr size_t kMaxRefusalText = 2048;
static_assert(kMaxRefusalText * 3 / 2 < utils::log::kLineMaxLimit);

std::string printable(std::string_view text) {
  std::string out;
  for (char ch : text.substr(0, kMaxRefusalText)) out += ch >= 0x20 && ch < 0x7f ? ch : '?';
  if (text.size() > kMaxRefusalText) out += "...";
  return out;
}

// A framed reply read whole: the refusal, or (when there is none) the data
// of its ok Reply.
struct Answer {
  std::optional<std::string> refusal;
  std::string data;
};

// Reads the rest of a framed reply of `left` bytes. An ok Reply gives no
// refusal, and its data when `keep_data` (up to kMaxRefusalReply bytes;
// a larger one gives none); any other reply gives why the peer refused:
// the error text the Reply carries, or its status. Fails with the
// connection's error, or InvalidResponse for a reply too short to carry a
// status.
Result<Answer> recvAnswer(int fd, uint64_t left, bool keep_data) {
  if (left < kReplyHeadSize) {
    ORV_TRY(skipBytes(fd, left));
    return fail(Error::InvalidResponse);
  }
  std::string reply(kReplyHeadSize, '\0');
  ORV_TRY(recvExact(fd, {reinterpret_cast<uint8_t*>(reply.data()), reply.size()}));
  const bool is_reply =
      static_cast<uint8_t>(reply[proto::wire::kTagOffset]) == proto::operation::Reply::kTag;
  const auto status = static_cast<uint8_t>(reply[proto::wire::kHeaderSize]);
  const bool ok = is_reply && status == static_cast<uint8_t>(proto::operation::Status::ok);
  if ((ok && !keep_data) || !is_reply || left > kMaxRefusalReply) {
    ORV_TRY(skipBytes(fd, left - kReplyHeadSize));
    if (ok) return Answer{};
    return Answer{.refusal = is_reply ? "status " + std::to_string(status) : "not a reply",
                  .data = {}};
  }
  reply.resize(static_cast<size_t>(left));
  ORV_TRY(recvExact(fd, {reinterpret_cast<uint8_t*>(reply.data()) + kReplyHeadSize,
                         reply.size() - kReplyHeadSize}));
  auto packet = proto::packet::Packet::deserialize(reply);
  const auto* r = packet ? std::get_if<proto::operation::Reply>(&packet->op) : nullptr;
  if (ok) {
    return Answer{.refusal = std::nullopt,
                  .data = r != nullptr && r->data ? std::string(*r->data) : std::string()};
  }
  if (r != nullptr && r->data && !r->data->empty()) {
    return Answer{.refusal = printable(*r->data), .data = {}};
  }
  return Answer{.refusal = "status " + std::to_string(status), .data = {}};
}

// Sends a check of `kind` carrying `lsn` and `data` (encoded in `buf`) and
// reads its answer, keeping the data of an ok Reply.
Result<Answer> askCheck(int fd, utils::buffer::Buffer& buf, ShipKind kind, uint64_t lsn,
                        std::string_view data) {
  ShipRecord check;
  check.op_kind = kind;
  check.lsn = lsn;
  check.data = data;
  ORV_ASSIGN_OR_RETURN(const auto packet, encodeShipWal(check, buf));
  ORV_ASSIGN_OR_RETURN(const uint64_t left, sendFrame(fd, packet));
  return recvAnswer(fd, left, /*keep_data=*/true);
}

// recvAnswer() for a reply whose ok data does not matter: nothing for an ok
// Reply, else why the peer refused.
Result<std::optional<std::string>> recvRefusal(int fd, uint64_t left) {
  ORV_ASSIGN_OR_RETURN(Answer answer, recvAnswer(fd, left, /*keep_data=*/false));
  return std::move(answer.refusal);
}

// The decimal digits that follow `prefix` in `text`; empty when there are
// none (a query node's refusal names its position that way).
std::string numberAfter(std::string_view text, std::string_view prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string_view::npos) return {};
  size_t to = at + prefix.size();
  while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
  return std::string(text.substr(at + prefix.size(), to - at - prefix.size()));
}

// A query node restored from a backup names the backup's position after
// this text when it refuses a check.
constexpr std::string_view kQueryRestoredTo = "the query node was restored to LSN ";

// The reason shown when the query node refuses the pairing check for
// another reason than a restore or documents of its own (`refused`, its
// answer): what it said, and for the refusal of a node that takes no
// replicated changes from this one, why that is.
std::string pairingRefusedText(const std::string& refused) {
  std::string text = "the query node refuses the pairing check (" + refused + ")";
  const bool unauthorized =
      refused.find(proto::operation::toName(proto::operation::ErrorCode::unauthorized)) !=
          std::string::npos ||
      refused.find(utils::errorName(Error::Unauthenticated)) != std::string::npos;
  if (unauthorized) {
    text += ": it takes replicated changes only while it runs as a query node, and only from "
            "a user with the admin role there. It may have been promoted to a command node, "
            "or the replication login may have lost that role on it; its data is left as it "
            "is";
  }
  return text + ". Nothing is shipped to it until it takes the check; then replication resumes "
                "by itself";
}

// Sends one frame (length prefix, packet) and reads its framed reply:
// nothing when it is an ok Reply, else what it says (recvRefusal).
Result<std::optional<std::string>> exchange(int fd, std::span<const uint8_t> packet) {
  ORV_ASSIGN_OR_RETURN(uint64_t left, sendFrame(fd, packet));
  return recvRefusal(fd, left);
}

// Frames sent before the last of their replies is read.
constexpr size_t kBatchFrames = 256;
constexpr size_t kBatchBytes = 1 << 20;

// Sends the frames gathered in `batch` (those of the packets `indexes` of
// the file) and reads their replies in order, both at once: the query node
// answers while it reads, and while its answers are not taken it reads
// nothing more (and ends the session once nothing of them is taken for its
// stall limit). A sender that wrote the whole batch first would wait on a
// query node waiting on it whenever the replies outgrow the socket
// buffers. Returns nothing when every reply is ok, else the first refusal
// (the rest of the batch unsent, the replies after it unread). Fails with
// the connection's error, or WriteTimeout when for `io_timeout_ms` the
// query node neither takes bytes nor answers.
Result<std::optional<Refusal>> sendBatch(int fd, std::string_view batch,
                                         std::span<const size_t> indexes, int io_timeout_ms) {
  size_t sent = 0, answered = 0;
  auto readReply = [&]() -> Result<std::optional<Refusal>> {
    ORV_ASSIGN_OR_RETURN(const uint64_t left, recvReplyLength(fd));
    ORV_ASSIGN_OR_RETURN(auto refusal, recvRefusal(fd, left));
    const size_t index = indexes[answered++];
    if (refusal) return std::optional(Refusal{.index = index, .reason = std::move(*refusal)});
    return std::optional<Refusal>();
  };
  while (sent < batch.size()) {
    // Replies are looked for only while some are owed; one whose first
    // bytes came is read whole (the query node writes its rest without
    // waiting for anything of this side but the reading).
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (answered < indexes.size()) p.events |= POLLIN;
    const int ready = ::poll(&p, 1, io_timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Error::ConnectionFailed);
    if (ready == 0) return fail(Error::WriteTimeout);
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && answered < indexes.size()) {
      ORV_ASSIGN_OR_RETURN(auto refusal, readReply());
      if (refusal) return refusal;
      continue;
    }
    const ssize_t n =
        ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errorOfErrno(errno, Error::WriteTimeout));
    }
    sent += static_cast<size_t>(n);
  }
  while (answered < indexes.size()) {
    ORV_ASSIGN_OR_RETURN(auto refusal, readReply());
    if (refusal) return refusal;
  }
  return std::optional<Refusal>();
}

// The configuration document is a few KiB; a larger reply is not read.
constexpr uint64_t kMaxConfigReplySize = 1 << 20;

// The positive integer at `path` of the BSON document `data`; 0 when it is
// missing, of another kind, not positive, or the document is malformed.
uint64_t positiveField(std::string_view data, std::string_view path) {
  auto doc = bson::document::BsonDocument::init(data);
  if (!doc) return 0;
  auto field = doc->getNestedField(path);
  if (!field || !*field) return 0;
  if (const auto* v = (*field)->getIf<int64_t>()) return *v > 0 ? static_cast<uint64_t>(*v) : 0;
  if (const auto* v = (*field)->getIf<int32_t>()) return *v > 0 ? static_cast<uint64_t>(*v) : 0;
  return 0;
}

// What the query node's configuration says of the records it can take;
// 0 where it does not tell.
struct PeerLimits {
  uint64_t max_message_size = 0;  // `limits.max_message_size`
  uint64_t vlog_buffer = 0;       // `buffers.vlog`: its largest document
};

// Asks the peer for its configuration (GetConfig) and returns its limits,
// all 0 when the reply does not tell (not ok, too large, malformed). Fails
// only with the connection's error. Every build answers GetConfig with
// both settings, so this needs nothing new of the peer.
Result<PeerLimits> askPeerLimits(int fd, utils::buffer::Buffer& buf) {
  buf.reset();
  const proto::protoa::packet::Packet request{.op = proto::protoa::operation::GetConfig{}};
  ORV_ASSIGN_OR_RETURN(auto bytes, request.serialize(buf));
  ORV_ASSIGN_OR_RETURN(const uint64_t len, sendFrame(fd, bytes));
  if (len > kMaxConfigReplySize) {
    ORV_TRY(skipBytes(fd, len));
    return PeerLimits{};
  }
  std::string reply(static_cast<size_t>(len), '\0');
  ORV_TRY(recvExact(fd, {reinterpret_cast<uint8_t*>(reply.data()), reply.size()}));
  auto packet = proto::packet::Packet::deserialize(reply);
  if (!packet) return PeerLimits{};
  const auto* r = std::get_if<proto::operation::Reply>(&packet->op);
  if (r == nullptr || r->status != proto::operation::Status::ok || !r->data) return PeerLimits{};
  return PeerLimits{.max_message_size = positiveField(*r->data, "limits.max_message_size"),
                    .vlog_buffer = positiveField(*r->data, "buffers.vlog")};
}

// The fields of a ShipWal packet (views into it). ship() encoded it, so it
// decodes unless its file was damaged; all fields are empty or 0 then.
proto::protoa::operation::ShipWal shipFieldsOf(const std::string& packet) {
  auto decoded = proto::protoa::packet::Packet::deserialize(packet);
  const auto* ship =
      decoded ? std::get_if<proto::protoa::operation::ShipWal>(&decoded->op) : nullptr;
  return ship ? *ship : proto::protoa::operation::ShipWal{};
}

// One line of "replication_rejected.log" for a refused record of file
// `seq` (layout in the header).
std::string rejectedLine(uint64_t seq, const std::string& packet, Error reason) {
  const proto::protoa::operation::ShipWal fields = shipFieldsOf(packet);
  std::string line = std::to_string(utils::time::nowMillis());
  line += " seq=" + std::to_string(seq);
  line += " kind=" + std::to_string(fields.op_kind);
  line += " store=";
  line += fields.store_ns;
  line += " key=" + storage::key_util::toDecimal(fields.doc_id);
  line += " lsn=" + std::to_string(fields.lsn);
  line += " bytes=" + std::to_string(packet.size());
  line += " reason=";
  line += utils::errorName(reason);
  line += '\n';
  return line;
}

// A query node whose restore waits for its next start refuses every
// change and check alike: whichever met it, nothing goes until that start,
// which is said once, as a refusal at login is.
void maybeStagedRestore(std::optional<Refusal>& refusal) {
  const std::string_view staged = ::replication::repl_wal::kStagedRestoreRefusal;
  if (!refusal || refusal->reason.find(staged) == std::string::npos) return;
  refusal = Refusal{.index = Refusal::kAtLogin,
                    .reason = std::string(staged) +
                              ", which takes effect when it starts again: nothing is shipped to "
                              "it meanwhile (its restore would undo it); once it runs on the "
                              "restored data its position is checked and replication resumes "
                              "by itself"};
}

bool endsWithFlushMarker(const std::string& packet) {
  return packet.size() > kShipKindOffset &&
         static_cast<uint8_t>(packet[kShipKindOffset]) ==
             static_cast<uint8_t>(ShipKind::flush_marker);
}

}  // namespace

// ---- queues -------------------------------------------------------------------

// A bounded first-in first-out queue. put() waits while it is full; take()
// waits while it is empty, up to a deadline. After close() put() refuses
// and take() hands out what is left, then reports the close.
template <typename T>
class ReplicationManager::BoundedQueue {
 public:
  enum class Taken : uint8_t { item, timeout, closed };

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool put(T value) {
    utils::sync::MutexLock lock(mu_);
    while (items_.size() >= capacity_ && !closed_) not_full_.wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notifyOne();
    return true;
  }

  // put() that never waits: false when the queue is full or closed.
  bool offer(T value) {
    utils::sync::MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notifyOne();
    return true;
  }

  Taken take(T& out, SteadyTime deadline) {
    utils::sync::MutexLock lock(mu_);
    while (items_.empty() && !closed_ && !woken_ && not_empty_.waitUntil(mu_, deadline)) {
    }
    if (items_.empty() && !closed_) {
      woken_ = false;
      return Taken::timeout;
    }
    if (items_.empty()) return Taken::closed;
    out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notifyOne();
    return Taken::item;
  }

  // Ends the wait of a take() on an empty queue as if its deadline had
  // passed, so its caller looks again at what it waits for.
  void wake() {
    {
      utils::sync::MutexLock lock(mu_);
      woken_ = true;
    }
    not_empty_.notifyAll();
  }

  void close() {
    {
      utils::sync::MutexLock lock(mu_);
      closed_ = true;
    }
    not_full_.notifyAll();
    not_empty_.notifyAll();
  }

 private:
  const size_t capacity_;
  utils::sync::Mutex mu_;
  utils::sync::CondVar not_full_;
  utils::sync::CondVar not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
};

// ---- encoding -------------------------------------------------------------------

bool closesFile(ShipKind op_kind) {
  switch (op_kind) {
    case ShipKind::create_store:
    case ShipKind::create_index:
    case ShipKind::drop_store:
    case ShipKind::drop_index:
    // A changed key or role must stop the old one working on the query
    // node without waiting for the interval.
    case ShipKind::drop_user:
    case ShipKind::user_key:
    case ShipKind::user_role:
    case ShipKind::flush_marker: return true;
    default: return false;
  }
}

Result<std::span<const uint8_t>> encodeShipWal(const ShipRecord& record,
                                               utils::buffer::Buffer& buf) {
  buf.reset();
  proto::protoa::packet::Packet packet{
      .op = proto::protoa::operation::ShipWal{.op_kind = static_cast<uint8_t>(record.op_kind),
                                              .store_ns = record.store_ns,
                                              .lsn = record.lsn,
                                              .doc_id = record.doc_id,
                                              .timestamp = record.timestamp,
                                              .data = record.data}};
  return packet.serialize(buf);
}

// ---- the manager ----------------------------------------------------------------

ReplicationManager::ReplicationManager(const ::common::config::Config& config,
                                       ReplicationOptions options)
    : config_(config),
      options_(options),
      address_(config.replica.address),
      port_(config.replica.port),
      user_id_(config.replica.user_id),
      sync_interval_ms_(config.replica.sync_interval_ms),
      queue_(std::make_unique<BoundedQueue<std::vector<uint8_t>>>(options.queue_capacity)),
      notify_queue_(std::make_unique<BoundedQueue<uint64_t>>(options.notify_capacity)),
      ship_bw_(config.buffers.wal),
      request_(kLoginBufferSize) {}

namespace {

using ::replication::repl_wal::RestoredShipped;

// The first start on restored data: what the log held, kept beside the
// marker before the log goes, so that a start cut short anywhere after
// this one knows it too (one cut short before finds it there already).
// What an earlier restore whose check was pending carried over stands in
// for the log, whose delivered mark (that restore's end) the query node
// never showed it holds. Not known: the restored end counts.
Result<RestoredShipped> readShippedHistory(const std::string& dir) {
  const std::string file(::replication::repl_wal::kRestoredShippedFileName);
  RestoredShipped unknown;
  unknown.present = true;
  auto left = ::replication::repl_wal::loadRestoredShipped(dir);
  if (!left) {
    utils::log::warn(kScope, "%s in %s cannot be read (%s): a query node must hold everything "
                     "the restored data holds", file.c_str(), dir.c_str(),
                     utils::log::errorText(left.error()));
    // Made empty before the files go: never read as a history again.
    ORV_TRY(::replication::repl_wal::saveRestoredState(dir, unknown));
    return unknown;
  }
  if (left->present) return std::move(*left);
  auto history = ::replication::repl_wal::loadShippedHistory(dir);
  if (!history) {
    utils::log::warn(kScope, "the replication log in %s cannot be read (%s): a query node "
                     "must hold everything the restored data holds", dir.c_str(),
                     utils::log::errorText(history.error()));
    // What is left of the files once some are gone would tell less.
    ORV_TRY(::replication::repl_wal::saveRestoredState(dir, unknown));
    return unknown;
  }
  ORV_TRY(::replication::repl_wal::saveRestoredHistory(dir, *history));
  RestoredShipped shipped;
  shipped.present = true;
  shipped.history = std::move(*history);
  return shipped;
}

// A later start: what the first one kept beside the marker. Unreadable, it
// tells nothing: the restored end counts.
RestoredShipped loadShipped(const std::string& dir) {
  auto shipped = ::replication::repl_wal::loadRestoredShipped(dir);
  if (!shipped) {
    utils::log::warn(kScope, "%s in %s cannot be read (%s): a query node must hold everything "
                     "the restored data holds",
                     std::string(::replication::repl_wal::kRestoredShippedFileName).c_str(),
                     dir.c_str(), utils::log::errorText(shipped.error()));
    return RestoredShipped{};
  }
  return std::move(*shipped);
}

}  // namespace

Result<std::unique_ptr<ReplicationManager>> ReplicationManager::init(
    const ::common::config::Config& config, ReplicationOptions options) {
  std::unique_ptr<ReplicationManager> m(new ReplicationManager(config, options));
  ReplWalConfig wal_config;
  wal_config.dir_path =
      utils::path::join(config.paths.wal, ::replication::repl_wal::kReplDirName);
  wal_config.max_file_size = options.max_file_size;
  wal_config.sync_interval_ms = config.replica.sync_interval_ms;
  // A restore applied since the last start: the files hold changes of the
  // history it undid, which the query node must never get.
  auto mark = ::replication::repl_wal::loadRestoreMark(wal_config.dir_path);
  if (!mark) {
    utils::log::error(kScope, "the restore marker in %s cannot be read: %s",
                      wal_config.dir_path.c_str(), utils::log::errorText(mark.error()));
    return fail(mark.error());
  }
  const bool just_restored = *mark && !(*mark)->known;
  RestoredShipped shipped;
  if (just_restored) {
    ORV_ASSIGN_OR_RETURN(shipped, readShippedHistory(wal_config.dir_path));
    ORV_TRY(::replication::repl_wal::dropLogFiles(wal_config.dir_path));
  } else if (*mark) {
    shipped = loadShipped(wal_config.dir_path);
  }
  // Said now, not at the next restore: the rollbacks a file of an earlier
  // build names are marked before anything can lose it. A failure leaves
  // the record as it was (read the stricter way when it is needed).
  if (auto checked = ::replication::repl_wal::checkBranchRecord(wal_config.dir_path); !checked) {
    utils::log::warn(kScope, "the branch points in %s cannot be checked: %s",
                     wal_config.dir_path.c_str(), utils::log::errorText(checked.error()));
  }
  auto wal = ReplWal::open(std::move(wal_config));
  if (!wal) return fail(wal.error());
  m->repl_wal_ = std::move(*wal);
  if (auto sending = ::replication::repl_wal::loadSendingMark(m->repl_wal_->dirPath()); sending) {
    m->sending_seq_ = *sending;
  } else {
    // Unknown, so any file may have reached the query node: the pairing
    // check allows for it rather than refuse a node that holds it.
    utils::log::warn(kScope, "the sending marker in %s cannot be read (%s): the next file "
                     "counts as sent before", m->repl_wal_->dirPath().c_str(),
                     utils::log::errorText(sending.error()));
    m->sending_unknown_ = true;
  }
  // The key changes still waiting stay until the query node passes the
  // check after the restore: the query node may have taken the one sent,
  // and the login needs it to learn what the query node holds.
  m->loadKeys(config);
  if (*mark) {
    utils::sync::MutexLock lock(m->restore_mutex_);
    m->restored_ = true;
    if ((*mark)->known) m->restored_lsn_ = (*mark)->lsn;
    m->restored_shipped_ = std::move(shipped);
    m->metrics_.restore_check.store(::common::metrics::ReplicationMetrics::RestoreCheck::pending,
                                    std::memory_order_relaxed);
  }
  return m;
}

void ReplicationManager::setLocalKeyHash(std::function<std::string(std::string_view)> key_hash) {
  utils::sync::MutexLock lock(engine_mutex_);
  local_key_hash_ = std::move(key_hash);
}

void ReplicationManager::setSchemaSource(SchemaSource source) {
  utils::sync::MutexLock lock(engine_mutex_);
  schema_ = std::move(source);
}

void ReplicationManager::detachEngine() {
  utils::sync::MutexLock lock(engine_mutex_);
  schema_ = nullptr;
  local_key_hash_ = nullptr;
  newest_lsn_ = nullptr;
}

void ReplicationManager::setNewestLsn(std::function<uint64_t()> newest_lsn) {
  utils::sync::MutexLock lock(engine_mutex_);
  newest_lsn_ = std::move(newest_lsn);
}

Result<void> ReplicationManager::noteRestoredPosition(uint64_t lsn) {
  utils::sync::MutexLock lock(restore_mutex_);
  if (!restored_ || restored_lsn_) return {};
  // Kept first: once the marker names the end, a restart reads it back.
  // A number an earlier start cut short wrote stays: it was taken from
  // the history before the log went.
  if (restored_shipped_.history && !restored_shipped_.earlier) {
    RestoredShipped shipped;
    shipped.present = true;
    shipped.lsn = restored_shipped_.history->newestUpTo(lsn);
    if (auto saved = ::replication::repl_wal::saveRestoredState(repl_wal_->dirPath(), shipped);
        !saved) {
      utils::log::error(kScope, "what the restored data holds of the changes handed to "
                        "replication cannot be kept: %s", utils::log::errorText(saved.error()));
      return saved;
    }
    restored_shipped_ = std::move(shipped);
  }
  // What an earlier restore carried over is resolved now that the end is
  // known; a start cut short before the marker does the same again.
  if (restored_shipped_.earlier) {
    auto resolved = ::replication::repl_wal::resolveCarried(restored_shipped_, lsn);
    if (auto saved = ::replication::repl_wal::saveRestoredState(repl_wal_->dirPath(), resolved);
        !saved) {
      utils::log::error(kScope, "what the restored data holds of the changes handed to "
                        "replication cannot be kept: %s", utils::log::errorText(saved.error()));
      return saved;
    }
    utils::log::info(kScope, "the check after the restore before this one (to LSN %" PRIu64
                     ") was pending: %s", *restored_shipped_.earlier,
                     resolved.apart ? "this one ends past it, so only a query node restored to "
                                      "the same backup (or emptied) passes"
                                    : "this one ends at or before it, and the query node is "
                                      "checked as after that one");
    restored_shipped_ = std::move(resolved);
  }
  // A backup taken before an earlier rollback to a point below its end
  // holds changes whose numbers this node gave other changes since, which
  // the query node may hold: no position tells the two histories apart.
  // Unreadable, the record counts as such a rollback.
  const std::string& dir = repl_wal_->dirPath();
  auto crossed = ::replication::repl_wal::crossesBranch(dir, lsn);
  if (!crossed) {
    utils::log::warn(kScope, "%s in %s cannot be read (%s): the restored data counts as of "
                     "an abandoned history",
                     std::string(::replication::repl_wal::kBranchesFileName).c_str(),
                     dir.c_str(), utils::log::errorText(crossed.error()));
  }
  if ((!crossed || *crossed) && !restored_shipped_.apart) {
    RestoredShipped apart;
    apart.present = true;
    apart.apart = true;
    apart.branched = true;
    if (auto saved = ::replication::repl_wal::saveRestoredState(dir, apart); !saved) {
      utils::log::error(kScope, "what the restored data holds of the changes handed to "
                        "replication cannot be kept: %s", utils::log::errorText(saved.error()));
      return saved;
    }
    utils::log::info(kScope, "the data was restored to LSN %" PRIu64 " from a backup taken "
                     "before a later rollback to an earlier point: only a query node restored "
                     "to the same backup (or emptied) passes", lsn);
    restored_shipped_ = std::move(apart);
  }
  // This restore is a branch point too: from here on, numbers above `lsn`
  // stand for other changes than the ones they stood for before, and the
  // backups taken from now on carry the history it begins.
  if (auto recorded = ::replication::repl_wal::recordBranch(dir, lsn, utils::time::nowMillis());
      !recorded) {
    utils::log::error(kScope, "the rollback to LSN %" PRIu64 " cannot be recorded: %s", lsn,
                      utils::log::errorText(recorded.error()));
    return fail(recorded.error());
  }
  // Kept before anything new is written: a restart must check the query
  // node against the restored data, not against what came after it (and
  // must not take the marker for a fresh restore, dropping new changes).
  if (auto saved = ::replication::repl_wal::saveRestoreMark(repl_wal_->dirPath(), lsn); !saved) {
    utils::log::error(kScope, "the position of the restored data cannot be kept: %s",
                      utils::log::errorText(saved.error()));
    return saved;
  }
  restored_lsn_ = lsn;
  utils::log::info(kScope, "the data was restored to LSN %" PRIu64 ": nothing is shipped to %s:%u "
                   "until it shows that it holds no change beyond it",
                   lsn, address_.c_str(), port_);
  // The check waited for this: it runs now rather than at the next retry.
  (void)notify_queue_->offer(0);
  return {};
}

ReplicationManager::~ReplicationManager() {
  queue_->close();
  notify_queue_->close();
  {
    utils::sync::MutexLock lock(conn_mutex_);
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  if (started_) {
    flush_thread_.join();
    sync_thread_.join();
  }
  closeConnection();
}

void ReplicationManager::startTasks() {
  if (started_) return;
  started_ = true;
  flush_thread_ = std::thread([this] { runFlushTask(); });
  sync_thread_ = std::thread([this] { runSyncTask(); });
}

bool ReplicationManager::shipsNow() const {
  if (config_mutex_ == nullptr) return ::common::config::isPrimary(config_.getServiceType());
  std::shared_lock lock(*config_mutex_);
  return ::common::config::isPrimary(config_.getServiceType());
}

void ReplicationManager::ship(const ShipRecord& record) {
  if (!shipsNow()) return;
  utils::sync::MutexLock lock(ship_mutex_);
  auto bytes = encodeShipWal(record, ship_bw_);
  // A document the write path accepts may still not fit with the packet's
  // 66 bytes and its namespace: such a packet gets a buffer of its own
  // rather than being left out of replication.
  std::optional<utils::buffer::Buffer> large;
  const uint64_t size = kShipFixedSize + record.store_ns.size() + record.data.size();
  if (!bytes && bytes.error() == Error::OutOfMemory &&
      size <= ::replication::repl_wal::kMaxPacketSize) {
    large.emplace(static_cast<size_t>(size));
    bytes = encodeShipWal(record, *large);
  }
  if (!bytes) {
    utils::log::error(kScope, "ship: serialize failed: %s", utils::log::errorText(bytes.error()));
    return;
  }
  // Queued under the lock, so the queue keeps the order of the calls. A
  // closed queue (shutdown) refuses the packet, which is then dropped.
  (void)queue_->put(std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

void ReplicationManager::shipFlush() {
  ShipRecord marker;
  marker.op_kind = ShipKind::flush_marker;
  ship(marker);
}

Result<uint64_t> ReplicationManager::resume(uint64_t wal_lsn) {
  utils::sync::MutexLock lock(wal_mutex_);
  resumed_ = true;
  return repl_wal_->resume(wal_lsn);
}

Result<void> ReplicationManager::opened(uint64_t lsn) {
  utils::sync::MutexLock lock(wal_mutex_);
  return repl_wal_->raiseStart(lsn);
}

Result<void> ReplicationManager::sync() {
  if (!started_) return {};
  uint64_t ticket = 0;
  {
    utils::sync::MutexLock lock(ship_mutex_);
    ticket = ++barriers_asked_;
    // Behind every packet shipped so far; a closed queue means shutdown.
    if (!queue_->put(std::vector<uint8_t>())) return fail(Error::Canceled);
  }
  utils::sync::MutexLock lock(barrier_mutex_);
  while (barriers_done_ < ticket) barrier_cv_.wait(barrier_mutex_);
  if (barrier_failed_ >= ticket) return fail(barrier_error_);
  return {};
}

void ReplicationManager::setLogSync(std::function<bool()> log_sync) {
  utils::sync::MutexLock lock(wal_mutex_);
  log_sync_ = std::move(log_sync);
}

// ---- the login's key -------------------------------------------------------------

namespace {

constexpr std::string_view kKeysHeader = "orvane replication login keys 1";

// Keys travel hex-encoded in the file, so that no text of config.yaml can
// break its lines; "-" stands for an empty text.
std::string fieldOf(std::string_view text) {
  if (text.empty()) return "-";
  return utils::hash::toHex(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> textOf(std::string_view field) {
  if (field == "-") return std::string();
  if (field.empty() || field.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(field.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < field.size(); i += 2) {
    const int hi = nibble(field[i]);
    const int lo = nibble(field[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The words of one line, split at single spaces.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

struct KeysFile {
  std::string configured;
  bool next_sent = false;
  std::vector<std::pair<std::string, std::string>> keys;  // key, hash text
  std::vector<std::pair<std::string, std::string>> earlier;
};

// The login-keys file's content; nothing when it is malformed.
std::optional<KeysFile> parseKeysFile(std::string_view text) {
  KeysFile out;
  size_t line_no = 0;
  bool configured = false;
  bool sent = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut off
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto words = wordsOf(line);
    if (line_no++ == 0) {
      if (line != kKeysHeader) return std::nullopt;
      continue;
    }
    if (words.size() == 2 && words[0] == "configured" && !configured) {
      auto value = textOf(words[1]);
      if (!value) return std::nullopt;
      out.configured = std::move(*value);
      configured = true;
    } else if (words.size() == 2 && words[0] == "sent" && !sent &&
               (words[1] == "0" || words[1] == "1")) {
      out.next_sent = words[1] == "1";
      sent = true;
    } else if (words.size() == 3 && (words[0] == "key" || words[0] == "earlier")) {
      auto key = textOf(words[1]);
      auto hash = textOf(words[2]);
      if (!key || key->empty() || !hash) return std::nullopt;
      (words[0] == "key" ? out.keys : out.earlier).emplace_back(std::move(*key), std::move(*hash));
    } else {
      return std::nullopt;
    }
  }
  if (!configured || !sent || out.keys.empty()) return std::nullopt;
  return out;
}

// The whole file at `path`; nothing when there is none.
Result<std::optional<std::string>> readSmallFile(const std::string& path) {
  auto file = ::common::file_io::File::open(path, ::common::file_io::OpenMode::ReadOnly);
  if (!file) {
    if (file.error() == Error::FileNotFound) return std::optional<std::string>();
    return fail(file.error());
  }
  ORV_ASSIGN_OR_RETURN(const uint64_t size, file->size());
  // A few keys: anything larger is not this file.
  if (size > (1 << 20)) return fail(Error::InvalidFormat);
  std::string text(static_cast<size_t>(size), '\0');
  ORV_TRY(file->readExact({reinterpret_cast<uint8_t*>(text.data()), text.size()}, 0));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

void ReplicationManager::loadKeys(const ::common::config::Config& config) {
  keys_path_ = utils::path::join(repl_wal_->dirPath(), kLoginKeysFileName);
  const std::string tmp = keys_path_ + ".tmp";
  // A crash while the file was written leaves keys in the temporary file.
  (void)::common::file_io::removeFile(tmp);
  const std::string& configured = config.replica.key;
  const std::string configured_or_default =
      configured.empty() ? config.security.admin_default_key : configured;
  std::optional<KeysFile> kept;
  if (auto text = readSmallFile(keys_path_); !text) {
    utils::log::error(kScope, "the replication login keys in %s cannot be read: %s - "
                      "starting from config.yaml's replica.key",
                      keys_path_.c_str(), utils::log::errorText(text.error()));
  } else if (*text) {
    kept = parseKeysFile(**text);
    if (!kept) {
      utils::log::error(kScope, "the replication login keys in %s are damaged - starting from "
                        "config.yaml's replica.key", keys_path_.c_str());
    }
  }
  utils::sync::MutexLock lock(key_mutex_);
  configured_key_ = configured;
  start_key_ = configured_or_default;
  if (kept) {
    for (auto& [key, hash] : kept->earlier) earlier_.push_back({std::move(key), std::move(hash)});
  }
  bool save = false;
  if (kept && kept->configured == configured) {
    for (auto& [key, hash] : kept->keys) keys_.push_back({std::move(key), std::move(hash)});
    next_sent_ = kept->next_sent;
  } else if (kept) {
    // The operator set the key the query node takes: it is the delivered
    // one now; the changes still waiting go after it.
    utils::log::info(kScope, "replica.key was changed in config.yaml: the replication login "
                     "uses it from now on");
    keys_.push_back({configured_or_default, {}});
    for (size_t i = 1; i < kept->keys.size(); ++i) {
      keys_.push_back({std::move(kept->keys[i].first), std::move(kept->keys[i].second)});
    }
    save = true;
  } else {
    // An older version kept a change the query node had not taken in
    // `replica.previous_key`: the delivered key, with the change (whose
    // record stands for `replica.key`) possibly sent.
    if (!config.replica.previous_key.empty()) {
      keys_.push_back({config.replica.previous_key, {}});
      next_sent_ = true;
      save = true;
    }
    keys_.push_back({configured_or_default, {}});
  }
  if (save) (void)saveKeys();  // logged inside; kept in memory meanwhile
}

Result<void> ReplicationManager::saveKeys() {
  std::string text(kKeysHeader);
  text += "\nconfigured " + fieldOf(configured_key_);
  text += next_sent_ ? "\nsent 1" : "\nsent 0";
  for (const LoginKey& k : keys_) text += "\nkey " + fieldOf(k.key) + " " + fieldOf(k.hash_text);
  for (const LoginKey& k : earlier_) {
    text += "\nearlier " + fieldOf(k.key) + " " + fieldOf(k.hash_text);
  }
  text += '\n';
  auto written =
      ::replication::repl_wal::replaceFile(repl_wal_->dirPath(), kLoginKeysFileName, text);
  if (!written) {
    utils::log::error(kScope, "the replication login keys could not be kept in %s: %s",
                      keys_path_.c_str(), utils::log::errorText(written.error()));
  }
  return written;
}

std::string ReplicationManager::keyChangeRefusal(std::string_view user_id) const {
  if (user_id != user_id_) return {};
  utils::sync::MutexLock lock(key_mutex_);
  if (keys_.size() - 1 < kMaxPendingKeys) return {};
  return "the query node has not taken the last " + std::to_string(keys_.size() - 1) +
         " key changes of the replication login '" + user_id_ +
         "' yet; change its key again once replication has caught up";
}

Result<void> ReplicationManager::keyChanged(std::string_view user_id, std::string_view key,
                                            std::string_view hash_text) {
  if (user_id != user_id_) return {};
  utils::sync::MutexLock lock(key_mutex_);
  keys_.push_back({std::string(key), std::string(hash_text)});
  if (auto saved = saveKeys(); !saved) {
    keys_.pop_back();
    return saved;
  }
  utils::log::info(kScope, "the key of the replication login '%s' changed; %zu change(s) wait "
                   "for the query node", user_id_.c_str(), keys_.size() - 1);
  return {};
}

bool ReplicationManager::changesLoginKey(const std::string& packet) const {
  if (packet.size() <= kShipKindOffset ||
      static_cast<uint8_t>(packet[kShipKindOffset]) != static_cast<uint8_t>(ShipKind::user_key)) {
    return false;
  }
  return shipFieldsOf(packet).store_ns == user_id_;
}

Result<bool> ReplicationManager::keyRecordDue(const std::string& packet) {
  const proto::protoa::operation::ShipWal fields = shipFieldsOf(packet);
  utils::sync::MutexLock lock(key_mutex_);
  size_t found = 0;
  for (size_t i = 1; i < keys_.size() && found == 0; ++i) {
    if (keys_[i].hash_text.empty() || keys_[i].hash_text == fields.data) found = i;
  }
  if (found == 0) {
    utils::log::info(kScope, "sync: a key change of the replication login that the query node "
                     "took already is not sent again");
    return false;
  }
  // Changes before it never reached the log: the query node needs none.
  if (found > 1) {
    keys_.erase(keys_.begin() + 1, keys_.begin() + static_cast<ptrdiff_t>(found));
    next_sent_ = false;
  }
  if (!next_sent_) {
    next_sent_ = true;
    if (auto saved = saveKeys(); !saved) {
      next_sent_ = false;
      return fail(saved.error());
    }
  }
  return true;
}

void ReplicationManager::keysDelivered(std::span<const std::string> packets) {
  utils::sync::MutexLock lock(key_mutex_);
  bool changed = false;
  for (const std::string& p : packets) {
    if (keys_.size() < 2 || !changesLoginKey(p)) continue;
    const proto::protoa::operation::ShipWal fields = shipFieldsOf(p);
    if (!keys_[1].hash_text.empty() && keys_[1].hash_text != fields.data) continue;
    retireKey(std::move(keys_.front()));
    keys_.erase(keys_.begin());
    next_sent_ = false;
    changed = true;
  }
  // A failure is logged; the file then still names the key before, and
  // the query node tells that it took the next one.
  if (changed) (void)saveKeys();
}

Result<std::optional<std::string>> ReplicationManager::authenticate(int fd,
                                                                    const std::string& key) {
  // The query node applies ShipWal only from a logged-in admin; the login
  // (an Argon2 hash there) is paid once per connection, not per file.
  auto frame = proto::frame::encodeFrame(
      proto::packet::Packet{.op = proto::operation::Authenticate{.uid = user_id_, .key = key}},
      request_);
  if (!frame) return fail(frame.error());
  ORV_ASSIGN_OR_RETURN(const uint64_t left,
                       sendFrame(fd, frame->subspan(proto::frame::kPrefixSize)));
  return recvRefusal(fd, left);
}

Result<std::optional<std::string>> ReplicationManager::authenticateOnce(int fd,
                                                                        const std::string& key) {
  if (std::find(wrong_keys_.begin(), wrong_keys_.end(), key) != wrong_keys_.end()) {
    return std::optional<std::string>("refused before");
  }
  ORV_ASSIGN_OR_RETURN(auto refused, authenticate(fd, key));
  if (refused && refused->find("invalid_credentials") != std::string::npos &&
      refused->find(::common::common::kKeyReplacedMessage) == std::string::npos) {
    wrong_keys_.push_back(key);
    utils::log::error(kScope, "sync: %s:%u refuses the key of the replication login '%s'; it is "
                      "not tried again, so that it cannot lock the login out there: set "
                      "replica.key in config.yaml to the key the query node holds and restart",
                      address_.c_str(), port_, user_id_.c_str());
  }
  return refused;
}

Result<void> ReplicationManager::logIn(int fd) {
  std::string delivered;
  std::string next;
  bool sent = false;
  {
    utils::sync::MutexLock lock(key_mutex_);
    delivered = keys_.front().key;
    if (keys_.size() > 1) next = keys_[1].key;
    sent = next_sent_;
  }
  ORV_ASSIGN_OR_RETURN(auto refused, authenticateOnce(fd, delivered));
  if (!refused) {
    login_key_ = delivered;
    return {};
  }
  // Never a guess: a wrong key counts towards the lock-out of this login.
  const bool replaced =
      refused->find(::common::common::kKeyReplacedMessage) != std::string::npos;
  bool restored = false;
  {
    utils::sync::MutexLock lock(restore_mutex_);
    restored = restored_;
  }
  if (restored && !replaced) return logInAfterRestore(fd);
  if (next.empty() || (!replaced && !sent)) {
    return restored ? refuseRestoredLogin() : fail(Error::AuthFailed);
  }
  ORV_ASSIGN_OR_RETURN(refused, authenticateOnce(fd, next));
  if (refused) return restored ? refuseRestoredLogin() : fail(Error::AuthFailed);
  login_key_ = next;
  if (!replaced) {
    // The query node kept the next key through a restart: it holds it for
    // good, and the key before it is of no use any more.
    utils::sync::MutexLock lock(key_mutex_);
    if (keys_.size() > 1 && keys_[1].key == next) {
      retireKey(std::move(keys_.front()));
      keys_.erase(keys_.begin());
      next_sent_ = false;
      (void)saveKeys();  // logged inside
    }
  }
  return {};
}

void ReplicationManager::retireKey(LoginKey key) {
  if (key.key.empty()) return;
  std::erase_if(earlier_, [&](const LoginKey& k) { return k.key == key.key; });
  earlier_.push_back(std::move(key));
  if (earlier_.size() > kMaxEarlierKeys) earlier_.erase(earlier_.begin());
}

void ReplicationManager::forgetPendingKeys(const std::string& in_use) {
  utils::sync::MutexLock lock(key_mutex_);
  if (keys_.size() < 2 && !next_sent_) return;
  // The key the query node took last stays the delivered one.
  for (size_t i = 1; i < keys_.size(); ++i) {
    if (keys_[i].key == in_use) std::swap(keys_[0], keys_[i]);
  }
  for (size_t i = 1; i < keys_.size(); ++i) retireKey(std::move(keys_[i]));
  keys_.resize(1);
  next_sent_ = false;
  (void)saveKeys();  // logged inside; kept in memory meanwhile
}

Result<void> ReplicationManager::refuseRestoredLogin() {
  uint64_t lsn = 0;
  {
    utils::sync::MutexLock lock(restore_mutex_);
    lsn = restored_lsn_.value_or(0);
  }
  refusal_ = Refusal{.index = Refusal::kAtLogin,
                     .reason = "this node's data was restored to LSN " + std::to_string(lsn) +
                               ", but the query node refuses every key of the replication "
                               "login '" + user_id_ + "' this node keeps, so what it holds "
                               "cannot be checked: nothing is shipped to it until the same "
                               "backup is restored on the query node; then replication "
                               "resumes by itself"};
  return fail(Error::ReplicaRejected);
}

Result<void> ReplicationManager::logInAfterRestore(int fd) {
  // The restored data holds the key the login user had at the backup; a
  // query node restored from the same backup holds that key too.
  std::string local;
  {
    utils::sync::MutexLock lock(engine_mutex_);
    if (local_key_hash_) local = local_key_hash_(user_id_);
  }
  std::string candidate;
  {
    utils::sync::MutexLock lock(key_mutex_);
    for (const auto* list : {&keys_, &earlier_}) {
      for (const LoginKey& k : *list) {
        if (!local.empty() && k.hash_text == local) candidate = k.key;
      }
    }
    // The keys kept without their hash: the configured one (or the
    // default), which the login had before its first change.
    if (candidate.empty()) candidate = start_key_;
  }
  ORV_ASSIGN_OR_RETURN(auto refused, authenticateOnce(fd, candidate));
  if (refused) return refuseRestoredLogin();
  login_key_ = candidate;
  utils::sync::MutexLock lock(key_mutex_);
  if (keys_.front().key != candidate) {
    retireKey(std::move(keys_.front()));
    keys_.front() = {candidate, local};
    std::erase_if(earlier_, [&](const LoginKey& k) { return k.key == candidate; });
    (void)saveKeys();  // logged inside
    utils::log::info(kScope, "sync: %s:%u holds the key of the replication login '%s' that the "
                     "restored data holds; the login uses it from now on",
                     address_.c_str(), port_, user_id_.c_str());
  }
  return {};
}

bool ReplicationManager::awaitingPositionCheck() const {
  utils::sync::MutexLock lock(restore_mutex_);
  return restored_;
}

bool ReplicationManager::restoreCheckReady() const {
  {
    utils::sync::MutexLock lock(restore_mutex_);
    if (!restored_) return true;
    if (!restored_lsn_) return false;
  }
  utils::sync::MutexLock lock(engine_mutex_);
  return local_key_hash_ != nullptr;
}

Result<std::optional<std::string>> ReplicationManager::sendCheck(int fd, ShipKind kind,
                                                                 uint64_t lsn,
                                                                 std::string_view data) {
  ORV_ASSIGN_OR_RETURN(Answer answer, askCheck(fd, request_, kind, lsn, data));
  return std::move(answer.refusal);
}

Result<void> ReplicationManager::checkRestoredHistory(int fd) {
  ORV_ASSIGN_OR_RETURN(const Answer answer,
                       askCheck(fd, request_, ShipKind::history_check, 0, {}));
  if (answer.refusal) {
    // One that predates the check is judged by positions alone, as it
    // always was; any other refusal is the next check's to tell.
    if (answer.refusal->find(utils::errorName(Error::UnknownOpKind)) != std::string::npos &&
        !history_unchecked_) {
      utils::log::warn(kScope, "sync: %s:%u cannot tell the history of data restored there "
                       "(it predates the check): such a restore is judged by its position "
                       "alone", address_.c_str(), port_);
      history_unchecked_ = true;
    }
    return {};
  }
  const auto report = ::replication::repl_wal::RestoredReport::decode(answer.data);
  if (!report) return {};  // not restored, or taken up since
  const std::string& dir = repl_wal_->dirPath();
  const std::string theirs = "the query node was restored to LSN " + std::to_string(report->lsn);
  const std::string delivered = std::to_string(pairing_delivered_);
  bool restored_here = false;
  {
    utils::sync::MutexLock lock(restore_mutex_);
    restored_here = restored_;
  }
  if (restored_here) {
    // Both restored: only the same backup passes. The position check
    // compares the ends; two backups ending alike may still be of two
    // histories, which hold other changes under the same numbers.
    auto mine = ::replication::repl_wal::loadRestoredBackup(dir);
    if (report->taken_up || !mine || !mine->history || !report->history ||
        *mine->history == *report->history) {
      return {};
    }
    refusal_ = Refusal{.index = Refusal::kAtLogin,
                       .reason = theirs + " from a backup of another history than the one "
                                 "this node's data was restored from: the two hold other "
                                 "changes under the same numbers. Nothing is shipped to it "
                                 "until the same backup is restored on the query node (or its "
                                 "data folder is emptied); then replication resumes by itself"};
    return fail(Error::ReplicaRejected);
  }
  auto crossing = ::replication::repl_wal::crossingOf(dir, report->history, report->lsn);
  if (crossing && !crossing->crosses) return {};
  std::string why;
  if (!crossing) {
    why = ", and this node's record of where its history branched cannot be read (" +
          std::string(utils::log::errorText(crossing.error())) +
          "), so whether the backup is of this node's history cannot be told";
  } else if (crossing->point) {
    why = " from a backup of a history this node left at its rollback to LSN " +
          std::to_string(*crossing->point) + ", ending past that point: this node gave the "
          "numbers after it to other changes, so the query node holds changes this node never "
          "had in their place";
  } else {
    why = " from a backup of another history than this node's current one, and this node's "
          "record of where its history branched (" +
          std::string(::replication::repl_wal::kBranchesFileName) +
          ") is lost, so no position tells whether the backup holds this node's changes";
  }
  refusal_ = Refusal{.index = Refusal::kAtLogin,
                     .reason = theirs + why +
                               ". Nothing is shipped to it until then: restore on it a backup "
                               "of this node's history taken since its last rollback, at or "
                               "after LSN " + delivered + " (which this node delivered), or "
                               "empty its data folder (it then gets only the changes "
                               "after LSN " + delivered + "); then replication resumes by "
                               "itself"};
  return fail(Error::ReplicaRejected);
}

Result<void> ReplicationManager::checkRestoredPosition(int fd) {
  std::optional<uint64_t> lsn;
  {
    utils::sync::MutexLock lock(restore_mutex_);
    if (!restored_) return {};
    lsn = restored_lsn_;
  }
  if (!lsn) return fail(Error::EngineInit);
  // The data: the newest change of the restored data the query node must
  // hold (it may lack none of those handed to replication, which the log
  // no longer holds).
  uint8_t shipped[sizeof(uint64_t)];
  bool apart = false;
  {
    utils::sync::MutexLock lock(restore_mutex_);
    const uint64_t needed = restored_shipped_.neededAt(*lsn);
    // No query node holds kNoPosition: only one restored to the same
    // backup (which answers by its own marker) or one emptied passes.
    apart = needed == RestoredShipped::kNoPosition;
    utils::coding::encodeFixed<uint64_t>(shipped, needed);
  }
  ORV_ASSIGN_OR_RETURN(auto refused,
                       sendCheck(fd, ShipKind::position_check, *lsn,
                                 {reinterpret_cast<const char*>(shipped), sizeof(shipped)}));
  if (refused) {
    const std::string held = numberAfter(*refused, "holds changes up to LSN ");
    const std::string restored = numberAfter(*refused, kQueryRestoredTo);
    const std::string behind = numberAfter(*refused, "holds changes only up to LSN ");
    std::string theirs;
    if (!restored.empty()) {
      theirs = "the query node was restored to LSN " + restored;
    } else if (apart) {
      const std::string at = !behind.empty() ? behind : held;
      const std::string holds =
          at.empty() ? std::string() : " (it holds changes up to LSN " + at + ")";
      bool branched = false;
      {
        utils::sync::MutexLock lock(restore_mutex_);
        branched = restored_shipped_.branched;
      }
      if (branched) {
        theirs = "the backup was taken before a later rollback of this node to an earlier "
                 "point, after which the same numbers were given to other changes: the query "
                 "node may hold those in place of the backup's, and no position tells them "
                 "apart" + holds;
      } else {
        theirs = "the check after the restore before it was still pending: the query node may "
                 "hold changes that restore undid, and lacks the changes made here since, "
                 "which were never shipped to it" + holds;
      }
    } else if (!behind.empty()) {
      theirs = "the query node holds changes only up to LSN " + behind +
               ", and this node's log no longer holds the ones after it that the restored "
               "data holds: the query node would miss them";
    } else if (!held.empty()) {
      theirs = "the query node holds changes up to LSN " + held + ", which this node no longer has";
    } else {
      theirs = "the query node cannot tell whether it holds changes this node no longer has (" +
               *refused + ")";
    }
    refusal_ = Refusal{.index = Refusal::kAtLogin,
                       .reason = "this node's data was restored to LSN " + std::to_string(*lsn) +
                                 ", but " + theirs +
                                 ": nothing is shipped to it until the same backup is restored "
                                 "on the query node (an emptied one passes too, but then holds "
                                 "only the changes made after the restore); then replication "
                                 "resumes by itself"};
    return fail(Error::ReplicaRejected);
  }
  // Shipping waits for the marker to go: one left behind would check the
  // query node against the restored data again after a restart, when it
  // holds later changes.
  if (auto cleared = ::replication::repl_wal::clearRestoreMark(repl_wal_->dirPath()); !cleared) {
    utils::log::error(kScope, "the restore marker cannot be removed: %s",
                      utils::log::errorText(cleared.error()));
    return cleared;
  }
  {
    utils::sync::MutexLock lock(restore_mutex_);
    restored_ = false;
  }
  // The changes that waited at the restore went with the history it undid.
  forgetPendingKeys(login_key_);
  metrics_.restore_check.store(::common::metrics::ReplicationMetrics::RestoreCheck::passed,
                               std::memory_order_relaxed);
  utils::log::info(kScope, "sync: %s:%u holds no change beyond the restored data (LSN %" PRIu64
                   "): replication goes on", address_.c_str(), port_, *lsn);
  return {};
}

Result<void> ReplicationManager::checkPairing(int fd, uint64_t sent_lsn) {
  // The LSN delivered and this node's newest travel too: a query node
  // restored from a backup pairs only when that backup holds what was
  // delivered (the changes up to it left the log once delivered) and is
  // within this node's history.
  uint64_t newest = repl_wal_->lastLsn();
  {
    utils::sync::MutexLock lock(engine_mutex_);
    if (newest_lsn_) newest = newest_lsn_();
  }
  newest = std::max(newest, sent_lsn);
  uint8_t positions[2 * sizeof(uint64_t)];
  utils::coding::encodeFixed<uint64_t>(positions, pairing_delivered_);
  utils::coding::encodeFixed<uint64_t>(positions + sizeof(uint64_t), newest);
  ORV_ASSIGN_OR_RETURN(
      auto refused,
      sendCheck(fd, ShipKind::pairing_check, sent_lsn,
                {reinterpret_cast<const char*>(positions), sizeof(positions)}));
  if (!refused) return {};
  // A query node of an earlier build knows no such check; it pairs as it
  // always did.
  if (refused->find(utils::errorName(Error::UnknownOpKind)) != std::string::npos) {
    if (!pairing_unchecked_) {
      utils::log::warn(kScope, "sync: %s:%u cannot tell whether it holds documents of its own "
                       "(it predates the check): replication goes on unchecked",
                       address_.c_str(), port_);
      pairing_unchecked_ = true;
    }
    return {};
  }
  const std::string delivered = std::to_string(pairing_delivered_);
  if (const std::string restored = numberAfter(*refused, kQueryRestoredTo); !restored.empty()) {
    std::string why;
    uint64_t restored_lsn = 0;
    std::from_chars(restored.data(), restored.data() + restored.size(), restored_lsn);
    if (restored_lsn > newest) {
      why = ", beyond LSN " + std::to_string(newest) +
            ", the newest change of this node: it is not a backup of this node's history";
    } else {
      why = ", but this node has delivered changes to it up to LSN " + delivered +
            ", and its log no longer holds those after LSN " + restored +
            ": the query node would miss them";
    }
    refusal_ = Refusal{.index = Refusal::kAtLogin,
                       .reason = "the query node was restored to LSN " + restored + why +
                                 ". Nothing is shipped to it until then: restore on it a "
                                 "backup of this node taken at or after LSN " + delivered +
                                 " (this node's log holds every change after it), or empty "
                                 "its data folder (it then gets only the changes after LSN " +
                                 delivered + "); then replication resumes by itself"};
    return fail(Error::ReplicaRejected);
  }
  const std::string held = numberAfter(*refused, "holds documents written up to LSN ");
  if (held.empty()) {
    // Refused for another reason than documents of its own: emptying its
    // data folder would not help, and would lose what it holds.
    refusal_ = Refusal{.index = Refusal::kAtLogin, .reason = pairingRefusedText(*refused)};
    return fail(Error::ReplicaRejected);
  }
  const std::string theirs = "the query node holds documents written up to LSN " + held;
  const std::string sent = std::to_string(sent_lsn);
  refusal_ = Refusal{.index = Refusal::kAtLogin,
                     .reason = theirs + ", above LSN " + sent +
                               ", the highest this node may have sent it: they were written "
                               "there (as a standalone, or by its own clients), never "
                               "replicated. Nothing is shipped to it until it holds none: "
                               "restore on it a backup of this node taken at an LSN from " +
                               delivered + " to " + sent +
                               ", or empty its data folder (it then gets only the changes "
                               "after LSN " + delivered +
                               "); then replication resumes by itself"};
  return fail(Error::ReplicaRejected);
}

Result<void> ReplicationManager::sendSchema(int fd) {
  // Encoded under the engine's catalog lock, sent without it.
  std::string frames;
  std::vector<size_t> ends;  // where each frame ends in `frames`
  std::vector<std::string> names;
  bool encoded = true;
  utils::sync::MutexLock lock(engine_mutex_);
  if (!schema_) return {};
  schema_([&](const ShipRecord& record) {
    utils::buffer::Buffer buf(kShipFixedSize + record.store_ns.size() + record.data.size());
    auto packet = encodeShipWal(record, buf);
    if (!packet) {
      encoded = false;
      return;
    }
    char prefix[proto::frame::kPrefixSize];
    utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(prefix),
                                         static_cast<uint32_t>(packet->size()));
    frames.append(prefix, sizeof(prefix));
    frames.append(reinterpret_cast<const char*>(packet->data()), packet->size());
    ends.push_back(frames.size());
    names.emplace_back(record.store_ns);
  });
  lock.unlock();
  if (!encoded) return fail(Error::OutOfMemory);
  // In batches, as a file's records go.
  size_t from = 0;
  while (from < ends.size()) {
    const size_t to = std::min(ends.size(), from + kBatchFrames);
    const size_t begin = from == 0 ? 0 : ends[from - 1];
    std::vector<size_t> indexes(to - from);
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = from + i;
    ORV_ASSIGN_OR_RETURN(auto refused,
                         sendBatch(fd, std::string_view(frames).substr(begin, ends[to - 1] - begin),
                                   indexes, static_cast<int>(options_.io_timeout.count())));
    if (refused) {
      refusal_ = Refusal{.index = Refusal::kAtLogin,
                         .reason = "the query node refuses the creation of " +
                                   utils::log::quoted(names[refused->index]) +
                                   ", which this node holds: " + refused->reason +
                                   ". Nothing is shipped to it until it takes it"};
      return fail(Error::ReplicaRejected);
    }
    from = to;
  }
  return {};
}

Result<void> ReplicationManager::beginSending() {
  if (!sending_ || (!sending_unknown_ && sending_seq_ == sending_->seq)) return {};
  // Kept before a change of the file can reach the query node: after a
  // crash the pairing check must still allow for what it may hold.
  if (auto saved = ::replication::repl_wal::saveSendingMark(repl_wal_->dirPath(), sending_->seq);
      !saved) {
    utils::log::error(kScope, "sync: the sending marker cannot be written: %s",
                      utils::log::errorText(saved.error()));
    return saved;
  }
  sending_seq_ = sending_->seq;
  sending_unknown_ = false;
  if (pairing_bound_) pairing_bound_ = std::max(*pairing_bound_, sending_->max_lsn);
  return {};
}

// ---- flush thread -----------------------------------------------------------------

SteadyTime ReplicationManager::idleDeadline() const {
  if (!repl_wal_->hasCurrentFile() || repl_wal_->fileSize() == 0) return SteadyTime::max();
  // A file taken up again at start-up waits for resume(), which the engine
  // calls from another thread once it has opened its log: looked at again
  // shortly, as nothing else wakes this thread on a quiet node.
  if (!resumed_) return std::chrono::steady_clock::now() + kResumePoll;
  // Waiting for the write-ahead log: tried again soon.
  if (close_deferred_) return std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  // Woken when the delivery is answered (deliveryAnswered).
  if (sync_interval_ms_ == 0 && last_closed_ > answered_through_) return SteadyTime::max();
  const int64_t age = std::max<int64_t>(0, repl_wal_->now() - repl_wal_->lastRotateTime());
  const int64_t wait = std::max<int64_t>(0, static_cast<int64_t>(sync_interval_ms_) - age);
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
}

void ReplicationManager::runFlushTask() {
  for (;;) {
    std::vector<uint8_t> packet;
    SteadyTime deadline;
    {
      utils::sync::MutexLock lock(wal_mutex_);
      deadline = idleDeadline();
    }
    auto taken = queue_->take(packet, deadline);
    utils::sync::MutexLock lock(wal_mutex_);
    if (taken == BoundedQueue<std::vector<uint8_t>>::Taken::closed) break;
    if (taken == BoundedQueue<std::vector<uint8_t>>::Taken::timeout) {
      // A quiet node: the file that holds the last changes is closed once
      // it is `sync_interval_ms` old, so they do not wait for the next
      // write to be delivered.
      if (resumed_ && dueForClosing()) (void)closeDueFile();
      continue;
    }
    if (packet.empty()) {
      finishBarrier();
      continue;
    }
    resumed_ = true;
    handlePacket(packet);
  }
  utils::sync::MutexLock lock(wal_mutex_);
  (void)repl_wal_->flush();  // logged inside; the next start appends to the file
}

void ReplicationManager::handlePacket(const std::vector<uint8_t>& packet) {
  if (packet.size() < kShipFixedSize) return;  // never produced by ship()
  const uint8_t kind = packet[kShipKindOffset];
  if (auto r = repl_wal_->append(packet); !r) {
    utils::log::error(kScope, "flush: WAL append failed: %s", utils::log::errorText(r.error()));
    return;
  }
  if (closesFile(static_cast<ShipKind>(kind))) {
    closeCurrentFile();
    return;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(packet.data()), packet.size());
  repl_wal_->setLastLsn(::replication::repl_wal::packetLsn(bytes).value_or(0));
  if (dueForClosing()) (void)closeDueFile();
}

bool ReplicationManager::dueForClosing() const {
  if (!repl_wal_->shouldRotate()) return false;
  // Without an interval a file is closed once the delivery before it is
  // answered, so the changes that arrive meanwhile travel together rather
  // than one file (and one delivery) each; a full file is closed at once.
  return sync_interval_ms_ > 0 || last_closed_ <= answered_through_ ||
         repl_wal_->fileSize() >= options_.max_file_size;
}

bool ReplicationManager::closeDueFile() {
  close_deferred_ = log_sync_ && !log_sync_();
  if (close_deferred_) return false;
  closeCurrentFile();
  return true;
}

void ReplicationManager::finishBarrier() {
  auto flushed = repl_wal_->flush();  // logged inside
  utils::sync::MutexLock lock(barrier_mutex_);
  ++barriers_done_;
  if (!flushed) {
    barrier_failed_ = barriers_done_;
    barrier_error_ = flushed.error();
  }
  barrier_cv_.notifyAll();
}

void ReplicationManager::closeCurrentFile() {
  if (auto r = repl_wal_->flush(); !r) {
    utils::log::error(kScope, "flush: WAL rotate failed: %s", utils::log::errorText(r.error()));
    return;
  }
  const uint64_t closed = repl_wal_->rotate();
  last_closed_ = closed;
  // A full queue already wakes the sync thread, whose run lists every
  // closed file: waiting here would stall the log (and with it sync() and
  // the command node's checkpoints) behind a query node that is down. A
  // closed queue means shutdown; the next start sends the closed file.
  (void)notify_queue_->offer(closed);
}

// ---- sync thread --------------------------------------------------------------------

void ReplicationManager::deliveryAnswered(uint64_t seq) {
  {
    utils::sync::MutexLock lock(wal_mutex_);
    const bool was_owed = last_closed_ > answered_through_;
    answered_through_ = std::max(answered_through_, seq);
    if (!was_owed || last_closed_ > answered_through_) return;
  }
  // The flush thread may be waiting with nothing due; it closes the file
  // that gathered the changes of the delivery just answered.
  queue_->wake();
}

void ReplicationManager::runSyncTask() {
  bool all_delivered = syncPendingFiles();
  for (;;) {
    if (all_delivered) deliveryAnswered(delivered_through_);
    // While files wait for a query node that was unreachable, try again
    // after the interval instead of waiting for the next closed file,
    // which may never come on a quiet node; not sooner than kRetryFloor, so
    // that a query node that is down costs a few attempts (and log lines)
    // a second, not as many as the loop can make.
    const auto retry = std::max(std::chrono::milliseconds(sync_interval_ms_), kRetryFloor);
    const SteadyTime deadline =
        all_delivered ? SteadyTime::max() : std::chrono::steady_clock::now() + retry;
    uint64_t closed_seq = 0;
    if (notify_queue_->take(closed_seq, deadline) == BoundedQueue<uint64_t>::Taken::closed) return;
    all_delivered = syncPendingFiles();
  }
}

bool ReplicationManager::syncPendingFiles() {
  // Until the server has opened the restored data (its position, and the
  // key hashes its login may need), a login could only fail or guess.
  if (!restoreCheckReady()) return false;
  // Set for each file before it is sent: a login without one (the check
  // after a restore) has nothing to bound.
  pairing_bound_.reset();
  sending_.reset();
  auto cp = repl_wal_->loadCheckpoint();
  if (!cp) return false;
  const uint64_t current = repl_wal_->currentSeq();
  auto listed = ::replication::repl_wal::listFileNumbers(repl_wal_->dirPath());
  if (!listed) return false;
  std::vector<uint64_t> closed;
  for (uint64_t seq : *listed) {
    if (seq < current) closed.push_back(seq);
  }
  if (closed.empty() && awaitingPositionCheck()) {
    // After a restore the query node is checked at once rather than at
    // the first write, so that a refusal is known (and shown) from the
    // start and the marker goes as soon as it passes.
    refusal_.reset();
    if (conn_fd_ < 0) {
      if (auto opened = openConnection(); !opened) {
        closeConnection();
        noteFailure(0, {}, opened.error());
        return false;
      }
      noteDelivered();
    }
  }
  if (closed.empty()) {
    delivered_through_ = current - 1;
    return true;
  }

  bool all_delivered = true;
  // The highest LSN the query node holds for good: what a restart after a
  // crash need not send again.
  uint64_t delivered_lsn = cp->last_flushed_lsn;
  for (uint64_t seq : closed) {
    // Each file goes as soon as the checkpoint counts it delivered, so a
    // long run (a query node back after a while) frees the disk file by
    // file rather than at its end. A crash between the two leaves a file
    // the next run deletes here.
    if (seq <= cp->file_seq) {
      repl_wal_->deleteFile(seq);
      continue;
    }
    auto packets = repl_wal_->readFile(seq);
    if (!packets) {
      utils::log::error(kScope, "sync: failed to read WAL seq=%" PRIu64 ": %s", seq,
                        utils::log::errorText(packets.error()));
      all_delivered = false;
      break;
    }
    if (packets->empty()) {
      repl_wal_->deleteFile(seq);
      continue;
    }
    refusal_.reset();
    // What the query node may hold: the delivered changes, and this file's
    // once its delivery has begun (an answer may have been lost). Files go
    // one at a time, so no later one can have reached it.
    // Numbered changes only: a flush marker's LSN may be a sequence step,
    // which the query node never gets.
    uint64_t file_lsn = 0;
    for (const std::string& p : *packets) {
      file_lsn = std::max(file_lsn, ::replication::repl_wal::numberedLsn(p).value_or(0));
    }
    sending_ = {seq, file_lsn};
    const bool begun = sending_unknown_ || sending_seq_ == seq;
    pairing_bound_ = begun ? std::max(delivered_lsn, file_lsn) : delivered_lsn;
    pairing_delivered_ = delivered_lsn;
    auto sent = sendWalFile(*packets);
    if (!sent) {
      if (sent.error() == Error::ReplicaRejected) maybeStagedRestore(refusal_);
      // A refusal at login is logged once, with its reason (noteFailure),
      // however long it lasts.
      const bool at_login = sent.error() == Error::ReplicaRejected && refusal_ &&
                            refusal_->index == Refusal::kAtLogin;
      if (!at_login) {
        // A new reason is said at once (a kind of its own).
        retry_lines_.logKind("retry", utils::errorName(sent.error()), utils::time::monotonicMillis(),
                             utils::log::Level::warning, kScope,
                             "sync to %s:%u failed (seq=%" PRIu64 "): %s - will retry",
                             address_.c_str(), port_, seq, utils::log::errorText(sent.error()));
      }
      noteFailure(seq, *packets, sent.error());
      all_delivered = false;
      break;
    }
    std::optional<std::string> aside;
    if (!sent->empty()) {
      aside = setAside(seq, *packets, *sent);
      if (!aside) {
        all_delivered = false;
        break;
      }
    }
    delivered_lsn = std::max(delivered_lsn, file_lsn);
    // Before the checkpoint: the query node holds the file's key change for
    // good now, and a crash between the two must not leave the key before
    // it as the delivered one while the file counts delivered.
    keysDelivered(*packets);
    if (auto saved = repl_wal_->checkpoint(seq, delivered_lsn); !saved) {
      utils::log::error(kScope, "sync: checkpoint failed for seq=%" PRIu64 ": %s", seq,
                        utils::log::errorText(saved.error()));
      all_delivered = false;
      break;
    }
    repl_wal_->deleteFile(seq);
    noteDelivered();
    // Said until a later failure replaces it: the record is missing on the
    // query node for good.
    if (aside) metrics_.setFailure(std::move(*aside));
  }
  if (all_delivered) delivered_through_ = current - 1;
  return all_delivered;
}

void ReplicationManager::noteFailure(uint64_t seq, std::span<const std::string> packets,
                                     Error error) {
  std::string text;
  if (error == Error::ReplicaRejected && refusal_ && refusal_->index == Refusal::kAtLogin) {
    // Said once, with both positions: nothing moves until someone acts.
    if (refusal_->reason != metrics_.failure()) {
      utils::log::error(kScope, "sync: %s:%u: %s", address_.c_str(), port_,
                        refusal_->reason.c_str());
    }
    metrics_.failed_runs.fetch_add(1, std::memory_order_relaxed);
    metrics_.setFailure(refusal_->reason);
    return;
  }
  if (error == Error::ReplicaRejected && refusal_ && refusal_->index < packets.size()) {
    const proto::protoa::operation::ShipWal fields = shipFieldsOf(packets[refusal_->index]);
    text = "seq=" + std::to_string(seq) + " kind=" + std::to_string(fields.op_kind) +
           " store='" + std::string(fields.store_ns) +
           "' key=" + storage::key_util::toDecimal(fields.doc_id) +
           " lsn=" + std::to_string(fields.lsn) + " refused: " + refusal_->reason;
  } else if (error == Error::ReplicaRejected && refusal_) {
    text = "seq=" + std::to_string(seq) + " refused: " + refusal_->reason;
  } else {
    text = "seq=" + std::to_string(seq) + ": " + utils::log::errorText(error);
    if (error == Error::AuthFailed) {
      // The usual cause: the query node's data was restored from a backup
      // made before the login's key changed. Its position is checked once
      // the login works again.
      text += ": the query node refuses the key of the replication login '" + user_id_ +
              "' (restored from a backup, it holds that backup's key): set replica.key in "
              "config.yaml to the key it holds and restart";
      // What it holds is checked only once logged in: say now which
      // backups can fit.
      if (sending_) {
        text += " (a backup restored there must be one of this node taken at or after LSN " +
                std::to_string(pairing_delivered_) + ", which it delivered)";
      }
    }
  }
  metrics_.failed_runs.fetch_add(1, std::memory_order_relaxed);
  // The run is tried again and again: a refusal is logged with its reason
  // when it first comes, not at every attempt.
  if (error == Error::ReplicaRejected && text != metrics_.failure()) {
    utils::log::error(kScope, "sync: %s:%u does not apply a change (%s); it is sent again until "
                      "it is applied, and nothing after it arrives",
                      address_.c_str(), port_, text.c_str());
  }
  metrics_.setFailure(std::move(text));
}

void ReplicationManager::noteDelivered() {
  const uint64_t failed = metrics_.failed_runs.exchange(0, std::memory_order_relaxed);
  if (failed == 0) return;
  metrics_.setFailure({});
  utils::log::info(kScope, "sync: delivery to %s:%u goes on after %" PRIu64 " failed runs",
                   address_.c_str(), port_, failed);
  // The next outage says at once how it began.
  retry_lines_.forget("connect");
  retry_lines_.forget("retry");
}

Result<void> ReplicationManager::openConnection() {
  auto sock = connectTo(address_, port_, options_.connect_timeout, options_.io_timeout,
                        options_.socket_buffer_for_testing);
  if (!sock) {
    retry_lines_.logKind("connect", utils::errorName(sock.error()), utils::time::monotonicMillis(),
                         utils::log::Level::error, kScope, "sync: connection failed to %s:%u: %s",
                         address_.c_str(), port_, utils::log::errorText(sock.error()));
    return fail(sock.error());
  }
  int fd = -1;
  {
    utils::sync::MutexLock lock(conn_mutex_);
    if (stopping_) return fail(Error::Canceled);
    fd = sock->release();
    conn_fd_ = fd;
  }
  ORV_TRY(logIn(fd));
  // Data restored on the query node is judged by its history first.
  if (awaitingPositionCheck() || pairing_bound_) ORV_TRY(checkRestoredHistory(fd));
  if (awaitingPositionCheck()) {
    // Stricter than the pairing check: nothing at all above the restore.
    ORV_TRY(checkRestoredPosition(fd));
  } else if (pairing_bound_) {
    ORV_TRY(checkPairing(fd, *pairing_bound_));
  }
  ORV_TRY(sendSchema(fd));
  // Asked again on every connection: the limits may have changed since.
  auto limits = askPeerLimits(fd, request_);
  if (!limits) return fail(limits.error());
  query_max_message_size_ = limits->max_message_size;
  noteQueryVlogBuffer(limits->vlog_buffer);
  peer_syncs_log_ = true;
  return {};
}

void ReplicationManager::noteQueryVlogBuffer(uint64_t vlog_buffer) {
  query_vlog_buffer_ = vlog_buffer;
  query_max_document_ = vlog_buffer == 0 ? 0 : ::storage::vlog::maxValueSize(vlog_buffer);
  if (vlog_buffer == 0 || vlog_buffer == warned_vlog_buffer_) return;
  uint64_t own = 0, own_vlog = 0;
  {
    std::shared_lock<std::shared_mutex> lock;
    if (config_mutex_ != nullptr) lock = std::shared_lock(*config_mutex_);
    own = ::engine::engine::valueLimit(config_);
    own_vlog = config_.buffers.vlog;
  }
  if (query_max_document_ >= own) return;
  // Said once per setting: the pair goes on, and each document above it
  // is set aside where the operator sees it.
  warned_vlog_buffer_ = vlog_buffer;
  utils::log::warn(kScope, "sync: %s:%u stores documents of at most %" PRIu64
                   " bytes (its buffers.vlog is %" PRIu64 "), this node takes up to %" PRIu64
                   " (buffers.vlog %" PRIu64 "): a larger one is not sent but set aside (%.*s, "
                   "rejected_records in the Stats report); set the query node's buffers.vlog "
                   "to at least %" PRIu64 " to replicate every document",
                   address_.c_str(), port_, query_max_document_, vlog_buffer, own, own_vlog,
                   static_cast<int>(::replication::repl_wal::kRejectedFileName.size()),
                   ::replication::repl_wal::kRejectedFileName.data(), own_vlog);
}

std::optional<Error> ReplicationManager::refusedForGood(const std::string& packet) const {
  // The query node would close the connection at this frame, on every
  // attempt, and the records behind it would never arrive.
  if (query_max_message_size_ != 0 && packet.size() > query_max_message_size_) {
    return Error::RecordTooLarge;
  }
  // A packet holds its document whole: only a larger one needs a look.
  if (query_max_document_ == 0 || packet.size() <= query_max_document_) return std::nullopt;
  const proto::protoa::operation::ShipWal fields = shipFieldsOf(packet);
  const auto kind = static_cast<ShipKind>(fields.op_kind);
  // Refused there on every attempt (its value log cannot store it).
  if ((kind == ShipKind::insert || kind == ShipKind::update) &&
      fields.data.size() > query_max_document_) {
    return Error::DocumentSizeExceedsAllowedLength;
  }
  return std::nullopt;
}

void ReplicationManager::closeConnection() {
  utils::sync::MutexLock lock(conn_mutex_);
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

Result<std::optional<std::string>> ReplicationManager::call(
    int fd, const proto::operation::Operation& op) {
  auto frame = proto::frame::encodeFrame(proto::packet::Packet{.op = op}, request_);
  if (!frame) return fail(frame.error());
  return exchange(fd, frame->subspan(proto::frame::kPrefixSize));
}

Result<std::vector<RefusedRecord>> ReplicationManager::sendOnConnection(
    std::span<const std::string> packets) {
  if (conn_fd_ < 0) ORV_TRY(openConnection());
  ORV_TRY(beginSending());
  int fd = conn_fd_;  // only this thread opens or closes it
  std::vector<RefusedRecord> refused;
  bool last_sent = false;
  // Pipelined: one reply at a time would hold the query node to one
  // change per round trip, slower than a busy command node writes.
  std::string batch;
  std::vector<size_t> in_batch;
  // The first refusal ends the file's delivery: it is sent again, whole.
  auto send_batch = [&]() -> Result<void> {
    ORV_ASSIGN_OR_RETURN(refusal_, sendBatch(fd, batch, in_batch,
                                             static_cast<int>(options_.io_timeout.count())));
    if (refusal_) return fail(Error::ReplicaRejected);
    batch.clear();
    in_batch.clear();
    return {};
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string& p = packets[i];
    const std::optional<Error> for_good = refusedForGood(p);
    last_sent = !for_good;
    if (!last_sent) {
      refused.push_back({.index = i, .reason = *for_good});
      continue;
    }
    const bool login_key = changesLoginKey(p);
    if (login_key) {
      ORV_ASSIGN_OR_RETURN(const bool due, keyRecordDue(p));
      if (!due) continue;
    }
    char prefix[proto::frame::kPrefixSize];
    utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(prefix),
                                         static_cast<uint32_t>(p.size()));
    batch.append(prefix, sizeof(prefix));
    batch.append(p);
    in_batch.push_back(i);
    if (login_key) {
      // Applied, it ends this login on the query node: the rest goes on a
      // new one, which the query node tells to take the record's key.
      ORV_TRY(send_batch());
      closeConnection();
      ORV_TRY(openConnection());
      fd = conn_fd_;
      continue;
    }
    if (in_batch.size() == kBatchFrames || batch.size() >= kBatchBytes) ORV_TRY(send_batch());
  }
  if (!in_batch.empty()) ORV_TRY(send_batch());
  // The query node answers once a change is applied, not once it is
  // durable. The file may count as delivered (and be deleted) only when
  // its changes survive a crash of the query node, so unless its last
  // record already made the query node flush, the query node syncs its log.
  if (last_sent && endsWithFlushMarker(packets.back())) return refused;
  ORV_TRY(makeDurable(fd, packets.size()));
  return refused;
}

Result<void> ReplicationManager::makeDurable(int fd, size_t index) {
  if (peer_syncs_log_) {
    ShipRecord log_sync;
    log_sync.op_kind = ShipKind::log_sync;
    ORV_ASSIGN_OR_RETURN(const auto packet, encodeShipWal(log_sync, request_));
    ORV_ASSIGN_OR_RETURN(auto refused, exchange(fd, packet));
    if (!refused) return {};
    // Any other refusal is the query node failing to sync (its log, or
    // the memtable flush that keeps changes its replay would skip): a
    // Flush would fail alike, and taking it for an older node would hide
    // the reason.
    if (refused->find(utils::errorName(Error::UnknownOpKind)) == std::string::npos) {
      refusal_ = Refusal{.index = index, .reason = "the log sync after the file: " + *refused};
      return fail(Error::ReplicaRejected);
    }
    // A query node that predates the log sync refuses it as an unknown
    // kind; the Flush it does know makes the changes durable as well, at
    // the price of a memtable flush.
    peer_syncs_log_ = false;
    utils::log::warn(kScope, "sync: %s:%u does not know the log sync (an earlier version) - "
                     "delivered files end with a Flush", address_.c_str(), port_);
  }
  ORV_ASSIGN_OR_RETURN(auto refused, call(fd, proto::operation::Flush{}));
  if (!refused) return {};
  refusal_ = Refusal{.index = index, .reason = "the Flush after the file: " + *refused};
  return fail(Error::ReplicaRejected);
}

std::optional<std::string> ReplicationManager::setAside(uint64_t seq,
                                                        std::span<const std::string> packets,
                                                        std::span<const RefusedRecord> refused) {
  std::string text;
  for (const RefusedRecord& r : refused) text += rejectedLine(seq, packets[r.index], r.reason);
  if (auto kept = repl_wal_->keepRejected(text); !kept) {
    utils::log::error(kScope, "sync: failed to keep refused records of seq=%" PRIu64 ": %s", seq,
                      utils::log::errorText(kept.error()));
    return std::nullopt;
  }
  const std::string_view file = ::replication::repl_wal::kRejectedFileName;
  std::string failure;
  for (const RefusedRecord& r : refused) {
    const std::string& p = packets[r.index];
    const proto::protoa::operation::ShipWal fields = shipFieldsOf(p);
    std::string why = utils::log::errorText(r.reason);
    if (r.reason == Error::DocumentSizeExceedsAllowedLength) {
      why += ": a document of " + std::to_string(fields.data.size()) + " bytes, above the " +
             std::to_string(query_max_document_) + " bytes the query node's buffers.vlog (" +
             std::to_string(query_vlog_buffer_) + ") holds";
    } else if (r.reason == Error::RecordTooLarge) {
      why += ": above the query node's limits.max_message_size (" +
             std::to_string(query_max_message_size_) + ")";
    }
    utils::log::warn(kScope,
                     "sync: %s:%u refused a record (seq=%" PRIu64
                     "): store=%s key=%s bytes=%zu: %s - kept in %.*s",
                     address_.c_str(), port_, seq, utils::log::quoted(fields.store_ns).c_str(),
                     storage::key_util::toDecimal(fields.doc_id).c_str(), p.size(), why.c_str(),
                     static_cast<int>(file.size()), file.data());
    metrics_.rejected_records.fetch_add(1, std::memory_order_relaxed);
    failure = "seq=" + std::to_string(seq) + " kind=" + std::to_string(fields.op_kind) +
              " store='" + std::string(fields.store_ns) +
              "' key=" + storage::key_util::toDecimal(fields.doc_id) +
              " lsn=" + std::to_string(fields.lsn) + " set aside, not delivered (" + why +
              "): kept in " + std::string(file);
  }
  if (refused.size() > 1) {
    failure += " (the last of " + std::to_string(refused.size()) + " records of the file set aside)";
  }
  return failure;
}

Result<std::vector<RefusedRecord>> ReplicationManager::sendWalFile(
    std::span<const std::string> packets) {
  const bool kept = conn_fd_ >= 0;
  auto sent = sendOnConnection(packets);
  if (!sent) {
    closeConnection();
    // A kept connection may have broken while idle (the query node
    // restarted, dropped it, or ended the login): one fresh connection and
    // login before the run counts as failed. The file is sent whole again,
    // which the query node's at-least-once apply allows.
    if (kept && sent.error() != Error::Canceled) {
      sent = sendOnConnection(packets);
      if (!sent) closeConnection();
    }
  }
  if (sent) {
    utils::log::info(kScope, "synced %zu frames to %s:%u", packets.size() - sent->size(),
                     address_.c_str(), port_);
  }
  return sent;
}

}  // namespace replication::replication
