#pragma once
// Settings of the HTTP/1.1 server. A plain record: every field has its
// default here, so a default-constructed Config is a working server on
// 0.0.0.0:3000.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/bramb/http/static_content.h"

namespace bramb::server {

struct Config {
  // Address on which the server listens.
  std::string host = "0.0.0.0";
  // TCP port.
  uint16_t port = 3000;
  // Connections served at once, at most: the process's descriptor limit
  // may allow fewer (see Server::connectionCap()). A newcomer that finds
  // them all taken closes the connection that does least with its place
  // (see Server); with none that may go, it waits a little, then is
  // answered 503.
  uint32_t max_connections = 10000;
  // Largest request head (request line and headers), bytes.
  uint32_t max_header_size = 8192;
  // Largest request body, bytes.
  uint32_t max_body_size = 1048576;
  // Size of each connection's response buffer, bytes.
  uint32_t response_buffer_size = 65536;
  // Idle time after which a kept-alive connection is closed, milliseconds.
  uint32_t idle_timeout_ms = 30000;
  // Time a request head may take from its first bytes to its end,
  // milliseconds, and a new connection's first head from the connection's
  // opening; past it the connection is closed without a reply. Without it
  // a client sending a byte before each idle time-out would hold its
  // connection for hours, and one sending nothing would hold it for the
  // idle time-out. 0: no limit (the idle time-out alone applies).
  uint32_t head_timeout_ms = 10000;
  // Time a write of an answer may go without the client taking any of its
  // bytes, milliseconds; past it the connection is closed. Without it a
  // client that stops reading (pipelining requests it never reads the
  // answers of) would hold its connection, its thread and its answer for
  // good. 0: no limit.
  uint32_t write_timeout_ms = 10000;
  // Requests served on one connection before it is closed.
  uint32_t max_requests_per_connection = 10000;
  // Folder of static files; absent means no static files from a folder
  // (which differs from the empty text).
  std::optional<std::string> static_dir;
  // How much of that folder is held in memory and served: 16 MiB for one
  // file, 128 MiB and 10,000 files in all, 32 folders deep (see
  // http::StaticLimits). What lies past a bound is logged and not served.
  http::StaticLimits static_limits;
  // Time that stop() waits for open connections to finish, milliseconds.
  uint32_t drain_timeout_ms = 5000;
  // Request bodies held at once by all connections together, bytes; 0
  // means no limit. A body larger than this is still taken while no other
  // body is held. A request that would exceed it waits up to body_wait_ms
  // for room, else is answered 503 before its body is read.
  uint64_t max_body_bytes_in_flight = 67108864;
  uint32_t body_wait_ms = 1000;
  // The slowest a request body may arrive, bytes per second, once
  // body_grace_ms have passed since its head: a body that has fallen behind
  // (fewer than min_body_rate * (elapsed - grace) bytes) is dropped with its
  // connection and its room given back. Without it a client could hold room
  // for as long as it sends a byte before each idle time-out. 0: no minimum
  // (the idle time-out alone applies between reads). It also sets the
  // rates under which a connection gives way to a newcomer when every
  // place is taken (see conn_progress::floorsFor()).
  uint32_t min_body_rate = 16384;
  uint32_t body_grace_ms = 5000;

  bool operator==(const Config&) const = default;
};

}  // namespace bramb::server
