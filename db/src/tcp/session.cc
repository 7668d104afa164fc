#include "db/src/tcp/session.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "db/src/common/cancel.h"
#include "db/src/query/read_budget.h"
#include "db/src/tcp/server.h"
#include "lib/net/socket.h"
#include "lib/proto/frame.h"
#include "lib/proto/wire.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace tcp::server {

namespace op = proto::operation;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr size_t kPrefixSize = proto::frame::kPrefixSize;
// What a write refused by a log that met a failed sync is told, and logged.
constexpr std::string_view kLogRefusesWritesText =
    "the log refuses writes after a failed sync; restart the server";

// The bytes a reply takes on the wire beyond its data: length prefix,
// header, status byte, and per data field its presence byte or count and
// length.
constexpr size_t kReplyOverhead = kPrefixSize + proto::wire::kHeaderSize + 1 + 1 + 4;

size_t encodedSize(const Reply& reply) {
  if (!reply.isBatch()) return kReplyOverhead + (reply.data() ? reply.data()->size() : 0);
  size_t n = kReplyOverhead;
  for (const std::string& r : reply.results()) n += 4 + r.size();
  return n;
}

// A read that ended because the peer closed (as opposed to a failure).
bool isClosed(Error e) { return e == Error::ConnectionClosed; }

// True when the peer of socket `fd` has closed the connection, or its
// sending side (a client of this protocol that will read an answer keeps
// it open), or the connection failed. Does not wait.
bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The largest Authenticate: header, then the user name and the key, each
// with its 4-byte length.
constexpr size_t kLargestLogin = proto::wire::kHeaderSize + 4 +
                                 security::security::kMaxUsernameLength + 4 + 44;
static_assert(kLargestLogin <= Session::kMaxLoginFrameSize);

}  // namespace

// ---- error replies -----------------------------------------------------------

op::ErrorCode dataErrorCode(Error e) {
  switch (e) {
    case Error::ServerOffline:
      return op::ErrorCode::server_offline;
    case Error::PermissionDenied:
      return op::ErrorCode::permission_denied;
    case Error::StoreNotFound:
      return op::ErrorCode::store_not_found;
    case Error::StoreDeleteInProgress:
      return op::ErrorCode::store_delete_in_progress;
    case Error::NotFound:
      return op::ErrorCode::not_found;
    case Error::InvalidFieldType:
    // A value an index of the store cannot hold (a write, an update by
    // query, an import).
    case Error::TypeMismatch:
      return op::ErrorCode::invalid_field_type;
    case Error::Unauthenticated:
      return op::ErrorCode::unauthorized;
    case Error::DocumentSizeExceedsAllowedLength:
      return op::ErrorCode::document_too_large;
    case Error::NoIndexOnField:
      return op::ErrorCode::no_index_on_field;
    case Error::InvalidRequest:
    case Error::NestingTooDeep:
    // A query whose parsed form would pass the request's limit.
    case Error::QueryTooLarge:
    // A read that would hold more than a read may to order or walk.
    case Error::ReadBudgetExceeded:
      return op::ErrorCode::invalid_request;
    // A query-driven change whose selection would widen to every document.
    case Error::InvalidQuery:
      return op::ErrorCode::invalid_query;
    case Error::NoSpaceLeft:
      return op::ErrorCode::io_error;
    case Error::OutcomeUnknown:
    case Error::LogRefusesWrites:
      return op::ErrorCode::wal_error;
    default:
      return op::ErrorCode::internal_error;
  }
}

op::ErrorCode adminErrorCode(Error e) {
  switch (e) {
    case Error::InvalidFieldType:
    case Error::DocumentSizeExceedsAllowedLength:
    case Error::NoIndexOnField:
      return op::ErrorCode::internal_error;
    default:
      return dataErrorCode(e);
  }
}

bool isReservedNamespace(std::string_view ns) { return ns.starts_with("sys"); }

Reply reservedNamespaceReply() {
  return Reply::withData(op::Status::invalid_request,
                         op::formatError(op::ErrorCode::permission_denied,
                                         "namespace is reserved for system use"));
}

Reply adminNamespaceReply() {
  return Reply::withData(op::Status::invalid_request,
                         op::formatError(op::ErrorCode::permission_denied,
                                         "store holds the workbench's records: admins only"));
}

