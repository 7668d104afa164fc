#pragma once
// One client connection of the wire protocol, from its first byte to its
// end.
//
// Framing, both directions: a 32-bit little-endian length N, then N bytes
// holding one packet (25-byte header, then the payload; byte 24 is the
// operation tag). A reply's length prefix and its header's packet_length
// hold the same number; its checksum is 0, its time stamp the server's
// wall clock in milliseconds and its packet id the request's.
//
// Per request frame: read the length (a length above `max_message_size`
// ends the session without a reply, and so does one above
// kMaxLoginFrameSize while the connection has not logged in, before any
// buffer is taken for it), read the packet into a buffer lent by
// the message-buffer pool, route it (a packet longer than 24 bytes whose
// tag is admin-only goes to the admin path, every other one to the data
// path), decode it (a packet that does not decode ends the session), run
// the handler, and write exactly one reply frame. Replies to requests that
// arrived together (pipelined) go out together in one write, in order. A handler's error becomes
// a Reply whose status is the error code's status and whose data is the
// JSON error object {"code":N,"error":"name","message":"name"}; it never
// ends the session.
//
// Frames of a login without the admin role that do not arrive with their
// length take room from the server's frame budget before their buffer is
// taken (in order of asking; one that waits kFrameRoomWaitMs ends the
// session), and must then arrive at kMinFrameRate after a grace period,
// or the session ends and gives the room back. The owner's frames take no
// room: whatever the other users hold, the owner's sessions have memory.
//
// Login state: nothing but Authenticate is served before a successful
// Authenticate on the connection, and nothing but Authenticate and Logout
// is even decoded: any other frame is answered from its header with the
// gate's error (unauthorized, or server_offline), whatever its payload. The login session is checked with the
// security manager before every operation that needs a permission (it ends
// when its user is deleted, its key regenerated or its role changed), and
// it is revoked on Logout, on a second Authenticate and when the
// connection ends.
//
// A session that receives nothing for `idle_timeout_ms` (when not 0) ends
// with IdleTimeout. A connection that has not logged in within
// `login_timeout_ms` (when not 0) of its start ends with Timeout,
// however it trickles bytes meanwhile and whether or not it reads its
// replies: until it logs in, every read and write (each TLS record and
// handshake message included) waits only for what is left of that time,
// through the stream's deadline. beginConnection() puts the matching
// receive time-out on the socket for the rest. A session whose sending
// takes nothing for `send_timeout_ms` (when not 0) ends with WriteTimeout,
// whether a reply stalled or a TLS message that a read had to send first
// (the answer to a KeyUpdate).
//
// Lines a connection that has never logged in can cause (refused frames,
// failed logins, failed reads) go through the server's budget of such
// lines for its address; failed logins are logged at WARN with the user
// name quoted, escaped and shortened. Once it has logged in, the lines its
// requests cause go through the server's budget for logged-in clients, per
// connection and in all, the first line of each kind (operation path and
// error) in a window written whatever the budget.
//
// Buffers grow on demand: the reply buffer starts small, grows to what a
// reply needs (at most `limits.max_message_size`; a larger reply is
// answered with an error naming the limit) and shrinks back once a large reply
// has been sent, so idle connections do not pin megabytes each.
//
// Thread-safety: a session is used by one connection task at a time; the
// objects it reaches (server, engine, security manager, pools) guard
// themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/src/engine/dispatch.h"
#include "db/src/security/security.h"
#include "lib/net/io.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/proto/protoa/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"
#include "lib/utils/log.h"

namespace engine::engine {
class Engine;
}

namespace tcp::server {

// Scope of the wire server's log lines: listener, sessions and the admin
// operations they run.
inline constexpr std::string_view kScope = "server";

class Server;
using Reply = ::engine::dispatch::Reply;

class Session {
 public:
  // Size of a fresh reply buffer, and what a grown one shrinks back to.
  static constexpr size_t kInitialReplySize = 16 * 1024;
  // A reply buffer grown beyond this is given back once its reply is sent.
  static constexpr size_t kMaxKeptReplySize = 256 * 1024;
  // A frame of a user without the admin role that must wait this long for
  // room in the server's frame budget ends its session instead.
  static constexpr int64_t kFrameRoomWaitMs = 5'000;
  // The slowest such a frame may arrive once it has room, in bytes per
  // second after a grace period: a frame that falls behind (fewer than
  // kMinFrameRate * (elapsed - kFrameGraceMs) / 1000 bytes) ends its
  // session and gives its room back. Without it a client sending a byte
  // now and then would hold its room for as long as it likes.
  static constexpr uint64_t kMinFrameRate = 16 * 1024;
  static constexpr int64_t kFrameGraceMs = 5'000;
  // Largest frame accepted before login: room for the largest Authenticate
  // (a user name of kMaxUsernameLength bytes and a 44-character key) with
  // space to spare, so a client without a key cannot make the server take
  // a `max_message_size` buffer.
  static constexpr size_t kMaxLoginFrameSize = 1024;

