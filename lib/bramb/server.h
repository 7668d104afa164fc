#pragma once
// The HTTP/1.1 server: binds an IPv4 listener, admits up to max_connections
// connections (fewer when the process's descriptor limit is lower, see
// connectionCap()), serves each on a thread of its own (optionally over TLS),
// reads kept-alive requests one after the other, routes them, writes the
// responses, and answers malformed or oversized requests with a plain-text
// error reply that ends the connection. With a raw handler installed, every
// connection instead passes each request's raw bytes to that handler and
// writes back the bytes it returns.
//
// Thread-safety: configure (router, raw handler, TLS, metrics) before
// listen(); afterwards the router and handlers are only read, from every
// connection thread at once. stop() may be called from any thread.
//
// Room: when a newcomer finds every place taken (or no descriptor free),
// one connection that does least with its place is closed to make room
// (see conn_progress::rankForRoom()): first one waiting a second or more
// for a request, then the one moving least among those that have spent a
// second on request heads, have moved little over their life, or take
// their body or answer slower than its floor, then a body or answer that
// has moved nothing for a second without having shown a rate yet. A
// connection being answered by its handler, an event stream, or a body or
// answer moving at a steady rate above its floor is never closed for
// room; event streams may take at most half of the places, so that they
// cannot take them all. When no connection can go yet, the newcomer waits
// a little for one, then is answered 503 with Retry-After.
//
// Every write of an answer ends the connection once it has taken none of
// its bytes for write_timeout_ms.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/bramb/body_budget.h"
#include "lib/bramb/conn_progress.h"
#include "lib/bramb/http/head_reader.h"
#include "lib/bramb/http/router.h"
#include "lib/bramb/http/static_content.h"
#include "lib/bramb/log.h"
#include "lib/bramb/metrics.h"
#include "lib/bramb/server_config.h"
#include "lib/bramb/sse/event_bus.h"
#include "lib/net/io.h"
#include "lib/net/tls.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace bramb::server {

// Takes one request's raw bytes (head and body) and returns the complete raw
// response bytes, or an error (then the static files may answer).
using RawHandler = std::function<utils::Result<std::string>(std::string_view raw)>;

// The id of a "Last-Event-ID" header value (spaces and tabs around it
// ignored); 0 for a missing, empty, malformed or out-of-range value.
uint64_t parseLastEventId(std::optional<std::string_view> value);
// The id of a raw request head's Last-Event-ID header (the header lines
// read as http::readHeaderLines() reads them, the value as
// parseLastEventId() reads it); 0 without one, or for a refused head.
uint64_t scanLastEventId(std::string_view head);

// How the raw request loop frames a request's body from its head, and
// whether the connection carries another request after it.
struct RawFraming {
  bool ok = true;          // false: refuse with 400 and close
  uint64_t body_len = 0;   // from Content-Length
  bool keep_alive = true;  // false: the answer is the connection's last
};
// Reads the header lines as http::readHeaderLines() does, the one reader
// of both request loops, and judges them as http::framedBodyLength() does
// with plain digits: refuses a head whose header lines it refuses, with a
// Transfer-Encoding header (the loop cannot frame it), with two differing
// Content-Length values, or with a value that is not a decimal number.
// keep_alive is http::keepsAlive() of the head, as the request loop has it.
RawFraming scanRawFraming(std::string_view head);

// Called after every request the request loop answered normally, with the
// method's text, the status code and the elapsed time in microseconds.
using RequestCompleteFn =
    std::function<void(std::string_view method, uint16_t status, uint64_t elapsed_us)>;

// Descriptors kept free at least, below the process's limit, for what the
// program opens itself (see Server::connectionCap()).
inline constexpr uint32_t kReservedDescriptors = 32;

class Server {
 public:
  // Builds a server with an empty router. Fails as net::socket::parseIp4()
  // fails when `host` (empty means "0.0.0.0") is not an IPv4 address.
  static utils::Result<std::unique_ptr<Server>> init(const Config& config);
  static utils::Result<std::unique_ptr<Server>> initWithRouter(http::Router router,
                                                               const Config& config);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  http::Router& router() { return router_; }
  const http::Router& router() const { return router_; }

