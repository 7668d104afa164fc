#include "db/src/common/config_check.h"

#include "db/src/storage/page_pool.h"
#include "db/src/tcp/session.h"
#include "lib/net/socket.h"

namespace common::config_check {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

Result<void> refuse(Error e, std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return fail(e);
}

// The page pool's own rule for its size.
Result<void> checkPool(std::string_view key, uint32_t pool_size, std::string* why) {
  constexpr uint32_t kMin = storage::bptree::PagePool::kMinPoolSize;
  if (pool_size == 0 || pool_size < kMin) {
    return refuse(pool_size == 0 ? Error::ZeroSizedPool : Error::PoolTooSmall, why,
                  "'" + std::string(key) + "' must be at least " + std::to_string(kMin) +
                      " pages");
  }
  return {};
}

// The HTTP front listens on it; an empty host is every interface.
Result<void> checkHost(const config::Config& c, std::string* why) {
  if (!c.wasm.http.host.empty() && !net::socket::parseIp4(c.wasm.http.host)) {
    return refuse(Error::InvalidHost, why, "'wasm.http.host' must be an IPv4 address");
  }
  return {};
}

}  // namespace

Result<void> checkStart(const config::Config& c, std::string* why) {
  ORV_TRY(checkPool("index.primary.pool_size", c.index.primary.pool_size, why));
  if (c.wasm.enabled) ORV_TRY(checkHost(c, why));
  return {};
}

Result<void> checkWasm(const config::Config& config, std::string* why) {
  const auto& w = config.wasm;
  if (w.max_instances == 0 || w.min_instances > w.max_instances) {
    return refuse(Error::InvalidConfig, why,
                  "'wasm.min_instances' (" + std::to_string(w.min_instances) +
                      ") must not exceed 'wasm.max_instances' (" +
                      std::to_string(w.max_instances) + "), which must be at least 1");
  }
  if (w.call_timeout_ms == 0 || w.max_memory_mb == 0) {
    return refuse(Error::InvalidConfig, why,
                  "'wasm.call_timeout_ms' and 'wasm.max_memory_mb' must be at least 1");
  }
  return {};
}

Result<void> checkChange(const config::Config& c, std::string* why) {
  ORV_TRY(checkStart(c, why));
  ORV_TRY(checkWasm(c, why));
  // Checked whether or not the front runs now: a later start with it
  // enabled would otherwise fail.
  ORV_TRY(checkHost(c, why));
  ORV_TRY(checkPool("index.secondary.pool_size", c.index.secondary.pool_size, why));
  // Every frame a client may send before its login must also pass the
  // limit every frame meets, or some logins (the admin's among them)
  // would be cut off with no way back but editing the file.
  constexpr size_t kLoginFrame = tcp::server::Session::kMaxLoginFrameSize;
  if (c.limits.max_message_size < kLoginFrame) {
    return refuse(Error::InvalidConfig, why,
                  "'limits.max_message_size' must be at least " + std::to_string(kLoginFrame) +
                      " bytes, the largest frame a login may take");
  }
  if (c.max_sessions == 0) {
    return refuse(Error::InvalidConfig, why,
                  "'max_sessions' must be at least 1, or no one could log in");
  }
  if (c.session.max_unauthenticated == 0) {
    return refuse(Error::InvalidConfig, why,
                  "'session.max_unauthenticated' must be at least 1, or no connection could "
                  "log in");
  }
  return {};
}

}  // namespace common::config_check