  explicit Session(Server& server);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Prepares a new or reused session for a new connection: logged out, no
  // shutdown pending, activity now.
  void reset();

  // Binds the session to the socket `fd` of a connection from `peer` (its
  // address text) that starts now and waits to log in as the server's
  // `waiting_id`: the login clock starts, and the socket gets the receive
  // time-out that lets the session notice both limits.
  void beginConnection(int fd, std::string peer, uint64_t waiting_id);
  // The peer's address text, as given to beginConnection().
  const std::string& peer() const { return peer_; }
  // When the connection must have logged in by, on the clock of stream
  // deadlines (net::io::monotonicMillis); net::io::kNoDeadline when there
  // is no such limit (any more). The TLS handshake ends by then too.
  int64_t loginDeadline() const { return login_deadline_ms_; }
  // The connection's entry among those waiting to log in, as given to
  // beginConnection().
  uint64_t waitingId() const { return waiting_id_; }
  // True once the connection has taken a `max_sessions` place (at its
  // first login); it keeps it until it ends.
  bool holdsSessionPlace() const { return holds_place_; }

  // Serves the connection: reads request frames from `reader` (which reads
  // `stream`) and writes replies to `stream` until the peer closes, a frame
  // is refused, the session idles out or a Shutdown has been answered.
  // Returns normally for the ends that the session logs itself (peer
  // closed, read failure, oversized frame, incomplete frame, a frame that
  // found no room or came too slowly, Shutdown), or
  // fails with IdleTimeout, Timeout (no login in time, whether reading or
  // writing), Canceled (the server is stopping), the decoder's error for a
  // frame that does not decode, OutOfMemory for a reply that does not fit,
  // or the stream's write error (WriteTimeout for a reply, or a TLS
  // message a read must send, that a client does not take in time).
  [[nodiscard]] utils::Result<void> run(net::io::Stream& stream, net::io::BufReader& reader);

  // Revokes the login session held, if any (at the end of the connection).
  void endLogin();

  // ---- what the handlers use ---------------------------------------------

  Server& server() { return server_; }
  ::engine::engine::Engine& engine();
  security::security::SecurityManager& security();
  const std::optional<security::security::Session>& loginSession() const {
    return security_session_;
  }
  // Makes the session stop the server once the current reply is written.
  void requestShutdownAfterReply() { shutdown_after_reply_ = true; }

  // The reply to one decoded data packet, or the error to answer.
  [[nodiscard]] utils::Result<Reply> handleOperation(const proto::packet::Packet& packet);
  // The reply to one decoded admin packet, or the error to answer.
  [[nodiscard]] utils::Result<Reply> handleAdminOperation(
      const proto::protoa::packet::Packet& packet);

  // The gate of the data path: offline mode, login, session still active,
  // permission of the tag.
  [[nodiscard]] utils::Result<void> checkPermission(uint8_t tag);
  // The gate of the admin path after the mode rule: login and permission.
  [[nodiscard]] utils::Result<void> checkAdminPermission(uint8_t tag);
  // The whole gate of the admin path: the ShipWal rule, the mode rule, then
  // checkAdminPermission.
  [[nodiscard]] utils::Result<void> admitAdminOperation(uint8_t tag);

 private:
  enum class Path { data, admin };

  // Outcome of reading one frame.
  enum class ReadEnd { frame, closed, failed };

  [[nodiscard]] utils::Result<ReadEnd> readPrefix(net::io::Stream& stream,
                                                  net::io::BufReader& reader, uint32_t* n);
  // Reads the rest of an n-byte frame into `dst`; when `paced`, at the
  // least at kMinFrameRate (a slower frame is logged and ends as failed).
  [[nodiscard]] utils::Result<ReadEnd> readBody(net::io::Stream& stream,
                                                net::io::BufReader& reader, uint8_t* dst,
                                                size_t n, bool paced);
  // Reads the body of an n-byte frame that did not arrive with its prefix
  // into a pooled buffer (room for it taken from the server's frame budget
  // first, unless the login has the admin role) and handles it.
  [[nodiscard]] utils::Result<ReadEnd> readAndProcess(net::io::Stream& stream,
                                                      net::io::BufReader& reader, size_t n);
  // True when the reader holds a whole frame, length prefix included.
  static bool frameBuffered(const net::io::BufReader& reader);
  // The frame loop of run(), which ends the connection's line budget after it.
  [[nodiscard]] utils::Result<void> serveFrames(net::io::Stream& stream,
                                                net::io::BufReader& reader);
  // Writes the replies waiting in response_ in one write.
  [[nodiscard]] utils::Result<void> sendReplies(net::io::Stream& stream);
  // Handles one frame and appends its reply frame to response_.
  [[nodiscard]] utils::Result<void> processFrame(std::span<const uint8_t> frame);
  // Encodes `reply` (or the error reply of `result`'s error) as the reply
  // frame for `packet_id`.
  [[nodiscard]] utils::Result<void> buildReply(const utils::Result<Reply>& result,
                                               uint32_t packet_id, Path path);
  [[nodiscard]] utils::Result<void> encodeFrame(const Reply& reply, uint32_t packet_id);