  void setRawHandler(RawHandler handler) { raw_handler_ = std::move(handler); }
  // Called on the connection's thread after every call of the raw handler,
  // once the connection holds its answer no longer (written, or given up).
  void setOnRawReplyDone(std::function<void()> fn) { on_raw_reply_done_ = std::move(fn); }
  void setOnRequestComplete(RequestCompleteFn fn) { on_request_complete_ = std::move(fn); }
  // Called once by listen() when it stops waiting for connections (the
  // drain time passed, or cancel()) while some still run, before it ends
  // them: a handler that would run on must stop then, since listen() waits
  // for every connection thread.
  void setOnAbandon(std::function<void()> fn) { on_abandon_ = std::move(fn); }
  void setMetrics(metrics::Metrics m) { metrics_ = std::move(m); }
  // Requests on the router's SSE paths become event streams of this bus
  // (not owned; it must outlive listen()).
  void setEventBus(sse::EventBus* bus) { event_bus_ = bus; }
  // Sends every line a client can cause (refused connections, slow or
  // refused bodies, failed handshakes and handlers, event streams and what
  // the bus logs for them, answered requests) to `fn` with the client's
  // address; without it they go to the log function.
  void setClientLines(ClientLineFn fn) {
    client_lines_ = std::make_shared<const ClientLineFn>(std::move(fn));
  }

  // Makes every connection start with a TLS 1.3 server handshake using the
  // PEM certificate chain and private key files. Fails with InvalidConfig
  // when either cannot be loaded or they do not match.
  [[nodiscard]] utils::Result<void> setTlsCertificate(const std::string& cert_path,
                                                      const std::string& key_path);

  // Loads the static directory and binds the listener without accepting
  // yet: connections wait in the backlog until listen(). A program binds
  // first when what it does before serving (starting other processes)
  // could let another take its address. Fails as listen() fails; a second
  // call while bound does nothing.
  [[nodiscard]] utils::Result<void> bind();

  // Binds as bind() unless that was done, logs "Listening on :PORT" and
  // runs the accept loop on the calling thread until stop(); then waits up
  // to drain_timeout_ms for connections to finish, ends the remaining ones
  // and returns once every connection thread has finished. Fails with the
  // static load's error (other than a missing directory) or the listener's
  // (AddressInUse, PermissionDenied, IoError).
  [[nodiscard]] utils::Result<void> listen();

  // Asks listen() to stop: no new connection is admitted, connections end
  // at their next request, and the event bus (if any) shuts down, ending
  // every event stream.
  void stop();
  // After stop(): ends listen()'s drain pause at once, so the remaining
  // connections are closed without waiting for drain_timeout_ms.
  void cancel();

  // The places for connections now: max_connections, but at most the
  // process's soft descriptor limit less a reserve (a quarter of it, at
  // least kReservedDescriptors) for the files and outgoing connections the
  // program opens itself. Read at every admission, so a limit changed
  // while running is followed.
  uint32_t connectionCap() const;
  // Connections waiting for a request's first byte now (that never sent
  // one, or kept alive between requests), not yet closed for room.
  size_t idleConnections();
  // Connections closed so far to make room for newcomers.
  uint64_t evictedConnections() const { return evicted_.load(); }

  // The port the listener is bound to; 0 until listen() has bound it.
  uint16_t boundPort() const { return bound_port_.load(); }
  uint32_t activeConnections() const { return active_connections_.load(); }
  // Bytes of request bodies held right now.
  uint64_t bodyBytesInFlight() const { return body_budget_.reserved(); }
  const http::StaticContentStore* staticStore() const { return static_store_.get(); }

 private:
  Server(http::Router router, const Config& config, uint32_t addr);

