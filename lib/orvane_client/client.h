#pragma once
// The data-plane client of one database server: parses a connection string,
// opens a TCP connection (optionally TLS), logs in with Authenticate, and
// then exchanges one request frame for one reply frame at a time.
//
// Connection string:
//   host ":" port [";uid=" user] [";key=" key] [";tls=" "true"|...] [";ca=" file]
// The host is a dotted-decimal IPv4 address (no name lookup). Segment names
// are case-sensitive, unknown names and segments without "=" are ignored,
// the last of a repeated name wins, and TLS is on only for exactly "true".
// With TLS the server's certificate is verified against the PEM file named
// by "ca" (the system's root certificates when none is given), and its name
// or IP address must match the host.
//
// Frames: a little-endian uint32 length L, then L bytes of one packet. A
// request carries packet_id from the client's counter (the login is id 0)
// and the current time; replies longer than kMaxReplyBytes are refused
// before anything of them is read.
//
// Broken connections: an exchange that fails after bytes went out (write
// or read failure, time-out, oversized reply) closes the connection, so a
// late reply can never be taken as the answer to a later request. The next
// doOperation/sendOp then reconnects and logs in again by itself, from the
// connection string of the last connect. Before each exchange a connection
// the server has closed meanwhile (a session ended for idling) is replaced
// the same way, and a request whose connection broke while it was being
// written (so the server ran none of it) is sent once more on a fresh
// connection. After an explicit disconnect() the client stays closed:
// every exchange fails with ConnectionFailed. A key the server refused as
// wrong is not sent again by itself: every further login with it would
// count towards the server's lock-out of this address.
//
// Interruption: interrupt() (any thread, any time) shuts the socket down,
// so an exchange blocked on a server that stopped answering (a process
// stopped with SIGSTOP) returns at once, and so does a TLS handshake or
// login (a TCP connect under way still ends by connect_timeout_ms); from
// then on every exchange, reconnect and connect of the client fails with
// Canceled. A client that
// joined an InterruptGroup is interrupted with the group; a client joining
// a group already interrupted is interrupted on joining.
//
// Thread-safety: doOperation, list and sendOp serialise on the client's
// mutex (held for one exchange only); interrupt() and interrupted() take
// only the small lock of the socket's descriptor, never the exchange's.
// connect, setTimeoutConfig, setInterruptGroup, disconnect and the
// destructor take no exchange lock: callers must not run them while
// another thread uses the client (interrupt() excepted).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orvane_client/timeout_config.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace orvane_client {

namespace connection {
class Connection;
}

class OrvaneClient;

// Clients interrupted together, e.g. by a program's shutdown. Clients join
// it by OrvaneClient::setInterruptGroup and leave it when destroyed; it
// must outlive none of them (they share it).
class InterruptGroup {
 public:
  // Interrupts every member, and every client that joins later.
  void interruptAll() EXCLUDES(mu_);
  bool interrupted() const EXCLUDES(mu_);

 private:
  friend class OrvaneClient;
  void join(OrvaneClient* client) EXCLUDES(mu_);
  void leave(OrvaneClient* client) EXCLUDES(mu_);

  // Taken before a member's descriptor lock (interruptAll holds it while
  // interrupting each member, so a member cannot leave and go meanwhile).
  mutable utils::sync::Mutex mu_;
  std::vector<OrvaneClient*> members_ GUARDED_BY(mu_);
  bool interrupted_ GUARDED_BY(mu_) = false;
};

// Largest reply packet accepted (256 MiB).
inline constexpr uint32_t kMaxReplyBytes = 268'435'456;
// Capacity of the request encoding buffer; a bigger request fails with
// OutOfMemory before anything is sent.
inline constexpr size_t kRequestBufferBytes = 4'194'304;
// The receive buffer is cut back to this size after a larger reply.
inline constexpr size_t kRecvKeepBytes = 65'536;

