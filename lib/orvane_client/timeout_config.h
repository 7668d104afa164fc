#pragma once
// The data client's time limits, in milliseconds. An absent limit means
// "wait without limit".
//
// `operation_timeout_ms` bounds every exchange (send and receive together);
// `connect_timeout_ms` bounds the TCP connect and the TLS handshake. The
// read and write limits are carried for callers that configure them; the
// operation limit already bounds every read and write of an exchange.

#include <cstdint>
#include <optional>

namespace orvane_client::timeout_config {

struct TimeoutConfig {
  std::optional<uint32_t> connect_timeout_ms = 5'000;
  std::optional<uint32_t> read_timeout_ms = 30'000;
  std::optional<uint32_t> write_timeout_ms = 10'000;
  std::optional<uint32_t> operation_timeout_ms = 60'000;
};

}  // namespace orvane_client::timeout_config

namespace orvane_client {
using timeout_config::TimeoutConfig;
}  // namespace orvane_client