  utils::Result<void> loadStatic();
  void acceptLoop();
  // Admits the accepted `fd`, closing the connection that does least with
  // its place when every place is taken, and waiting up to kAdmitWait for
  // one that may be closed; false (nothing changed) when no room could be
  // made by then.
  bool admit(int fd);
  // Closes (shuts down; its thread then ends it) the connection of the
  // least conn_progress::rankForRoom(), skipping one waiting for a request
  // with a byte waiting. False when there is none.
  bool evictStalledLocked() REQUIRES(mu_);
  // Takes a place for an event stream; false when streams hold half of
  // the connection places already. A true answer is paired with one
  // endStream() when the stream ends.
  bool beginStream();
  void endStream();
  void startConnection(int fd);
  // `progress` is the connection's entry in conns_.
  void handleConnection(int fd, conn_progress::Progress& progress);
  void finishConnection(int fd);
  // `sock` is the connection's socket (for its receive time-outs); `fd` is
  // the same socket when an event stream may read it on a thread of its own,
  // else -1.
  // `lines` takes the lines the client causes; `opened` is when the
  // connection opened; `progress` is told what the connection is doing.
  void runRequestLoop(net::io::Stream& stream, int sock, int fd, net::io::BufReader& reader,
                      net::io::Writer& writer, const ClientLog& lines,
                      std::chrono::steady_clock::time_point opened,
                      conn_progress::Progress& progress);
  void runRequestLoopRaw(net::io::Stream& stream, int sock, int fd, net::io::BufReader& reader,
                         net::io::Writer& writer, const ClientLog& lines,
                         std::chrono::steady_clock::time_point opened,
                         conn_progress::Progress& progress);
  // Where the lines the client on `fd` causes go.
  ClientLog clientLog(int fd) const;
  // A body's reservation, grown as its bytes arrive, and where a refusal
  // for want of room is answered.
  struct BodyRoom {
    body_budget::BodyReservation& room;
    net::io::Writer& writer;
  };
  // Reads the `n` bytes of a request body into `dst` (`room` >= n), or,
  // with less room, through `dst` again and again, dropping them. With
  // `budget`, takes the body's room from the budget ahead of its bytes.
  // False when the client closed, the idle time-out passed, the body fell
  // behind the minimum rate (logged) or found no room (answered 503); the
  // connection must then end.
  bool readBody(net::io::BufReader& reader, int sock, uint64_t n, char* dst, size_t room,
                std::string_view path, const ClientLog& lines, BodyRoom* budget = nullptr);
  // Reads a request head (see http::readHead) that must arrive whole within
  // head_timeout_ms of its first bytes, or of `opened` when given (a new
  // connection's first request: a client that connects and sends nothing
  // goes as one that sends too slowly); timed_out past that. The
  // connection is waiting (`progress`) until the head's first bytes
  // arrive, then reading a head, and busy once it has been read.
  http::HeadResult readRequestHead(net::io::BufReader& reader, int sock, char* head, size_t limit,
                                   size_t& len,
                                   std::optional<std::chrono::steady_clock::time_point> opened,
                                   conn_progress::Progress& progress);
  // After the answer to a request refused from its head: reads and drops
  // what comes of its `n` body bytes, at most kRefusedDrainBytes of them
  // and for at most body_grace_ms, so that the client can read the answer
  // before the connection closes (a close with unread bytes resets it).
  void drainRefusedBody(net::io::BufReader& reader, int sock, uint64_t n);
  // Turns the connection into an event stream of `topic`; returns when the
  // stream ends (the connection is then closed).
  void serveSse(net::io::Stream& stream, int fd, net::io::Writer& writer,
                std::string_view path, std::string_view topic, uint64_t last_event_id,
                bool raw, const ClientLog& lines, conn_progress::Progress& progress);
  bool writeResponse(const http::Response& res, net::io::Writer& writer);
  // Takes the next room for a body of `total` bytes into `room`: the whole
  // of a small body, else a step beyond what `room` holds. On failure
  // answers 503 (the connection then ends) and returns false.
  // REQUIRES: room.held() < total.
  bool reserveBody(uint64_t total, net::io::Writer& writer, body_budget::BodyReservation& room,
                   const ClientLog& lines);

  http::Router router_;
  Config config_;
  uint32_t addr_;  // network byte order
  conn_progress::Floors floors_;
  std::unique_ptr<http::StaticContentStore> static_store_;
  net::tls::ContextPtr tls_ctx_;
  RawHandler raw_handler_;
  std::function<void()> on_raw_reply_done_;
  RequestCompleteFn on_request_complete_;
  std::function<void()> on_abandon_;
  metrics::Metrics metrics_;
  sse::EventBus* event_bus_ = nullptr;
  std::shared_ptr<const ClientLineFn> client_lines_;

  body_budget::BodyBudget body_budget_;
  std::atomic<uint32_t> active_connections_{0};
  std::atomic<bool> shutdown_requested_{false};
  bool cancel_requested_ GUARDED_BY(mu_) = false;
  std::atomic<uint16_t> bound_port_{0};

  // One open connection, as admission sees it when it must make room.
  struct Slot {
    // Written by the connection's threads, read by admission.
    conn_progress::Progress progress;
    bool evicted = false;  // shut down to make room; its thread is ending it
  };

  // Guards the listener descriptor, the open connection sockets and the
  // count of running connection threads. Sockets leave the table and are
  // closed under it, so a cancelling shutdown() never hits a reused number.
  utils::sync::Mutex mu_;
  utils::sync::CondVar threads_done_;
  int listen_fd_ GUARDED_BY(mu_) = -1;
  std::unordered_map<int, Slot> conns_ GUARDED_BY(mu_);
  // Connections of conns_ shut down to make room and not yet closed;
  // conn_done_ is signalled as each connection goes.
  size_t evicting_ GUARDED_BY(mu_) = 0;
  utils::sync::CondVar conn_done_;
  size_t streams_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> evicted_{0};
};

}  // namespace bramb::server