// ---- lifecycle -----------------------------------------------------------------

Session::Session(Server& server)
    : server_(server) {}

Session::~Session() = default;

void Session::reset() {
  // Taken afresh for each connection: the setting may have changed since
  // the session was made, and the socket's time-out follows the new value.
  const Limits limits = server_.limits();
  idle_timeout_ms_ = limits.idle_timeout_ms;
  send_timeout_ms_ = limits.send_timeout_ms;
  authenticated_ = !server_.security().enabled();
  shutdown_after_reply_ = false;
  security_session_.reset();
  fd_ = -1;
  peer_.clear();
  line_key_.clear();
  login_deadline_ms_ = net::io::kNoDeadline;
  stream_deadline_set_ = false;
  holds_place_ = false;
  waiting_id_ = 0;
  updateActivity();
  if (response_.capacity() > kInitialReplySize) response_ = utils::buffer::Buffer(kInitialReplySize);
}

void Session::beginConnection(int fd, std::string peer, uint64_t waiting_id) {
  fd_ = fd;
  peer_ = std::move(peer);
  waiting_id_ = waiting_id;
  // Waiting ids are never reused: the key is this connection's alone.
  line_key_ = peer_ + " #" + std::to_string(waiting_id);
  const uint64_t login_timeout_ms = server_.limits().login_timeout_ms;
  login_deadline_ms_ = login_timeout_ms == 0 ? net::io::kNoDeadline
                                              : net::io::monotonicMillis() +
                                                    static_cast<int64_t>(login_timeout_ms);
  // A read then fails instead of waiting for ever, and the session decides
  // whether the connection idled out or missed its login time.
  uint64_t wait_ms = idle_timeout_ms_;
  if (login_timeout_ms != 0 && (wait_ms == 0 || login_timeout_ms < wait_ms)) {
    wait_ms = login_timeout_ms;
  }
  net::socket::setReceiveTimeout(fd, wait_ms);
}

void Session::endLogin() {
  if (security_session_) server_.security().revokeSession(security_session_->token);
  security_session_.reset();
  authenticated_ = false;
}

::engine::engine::Engine& Session::engine() { return server_.engine(); }
security::security::SecurityManager& Session::security() { return server_.security(); }

void Session::updateActivity() { last_activity_ms_ = net::io::monotonicMillis(); }

bool Session::isIdle() const {
  if (idle_timeout_ms_ == 0) return false;
  const int64_t idle = std::max<int64_t>(0, net::io::monotonicMillis() - last_activity_ms_);
  return static_cast<uint64_t>(idle) > idle_timeout_ms_;
}

bool Session::loginOverdue() const {
  return login_deadline_ms_ != net::io::kNoDeadline &&
         net::io::monotonicMillis() >= login_deadline_ms_;
}

Result<void> Session::checkReadTimeouts() const {
  if (loginOverdue()) return fail(Error::Timeout);
  if (isIdle()) return fail(Error::IdleTimeout);
  return {};
}

Error Session::sendStalled() const { return loginOverdue() ? Error::Timeout : Error::WriteTimeout; }

bool Session::framesBudgeted() const {
  return authenticated_ && security_session_ && !security_session_->permissions.can_admin;
}

bool Session::stopping() const { return server_.connectionsCancelled(); }

Result<void> Session::armLoginWait(net::io::Stream& stream, uint64_t cap_ms) {
  if (login_deadline_ms_ == net::io::kNoDeadline) {
    if (stream_deadline_set_) stream.setDeadline(net::io::kNoDeadline);
    stream_deadline_set_ = false;
    return {};
  }
  const int64_t now = net::io::monotonicMillis();
  const int64_t left = login_deadline_ms_ - now;
  if (left <= 0) return fail(Error::Timeout);
  // A wait of the whole login time from here would let bytes trickled late
  // stretch the limit; a wait per system call would let them stretch it
  // without end (one TLS record takes many).
  int64_t deadline = login_deadline_ms_;
  if (cap_ms != 0 && cap_ms < static_cast<uint64_t>(left)) {
    deadline = now + static_cast<int64_t>(cap_ms);
  }
  stream.setDeadline(deadline);
  stream_deadline_set_ = true;
  return {};
}