// A parsed connection string. The texts are views into the string parsed.
struct ParsedConnStr {
  std::string_view host;
  std::string_view uid;
  std::string_view key;
  uint16_t port = 0;
  bool tls = false;
  // PEM file of the certificate authority that signs the server's
  // certificate; empty for the system's root certificates.
  std::string_view ca_file;
};

// Parses the connection string (see the file comment). Fails with
// InvalidConnStr when the address segment has no ":" or its port is not a
// decimal number from 0 to 65535 ("+" in front and "_" between digits are
// accepted). The host is not examined here.
[[nodiscard]] utils::Result<ParsedConnStr> parseConnStr(std::string_view conn_str);

// Reads a canonical dotted-decimal IPv4 address into host byte order.
// Fails with Incomplete (empty, fewer than four parts, trailing "."),
// InvalidEnd (more than four parts), InvalidCharacter (other characters or
// an empty part), Overflow (a part above 255) or NonCanonical (a leading 0).
[[nodiscard]] utils::Result<uint32_t> parseIpv4(std::string_view host);

class OrvaneClient {
 public:
  // What a successful login returns; the client keeps none of it.
  struct AuthResult {
    std::array<uint8_t, 32> token{};
    // Bytes of the login reply after the token (a replacement key), if any.
    std::optional<std::string> new_key;
  };

  struct PendingRequest {
    int64_t timestamp = 0;  // ms since the Unix epoch, when built
    uint32_t packet_id = 0;
  };

  // Allocates the buffers; not connected.
  OrvaneClient();
  // Disconnects.
  ~OrvaneClient();
  OrvaneClient(const OrvaneClient&) = delete;
  OrvaneClient& operator=(const OrvaneClient&) = delete;

  // Joins `group` (once, before the client is used).
  void setInterruptGroup(std::shared_ptr<InterruptGroup> group);
  // Ends the exchange in progress, if any, and every later one with
  // Canceled (see the file comment). Safe from any thread.
  void interrupt() EXCLUDES(fd_mu_);
  bool interrupted() const EXCLUDES(fd_mu_);

  // Replaces the time limits whole.
  void setTimeoutConfig(const TimeoutConfig& config) { timeout_config_ = config; }
  const TimeoutConfig& timeoutConfig() const { return timeout_config_; }

  // Parses `conn_str`, connects (bounded by connect_timeout_ms), performs
  // the TLS handshake when asked and logs in. Errors: InvalidConnStr; the
  // IPv4 errors of parseIpv4; ConnectionRefused, ConnectionFailed or
  // Timeout for the TCP connect; TlsHandshakeFailed (also for a certificate
  // that does not verify); for the login the errors of doOperation,
  // AccountLockedOut when the server refuses it because the name is locked
  // out for this address, InvalidCredentials when it refuses the name and
  // key as wrong, and InvalidResponse when it refuses it otherwise (the
  // client is then closed either way).
  [[nodiscard]] utils::Result<AuthResult> connect(std::string_view conn_str);

  // Sends one data-plane operation and returns the decoded reply, whatever
  // its kind or status. The reply's texts point into the client's receive
  // buffer and stay valid until the next operation on this client begins.
  // Errors: Timeout (the deadline passed before the send or the receive),
  // ConnectionFailed (not connected), WriteTimeout, ReadTimeout,
  // ConnectionReset, InvalidResponse (reply length above kMaxReplyBytes),
  // OutOfMemory (request frame larger than kRequestBufferBytes), the
  // codec's InvalidData, or a reconnect's error.
  [[nodiscard]] utils::Result<packet::Packet> doOperation(const operation::Operation& op);

  // The List operation: a copy of the ok reply's data (one BSON document).
  // InvalidResponse for another status or reply kind, NoData for an ok
  // reply without data, or the errors of doOperation.
  [[nodiscard]] utils::Result<std::string> list(operation::DocType doc_type,
                                                std::optional<std::string_view> ns = std::nullopt);

