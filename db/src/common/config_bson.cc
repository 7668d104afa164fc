#include "db/src/common/config_bson.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/utf8.h"

namespace common::config_bson {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Unsigned 32-bit values above the int32 range keep their exact value as
// int64 rather than turning negative.
Result<void> putU32(bson::BsonDocument& d, std::string_view name, uint32_t v) {
  if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return d.putInt64(name, static_cast<int64_t>(v));
  }
  return d.putInt32(name, static_cast<int32_t>(v));
}

Result<void> putU64(bson::BsonDocument& d, std::string_view name, uint64_t v) {
  return d.putInt64(name, static_cast<int64_t>(v));
}

// Reads the keys of one section of a SetConfig document. A section the
// document does not hold reads as one without keys, so its keys keep their
// values.
class BsonApplier {
 public:
  explicit BsonApplier(std::optional<bson::BsonDocument> doc) : doc_(std::move(doc)) {}

  // Fails with TypeMismatch when `name` is there but not a document.
  Result<BsonApplier> section(std::string_view name) const {
    if (!doc_) return BsonApplier(std::nullopt);
    ORV_ASSIGN_OR_RETURN(auto d, doc_->getDocument(name));
    return BsonApplier(std::move(d));
  }

  Result<void> text(std::string_view name, std::string* out) const {
    if (!doc_) return {};
    ORV_ASSIGN_OR_RETURN(auto v, doc_->getString(name));
    if (!v) return {};
    if (!utils::utf8::isValid(*v)) return fail(Error::InvalidUtf8);
    if (*out != *v) out->assign(*v);
    return {};
  }

  Result<void> boolean(std::string_view name, bool* out) const {
    if (!doc_) return {};
    ORV_ASSIGN_OR_RETURN(auto v, doc_->getBool(name));
    if (v) *out = *v;
    return {};
  }

  // An int32 or int64 within [lo, hi]; a value outside is refused rather
  // than cut to the key's width, which would turn e.g. -1 into the largest
  // size or 65,537 into port 1.
  template <typename T>
  Result<void> integer(std::string_view name, T* out, int64_t lo, int64_t hi) const {
    if (!doc_) return {};
    ORV_ASSIGN_OR_RETURN(auto v, doc_->getInt64(name));
    if (!v) return {};
    if (*v < lo || *v > hi) return fail(Error::Overflow);
    *out = static_cast<T>(*v);
    return {};
  }
  // The full range of T, as far as int64 reaches.
  template <typename T>
  Result<void> integer(std::string_view name, T* out) const {
    constexpr uint64_t kTypeMax = std::numeric_limits<T>::max();
    constexpr int64_t kMax = kTypeMax > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                 ? std::numeric_limits<int64_t>::max()
                                 : static_cast<int64_t>(kTypeMax);
    return integer(name, out, static_cast<int64_t>(std::numeric_limits<T>::min()), kMax);
  }

 private:
  std::optional<bson::BsonDocument> doc_;
};

