#include "lib/orvane_client/client.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "lib/orvane_client/connection.h"
#include "lib/proto/wire.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace orvane_client {

using connection::Connection;
using connection::Deadline;
using utils::Error;
using utils::fail;
using utils::Result;
namespace op = proto::operation;

namespace {

constexpr std::string_view kScope = "default";
constexpr size_t kRecvInitialBytes = 98'432;
constexpr size_t kTokenBytes = 32;

// The error text of a login refused because the name is locked out for
// this address: {"code":1204,...}.
bool isLockedOutReply(std::string_view data) {
  const std::string code =
      "\"code\":" + std::to_string(static_cast<int>(op::ErrorCode::account_locked));
  return data.find(code) != std::string_view::npos;
}

// The error text of a login refused for a wrong name or key.
bool isWrongKeyReply(std::string_view data) {
  const std::string code =
      "\"code\":" + std::to_string(static_cast<int>(op::ErrorCode::invalid_credentials));
  return data.find(code) != std::string_view::npos;
}

// A decimal port: optional "+", digits, "_" only between two digits.
std::optional<uint16_t> parsePort(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      const bool between = i > 0 && i + 1 < t.size() && t[i - 1] >= '0' && t[i - 1] <= '9' &&
                           t[i + 1] >= '0' && t[i + 1] <= '9';
      if (!between) return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65'535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

const char* errText(Error e) { return utils::log::errorText(e); }

// A failed read of a raw (admin) exchange over a plain connection is also
// written to standard error, tagged by the step that failed: 527 the reply
// length, 538 the reply itself.
void reportRawRead(int step, Error e) {
  const std::string_view name = utils::errorName(e);
  std::fprintf(stderr, "[sendOp:%d]: Error: %.*s\n", step, static_cast<int>(name.size()),
               name.data());
}

}  // namespace

Result<ParsedConnStr> parseConnStr(std::string_view conn_str) {
  ParsedConnStr out;
  const size_t semi = conn_str.find(';');
  const std::string_view address = conn_str.substr(0, semi);
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(Error::InvalidConnStr);
  const auto port = parsePort(address.substr(colon + 1));
  if (!port) return fail(Error::InvalidConnStr);
  out.host = address.substr(0, colon);
  out.port = *port;
  std::string_view rest = semi == std::string_view::npos ? "" : conn_str.substr(semi + 1);
  while (true) {
    const size_t end = rest.find(';');
    const std::string_view seg = rest.substr(0, end);
    const size_t eq = seg.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = seg.substr(0, eq);
      const std::string_view value = seg.substr(eq + 1);
      if (name == "uid") {
        out.uid = value;
      } else if (name == "key") {
        out.key = value;
      } else if (name == "tls") {
        out.tls = value == "true";
      } else if (name == "ca") {
        out.ca_file = value;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

Result<uint32_t> parseIpv4(std::string_view host) {
  uint32_t addr = 0;
  uint32_t part = 0;
  int index = 0;
  bool saw_digit = false;
  bool zero_prefix = false;
  for (const char c : host) {
    if (c == '.') {
      if (!saw_digit) return fail(Error::InvalidCharacter);
      if (index == 3) return fail(Error::InvalidEnd);
      addr = (addr << 8) | part;
      ++index;
      part = 0;
      saw_digit = false;
      zero_prefix = false;
    } else if (c >= '0' && c <= '9') {
      if (zero_prefix) return fail(Error::NonCanonical);
      if (!saw_digit && c == '0') zero_prefix = true;
      saw_digit = true;
      part = part * 10 + static_cast<uint32_t>(c - '0');
      if (part > 255) return fail(Error::Overflow);
    } else {
      return fail(Error::InvalidCharacter);
    }
  }
  if (index != 3 || !saw_digit) return fail(Error::Incomplete);
  return (addr << 8) | part;
}

OrvaneClient::OrvaneClient() : buffer_writer_(kRequestBufferBytes) {
  recv_buffer_.reserve(kRecvInitialBytes);
}

OrvaneClient::~OrvaneClient() {
  // Out of the group first: its interruptAll may be using this client.
  if (group_) group_->leave(this);
  disconnect();
}

void InterruptGroup::interruptAll() {
  utils::sync::MutexLock lock(mu_);
  interrupted_ = true;
  for (OrvaneClient* c : members_) c->interrupt();
}

bool InterruptGroup::interrupted() const {
  utils::sync::MutexLock lock(mu_);
  return interrupted_;
}

void InterruptGroup::join(OrvaneClient* client) {
  utils::sync::MutexLock lock(mu_);
  members_.push_back(client);
  if (interrupted_) client->interrupt();
}

void InterruptGroup::leave(OrvaneClient* client) {
  utils::sync::MutexLock lock(mu_);
  std::erase(members_, client);
}

void OrvaneClient::setInterruptGroup(std::shared_ptr<InterruptGroup> group) {
  if (group_ || !group) return;
  group_ = std::move(group);
  group_->join(this);
}

void OrvaneClient::interrupt() {
  utils::sync::MutexLock lock(fd_mu_);
  interrupted_ = true;
  // The descriptor stays open (its owner closes it after withdrawing it
  // under this lock); shutdown wakes every poll, recv and send on it, TLS
  // ones included, which then fail.
  if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
}

bool OrvaneClient::interrupted() const {
  utils::sync::MutexLock lock(fd_mu_);
  return interrupted_;
}

Error OrvaneClient::failure(Error e) const { return interrupted() ? Error::Canceled : e; }

bool OrvaneClient::setConnection(std::unique_ptr<Connection> c) {
  std::unique_ptr<Connection> old;
  {
    utils::sync::MutexLock lock(fd_mu_);
    if (c && interrupted_) {
      old = std::move(c);
    } else {
      live_fd_ = c ? c->fd() : -1;
      old = std::exchange(conn_, std::move(c));
    }
  }
  // Closed outside the lock: close_notify may wait for the socket.
  old.reset();
  return !interrupted();
}

bool OrvaneClient::connected() const { return conn_ != nullptr; }

Result<OrvaneClient::AuthResult> OrvaneClient::connect(std::string_view conn_str) {
  if (auto parsed = parseConnStr(conn_str); !parsed) {
    utils::log::error(kScope, "Invalid connection string: %s", errText(parsed.error()));
    return fail(parsed.error());
  }
  conn_str_ = std::string(conn_str);
  reconnect_ = false;
  key_refused_ = false;
  return open(std::nullopt);
}

Result<OrvaneClient::AuthResult> OrvaneClient::open(Deadline op_deadline) {
  const ParsedConnStr cs = *parseConnStr(*conn_str_);
  const auto host = static_cast<int>(cs.host.size());
  auto ip = parseIpv4(cs.host);
  if (!ip) {
    utils::log::error(kScope, "Failed to parse address %.*s:%u: %s", host, cs.host.data(),
                      unsigned{cs.port}, errText(ip.error()));
    return fail(ip.error());
  }
  // A reconnect inside an operation is part of it: it ends by the
  // operation's deadline too.
  Deadline connect_deadline = connection::deadlineIn(timeout_config_.connect_timeout_ms);
  if (op_deadline && (!connect_deadline || *op_deadline < *connect_deadline)) {
    connect_deadline = op_deadline;
  }
  if (interrupted()) return fail(Error::Canceled);
  auto c = Connection::open(*ip, cs.port, connect_deadline);
  if (!c) {
    utils::log::error(kScope, "TCP connection failed to %.*s:%u: %s", host, cs.host.data(),
                      unsigned{cs.port}, errText(c.error()));
    return fail(c.error());
  }
  utils::log::debug(kScope, "TCP connected to %.*s:%u", host, cs.host.data(), unsigned{cs.port});
  // Made the connection before the handshake, so that interrupt() can end
  // that too.
  Connection* const fresh = c->get();
  if (!setConnection(std::move(*c))) return fail(Error::Canceled);
  pending_requests_.clear();
  if (cs.tls) {
    if (auto hs = fresh->startTls({cs.host, cs.ca_file}, connect_deadline); !hs) {
      const Error e = failure(hs.error());
      utils::log::error(kScope, "TLS handshake failed: %s", errText(e));
      const bool keep_reconnecting = reconnect_;
      breakConnection();
      reconnect_ = keep_reconnecting;
      return fail(e);
    }
    utils::log::debug(kScope, "TLS handshake complete");
  }

  // The login: an ok Reply whose data starts with the 32-byte token.
  login_refusal_.clear();
  auto result = [&]() -> Result<AuthResult> {
    auto reply = exchangeLocked(op::Authenticate{cs.uid, cs.key}, /*resend=*/false, op_deadline);
    if (!reply) return fail(reply.error());
    const auto* r = std::get_if<op::Reply>(&reply->op);
    if (r != nullptr && r->status != op::Status::ok && r->data) login_refusal_ = *r->data;
    if (r != nullptr && r->status == op::Status::err && r->data && isLockedOutReply(*r->data)) {
      return fail(Error::AccountLockedOut);
    }
    if (r != nullptr && r->status == op::Status::err && r->data && isWrongKeyReply(*r->data)) {
      return fail(Error::InvalidCredentials);
    }
    if (r == nullptr || r->status != op::Status::ok || !r->data || r->data->size() < kTokenBytes) {
      return fail(Error::InvalidResponse);
    }
    AuthResult auth;
    std::memcpy(auth.token.data(), r->data->data(), kTokenBytes);
    if (r->data->size() > kTokenBytes) auth.new_key = std::string(r->data->substr(kTokenBytes));
    return auth;
  }();
  if (!result) {
    if (interrupted()) {
      disconnect();
      return fail(Error::Canceled);
    }
    utils::log::error(kScope, "Authentication failed: %s", errText(result.error()));
    // A wrong key stays wrong: sent again by a later reconnect, it would
    // only count towards the server's lock-out of this address.
    key_refused_ = result.error() == Error::InvalidCredentials;
    const bool keep_reconnecting = reconnect_ && !key_refused_;
    disconnect();
    reconnect_ = keep_reconnecting;
    return fail(result.error());
  }
  utils::log::info(kScope, "Connected and authenticated to %.*s:%u", host, cs.host.data(),
                   unsigned{cs.port});
  return result;
}

void OrvaneClient::disconnect() {
  if (conn_) {
    utils::log::debug(kScope, "Disconnecting");
    (void)setConnection(nullptr);  // false only says the client is interrupted
  }
  reconnect_ = false;
}

void OrvaneClient::breakConnection() {
  (void)setConnection(nullptr);  // false only says the client is interrupted
  pending_requests_.clear();
  reconnect_ = conn_str_.has_value();
}

void OrvaneClient::shrinkRecvBuffer() {
  if (recv_buffer_.size() > kRecvKeepBytes) {
    recv_buffer_.resize(kRecvKeepBytes);
    recv_buffer_.shrink_to_fit();
  }
}

Result<void> OrvaneClient::ensureOpen(Deadline deadline) {
  // A server ends a session that stays idle past its limit; a request sent
  // on it would only meet the end of the stream.
  if (conn_ && conn_->staleBetweenExchanges()) {
    utils::log::info(kScope, "Connection closed by the server; reconnecting");
    breakConnection();
  }
  if (interrupted()) return fail(Error::Canceled);
  if (conn_) return {};
  if (!reconnect_) return fail(Error::ConnectionFailed);
  auto reopened = open(deadline);
  if (!reopened) return fail(reopened.error());
  return {};
}

Result<std::string_view> OrvaneClient::roundTripLocked(std::span<const uint8_t> frame,
                                                       Deadline deadline, bool raw, bool resend) {
  if (!conn_) return fail(Error::ConnectionFailed);
  const bool report_reads = raw && !conn_->tls();
  // From the first byte sent on, a failure leaves the stream at an unknown
  // point (a reply may still come): the connection is closed.
  if (auto w = conn_->writeAll(frame, deadline); !w) {
    breakConnection();
    if (!resend || w.error() != Error::ConnectionReset) return fail(w.error());
    // The connection broke before the whole frame was out, so the server
    // ran nothing of it: it goes once more, on a fresh connection. The
    // frame is copied first, as the login reuses the request buffer.
    const std::string again(reinterpret_cast<const char*>(frame.data()), frame.size());
    utils::log::info(kScope, "Connection broke before the request was sent; sending it again");
    ORV_TRY(ensureOpen(deadline));
    if (auto w2 = conn_->writeAll(std::span(reinterpret_cast<const uint8_t*>(again.data()),
                                            again.size()),
                                  deadline);
        !w2) {
      breakConnection();
      return fail(w2.error());
    }
  }
  if (deadline && connection::nowMs() >= *deadline) {
    breakConnection();
    return fail(Error::Timeout);
  }
  uint8_t prefix[4];
  if (auto r = conn_->readExact(reinterpret_cast<char*>(prefix), 4, deadline); !r) {
    if (report_reads) reportRawRead(527, r.error());
    breakConnection();
    return fail(r.error());
  }
  const uint32_t len = utils::coding::decodeFixed<uint32_t>(prefix);
  if (len > kMaxReplyBytes) {
    breakConnection();
    return fail(Error::InvalidResponse);
  }
  if (recv_buffer_.size() < len) recv_buffer_.resize(len);
  if (auto r = conn_->readExact(recv_buffer_.data(), len, deadline); !r) {
    if (report_reads) reportRawRead(538, r.error());
    breakConnection();
    return fail(r.error());
  }
  // The whole frame is in: the stream is still in step, only late.
  if (deadline && connection::nowMs() > *deadline) return fail(Error::ReadTimeout);
  return std::string_view(recv_buffer_.data(), len);
}

Result<packet::Packet> OrvaneClient::exchangeLocked(const op::Operation& o, bool resend,
                                                    Deadline op_deadline) {
  const Deadline deadline =
      op_deadline ? op_deadline : connection::deadlineIn(timeout_config_.operation_timeout_ms);
  if (deadline && connection::nowMs() >= *deadline) return fail(Error::Timeout);
  if (!conn_) return fail(Error::ConnectionFailed);
  shrinkRecvBuffer();

  packet::Packet p;
  p.op = o;
  p.packet_id = packet_id_++;
  p.timestamp = utils::time::nowMillis();
  buffer_writer_.reset();
  ORV_TRY(buffer_writer_.writeInt<uint32_t>(0));
  auto bytes = p.serialize(buffer_writer_);
  if (!bytes) return fail(bytes.error());
  utils::coding::encodeFixed<uint32_t>(buffer_writer_.data(),
                                       static_cast<uint32_t>(bytes->size() - 4));
  pending_requests_.push_back({p.timestamp, p.packet_id});

  auto reply = roundTripLocked(*bytes, deadline, /*raw=*/false, resend);
  if (!reply) return fail(reply.error());
  auto decoded = packet::Packet::deserialize(*reply);
  if (!decoded) return fail(decoded.error());
  if (!pending_requests_.empty()) pending_requests_.erase(pending_requests_.begin());
  return decoded;
}

Result<packet::Packet> OrvaneClient::doOperation(const op::Operation& o) {
  std::lock_guard lock(mutex_);
  if (timeout_config_.operation_timeout_ms == 0u) return fail(Error::Timeout);
  // One deadline for the whole operation, a reconnect and its login
  // included: a server that takes connections but does not answer costs
  // operation_timeout_ms, not that much per step.
  const Deadline deadline = connection::deadlineIn(timeout_config_.operation_timeout_ms);
  auto reply = [&]() -> Result<packet::Packet> {
    ORV_TRY(ensureOpen(deadline));
    return exchangeLocked(o, /*resend=*/true, deadline);
  }();
  if (!reply) return fail(failure(reply.error()));
  return reply;
}

Result<std::string> OrvaneClient::list(op::DocType doc_type, std::optional<std::string_view> ns) {
  op::List l;
  l.doc_type = doc_type;
  l.ns = ns;
  auto reply = doOperation(l);
  if (!reply) return fail(reply.error());
  const auto* r = std::get_if<op::Reply>(&reply->op);
  if (r == nullptr || r->status != op::Status::ok) return fail(Error::InvalidResponse);
  if (!r->data) return fail(Error::NoData);
  return std::string(*r->data);
}

Result<std::string> OrvaneClient::sendOp(std::string_view packet_bytes) {
  std::lock_guard lock(mutex_);
  const Deadline deadline = connection::deadlineIn(timeout_config_.operation_timeout_ms);
  if (deadline && connection::nowMs() >= *deadline) return fail(Error::Timeout);
  if (auto open = ensureOpen(deadline); !open) return fail(failure(open.error()));
  shrinkRecvBuffer();
  buffer_writer_.reset();
  ORV_TRY(buffer_writer_.writeString(packet_bytes));
  auto reply = roundTripLocked(buffer_writer_.written(), deadline, /*raw=*/true);
  if (!reply) return fail(failure(reply.error()));
  return std::string(*reply);
}

}  // namespace orvane_client