void Session::logLine(utils::log::Level level, std::string_view kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (trusted()) {
    server_.clientLines().vlogKind(line_key_, kind, utils::time::monotonicMillis(), level, kScope, fmt,
                                   args);
  } else {
    server_.strangerLines().vlog(peer_, utils::time::monotonicMillis(), level, kScope, fmt, args);
  }
  va_end(args);
}

// ---- the read loop ---------------------------------------------------------------

Result<Session::ReadEnd> Session::readPrefix(net::io::Stream& stream,
                                             net::io::BufReader& reader, uint32_t* n) {
  while (reader.buffered().size() < kPrefixSize) {
    // Checked between reads too: trickled bytes do not extend the login time.
    ORV_TRY(armLoginWait(stream, idle_timeout_ms_));
    auto more = reader.fill();
    if (!more) {
      // The socket's receive time-out is the idle or the login time-out.
      if (more.error() == Error::ReadTimeout) {
        ORV_TRY(checkReadTimeouts());
        continue;
      }
      if (stopping()) return fail(Error::Canceled);
      // A client that does not read what the read had to send.
      if (more.error() == Error::WriteTimeout) return fail(sendStalled());
      logLine(utils::log::Level::error, "read", "Failed to read message length: %s",
              utils::log::errorText(more.error()));
      return ReadEnd::failed;
    }
    if (!*more) {
      if (stopping()) return fail(Error::Canceled);
      return ReadEnd::closed;
    }
  }
  *n = utils::coding::decodeFixed<uint32_t>(
      reinterpret_cast<const uint8_t*>(reader.buffered().data()));
  reader.consume(kPrefixSize);
  return ReadEnd::frame;
}

Result<Session::ReadEnd> Session::readBody(net::io::Stream& stream,
                                           net::io::BufReader& reader, uint8_t* dst,
                                           size_t n, bool paced) {
  const size_t take = std::min(n, reader.buffered().size());
  std::memcpy(dst, reader.buffered().data(), take);
  reader.consume(take);
  size_t got = take;
  const int64_t start = net::io::monotonicMillis();
  while (got < n) {
    ORV_TRY(armLoginWait(stream, idle_timeout_ms_));
    // When the bytes received so far stop covering the time since the
    // start at the minimum rate (after the grace period).
    int64_t due = 0;
    if (paced) {
      due = start + kFrameGraceMs + static_cast<int64_t>(got * 1000 / kMinFrameRate);
      const int64_t now = net::io::monotonicMillis();
      // A thread that ran late still takes bytes that came in time.
      int64_t deadline = std::max(due, now + 1);
      if (idle_timeout_ms_ != 0) {
        deadline = std::min(deadline, now + static_cast<int64_t>(idle_timeout_ms_));
      }
      // Lifted by the next armLoginWait (the connection has logged in).
      stream.setDeadline(deadline);
      stream_deadline_set_ = true;
    }
    // The rest of a large frame goes straight into its buffer.
    auto r = stream.read(reinterpret_cast<char*>(dst + got), n - got);
    Error e = Error::EndOfStream;
    if (r && *r > 0) {
      got += *r;
      continue;
    }
    if (!r) {
      if (r.error() == Error::ReadTimeout) {
        if (paced && net::io::monotonicMillis() >= due) {
          logLine(utils::log::Level::warning, "frame rate",
                  "Frame of %zu bytes arrived slower than %llu bytes/s (%zu received), closing "
                  "the session",
                  n, static_cast<unsigned long long>(kMinFrameRate), got);
          return ReadEnd::failed;
        }
        ORV_TRY(checkReadTimeouts());
        continue;
      }
      if (!stopping() && r.error() == Error::WriteTimeout) return fail(sendStalled());
      e = isClosed(r.error()) ? Error::EndOfStream : r.error();
    }
    if (stopping()) return fail(Error::Canceled);
    logLine(utils::log::Level::error, "read", "Failed to read complete message: %s",
            utils::log::errorText(e));
    return ReadEnd::failed;
  }
  return ReadEnd::frame;
}

bool Session::frameBuffered(const net::io::BufReader& reader) {
  const std::string_view buffered = reader.buffered();
  if (buffered.size() < kPrefixSize) return false;
  const uint32_t n =
      utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(buffered.data()));
  return buffered.size() - kPrefixSize >= n;
}

