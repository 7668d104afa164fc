#pragma once
// The database server's configuration record, read from "config.yaml".
//
// Each key of the file is a field of the same name and each section a nested
// record; a key inside a section is named by its dotted path (`replica.enabled`
// is `enabled` in `replica`). The default member initialisers below are the
// defaults a missing key takes; fields marked "required" have no default: a
// file without them does not load. Four values are derived from `base_dir`
// after every load, whatever the file says for them: `paths.vlog` =
// base_dir + "/logs", `paths.wal` = base_dir + "/wals", `paths.index` =
// base_dir + "/indexes", `logging.path` = base_dir + "/orvane.log" (plain
// concatenation: a trailing "/" in base_dir gives a doubled slash).
//
// The record only: config_yaml_reader loads it from "config.yaml",
// config_yaml_writer writes it back, config_bson maps it to and from the
// GetConfig and SetConfig documents.
//
// Thread-safety: none. The record is built at start-up and then shared by
// reference; the admin operations change it in place.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/src/wasm/hosting_config.h"

namespace common::config {

// Node role. Not stored: computed from the text `service_type` on each use,
// so Promote and Demote take effect without a restart.
enum class ServiceType : uint8_t {
  command = 0,
  query = 1,
  standalone = 2,
};

// "command" and "query" by exact comparison; every other text, the empty one
// and other cases included, is standalone.
ServiceType serviceTypeFromString(std::string_view text);
// True for command and standalone: the roles that accept writes and ship them.
bool isPrimary(ServiceType type);

struct TlsConfig {
  bool enabled = false;
  std::string cert_file;  // PEM certificate chain, read when enabled
  std::string key_file;   // PEM private key, read when enabled
  bool operator==(const TlsConfig&) const = default;
};

struct SessionConfig {
  uint64_t idle_timeout_ms = 0;  // required
  // A connection that has not logged in this long after it was accepted
  // is closed; 0 waits without limit. Short, so that connections which
  // never log in cannot hold the server's room for long.
  uint64_t login_timeout_ms = 10000;
  // Connections that have not logged in yet, served at once. They do not
  // count against `max_sessions` (which counts logged-in connections), so
  // they can never take a logged-in session's place; one address may hold
  // at most a quarter of them (at least 1), so one client cannot take them
  // all.
  uint32_t max_unauthenticated = 128;
  // A reply of which no byte can be sent for this long ends its session (a
  // client that does not read its replies); 0 waits without limit.
  uint64_t send_timeout_ms = 30000;
  bool operator==(const SessionConfig&) const = default;
};

// Sizes in bytes.
struct BuffersConfig {
  uint64_t memtable = 0;  // required; the active memtable is flushed at this size
  uint64_t vlog = 0;      // required; each value log's write buffer
  uint64_t wal = 0;       // required; the write-ahead log's buffer
  bool operator==(const BuffersConfig&) const = default;
};

struct LogArchiveConfig {
  bool enabled = false;           // required
  std::string dest_path;          // required
  uint32_t retain_logs_days = 0;  // required
  bool operator==(const LogArchiveConfig&) const = default;
};

struct DurabilityConfig {
  bool enabled = false;              // required; carried, no component acts on it
  int64_t flush_interval_in_ms = 0;  // required
  LogArchiveConfig log_archive;      // required section
  bool operator==(const DurabilityConfig&) const = default;
};

// Sizes in bytes.
struct FileSizesConfig {
  uint64_t vlog = 0;  // required; largest value-log file
  uint64_t wal = 0;   // required; a write-ahead log file rotates at this size
  bool operator==(const FileSizesConfig&) const = default;
};

// Derived from base_dir after every load (see above).
struct PathsConfig {
  std::string vlog;
  std::string wal;
  std::string index;
  bool operator==(const PathsConfig&) const = default;
};

struct PoolConfig {
  uint32_t pool_size = 0;  // required; pages
  bool operator==(const PoolConfig&) const = default;
};

struct IndexConfig {
  PoolConfig primary;    // required section
  PoolConfig secondary;  // required section
  bool operator==(const IndexConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  uint64_t capacity = 10000;  // documents; 0 means no cache
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string path;  // derived: base_dir + "/orvane.log"
  std::string level = "info";
  uint32_t max_size_mb = 10;
  uint32_t max_files = 5;
  bool operator==(const LoggingConfig&) const = default;
};

struct GcConfig {
  uint16_t dead_ratio = 0;  // required; carried, no component acts on it
  bool operator==(const GcConfig&) const = default;
};

// The published initial key of the "admin" user, the default of
// `security.admin_default_key` (kept by the security module).
std::string defaultAdminKey();

struct SecurityConfig {
  uint32_t max_failed_attempts = 5;
  int64_t lockout_duration_ms = 900000;
  uint32_t lockout_multiplier = 2;
  // API key (Base64 text) given to the "admin" user created on the first
  // start. A secret: written back to "config.yaml" but never sent to
  // clients (toBson leaves it out, applyBson never changes it).
  std::string admin_default_key = defaultAdminKey();
  bool operator==(const SecurityConfig&) const = default;
};

struct LimitsConfig {
  uint32_t max_batch_size = 10000;
  uint64_t max_message_size = 16777216;  // bytes
  bool operator==(const LimitsConfig&) const = default;
};

struct ReplicaConfig {
  bool enabled = false;  // effective only on a "command" node
  uint64_t sync_interval_ms = 5000;
  std::string address;
  uint16_t port = 0;
  // Login of the command node on its query node, which takes replicated
  // changes only from an admin user.
  std::string user_id = "admin";
  // API key of `user_id`; empty means the `security.admin_default_key`
  // setting. A secret, like that one: written back to "config.yaml" but
  // never sent to clients.
  std::string key;
  // Written by an older version: the key `user_id` had on the query node
  // while a change of `key` was on its way (as secret as `key`). Read once,
  // when the replication login's own file of keys does not exist yet.
  std::string previous_key;
  bool operator==(const ReplicaConfig&) const = default;
};

// Largest value of `max_sessions` (an unsigned 31-bit key).
inline constexpr uint32_t kMaxSessionsLimit = 0x7FFFFFFF;

struct Config {
  std::string name;
  std::string address;  // required
  uint16_t port = 0;    // required
  TlsConfig tls;        // required section
  std::string service_type = "standalone";
  uint32_t max_sessions = 0;  // required; 0 to kMaxSessionsLimit
  std::string base_dir;       // required
  // Where a backup without a path of its own goes; read as exchange_dir
  // when the file leaves it empty.
  std::string backup_dir;
  // The folder that the files of the admin operations Export, Import,
  // Backup and Restore must lie in or below, however their paths are
  // spelled or linked (a restore into base_dir aside); empty: any folder
  // that is not the server's own. Set in "config.yaml" only: SetConfig
  // neither changes it nor, while it is set, moves the log archive.
  std::string exchange_dir;
  SessionConfig session;        // required section
  BuffersConfig buffers;        // required section
  DurabilityConfig durability;  // required section
  FileSizesConfig file_sizes;   // required section
  PathsConfig paths;
  IndexConfig index;  // required section
  CacheConfig cache;
  LoggingConfig logging;
  GcConfig gc;  // required section
  SecurityConfig security;
  LimitsConfig limits;
  ReplicaConfig replica;
  wasm::hosting_config::WasmConfig wasm;

  bool operator==(const Config&) const = default;

  ServiceType getServiceType() const { return serviceTypeFromString(service_type); }
};

}  // namespace common::config
