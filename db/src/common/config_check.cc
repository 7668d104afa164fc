#include "db/src/common/config_check.h"

#include <limits>
#include <type_traits>
#include <variant>

#include "db/src/common/config_keys.h"
#include "db/src/storage/page_pool.h"
#include "db/src/tcp/session.h"
#include "lib/net/socket.h"

namespace common::config_check {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kTiB = 1024 * kGiB;
// A time in milliseconds that every clock sum and every conversion of it
// still holds: about 24.8 days.
constexpr uint64_t kMaxMs = 0x7FFFFFFF;
constexpr uint64_t kDayMs = 86400000;
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

constexpr Range number(std::string_view path, uint64_t lo, uint64_t hi) {
  return {path, Kind::kNumber, lo, hi};
}
constexpr Range of(std::string_view path, Kind kind) { return {path, kind, 0, 0}; }

// The bounds keep every value a component can run with and no more: the
// buffers hold at least a login's frame and a catalog record, each pool the
// page pool's minimum, each count at least one where none would stop the
// server from serving (sessions, batches, instances, connections), and
// each size and time within what the component's arithmetic holds.
constexpr Range kRanges[] = {
    number("max_sessions", 1, config::kMaxSessionsLimit),
    of("backup_dir", Kind::kPath),
    number("session.idle_timeout_ms", 0, kMaxMs),
    number("session.login_timeout_ms", 0, kMaxMs),
    number("session.max_unauthenticated", 1, 1000000),
    number("session.send_timeout_ms", 0, kMaxMs),
    number("buffers.memtable", 64 * kKiB, 64 * kGiB),
    number("buffers.vlog", 64 * kKiB, kGiB),
    number("buffers.wal", 64 * kKiB, kGiB),
    of("durability.enabled", Kind::kFlag),
    number("durability.flush_interval_in_ms", 0, kDayMs),
    of("durability.log_archive.enabled", Kind::kFlag),
    of("durability.log_archive.dest_path", Kind::kPath),
    number("durability.log_archive.retain_logs_days", 0, 36500),
    number("file_sizes.vlog", kMiB, kTiB),
    number("file_sizes.wal", kMiB, kTiB),
    number("index.primary.pool_size", storage::bptree::PagePool::kMinPoolSize, 1 << 20),
    number("index.secondary.pool_size", storage::bptree::PagePool::kMinPoolSize, 1 << 20),
    of("cache.enabled", Kind::kFlag),
    number("cache.capacity", 0, 100000000),
    of("logging.level", Kind::kLevel),
    number("logging.max_size_mb", 1, 4096),
    number("logging.max_files", 1, 1000),
    number("gc.dead_ratio", 0, 100),
    number("security.max_failed_attempts", 1, 1000),
    number("security.lockout_duration_ms", 0, kDayMs),
    number("security.lockout_multiplier", 1, 100),
    number("limits.max_batch_size", 1, 1000000),
    number("limits.max_message_size", tcp::server::Session::kMaxLoginFrameSize, kMaxU32),
    of("replica.enabled", Kind::kFlag),
    number("replica.sync_interval_ms", 1, kDayMs),
    of("replica.address", Kind::kText),
    number("replica.port", 0, 65535),
    of("wasm.enabled", Kind::kFlag),
    number("wasm.min_instances", 0, 1024),
    number("wasm.max_instances", 1, 1024),
    of("wasm.autoscale", Kind::kFlag),
    number("wasm.call_timeout_ms", 1, 3600000),
    number("wasm.max_memory_mb", 1, 4096),
    of("wasm.http.host", Kind::kHost),
    number("wasm.http.port", 1, 65535),
    number("wasm.http.max_connections", 1, 1000000),
    number("wasm.http.max_header_size", kKiB, kMiB),
    number("wasm.http.max_body_size", 1, kGiB),
    number("wasm.http.max_body_bytes_in_flight", 1, kTiB),
    number("wasm.http.max_response_bytes_in_flight", 0, kTiB),
    number("wasm.http.response_buffer_size", kKiB, 16 * kMiB),
    number("wasm.http.idle_timeout_ms", 0, kMaxMs),
    number("wasm.http.max_requests_per_connection", 1, kMaxU32),
    of("wasm.http.static_dir", Kind::kPath),
    number("wasm.http.drain_timeout_ms", 0, 3600000),
};

constexpr std::string_view kLevels[] = {"debug", "info", "warn", "warning", "err", "error"};

// Appended piece by piece, as every message of this file: g++ 12 at -O2
// takes `"literal" + a temporary string` for an overlapping copy
// (-Wrestrict).
std::string quotedKey(std::string_view path) {
  std::string out = "'";
  out += path;
  out += '\'';
  return out;
}

// Whether `value`, the field of a key of kind `range.kind`, lies in range.
bool inRange(const Range& range, const config_keys::Field& field) {
  return std::visit(
      [&](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate> || std::is_same_v<P, bool*>) {
          return true;
        } else if constexpr (std::is_same_v<P, std::string*> ||
                             std::is_same_v<P, std::optional<std::string>*>) {
          std::string_view text;
          if constexpr (std::is_same_v<P, std::string*>) {
            text = *p;
          } else {
            if (!p->has_value()) return true;
            text = **p;
          }
          switch (range.kind) {
            case Kind::kLevel:
              for (std::string_view level : kLevels) {
                if (text == level) return true;
              }
              return false;
            case Kind::kHost:
              return text.empty() || net::socket::parseIp4(text).has_value();
            default:
              if (text.size() > kMaxPathLength) return false;
              for (char c : text) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
              }
              return true;
          }
        } else {
          if constexpr (std::is_signed_v<std::remove_pointer_t<P>>) {
            if (*p < 0) return false;
          }
          const auto v = static_cast<uint64_t>(*p);
          return v >= range.lo && v <= range.hi;
        }
      },
      field);
}