Result<void> Session::sendReplies(net::io::Stream& stream) {
  if (response_.pos() == 0) return {};
  // A client that never reads must not hold its place past the login time.
  ORV_TRY(armLoginWait(stream, send_timeout_ms_));
  auto sent = stream.writeAll(reinterpret_cast<const char*>(response_.data()), response_.pos());
  if (!sent && sent.error() == Error::WriteTimeout) sent = fail(sendStalled());
  response_.reset();
  // A large reply's buffer is not kept: an idle connection holds little.
  if (response_.capacity() > kMaxKeptReplySize) {
    response_ = utils::buffer::Buffer(kInitialReplySize);
  }
  return sent;
}

Result<void> Session::run(net::io::Stream& stream, net::io::BufReader& reader) {
  Result<void> end = serveFrames(stream, reader);
  // The connection's lines end here: any it had left out go with the next
  // line of another.
  server_.clientLines().forget(line_key_);
  return end;
}

// Pipelined requests: a client may send several frames without waiting.
// Frames that arrived whole with one read are handled straight from the
// read buffer, and their replies collect in response_ until no complete
// frame is left to handle, so one write answers them all.
Result<void> Session::serveFrames(net::io::Stream& stream, net::io::BufReader& reader) {
  response_.reset();
  // A reply of which nothing is taken for the send time-out ends the
  // session then, however much of it went out before.
  stream.setWriteStallLimit(send_timeout_ms_);
  while (true) {
    // The next read may wait for the peer: answer what was handled first.
    if (!frameBuffered(reader)) ORV_TRY(sendReplies(stream));
    uint32_t n = 0;
    auto prefix = readPrefix(stream, reader, &n);
    if (!prefix) return fail(prefix.error());
    if (*prefix != ReadEnd::frame) return {};

    const uint64_t max_message_size = server_.limits().max_message_size;
    if (n > max_message_size) {
      logLine(utils::log::Level::error, "frame size", "Message too large: %u bytes (max %llu)", n,
              static_cast<unsigned long long>(max_message_size));
      // Requests before it in the same burst were served: answer them.
      (void)sendReplies(stream);
      return {};
    }
    // Refused before a buffer is taken for it: a client without a key must
    // not make the server hold `max_message_size` bytes per connection.
    if (!authenticated_ && n > kMaxLoginFrameSize) {
      logLine(utils::log::Level::error, "frame size",
              "Message too large before login: %u bytes (max %zu)", n, kMaxLoginFrameSize);
      (void)sendReplies(stream);
      return {};
    }

    Result<void> handled;
    if (reader.buffered().size() >= n) {
      updateActivity();
      handled = processFrame(
          std::span(reinterpret_cast<const uint8_t*>(reader.buffered().data()), n));
      reader.consume(n);
    } else {
      auto body = readAndProcess(stream, reader, n);
      if (!body) {
        handled = fail(body.error());
      } else if (*body != ReadEnd::frame) {
        return {};
      }
    }
    if (!handled) {
      // The requests before this one were answered; their replies still go.
      (void)sendReplies(stream);
      return handled;
    }
    updateActivity();

    if (shutdown_after_reply_) {
      ORV_TRY(sendReplies(stream));
      server_.stop();
      return {};
    }
    if (response_.pos() >= kMaxKeptReplySize) ORV_TRY(sendReplies(stream));
  }
}

Result<Session::ReadEnd> Session::readAndProcess(net::io::Stream& stream,
                                                  net::io::BufReader& reader, size_t n) {
  const bool budgeted = framesBudgeted();
  frame_budget::FrameRoom room;
  if (budgeted && !room.take(server_.frameBudget(), n,
                             std::chrono::milliseconds(kFrameRoomWaitMs))) {
    if (stopping()) return fail(Error::Canceled);
    logLine(utils::log::Level::warning, "frame room",
            "Frames in flight at their limit (%llu bytes), closing a session whose frame of %zu "
            "bytes found no room",
            static_cast<unsigned long long>(server_.frameBudget().capacity()), n);
    return ReadEnd::failed;
  }
  auto& pool = server_.messageBufferPool();
  message_buffer_pool::MessageBuffer buffer = pool.acquire(n);
  auto body = readBody(stream, reader, buffer.data(), n, budgeted);
  Result<void> handled;
  if (body && *body == ReadEnd::frame) {
    updateActivity();
    handled = processFrame(buffer.first(n));
  }
  pool.release(std::move(buffer));
  if (!handled) return fail(handled.error());
  return body;
}

