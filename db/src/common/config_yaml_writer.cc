#include "db/src/common/config_yaml_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "db/src/common/config_yaml_reader.h"
#include "lib/utils/path.h"
#include "lib/utils/utf8.h"

namespace common::config_yaml_writer {

using utils::fail;
using utils::Result;

namespace {

Result<void> writeAllFd(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(utils::errorFromErrno(errno, path));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// `text` as a YAML double-quoted scalar. Quotes, backslashes, control
// characters, and the characters YAML would fold as line breaks or refuse
// as unprintable are escaped, so the scalar reads back as exactly `text` and
// can never end the line early or start a new key.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = 0;
    if (auto d = utils::utf8::decode(text, i)) {
      cp = d->code_point;
      n = d->length;
    } else {
      // Not UTF-8: YAML cannot hold the byte; its escape reads back as the
      // code point of that value, which is the closest a YAML file allows.
      cp = static_cast<uint8_t>(text[i]);
      n = 1;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (n == 1 && cp >= 0x80)) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

class YamlWriter {
 public:
  void text(std::string_view key, std::string_view value) { line(key, quoted(value)); }
  void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  template <typename T>
  void number(std::string_view key, T value) {
    line(key, std::to_string(value));
  }
  void section(std::string_view key) {
    out_ += key;
    out_ += '\n';
  }
  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += value;
    out_ += '\n';
  }
  std::string out_;
};

}  // namespace

std::string toYaml(const config::Config& c) {
  YamlWriter w;
  if (!c.name.empty()) w.text("name: ", c.name);
  w.text("address: ", c.address);
  w.number("port: ", c.port);
  w.text("service_type: ", c.service_type);
  w.number("max_sessions: ", c.max_sessions);
  w.section("tls:");
  w.boolean("  enabled: ", c.tls.enabled);
  w.text("  cert_file: ", c.tls.cert_file);
  w.text("  key_file: ", c.tls.key_file);
  w.section("session:");
  w.number("  idle_timeout_ms: ", c.session.idle_timeout_ms);
  w.number("  login_timeout_ms: ", c.session.login_timeout_ms);
  w.number("  max_unauthenticated: ", c.session.max_unauthenticated);
  w.number("  send_timeout_ms: ", c.session.send_timeout_ms);
  w.section("buffers:");
  w.number("  memtable: ", c.buffers.memtable);
  w.number("  vlog: ", c.buffers.vlog);
  w.number("  wal: ", c.buffers.wal);
  w.section("durability:");
  w.boolean("  enabled: ", c.durability.enabled);
  w.number("  flush_interval_in_ms: ", c.durability.flush_interval_in_ms);
  w.section("  log_archive:");
  w.boolean("    enabled: ", c.durability.log_archive.enabled);
  w.text("    dest_path: ", c.durability.log_archive.dest_path);
  w.number("    retain_logs_days: ", c.durability.log_archive.retain_logs_days);
  w.section("file_sizes:");
  w.number("  vlog: ", c.file_sizes.vlog);
  w.number("  wal: ", c.file_sizes.wal);
  w.section("index:");
  w.section("  primary:");
  w.number("    pool_size: ", c.index.primary.pool_size);
  w.section("  secondary:");
  w.number("    pool_size: ", c.index.secondary.pool_size);
  w.section("cache:");
  w.boolean("  enabled: ", c.cache.enabled);
  w.number("  capacity: ", c.cache.capacity);
  w.section("logging:");
  w.text("  path: ", c.logging.path);
  w.text("  level: ", c.logging.level);
  w.number("  max_size_mb: ", c.logging.max_size_mb);
  w.number("  max_files: ", c.logging.max_files);
  w.section("gc:");
  w.number("  dead_ratio: ", c.gc.dead_ratio);
  w.section("limits:");
  w.number("  max_batch_size: ", c.limits.max_batch_size);
  w.number("  max_message_size: ", c.limits.max_message_size);
  w.section("security:");
  w.number("  max_failed_attempts: ", c.security.max_failed_attempts);
  w.number("  lockout_duration_ms: ", c.security.lockout_duration_ms);
  w.number("  lockout_multiplier: ", c.security.lockout_multiplier);
  w.text("  admin_default_key: ", c.security.admin_default_key);
  w.section("replica:");
  w.boolean("  enabled: ", c.replica.enabled);
  w.number("  sync_interval_ms: ", c.replica.sync_interval_ms);
  w.text("  address: ", c.replica.address);
  w.number("  port: ", c.replica.port);
  w.text("  user_id: ", c.replica.user_id);
  w.text("  key: ", c.replica.key);
  if (!c.replica.previous_key.empty()) w.text("  previous_key: ", c.replica.previous_key);
  w.section("wasm:");
  w.boolean("  enabled: ", c.wasm.enabled);
  w.number("  min_instances: ", c.wasm.min_instances);
  w.number("  max_instances: ", c.wasm.max_instances);
  w.boolean("  autoscale: ", c.wasm.autoscale);
  w.number("  call_timeout_ms: ", c.wasm.call_timeout_ms);
  w.number("  max_memory_mb: ", c.wasm.max_memory_mb);
  w.section("  http:");
  w.text("    host: ", c.wasm.http.host);
  w.number("    port: ", c.wasm.http.port);
  w.number("    max_connections: ", c.wasm.http.max_connections);
  w.number("    max_body_size: ", c.wasm.http.max_body_size);
  w.number("    max_body_bytes_in_flight: ", c.wasm.http.max_body_bytes_in_flight);
  w.number("    idle_timeout_ms: ", c.wasm.http.idle_timeout_ms);
  w.text("base_dir: ", c.base_dir);
  if (!c.backup_dir.empty()) w.text("backup_dir: ", c.backup_dir);
  if (!c.exchange_dir.empty()) w.text("exchange_dir: ", c.exchange_dir);
  w.section("paths:");
  w.text("  vlog: ", c.paths.vlog);
  w.text("  wal: ", c.paths.wal);
  w.text("  index: ", c.paths.index);
  return w.take();
}

Result<void> save(const config::Config& config, std::string_view dir) {
  const std::string text = toYaml(config);
  const std::string target = utils::path::join(dir, config_yaml_reader::kFileName);
  // A name of its own per save, so two saves never write one temporary file.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = utils::path::join(dir, ".config.yaml.tmp-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(counter.fetch_add(1)));
  // The file holds the admin key: it is its owner's alone (0600, created so
  // under any umask).
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(utils::errorFromErrno(errno, tmp));
  Result<void> r = writeAllFd(fd, text, tmp);
  if (r && ::fsync(fd) != 0) r = fail(utils::errorFromErrno(errno, tmp));
  if (::close(fd) != 0 && r) r = fail(utils::errorFromErrno(errno, tmp));
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0)
    r = fail(utils::errorFromErrno(errno, target));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is durable only once the directory entry is.
  const std::string dir_path = dir.empty() ? std::string(".") : std::string(dir);
  const int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(utils::errorFromErrno(errno, dir_path));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(utils::errorFromErrno(err, dir_path));
  return {};
}

}  // namespace common::config_yaml_writer