// The sentence for key `range.path` outside its range.
std::string outside(const Range& range) {
  std::string out = quotedKey(range.path);
  out += " must be ";
  out += describe(range);
  return out;
}

Result<void> refuse(Error e, std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return fail(e);
}

// The page pool's own rule for its size.
Result<void> checkPool(std::string_view key, uint32_t pool_size, std::string* why) {
  constexpr uint32_t kMin = storage::bptree::PagePool::kMinPoolSize;
  if (pool_size == 0 || pool_size < kMin) {
    std::string text = quotedKey(key);
    text += " must be at least ";
    text += std::to_string(kMin);
    text += " pages";
    return refuse(pool_size == 0 ? Error::ZeroSizedPool : Error::PoolTooSmall, why,
                  std::move(text));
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

// The runtime's rules for its instances and for one call.
Result<void> checkInstances(const config::Config& config, std::string* why) {
  const auto& w = config.wasm;
  if (w.max_instances == 0 || w.min_instances > w.max_instances) {
    return refuse(Error::InvalidConfig, why,
                  "'wasm.min_instances' (" + std::to_string(w.min_instances) +
                      ") must not exceed 'wasm.max_instances' (" +
                      std::to_string(w.max_instances) + "), which must be at least 1");
  }
  return {};
}
Result<void> checkCallLimits(const config::Config& config, std::string* why) {
  if (config.wasm.call_timeout_ms == 0 || config.wasm.max_memory_mb == 0) {
    return refuse(Error::InvalidConfig, why,
                  "'wasm.call_timeout_ms' and 'wasm.max_memory_mb' must be at least 1");
  }
  return {};
}

}  // namespace

std::span<const Range> ranges() { return kRanges; }

const Range* rangeOf(std::string_view path) {
  for (const Range& r : kRanges) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

std::string describe(const Range& range) {
  switch (range.kind) {
    case Kind::kNumber:
      return "a whole number from " + std::to_string(range.lo) + " to " +
             std::to_string(range.hi);
    case Kind::kFlag:
      return "true or false";
    case Kind::kLevel: {
      std::string out = "one of ";
      for (std::string_view level : kLevels) {
        if (level != kLevels[0]) out += ", ";
        out += level;
      }
      return out;
    }
    case Kind::kHost:
      return "an IPv4 address, or empty for every interface";
    case Kind::kPath:
    case Kind::kText:
      break;
  }
  return "a text of at most " + std::to_string(kMaxPathLength) +
         " bytes without control characters";
}

Result<void> checkRanges(const config::Config& c, const config::Config* before,
                         std::string* why) {
  for (const Range& r : kRanges) {
    const config_keys::Key* key = config_keys::find(r.path);
    if (key == nullptr || key->isSection()) continue;
    if (before != nullptr && config_keys::sameValue(*key, c, *before)) continue;
    if (!inRange(r, config_keys::fieldOf(*key, c))) {
      return refuse(Error::InvalidConfig, why, outside(r));
    }
  }
  return {};
}

std::vector<std::string> outOfRange(const config::Config& c) {
  std::vector<std::string> out;
  for (const Range& r : kRanges) {
    const config_keys::Key* key = config_keys::find(r.path);
    if (key == nullptr || key->isSection()) continue;
    if (!inRange(r, config_keys::fieldOf(*key, c))) out.push_back(outside(r));
  }
  return out;
}

Result<void> checkStart(const config::Config& c, std::string* why) {
  ORV_TRY(checkPool("index.primary.pool_size", c.index.primary.pool_size, why));
  if (c.wasm.enabled) ORV_TRY(checkHost(c, why));
  return {};
}

Result<void> checkWasm(const config::Config& config, std::string* why) {
  ORV_TRY(checkInstances(config, why));
  return checkCallLimits(config, why);
}

namespace {

// A rule a replacing configuration is held to, and the keys whose values
// it reads: a value that fails it is the change's doing only when the
// change touched one of them.
struct Rule {
  std::string_view keys[2];
  Result<void> (*check)(const config::Config& c, std::string* why);
};

Result<void> checkPrimaryPool(const config::Config& c, std::string* why) {
  return checkPool("index.primary.pool_size", c.index.primary.pool_size, why);
}
Result<void> checkSecondaryPool(const config::Config& c, std::string* why) {
  return checkPool("index.secondary.pool_size", c.index.secondary.pool_size, why);
}
Result<void> checkEnabledHost(const config::Config& c, std::string* why) {
  if (c.wasm.enabled) return checkHost(c, why);
  return {};
}
Result<void> checkMessageSize(const config::Config& c, std::string* why) {
  // Every frame a client may send before its login must also pass the
  // limit every frame meets, or some logins (the admin's among them)
  // would be cut off with no way back but editing the file.
  constexpr size_t kLoginFrame = tcp::server::Session::kMaxLoginFrameSize;
  if (c.limits.max_message_size < kLoginFrame) {
    return refuse(Error::InvalidConfig, why,
                  "'limits.max_message_size' must be at least " + std::to_string(kLoginFrame) +
                      " bytes, the largest frame a login may take");
  }
  return {};
}
Result<void> checkSessions(const config::Config& c, std::string* why) {
  if (c.max_sessions == 0) {
    return refuse(Error::InvalidConfig, why,
                  "'max_sessions' must be at least 1, or no one could log in");
  }
  return {};
}
Result<void> checkUnauthenticated(const config::Config& c, std::string* why) {
  if (c.session.max_unauthenticated == 0) {
    return refuse(Error::InvalidConfig, why,
                  "'session.max_unauthenticated' must be at least 1, or no connection could "
                  "log in");
  }
  return {};
}

// In order: the first rule broken names the reason. The front's host is
// checked whether or not the front runs now (a later start with it
// enabled would otherwise fail), and again with the flag, so that turning
// the front on over a host it cannot listen on is the change's doing.
constexpr Rule kRules[] = {
    {{"index.primary.pool_size"}, &checkPrimaryPool},
    {{"wasm.enabled", "wasm.http.host"}, &checkEnabledHost},
    {{"wasm.min_instances", "wasm.max_instances"}, &checkInstances},
    {{"wasm.call_timeout_ms", "wasm.max_memory_mb"}, &checkCallLimits},
    {{"wasm.http.host"}, &checkHost},
    {{"index.secondary.pool_size"}, &checkSecondaryPool},
    {{"limits.max_message_size"}, &checkMessageSize},
    {{"max_sessions"}, &checkSessions},
    {{"session.max_unauthenticated"}, &checkUnauthenticated},
};

// Whether every key of `rule` holds in `c` the value it holds in `before`.
bool untouched(const Rule& rule, const config::Config& c, const config::Config& before) {
  for (std::string_view path : rule.keys) {
    if (path.empty()) continue;
    const config_keys::Key* key = config_keys::find(path);
    if (key != nullptr && !config_keys::sameValue(*key, c, before)) return false;
  }
  return true;
}

}  // namespace

Result<void> checkChange(const config::Config& c, std::string* why,
                         const config::Config* before) {
  for (const Rule& rule : kRules) {
    std::string text;
    if (rule.check(c, &text)) continue;
    if (before != nullptr && untouched(rule, c, *before)) continue;
    ORV_TRY(rule.check(c, why));
  }
  // Last: the rules above say why their values cannot serve.
  return checkRanges(c, before, why);
}

}  // namespace common::config_check