  // Sends an already encoded packet (without length prefix) as one frame
  // and returns the reply packet's bytes undecoded, owned by the caller.
  // Bounded by operation_timeout_ms like doOperation; the same errors.
  // Over a plain connection a failed read is also written to standard
  // error: "[sendOp:527]: Error: NAME" for the reply length,
  // "[sendOp:538]: Error: NAME" for the reply.
  [[nodiscard]] utils::Result<std::string> sendOp(std::string_view packet_bytes);

  // Closes TLS and the socket; harmless when not connected. The client does
  // not reconnect by itself afterwards.
  void disconnect();

  bool connected() const;
  // Whether the last login (by connect, or by a reconnect of an exchange)
  // was refused as a wrong name or key; the client then stays closed until
  // the next connect().
  bool keyRefused() const { return key_refused_; }
  // The server's text for the last refused login (its error object, as
  // sent); empty when the last login was not refused or came without one.
  const std::string& loginRefusal() const { return login_refusal_; }
  // The id the next request gets.
  uint32_t nextPacketId() const { return packet_id_; }
  const std::vector<PendingRequest>& pendingRequests() const { return pending_requests_; }
  // Capacity kept by the receive buffer (for tests of the cut-back).
  size_t recvBufferCapacity() const { return recv_buffer_.capacity(); }

 private:
  // Opens the socket, TLS and logs in from conn_str_; no lock taken. A
  // reconnect passes the deadline of the operation it is part of, which
  // then bounds the connect and the login too.
  [[nodiscard]] utils::Result<AuthResult> open(std::optional<int64_t> op_deadline);
  // The exchange steps, called with mutex_ held.
  [[nodiscard]] utils::Result<void> ensureOpen(std::optional<int64_t> deadline);
  // `resend`: a request whose connection broke before it was sent goes
  // once more on a fresh connection (never the login itself). Without
  // `deadline` the exchange gets operation_timeout_ms of its own.
  [[nodiscard]] utils::Result<packet::Packet> exchangeLocked(
      const operation::Operation& op, bool resend = true,
      std::optional<int64_t> deadline = std::nullopt);
  // `raw` marks a sendOp exchange, whose failed reads on a plain
  // connection are also reported on standard error.
  [[nodiscard]] utils::Result<std::string_view> roundTripLocked(std::span<const uint8_t> frame,
                                                                std::optional<int64_t> deadline,
                                                                bool raw = false,
                                                                bool resend = true);
  // Closes after a failed exchange; the next one reconnects.
  void breakConnection();
  // Makes `c` the connection (null: closes it), keeping the descriptor
  // interrupt() shuts down in step: a descriptor is withdrawn before it is
  // closed, so interrupt() never touches a number reused meanwhile. False
  // (and `c` closed) when the client is interrupted.
  bool setConnection(std::unique_ptr<connection::Connection> c) EXCLUDES(fd_mu_);
  // Canceled in place of `e` once the client is interrupted: a failure
  // then comes from the interruption, not from the server.
  utils::Error failure(utils::Error e) const EXCLUDES(fd_mu_);
  void shrinkRecvBuffer();

  std::optional<std::string> conn_str_;
  std::vector<PendingRequest> pending_requests_;
  utils::buffer::Buffer buffer_writer_;
  std::string recv_buffer_;
  std::unique_ptr<connection::Connection> conn_;
  uint32_t packet_id_ = 0;
  TimeoutConfig timeout_config_;
  // Set when a failed exchange closed the connection: the next exchange
  // reconnects. Cleared by connect() and disconnect().
  bool reconnect_ = false;
  // See keyRefused(). Cleared by connect().
  bool key_refused_ = false;
  // See loginRefusal(). Cleared by every login.
  std::string login_refusal_;
  utils::sync::Mutex mutex_;
  std::shared_ptr<InterruptGroup> group_;
  // The socket interrupt() shuts down; taken after mutex_ and after a
  // group's lock, never the other way round.
  mutable utils::sync::Mutex fd_mu_ ACQUIRED_AFTER(mutex_);
  int live_fd_ GUARDED_BY(fd_mu_) = -1;
  bool interrupted_ GUARDED_BY(fd_mu_) = false;
};

}  // namespace orvane_client
