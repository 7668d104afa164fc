#pragma once
// Settings of a hosted WebAssembly app: the `wasm` section of the server's
// configuration, with the HTTP front's settings as its `http` section. Plain
// records; every field has its default here. The front turns HttpConfig into
// the web framework's own server settings when it starts.
//
// Thread-safety: none; part of the configuration record.

#include <cstdint>
#include <optional>
#include <string>

namespace wasm::hosting_config {

struct HttpConfig {
  // Address on which the front listens. Read from a configuration file
  // without `wasm.http.host`, it is the server's own `address`.
  std::string host = "0.0.0.0";
  uint16_t port = 3000;
  // Connections served at once; further connections are refused.
  uint32_t max_connections = 10000;
  // Largest request head (request line and headers), bytes.
  uint32_t max_header_size = 8192;
  // Largest request body, bytes.
  uint32_t max_body_size = 1048576;
  // Size of each connection's response buffer, bytes.
  uint32_t response_buffer_size = 65536;
  // Idle time after which a kept-alive connection is closed, milliseconds.
  uint32_t idle_timeout_ms = 30000;
  // Requests served on one connection before it is closed.
  uint32_t max_requests_per_connection = 10000;
  // Folder of static files that answer what the module does not; absent
  // means none (which differs from the empty text).
  std::optional<std::string> static_dir;
  // Time that stopping waits for open connections to finish, milliseconds.
  uint32_t drain_timeout_ms = 5000;
  // Request bodies held at once by all connections together, bytes (at
  // least max_body_size is allowed); a request that would exceed it waits
  // briefly for room, else is answered 503.
  uint64_t max_body_bytes_in_flight = 67108864;
  // The module's answers held at once until their clients have taken them,
  // bytes; 0 means no limit. An answer that finds no room is not taken: its
  // request is answered 503 with Retry-After (an answer of at most 16 KiB
  // always finds room, one larger than this only while nothing else is
  // held).
  uint64_t max_response_bytes_in_flight = 67108864;

  bool operator==(const HttpConfig&) const = default;
};

// Defaults named apart, so a check can weigh them at compile time.
inline constexpr uint16_t kDefaultMaxInstances = 8;
inline constexpr uint32_t kDefaultMaxMemoryMb = 96;

struct WasmConfig {
  bool enabled = false;
  // Module instances kept ready, and the most that may run at once.
  uint16_t min_instances = 2;
  uint16_t max_instances = kDefaultMaxInstances;
  // Lets a request that finds every instance busy build a further one, up
  // to max_instances; the pool never shrinks.
  bool autoscale = false;
  // Longest run of one call into the module (init, or process for one
  // request), milliseconds, from 1. A call past it is stopped and fails, and
  // its instance is discarded and rebuilt: a module that loops cannot hold
  // an instance (and a thread) for good. Time spent in host_request counts.
  uint32_t call_timeout_ms = 5000;
  // Most one instance's linear memory and tables may hold together, MiB,
  // from 1 (at most 4096); growth past it fails inside the module as
  // memory.grow and table.grow fail (-1). Memory is kept from one request
  // to the next, so the pool may hold up to (max_instances + 1) times this;
  // the default keeps the default pool under 1 GiB.
  uint32_t max_memory_mb = kDefaultMaxMemoryMb;
  HttpConfig http;

  bool operator==(const WasmConfig&) const = default;
};

}  // namespace wasm::hosting_config