Result<void> applyTo(const bson::BsonDocument& doc, config::Config* c) {
  const BsonApplier top{std::optional<bson::BsonDocument>(doc)};
  ORV_TRY(top.text("backup_dir", &c->backup_dir));
  ORV_TRY(top.integer("max_sessions", &c->max_sessions, 0, config::kMaxSessionsLimit));

  ORV_ASSIGN_OR_RETURN(auto session, top.section("session"));
  ORV_TRY(session.integer("idle_timeout_ms", &c->session.idle_timeout_ms));
  ORV_TRY(session.integer("login_timeout_ms", &c->session.login_timeout_ms));
  ORV_TRY(session.integer("max_unauthenticated", &c->session.max_unauthenticated));
  ORV_TRY(session.integer("send_timeout_ms", &c->session.send_timeout_ms));

  ORV_ASSIGN_OR_RETURN(auto buffers, top.section("buffers"));
  ORV_TRY(buffers.integer("memtable", &c->buffers.memtable));
  ORV_TRY(buffers.integer("vlog", &c->buffers.vlog));
  ORV_TRY(buffers.integer("wal", &c->buffers.wal));

  auto& d = c->durability;
  ORV_ASSIGN_OR_RETURN(auto durability, top.section("durability"));
  ORV_TRY(durability.boolean("enabled", &d.enabled));
  ORV_TRY(durability.integer("flush_interval_in_ms", &d.flush_interval_in_ms));
  ORV_ASSIGN_OR_RETURN(auto archive, durability.section("log_archive"));
  ORV_TRY(archive.boolean("enabled", &d.log_archive.enabled));
  ORV_TRY(archive.text("dest_path", &d.log_archive.dest_path));
  ORV_TRY(archive.integer("retain_logs_days", &d.log_archive.retain_logs_days));

  ORV_ASSIGN_OR_RETURN(auto file_sizes, top.section("file_sizes"));
  ORV_TRY(file_sizes.integer("vlog", &c->file_sizes.vlog));
  ORV_TRY(file_sizes.integer("wal", &c->file_sizes.wal));

  ORV_ASSIGN_OR_RETURN(auto index, top.section("index"));
  ORV_ASSIGN_OR_RETURN(auto primary, index.section("primary"));
  ORV_TRY(primary.integer("pool_size", &c->index.primary.pool_size));
  ORV_ASSIGN_OR_RETURN(auto secondary, index.section("secondary"));
  ORV_TRY(secondary.integer("pool_size", &c->index.secondary.pool_size));

  ORV_ASSIGN_OR_RETURN(auto cache, top.section("cache"));
  ORV_TRY(cache.boolean("enabled", &c->cache.enabled));
  ORV_TRY(cache.integer("capacity", &c->cache.capacity));

  ORV_ASSIGN_OR_RETURN(auto logging, top.section("logging"));
  ORV_TRY(logging.text("path", &c->logging.path));
  ORV_TRY(logging.text("level", &c->logging.level));
  ORV_TRY(logging.integer("max_size_mb", &c->logging.max_size_mb));
  ORV_TRY(logging.integer("max_files", &c->logging.max_files));

  ORV_ASSIGN_OR_RETURN(auto gc, top.section("gc"));
  ORV_TRY(gc.integer("dead_ratio", &c->gc.dead_ratio));

  ORV_ASSIGN_OR_RETURN(auto security, top.section("security"));
  ORV_TRY(security.integer("max_failed_attempts", &c->security.max_failed_attempts));
  ORV_TRY(security.integer("lockout_duration_ms", &c->security.lockout_duration_ms));
  ORV_TRY(security.integer("lockout_multiplier", &c->security.lockout_multiplier));

  ORV_ASSIGN_OR_RETURN(auto limits, top.section("limits"));
  ORV_TRY(limits.integer("max_batch_size", &c->limits.max_batch_size));
  ORV_TRY(limits.integer("max_message_size", &c->limits.max_message_size));

  ORV_ASSIGN_OR_RETURN(auto replica, top.section("replica"));
  ORV_TRY(replica.boolean("enabled", &c->replica.enabled));
  ORV_TRY(replica.integer("sync_interval_ms", &c->replica.sync_interval_ms));
  ORV_TRY(replica.text("address", &c->replica.address));
  ORV_TRY(replica.integer("port", &c->replica.port));

  ORV_ASSIGN_OR_RETURN(auto wasm, top.section("wasm"));
  ORV_TRY(wasm.boolean("enabled", &c->wasm.enabled));
  ORV_TRY(wasm.integer("min_instances", &c->wasm.min_instances));
  ORV_TRY(wasm.integer("max_instances", &c->wasm.max_instances));
  ORV_TRY(wasm.boolean("autoscale", &c->wasm.autoscale));

  auto& h = c->wasm.http;
  ORV_ASSIGN_OR_RETURN(auto http, wasm.section("http"));
  ORV_TRY(http.text("host", &h.host));
  ORV_TRY(http.integer("port", &h.port));
  ORV_TRY(http.integer("max_connections", &h.max_connections));
  ORV_TRY(http.integer("max_body_size", &h.max_body_size));
  ORV_TRY(http.integer("max_body_bytes_in_flight", &h.max_body_bytes_in_flight));
  ORV_TRY(http.integer("idle_timeout_ms", &h.idle_timeout_ms));
  return {};
}

}  // namespace