Result<void> Session::processFrame(std::span<const uint8_t> frame) {
  // A read that timed out late on a busy machine may have returned bytes
  // sent after the login time: they must not log the client in.
  if (loginOverdue()) return fail(Error::Timeout);
  if (!authenticated_ && frame.size() >= proto::wire::kHeaderSize) {
    const auto tag = static_cast<op::OperationTag>(frame[proto::wire::kTagOffset]);
    if (tag != op::OperationTag::Authenticate && tag != op::OperationTag::Logout) {
      return refuseBeforeLogin(frame);
    }
  }
  if (proto::frame::routesToAdmin(frame)) {
    auto packet = proto::protoa::packet::Packet::deserialize(frame);
    if (!packet) return fail(packet.error());
    return buildReply(handleAdminOperation(*packet), packet->packet_id, Path::admin);
  }
  auto packet = proto::packet::Packet::deserialize(frame);
  if (!packet) return fail(packet.error());
  Result<Reply> reply = fail(Error::Canceled);
  {
    // A long request stops when nobody waits for its answer any more.
    ::common::cancel::Scope scope(
        [this] { return server_.stopRequested() || stopping() || peerHungUp(fd_); });
    reply = handleOperation(*packet);
  }
  // Its client went or the server stops: no answer, the session ends.
  if (!reply && reply.error() == Error::Canceled) return fail(Error::Canceled);
  return buildReply(reply, packet->packet_id, Path::data);
}

Result<void> Session::refuseBeforeLogin(std::span<const uint8_t> frame) {
  // Nothing but the header is read: decoding a stranger's payload (a
  // batch's list, say) could take memory for a request that is refused
  // anyway. The gates need only the tag, and fail without a login.
  const uint8_t tag = frame[proto::wire::kTagOffset];
  const uint32_t packet_id =
      utils::coding::decodeFixed<uint32_t>(frame.data() + proto::wire::kPacketIdOffset);
  const bool admin = proto::frame::routesToAdmin(frame);
  const Result<void> gate = admin ? admitAdminOperation(tag) : checkPermission(tag);
  assert(!gate);
  const Result<Reply> refused = fail(gate ? Error::Unauthenticated : gate.error());
  return buildReply(refused, packet_id, admin ? Path::admin : Path::data);
}

// ---- replies ---------------------------------------------------------------------

