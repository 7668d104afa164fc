/*
 * Ties the dotted path of a setting to its member of the configuration record through one constant
 * table, so that lookup, comparison and copying share the same rows. A caller gets a row from find
 * or elementKey, or walks keys(), and then hands it with a record to fieldOf, which returns a
 * typed pointer into that record. sameValue, copyValue and firstDifference build on those pointers
 * and need no code per setting. Section rows carry no accessor, so isSection must be ruled out
 * before a field is asked for. Nothing here checks ranges; config_check does that with the same
 * rows.
 */
#include "db/src/common/config_keys.h"

#include <cassert>
#include <limits>
#include <type_traits>

namespace common::config_keys {

namespace {

using config::Config;
constexpr Need kReq = Need::kRequired;
constexpr Need kDef = Need::kDefault;
// A value row marked kLive also needs a row in config_check's range table: checkRanges walks that
// table, so a key absent from it would meet no range check.
constexpr Change kLive = Change::kLive;
constexpr Change kFixed = Change::kFixed;
constexpr Change kHidden = Change::kHidden;

// A section row and a value row. FIELD names the member of Config.
#define ORV_SECTION(path, type, need, change) {path, type, need, change, false, 0, nullptr}
// The lambda captures nothing, so it converts to a plain function pointer and the table can stay
// constexpr. `member` may be a nested name: tls.enabled expands to &c.tls.enabled. The C++ type of
// the member picks the alternative of Field, not the `type` text, so the two must be kept in step
// by hand. The 0 means no limit of its own, and maxOf then falls back to the integer type's.
#define ORV_KEY(path, type, need, change, member) \
  {path, type, need, change, false, 0, [](Config& c) -> Field { return &c.member; }}
// Differs from ORV_KEY in the fixed "text" type and in the flag set to true.
#define ORV_KEY_OMIT_EMPTY(path, need, change, member) \
  {path, "text", need, change, true, 0, [](Config& c) -> Field { return &c.member; }}

// Row order matters: a section stands before its keys, and firstDifference reports the earliest
// row that differs. A member of Config without a row is invisible to find, sameValue and
// firstDifference. The max_sessions row is written out because it carries its own maximum, which
// the macros leave at 0.
constexpr Key kKeys[] = {
    ORV_KEY_OMIT_EMPTY("name", kDef, kFixed, name),
    ORV_KEY("address", "text", kReq, kFixed, address),
    ORV_KEY("port", "u16", kReq, kFixed, port),
    ORV_SECTION("tls", "TlsConfig", kReq, kFixed),
    ORV_KEY("tls.enabled", "bool", kDef, kFixed, tls.enabled),
    ORV_KEY("tls.cert_file", "text", kDef, kFixed, tls.cert_file),
    ORV_KEY("tls.key_file", "text", kDef, kFixed, tls.key_file),
    ORV_KEY("service_type", "text", kDef, kFixed, service_type),
    {"max_sessions", "u31", kReq, kLive, false, config::kMaxSessionsLimit,
     [](Config& c) -> Field { return &c.max_sessions; }},
    ORV_KEY("base_dir", "text", kReq, kFixed, base_dir),
    ORV_KEY_OMIT_EMPTY("backup_dir", kDef, kLive, backup_dir),
    ORV_KEY_OMIT_EMPTY("exchange_dir", kDef, kFixed, exchange_dir),

    ORV_SECTION("session", "SessionConfig", kReq, kLive),
    ORV_KEY("session.idle_timeout_ms", "u64", kReq, kLive, session.idle_timeout_ms),
    ORV_KEY("session.login_timeout_ms", "u64", kDef, kLive, session.login_timeout_ms),
    ORV_KEY("session.max_unauthenticated", "u32", kDef, kLive, session.max_unauthenticated),
    ORV_KEY("session.send_timeout_ms", "u64", kDef, kLive, session.send_timeout_ms),

    ORV_SECTION("buffers", "BuffersConfig", kReq, kLive),
    ORV_KEY("buffers.memtable", "u64", kReq, kLive, buffers.memtable),
    ORV_KEY("buffers.vlog", "u64", kReq, kLive, buffers.vlog),
    ORV_KEY("buffers.wal", "u64", kReq, kLive, buffers.wal),

    ORV_SECTION("durability", "DurabilityConfig", kReq, kLive),
    ORV_KEY("durability.enabled", "bool", kReq, kLive, durability.enabled),
    ORV_KEY("durability.flush_interval_in_ms", "i64", kReq, kLive,
            durability.flush_interval_in_ms),
    ORV_SECTION("durability.log_archive", "LogArchiveConfig", kReq, kLive),
    ORV_KEY("durability.log_archive.enabled", "bool", kReq, kLive,
            durability.log_archive.enabled),
    ORV_KEY("durability.log_archive.dest_path", "text", kReq, kLive,
            durability.log_archive.dest_path),
    ORV_KEY("durability.log_archive.retain_logs_days", "u32", kReq, kLive,
            durability.log_archive.retain_logs_days),

    ORV_SECTION("file_sizes", "FileSizesConfig", kReq, kLive),
    ORV_KEY("file_sizes.vlog", "u64", kReq, kLive, file_sizes.vlog),
    ORV_KEY("file_sizes.wal", "u64", kReq, kLive, file_sizes.wal),

    // Derived from base_dir after every load: written, never reported.
    ORV_SECTION("paths", "PathsConfig", kDef, kHidden),
    ORV_KEY("paths.vlog", "text", kDef, kHidden, paths.vlog),
    ORV_KEY("paths.wal", "text", kDef, kHidden, paths.wal),
    ORV_KEY("paths.index", "text", kDef, kHidden, paths.index),

    ORV_SECTION("index", "IndexConfig", kReq, kLive),
    ORV_SECTION("index.primary", "PoolConfig", kReq, kLive),
    ORV_KEY("index.primary.pool_size", "u32", kReq, kLive, index.primary.pool_size),
    ORV_SECTION("index.secondary", "PoolConfig", kReq, kLive),
    ORV_KEY("index.secondary.pool_size", "u32", kReq, kLive, index.secondary.pool_size),

    ORV_SECTION("cache", "CacheConfig", kDef, kLive),
    ORV_KEY("cache.enabled", "bool", kDef, kLive, cache.enabled),
    ORV_KEY("cache.capacity", "u64", kDef, kLive, cache.capacity),

    ORV_SECTION("logging", "LoggingConfig", kDef, kLive),
    // Derived from base_dir: reported, but the log is always base_dir's.
    ORV_KEY("logging.path", "text", kDef, kFixed, logging.path),
    ORV_KEY("logging.level", "text", kDef, kLive, logging.level),
    ORV_KEY("logging.max_size_mb", "u32", kDef, kLive, logging.max_size_mb),
    ORV_KEY("logging.max_files", "u32", kDef, kLive, logging.max_files),

    ORV_SECTION("gc", "GcConfig", kReq, kLive),
    ORV_KEY("gc.dead_ratio", "u16", kReq, kLive, gc.dead_ratio),

    ORV_SECTION("security", "SecurityConfig", kDef, kLive),
    ORV_KEY("security.max_failed_attempts", "u32", kDef, kLive, security.max_failed_attempts),
    ORV_KEY("security.lockout_duration_ms", "i64", kDef, kLive, security.lockout_duration_ms),
    ORV_KEY("security.lockout_multiplier", "u32", kDef, kLive, security.lockout_multiplier),
    ORV_KEY("security.admin_default_key", "text", kDef, kHidden, security.admin_default_key),

    ORV_SECTION("limits", "LimitsConfig", kDef, kLive),
    ORV_KEY("limits.max_batch_size", "u32", kDef, kLive, limits.max_batch_size),
    ORV_KEY("limits.max_message_size", "u64", kDef, kLive, limits.max_message_size),

    ORV_SECTION("replica", "ReplicaConfig", kDef, kLive),
    ORV_KEY("replica.enabled", "bool", kDef, kLive, replica.enabled),
    ORV_KEY("replica.sync_interval_ms", "u64", kDef, kLive, replica.sync_interval_ms),
    ORV_KEY("replica.address", "text", kDef, kLive, replica.address),
    ORV_KEY("replica.port", "u16", kDef, kLive, replica.port),
    // The replication login: changed through the keys' own operations.
    ORV_KEY("replica.user_id", "text", kDef, kHidden, replica.user_id),
    ORV_KEY("replica.key", "text", kDef, kHidden, replica.key),
    {"replica.previous_key", "text", kDef, kHidden, true, 0,
     [](Config& c) -> Field { return &c.replica.previous_key; }},

    ORV_SECTION("wasm", "WasmConfig", kDef, kLive),
    ORV_KEY("wasm.enabled", "bool", kDef, kLive, wasm.enabled),
    ORV_KEY("wasm.min_instances", "u16", kDef, kLive, wasm.min_instances),
    ORV_KEY("wasm.max_instances", "u16", kDef, kLive, wasm.max_instances),
    ORV_KEY("wasm.autoscale", "bool", kDef, kLive, wasm.autoscale),
    ORV_KEY("wasm.call_timeout_ms", "u32", kDef, kLive, wasm.call_timeout_ms),
    ORV_KEY("wasm.max_memory_mb", "u32", kDef, kLive, wasm.max_memory_mb),
    ORV_SECTION("wasm.http", "HttpConfig", kDef, kLive),
    ORV_KEY("wasm.http.host", "text", kDef, kLive, wasm.http.host),
    ORV_KEY("wasm.http.port", "u16", kDef, kLive, wasm.http.port),
    ORV_KEY("wasm.http.max_connections", "u32", kDef, kLive, wasm.http.max_connections),
    ORV_KEY("wasm.http.max_header_size", "u32", kDef, kLive, wasm.http.max_header_size),
    ORV_KEY("wasm.http.max_body_size", "u32", kDef, kLive, wasm.http.max_body_size),
    ORV_KEY("wasm.http.max_body_bytes_in_flight", "u64", kDef, kLive,
            wasm.http.max_body_bytes_in_flight),
    ORV_KEY("wasm.http.max_response_bytes_in_flight", "u64", kDef, kLive,
            wasm.http.max_response_bytes_in_flight),
    ORV_KEY("wasm.http.response_buffer_size", "u32", kDef, kLive,
            wasm.http.response_buffer_size),
    ORV_KEY("wasm.http.idle_timeout_ms", "u32", kDef, kLive, wasm.http.idle_timeout_ms),
    ORV_KEY("wasm.http.max_requests_per_connection", "u32", kDef, kLive,
            wasm.http.max_requests_per_connection),
    ORV_KEY("wasm.http.static_dir", "optional text", kDef, kLive, wasm.http.static_dir),
    ORV_KEY("wasm.http.drain_timeout_ms", "u32", kDef, kLive, wasm.http.drain_timeout_ms),
};

#undef ORV_SECTION
#undef ORV_KEY
#undef ORV_KEY_OMIT_EMPTY

}  // namespace

// Cuts after the last dot: "index.primary.pool_size" gives "pool_size", and "max_sessions",
// without a dot, is returned whole. The view points into the row's path, so nothing is allocated.
std::string_view Key::leaf() const {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The other half of leaf: "index.primary.pool_size" gives "index.primary", and a top-level key
// gives an empty view, which elementKey takes as the top level.
std::string_view Key::parent() const {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// Counts dots, so "max_sessions" is at 0 and "wasm.http.port" at 2.
size_t Key::depth() const {
  size_t n = 0;
  for (char c : path) n += c == '.';
  return n;
}

std::span<const Key> keys() { return kKeys; }

// A linear scan by exact, case-sensitive match. The pointer is into the constant table and stays
// valid for the whole run. Sections are found too, so a result that is not null may still have no
// field.
const Key* find(std::string_view path) {
  for (const Key& k : kKeys) {
    if (k.path == path) return &k;
  }
  return nullptr;
}

// The key must not be a section: its accessor is null, and with asserts compiled out the call
// would go through that null pointer. The result points into `c` and must not outlive it.
Field fieldOf(const Key& key, const config::Config& c) {
  assert(!key.isSection());
  // The accessor takes a mutable record only to serve readers and writers
  // with one table; the caller of this function only reads.
  return key.field(const_cast<config::Config&>(c));
}

// Only the alternative held by `field` matters; the pointer is not read. This is an upper bound
// alone, so a signed key needs its own check for negative values.
uint64_t maxOf(const Key& key, const Field& field) {
  // The row's own limit wins over the type's: max_sessions gives kMaxSessionsLimit, while "port",
  // with 0 here, gives 65535.
  if (key.max != 0) return key.max;
  if (std::holds_alternative<uint16_t*>(field)) return std::numeric_limits<uint16_t>::max();
  if (std::holds_alternative<uint32_t*>(field)) return std::numeric_limits<uint32_t>::max();
  if (std::holds_alternative<uint64_t*>(field)) return std::numeric_limits<uint64_t>::max();
  if (std::holds_alternative<int64_t*>(field)) return std::numeric_limits<int64_t>::max();
  assert(false && "not an integer key");
  return 0;
}

// Joins the parts with a dot only inside a section: "wasm.http" and "port" look up
// "wasm.http.port", while an empty section and "port" look up "port". An unknown name gives
// nullptr.
const Key* elementKey(std::string_view section, std::string_view name) {
  std::string path(section);
  if (!path.empty()) path += '.';
  path += name;
  return find(path);
}

bool sameValue(const Key& key, const config::Config& a, const config::Config& b) {
  // A section counts as equal because its keys have rows of their own; this also keeps fieldOf
  // from being called on it.
  if (key.isSection()) return true;
  return std::visit(
      [](const auto& x, const auto& y) -> bool {
        using X = std::decay_t<decltype(x)>;
        using Y = std::decay_t<decltype(y)>;
        // std::visit compiles the lambda for every pair of alternatives, so mismatched types must
        // be discarded at compile time. At run time both sides come from the same accessor and
        // hold the same one.
        if constexpr (std::is_same_v<X, Y> && !std::is_same_v<X, std::monostate>) {
          // Compares the values, not the pointers, which differ between two records. For an
          // optional text, absent and present but empty are different values.
          return *x == *y;
        } else {
          return std::is_same_v<X, Y>;
        }
      },
      fieldOf(key, a), fieldOf(key, b));
}

// Changes this one member of `to` and checks no range. The key must be a value key, since the
// accessor is called without a section test.
void copyValue(const Key& key, const config::Config& from, config::Config& to) {
  std::visit(
      [](const auto& dst, const auto& src) {
        using D = std::decay_t<decltype(dst)>;
        if constexpr (std::is_same_v<D, std::decay_t<decltype(src)>> &&
                      !std::is_same_v<D, std::monostate>) {
          *dst = *src;
        }
      },
      key.field(to), fieldOf(key, from));
}

// Covers hidden and fixed keys as well as live ones. If "port" and "wasm.enabled" both differ, the
// result is "port", the earlier row; an empty string means that no listed value differs.
std::string firstDifference(const config::Config& a, const config::Config& b) {
  for (const Key& k : kKeys) {
    if (!sameValue(k, a, b)) return std::string(k.path);
  }
  return {};
}

}  // namespace common::config_keys