  // Data-path operations the session serves itself.
  [[nodiscard]] utils::Result<Reply> authenticate(const proto::operation::Authenticate& op);
  Reply logout();
  [[nodiscard]] utils::Result<Reply> list(const proto::operation::List& op);
  [[nodiscard]] utils::Result<Reply> create(const proto::operation::Create& op);
  [[nodiscard]] utils::Result<Reply> createUser(const proto::operation::Create& op);
  [[nodiscard]] utils::Result<Reply> requireAdmin();
  // The share of the bounded rooms (sequences, store ids, indexes) this
  // session's requests take: the admins' for a login with the admin role.
  ::engine::engine::Engine::Room room() const;
  // The login and the right `needed`; a login session that has ended
  // meanwhile logs the connection out (Unauthenticated).
  [[nodiscard]] utils::Result<void> requirePermission(
      security::security::PermissionType needed);

  bool isIdle() const;
  // True when the connection has not logged in and its time to do so is up.
  bool loginOverdue() const;
  // After a failed read for lack of data: the end it means, if any.
  [[nodiscard]] utils::Result<void> checkReadTimeouts() const;
  // The error that ends a session whose write (or a write a read had to
  // make) took nothing for the send time-out: Timeout when the login time
  // is up meanwhile, else WriteTimeout.
  utils::Error sendStalled() const;
  // True when the frames of this connection take room from the server's
  // frame budget: logged in, without the admin role.
  bool framesBudgeted() const;
  // Before each read (`cap_ms`: the idle limit) and write (the send
  // time-out) while not logged in: Timeout when the login time is up, else
  // `stream` waits at most for what is left of it, and at most `cap_ms`
  // when that is not 0. Once logged in, lifts the stream's deadline.
  [[nodiscard]] utils::Result<void> armLoginWait(net::io::Stream& stream, uint64_t cap_ms);
  // True when the connection has logged in at some time (or needs no login).
  bool trusted() const { return holds_place_ || authenticated_; }
  // Logs one line of kind `kind` (a fixed text naming the sort of fault);
  // through the server's budget for strangers until the connection is
  // trusted, then through its budget for clients.
  void logLine(utils::log::Level level, std::string_view kind, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  // Answers a frame that is not decoded before login with the gate's error.
  [[nodiscard]] utils::Result<void> refuseBeforeLogin(std::span<const uint8_t> frame);
  void updateActivity();
  bool stopping() const;

  Server& server_;
  uint64_t idle_timeout_ms_ = 0;
  uint64_t send_timeout_ms_ = 0;
  // net::io::monotonicMillis of the last request, for the idle time-out.
  int64_t last_activity_ms_ = 0;
  bool authenticated_ = false;
  bool shutdown_after_reply_ = false;
  int fd_ = -1;
  std::string peer_;
  // The connection's key in the server's budget for clients' lines.
  std::string line_key_;
  // See loginDeadline().
  int64_t login_deadline_ms_ = net::io::kNoDeadline;
  // True while the stream waits under a login deadline.
  bool stream_deadline_set_ = false;
  bool holds_place_ = false;
  // The connection's entry among those waiting to log in (see Server).
  uint64_t waiting_id_ = 0;
  std::optional<security::security::Session> security_session_;
  utils::buffer::Buffer response_{kInitialReplySize};
};

// The reply of an operation refused because its namespace starts with
// "sys": status invalid_request, code 1203 permission_denied.
Reply reservedNamespaceReply();
// True when `ns` starts with "sys".
bool isReservedNamespace(std::string_view ns);
// The reply of an operation of a login without the admin right on one of
// the workbench's record stores (proto::operation::kWorkbenchRecordStores):
// status invalid_request, code 1203 permission_denied.
Reply adminNamespaceReply();

// The wire error code that answers `e` on each path.
proto::operation::ErrorCode dataErrorCode(utils::Error e);
proto::operation::ErrorCode adminErrorCode(utils::Error e);

}  // namespace tcp::server