Result<void> Session::buildReply(const Result<Reply>& result, uint32_t packet_id, Path path) {
  // A reply the dispatcher stopped building at the limit is refused as one
  // built whole and found too large.
  if (result || result.error() == Error::ReplyTooLarge) {
    // A client takes frames up to the same limit as the server does: a
    // larger reply is refused by name rather than sent or dropped.
    const uint64_t limit = server_.limits().max_message_size;
    const std::optional<size_t> frame =
        result ? std::optional<size_t>(encodedSize(*result) - kPrefixSize) : std::nullopt;
    if (frame && *frame <= limit) return encodeFrame(*result, packet_id);
    const std::string size = frame ? "of " + std::to_string(*frame) + " bytes " : "";
    const std::string message = "reply " + size + "is larger than limits.max_message_size (" +
                                std::to_string(limit) + " bytes); ask for fewer documents";
    logLine(utils::log::Level::warning, "reply size", "%s", message.c_str());
    const auto code = op::ErrorCode::invalid_request;
    return encodeFrame(Reply::withData(op::toStatus(code), op::formatError(code, message)),
                       packet_id);
  }
  const Error e = result.error();
  op::ErrorCode code = op::ErrorCode::server_offline;
  if (e != Error::ServerOffline) {
    // One kind per path and error: a flood of one refusal leaves room for
    // the first line of any other.
    const std::string kind = std::string(path == Path::data ? "data " : "admin ") +
                             utils::log::errorText(e);
    // A refusal that lasts until a restart says so in the log as well.
    const std::string why = e == Error::LogRefusesWrites
                                ? std::string(kLogRefusesWritesText) + " (" +
                                      utils::log::errorText(e) + ")"
                                : std::string(utils::log::errorText(e));
    logLine(utils::log::Level::error, kind,
            path == Path::data ? "Error handling operation: %s"
                               : "Error handling admin operation: %s",
            why.c_str());
    code = path == Path::data ? dataErrorCode(e) : adminErrorCode(e);
  }
  // The code's name tells the rest; a document refused for its nesting, or
  // a query for its size, says why, as its sender cannot tell from
  // "invalid_request" alone.
  std::string message(op::toName(code));
  if (e == Error::NestingTooDeep) message = "document nested too deep";
  if (e == Error::NoSpaceLeft) message = "no space left on the server's disk";
  if (e == Error::LogRefusesWrites) message = kLogRefusesWritesText;
  if (e == Error::OutcomeUnknown) {
    message =
        "the server's log could not be made durable (see its log): the change may or may not "
        "be kept; the server takes no more writes until it restarts - read the change back "
        "after that to see whether it stands";
  }
  if (e == Error::ReadBudgetExceeded) {
    message = "read would hold more than " +
              std::to_string(query::read_budget::kReadHoldBytes >> 20) +
              " MiB (the keys an index walk met, or documents kept to order a run of index "
              "entries alike in their first 256 bytes); narrow the filter, or ask for a "
              "smaller offset";
  }
  if (e == Error::QueryTooLarge) {
    message = "query takes more memory than limits.max_message_size (" +
              std::to_string(server_.limits().max_message_size) +
              " bytes) once parsed; send a smaller one";
  }
  const Reply reply = Reply::withData(op::toStatus(code), op::formatError(code, message));
  return encodeFrame(reply, packet_id);
}

Result<void> Session::encodeFrame(const Reply& reply, uint32_t packet_id) {
  const size_t needed = encodedSize(reply);
  if (needed > response_.remaining()) {
    // Grown with the replies already waiting kept in front.
    size_t cap = response_.capacity();
    while (cap < response_.pos() + needed) cap *= 2;
    utils::buffer::Buffer grown(cap);
    ORV_TRY(grown.write(response_.written()));
    response_ = std::move(grown);
  }
  proto::packet::Packet packet;
  packet.op = reply.operation();
  packet.checksum = 0;
  packet.packet_id = packet_id;
  packet.timestamp = utils::time::nowMillis();
  const size_t before = response_.pos();
  auto frame = proto::frame::appendFrame(packet, response_);
  if (!frame) {
    response_.truncate(before);
    return fail(frame.error());
  }
  return {};
}

// ---- gates -----------------------------------------------------------------------

Result<void> Session::checkPermission(uint8_t tag) {
  using T = op::OperationTag;
  const auto t = static_cast<T>(tag);
  if (t == T::Authenticate) return {};
  if (server_.getMode() == OperationMode::offline && t != T::Logout && t != T::Flush) {
    return fail(Error::ServerOffline);
  }
  if (!authenticated_ || !security_session_) return fail(Error::Unauthenticated);
  using P = security::security::PermissionType;
  P needed;
  switch (t) {
    case T::Logout:
      return {};
    case T::Insert:
    case T::BatchInsert:
    case T::Update:
    case T::NextSequence:
    case T::Create:
    case T::Flush:
      needed = P::write;
      break;
    case T::Read:
    case T::Query:
    case T::Aggregate:
    case T::Scan:
    case T::Range:
    case T::List:
      needed = P::read;
      break;
    case T::Delete:
      needed = P::delete_;
      break;
    default:
      return fail(Error::InvalidOperation);
  }
  return requirePermission(needed);
}

Result<void> Session::requirePermission(security::security::PermissionType needed) {
  if (!authenticated_ || !security_session_) return fail(Error::Unauthenticated);
  auto allowed = server_.security().authorize(*security_session_, needed);
  if (!allowed && allowed.error() == Error::Unauthenticated) {
    // A login session ends when its user is deleted, its key regenerated or
    // its role changed; the connection is then logged out.
    security_session_.reset();
    authenticated_ = false;
  }
  return allowed;
}

Result<Reply> Session::requireAdmin() {
  ORV_TRY(requirePermission(security::security::PermissionType::admin));
  return Reply::ok();
}

}  // namespace tcp::server