Result<bson::BsonDocument> toBson(const config::Config& c) {
  using bson::BsonDocument;
  BsonDocument d;
  if (!c.name.empty()) ORV_TRY(d.putString("name", c.name));
  ORV_TRY(d.putString("address", c.address));
  ORV_TRY(d.putInt32("port", c.port));
  {
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", c.tls.enabled));
    ORV_TRY(s.putString("cert_file", c.tls.cert_file));
    ORV_TRY(s.putString("key_file", c.tls.key_file));
    ORV_TRY(d.putDocument("tls", s));
  }
  ORV_TRY(d.putString("service_type", c.service_type));
  ORV_TRY(
      d.putInt32("max_sessions", static_cast<int32_t>(c.max_sessions & config::kMaxSessionsLimit)));
  ORV_TRY(d.putString("base_dir", c.base_dir));
  ORV_TRY(d.putString("backup_dir", c.backup_dir));
  ORV_TRY(d.putString("exchange_dir", c.exchange_dir));
  {
    BsonDocument s;
    ORV_TRY(putU64(s, "idle_timeout_ms", c.session.idle_timeout_ms));
    ORV_TRY(putU64(s, "login_timeout_ms", c.session.login_timeout_ms));
    ORV_TRY(putU32(s, "max_unauthenticated", c.session.max_unauthenticated));
    ORV_TRY(putU64(s, "send_timeout_ms", c.session.send_timeout_ms));
    ORV_TRY(d.putDocument("session", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU64(s, "memtable", c.buffers.memtable));
    ORV_TRY(putU64(s, "vlog", c.buffers.vlog));
    ORV_TRY(putU64(s, "wal", c.buffers.wal));
    ORV_TRY(d.putDocument("buffers", s));
  }
  {
    BsonDocument a;
    ORV_TRY(a.putBool("enabled", c.durability.log_archive.enabled));
    ORV_TRY(a.putString("dest_path", c.durability.log_archive.dest_path));
    ORV_TRY(putU32(a, "retain_logs_days", c.durability.log_archive.retain_logs_days));
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", c.durability.enabled));
    ORV_TRY(s.putInt64("flush_interval_in_ms", c.durability.flush_interval_in_ms));
    ORV_TRY(s.putDocument("log_archive", a));
    ORV_TRY(d.putDocument("durability", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU64(s, "vlog", c.file_sizes.vlog));
    ORV_TRY(putU64(s, "wal", c.file_sizes.wal));
    ORV_TRY(d.putDocument("file_sizes", s));
  }
  {
    BsonDocument p, q, s;
    ORV_TRY(putU32(p, "pool_size", c.index.primary.pool_size));
    ORV_TRY(putU32(q, "pool_size", c.index.secondary.pool_size));
    ORV_TRY(s.putDocument("primary", p));
    ORV_TRY(s.putDocument("secondary", q));
    ORV_TRY(d.putDocument("index", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", c.cache.enabled));
    ORV_TRY(putU64(s, "capacity", c.cache.capacity));
    ORV_TRY(d.putDocument("cache", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putString("path", c.logging.path));
    ORV_TRY(s.putString("level", c.logging.level));
    ORV_TRY(putU32(s, "max_size_mb", c.logging.max_size_mb));
    ORV_TRY(putU32(s, "max_files", c.logging.max_files));
    ORV_TRY(d.putDocument("logging", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putInt32("dead_ratio", c.gc.dead_ratio));
    ORV_TRY(d.putDocument("gc", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU32(s, "max_failed_attempts", c.security.max_failed_attempts));
    ORV_TRY(s.putInt64("lockout_duration_ms", c.security.lockout_duration_ms));
    ORV_TRY(putU32(s, "lockout_multiplier", c.security.lockout_multiplier));
    ORV_TRY(d.putDocument("security", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU32(s, "max_batch_size", c.limits.max_batch_size));
    ORV_TRY(putU64(s, "max_message_size", c.limits.max_message_size));
    ORV_TRY(d.putDocument("limits", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", c.replica.enabled));
    ORV_TRY(putU64(s, "sync_interval_ms", c.replica.sync_interval_ms));
    ORV_TRY(s.putString("address", c.replica.address));
    ORV_TRY(s.putInt32("port", c.replica.port));
    ORV_TRY(d.putDocument("replica", s));
  }
  {
    BsonDocument h;
    ORV_TRY(h.putString("host", c.wasm.http.host));
    ORV_TRY(h.putInt32("port", c.wasm.http.port));
    ORV_TRY(putU32(h, "max_connections", c.wasm.http.max_connections));
    ORV_TRY(putU32(h, "max_body_size", c.wasm.http.max_body_size));
    ORV_TRY(putU64(h, "max_body_bytes_in_flight", c.wasm.http.max_body_bytes_in_flight));
    ORV_TRY(putU32(h, "idle_timeout_ms", c.wasm.http.idle_timeout_ms));
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", c.wasm.enabled));
    ORV_TRY(s.putInt32("min_instances", c.wasm.min_instances));
    ORV_TRY(s.putInt32("max_instances", c.wasm.max_instances));
    ORV_TRY(s.putBool("autoscale", c.wasm.autoscale));
    ORV_TRY(s.putDocument("http", h));
    ORV_TRY(d.putDocument("wasm", s));
  }
  return d;
}

Result<void> applyBson(config::Config& config, const bson::BsonDocument& doc) {
  // Applied to a copy first, so a document that fails half-way changes
  // nothing: the record in memory and the file on disk stay in step.
  config::Config next = config;
  ORV_TRY(applyTo(doc, &next));
  config = std::move(next);
  return {};
}

}  // namespace common::config_bson
