#include "db/src/common/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "lib/utils/log.h"

namespace common::config {

using utils::Error;
using utils::Result;
using utils::fail;

ServiceType serviceTypeFromString(std::string_view text) {
  if (text == "command") return ServiceType::command;
  if (text == "query") return ServiceType::query;
  return ServiceType::standalone;
}

bool isPrimary(ServiceType type) { return type != ServiceType::query; }

namespace {

#define CFG_ASSIGN(var, expr)                                  \
  auto var##_result_ = (expr);                                 \
  if (!var##_result_) return fail(var##_result_.error());      \
  auto var = std::move(*var##_result_)

constexpr std::string_view kFileName = "config.yaml";

// ---------------------------------------------------------------------------
// Files

Error errorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return Error::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
      return Error::NoSpaceLeft;
    default:
      return Error::IoError;
  }
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorFromErrno(errno));
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errorFromErrno(err));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errorFromErrno(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---------------------------------------------------------------------------
// YAML tree: one libyaml document, released with its parser.

class YamlDocument {
 public:
  YamlDocument() = default;
  ~YamlDocument() {
    if (loaded_) yaml_document_delete(&doc_);
  }
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // Parses `text`, which must hold exactly one document.
  Result<void> parse(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail(Error::OutOfMemory);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Result<void> result = loadOne(&parser);
    yaml_parser_delete(&parser);
    return result;
  }

  yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
  yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

 private:
  Result<void> loadOne(yaml_parser_t* parser) {
    if (!yaml_parser_load(parser, &doc_)) {
      return fail(parser->error == YAML_MEMORY_ERROR ? Error::OutOfMemory : Error::ParseFailure);
    }
    loaded_ = true;
    // A document without a root node marks the end of the stream: the file
    // holds no document (empty, or comments only).
    if (root() == nullptr) return fail(Error::TypeMismatch);
    yaml_document_t next;
    if (!yaml_parser_load(parser, &next)) {
      return fail(parser->error == YAML_MEMORY_ERROR ? Error::OutOfMemory : Error::ParseFailure);
    }
    const bool more = yaml_document_get_root_node(&next) != nullptr;
    yaml_document_delete(&next);
    if (more) return fail(Error::TypeMismatch);
    return {};
  }

  yaml_document_t doc_{};
  bool loaded_ = false;
};

std::string_view scalarText(const yaml_node_t* n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

// A key written with no value reaches us as an empty plain scalar; it is
// "no value", not the empty text (which must be written as "").
bool isValueScalar(const yaml_node_t* n) {
  return n->type == YAML_SCALAR_NODE &&
         !(n->data.scalar.length == 0 && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
}

// Integer text as the file may write it: optional sign, optional 0x/0o/0b
// prefix (either case), digits of the base with single underscores allowed
// between them. Returns the value, or InvalidCharacter; magnitudes beyond
// 2^64 are capped (the caller's range check turns them into Overflow).
Result<__int128> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 3 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return fail(Error::InvalidCharacter);
  constexpr __int128 kCap = static_cast<__int128>(1) << 65;
  __int128 v = 0;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return fail(Error::InvalidCharacter);
    }
    if (d >= base) return fail(Error::InvalidCharacter);
    if (v < kCap) v = v * base + d;
  }
  return negative ? -v : v;
}

// Maps YAML mappings onto record fields. Fields are visited in declaration
// order and the first error ends the load.
class Mapper {
 public:
  enum class Need : uint8_t { kRequired, kDefault };

  explicit Mapper(YamlDocument* doc) : doc_(doc) {}

  // The value node of `name` in `map`, trying the spelling with '-' for '_'
  // when the exact one is absent; nullptr when neither is there. A null
  // `map` is a missing section with a default: every key in it is missing.
  yaml_node_t* find(yaml_node_t* map, std::string_view name) {
    if (map == nullptr) return nullptr;
    if (yaml_node_t* n = findExact(map, name)) return n;
    if (name.find('_') == std::string_view::npos) return nullptr;
    std::string dashed(name);
    for (char& c : dashed) {
      if (c == '_') c = '-';
    }
    return findExact(map, dashed);
  }

  // The section's mapping node; nullptr when it is missing and has a default
  // (the record keeps its default values).
  Result<yaml_node_t*> section(yaml_node_t* map, std::string_view name, Need need,
                               std::string_view type_name) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) {
      ORV_TRY(missing(name, type_name, need));
      return nullptr;
    }
    if (n->type != YAML_MAPPING_NODE) return fail(Error::TypeMismatch);
    return n;
  }

  Result<void> text(yaml_node_t* map, std::string_view name, Need need, std::string* out) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) return missing(name, "text", need);
    if (!isValueScalar(n)) return fail(Error::TypeMismatch);
    out->assign(scalarText(n));
    return {};
  }

  Result<void> optionalText(yaml_node_t* map, std::string_view name,
                            std::optional<std::string>* out) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) {
      out->reset();
      return {};
    }
    if (!isValueScalar(n)) return fail(Error::TypeMismatch);
    out->emplace(scalarText(n));
    return {};
  }

  Result<void> boolean(yaml_node_t* map, std::string_view name, Need need, bool* out) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) return missing(name, "bool", need);
    if (!isValueScalar(n)) return fail(Error::TypeMismatch);
    const std::string_view t = scalarText(n);
    if (t.size() > 5) return fail(Error::TypeMismatch);
    std::string lower(t);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    if (lower == "y" || lower == "yes" || lower == "on" || lower == "true") {
      *out = true;
    } else if (lower == "n" || lower == "no" || lower == "off" || lower == "false") {
      *out = false;
    } else {
      return fail(Error::TypeMismatch);
    }
    return {};
  }

  // An integer field of type T; `max` narrows the range below T's own (the
  // 31-bit max_sessions).
  template <typename T>
  Result<void> integer(yaml_node_t* map, std::string_view name, Need need, T* out,
                       std::string_view type_name, T max = std::numeric_limits<T>::max()) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) return missing(name, type_name, need);
    if (!isValueScalar(n)) return fail(Error::TypeMismatch);
    CFG_ASSIGN(v, parseInteger(scalarText(n)));
    if (v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
        v > static_cast<__int128>(max)) {
      return fail(Error::Overflow);
    }
    *out = static_cast<T>(v);
    return {};
  }

 private:
  yaml_node_t* findExact(yaml_node_t* map, std::string_view name) {
    for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top;
         ++p) {
      yaml_node_t* key = doc_->node(p->key);
      if (key != nullptr && key->type == YAML_SCALAR_NODE && scalarText(key) == name) {
        return doc_->node(p->value);
      }
    }
    return nullptr;
  }

  Result<void> missing(std::string_view name, std::string_view type_name, Need need) {
    if (need == Need::kDefault) return {};
    utils::log::debug("yaml", "missing struct field: %.*s: %.*s", static_cast<int>(name.size()),
                      name.data(), static_cast<int>(type_name.size()), type_name.data());
    return fail(Error::StructFieldMissing);
  }

  YamlDocument* doc_;
};

constexpr auto kRequired = Mapper::Need::kRequired;
constexpr auto kDefault = Mapper::Need::kDefault;

Result<void> mapRoot(Mapper& m, yaml_node_t* root, Config* c) {
  ORV_TRY(m.text(root, "name", kDefault, &c->name));
  ORV_TRY(m.text(root, "address", kRequired, &c->address));
  ORV_TRY(m.integer(root, "port", kRequired, &c->port, "u16"));

  CFG_ASSIGN(tls, m.section(root, "tls", kRequired, "TlsConfig"));
  ORV_TRY(m.boolean(tls, "enabled", kDefault, &c->tls.enabled));
  ORV_TRY(m.text(tls, "cert_file", kDefault, &c->tls.cert_file));
  ORV_TRY(m.text(tls, "key_file", kDefault, &c->tls.key_file));

  ORV_TRY(m.text(root, "service_type", kDefault, &c->service_type));
  ORV_TRY(
      m.integer(root, "max_sessions", kRequired, &c->max_sessions, "u31", kMaxSessionsLimit));
  ORV_TRY(m.text(root, "base_dir", kRequired, &c->base_dir));
  ORV_TRY(m.text(root, "backup_dir", kDefault, &c->backup_dir));

  CFG_ASSIGN(session, m.section(root, "session", kRequired, "SessionConfig"));
  ORV_TRY(m.integer(session, "idle_timeout_ms", kRequired, &c->session.idle_timeout_ms, "u64"));

  CFG_ASSIGN(buffers, m.section(root, "buffers", kRequired, "BuffersConfig"));
  ORV_TRY(m.integer(buffers, "memtable", kRequired, &c->buffers.memtable, "u64"));
  ORV_TRY(m.integer(buffers, "vlog", kRequired, &c->buffers.vlog, "u64"));
  ORV_TRY(m.integer(buffers, "wal", kRequired, &c->buffers.wal, "u64"));

  auto& d = c->durability;
  CFG_ASSIGN(durability, m.section(root, "durability", kRequired, "DurabilityConfig"));
  ORV_TRY(m.boolean(durability, "enabled", kRequired, &d.enabled));
  ORV_TRY(
      m.integer(durability, "flush_interval_in_ms", kRequired, &d.flush_interval_in_ms, "i64"));
  CFG_ASSIGN(archive, m.section(durability, "log_archive", kRequired, "LogArchiveConfig"));
  ORV_TRY(m.boolean(archive, "enabled", kRequired, &d.log_archive.enabled));
  ORV_TRY(m.text(archive, "dest_path", kRequired, &d.log_archive.dest_path));
  ORV_TRY(m.integer(archive, "retain_logs_days", kRequired, &d.log_archive.retain_logs_days,
                    "u32"));

  CFG_ASSIGN(file_sizes, m.section(root, "file_sizes", kRequired, "FileSizesConfig"));
  ORV_TRY(m.integer(file_sizes, "vlog", kRequired, &c->file_sizes.vlog, "u64"));
  ORV_TRY(m.integer(file_sizes, "wal", kRequired, &c->file_sizes.wal, "u64"));

  // Read like any section, then replaced by the derived values.
  CFG_ASSIGN(paths, m.section(root, "paths", kDefault, "PathsConfig"));
  ORV_TRY(m.text(paths, "vlog", kDefault, &c->paths.vlog));
  ORV_TRY(m.text(paths, "wal", kDefault, &c->paths.wal));
  ORV_TRY(m.text(paths, "index", kDefault, &c->paths.index));

  CFG_ASSIGN(index, m.section(root, "index", kRequired, "IndexConfig"));
  CFG_ASSIGN(primary, m.section(index, "primary", kRequired, "PoolConfig"));
  ORV_TRY(m.integer(primary, "pool_size", kRequired, &c->index.primary.pool_size, "u32"));
  CFG_ASSIGN(secondary, m.section(index, "secondary", kRequired, "PoolConfig"));
  ORV_TRY(m.integer(secondary, "pool_size", kRequired, &c->index.secondary.pool_size, "u32"));

  CFG_ASSIGN(cache, m.section(root, "cache", kDefault, "CacheConfig"));
  ORV_TRY(m.boolean(cache, "enabled", kDefault, &c->cache.enabled));
  ORV_TRY(m.integer(cache, "capacity", kDefault, &c->cache.capacity, "u64"));

  CFG_ASSIGN(logging, m.section(root, "logging", kDefault, "LoggingConfig"));
  ORV_TRY(m.text(logging, "path", kDefault, &c->logging.path));
  ORV_TRY(m.text(logging, "level", kDefault, &c->logging.level));
  ORV_TRY(m.integer(logging, "max_size_mb", kDefault, &c->logging.max_size_mb, "u32"));
  ORV_TRY(m.integer(logging, "max_files", kDefault, &c->logging.max_files, "u32"));

  CFG_ASSIGN(gc, m.section(root, "gc", kRequired, "GcConfig"));
  ORV_TRY(m.integer(gc, "dead_ratio", kRequired, &c->gc.dead_ratio, "u16"));

  auto& q = c->security;
  CFG_ASSIGN(security, m.section(root, "security", kDefault, "SecurityConfig"));
  ORV_TRY(m.integer(security, "max_failed_attempts", kDefault, &q.max_failed_attempts, "u32"));
  ORV_TRY(m.integer(security, "lockout_duration_ms", kDefault, &q.lockout_duration_ms, "i64"));
  ORV_TRY(m.integer(security, "lockout_multiplier", kDefault, &q.lockout_multiplier, "u32"));
  ORV_TRY(m.text(security, "admin_default_key", kDefault, &q.admin_default_key));

  CFG_ASSIGN(limits, m.section(root, "limits", kDefault, "LimitsConfig"));
  ORV_TRY(m.integer(limits, "max_batch_size", kDefault, &c->limits.max_batch_size, "u32"));
  ORV_TRY(m.integer(limits, "max_message_size", kDefault, &c->limits.max_message_size, "u64"));

  CFG_ASSIGN(replica, m.section(root, "replica", kDefault, "ReplicaConfig"));
  ORV_TRY(m.boolean(replica, "enabled", kDefault, &c->replica.enabled));
  ORV_TRY(m.integer(replica, "sync_interval_ms", kDefault, &c->replica.sync_interval_ms, "u64"));
  ORV_TRY(m.text(replica, "address", kDefault, &c->replica.address));
  ORV_TRY(m.integer(replica, "port", kDefault, &c->replica.port, "u16"));
  ORV_TRY(m.text(replica, "user_id", kDefault, &c->replica.user_id));
  ORV_TRY(m.text(replica, "key", kDefault, &c->replica.key));

  CFG_ASSIGN(wasm, m.section(root, "wasm", kDefault, "WasmConfig"));
  ORV_TRY(m.boolean(wasm, "enabled", kDefault, &c->wasm.enabled));
  ORV_TRY(m.integer(wasm, "min_instances", kDefault, &c->wasm.min_instances, "u16"));
  ORV_TRY(m.integer(wasm, "max_instances", kDefault, &c->wasm.max_instances, "u16"));
  ORV_TRY(m.boolean(wasm, "autoscale", kDefault, &c->wasm.autoscale));

  auto& h = c->wasm.http;
  CFG_ASSIGN(http, m.section(wasm, "http", kDefault, "Config"));
  ORV_TRY(m.text(http, "host", kDefault, &h.host));
  ORV_TRY(m.integer(http, "port", kDefault, &h.port, "u16"));
  ORV_TRY(m.integer(http, "max_connections", kDefault, &h.max_connections, "u32"));
  ORV_TRY(m.integer(http, "max_header_size", kDefault, &h.max_header_size, "u32"));
  ORV_TRY(m.integer(http, "max_body_size", kDefault, &h.max_body_size, "u32"));
  ORV_TRY(m.integer(http, "response_buffer_size", kDefault, &h.response_buffer_size, "u32"));
  ORV_TRY(m.integer(http, "idle_timeout_ms", kDefault, &h.idle_timeout_ms, "u32"));
  ORV_TRY(m.integer(http, "max_requests_per_connection", kDefault,
                    &h.max_requests_per_connection, "u32"));
  ORV_TRY(m.optionalText(http, "static_dir", &h.static_dir));
  ORV_TRY(m.integer(http, "drain_timeout_ms", kDefault, &h.drain_timeout_ms, "u32"));
  return {};
}

// ---------------------------------------------------------------------------
// Text rendering

// Length of the UTF-8 sequence at s[i] and its code point; 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included), which is what a YAML reader refuses.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool isValidUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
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
    size_t n = decodeUtf8(text, i, &cp);
    if (n == 0) {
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
        } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
                   cp == 0xFFFF) {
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

// ---------------------------------------------------------------------------
// BSON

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
    CFG_ASSIGN(d, doc_->getDocument(name));
    return BsonApplier(std::move(d));
  }

  Result<void> text(std::string_view name, std::string* out) const {
    if (!doc_) return {};
    CFG_ASSIGN(v, doc_->getString(name));
    if (!v) return {};
    if (!isValidUtf8(*v)) return fail(Error::InvalidUtf8);
    if (*out != *v) out->assign(*v);
    return {};
  }

  Result<void> boolean(std::string_view name, bool* out) const {
    if (!doc_) return {};
    CFG_ASSIGN(v, doc_->getBool(name));
    if (v) *out = *v;
    return {};
  }

  // An int32 or int64 within [lo, hi]; a value outside is refused rather
  // than cut to the key's width, which would turn e.g. -1 into the largest
  // size or 65,537 into port 1.
  template <typename T>
  Result<void> integer(std::string_view name, T* out, int64_t lo, int64_t hi) const {
    if (!doc_) return {};
    CFG_ASSIGN(v, doc_->getInt64(name));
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

Result<void> applyTo(const bson::BsonDocument& doc, Config* c) {
  const BsonApplier top{std::optional<bson::BsonDocument>(doc)};
  ORV_TRY(top.text("backup_dir", &c->backup_dir));
  ORV_TRY(top.integer("max_sessions", &c->max_sessions, 0, kMaxSessionsLimit));

  CFG_ASSIGN(session, top.section("session"));
  ORV_TRY(session.integer("idle_timeout_ms", &c->session.idle_timeout_ms));

  CFG_ASSIGN(buffers, top.section("buffers"));
  ORV_TRY(buffers.integer("memtable", &c->buffers.memtable));
  ORV_TRY(buffers.integer("vlog", &c->buffers.vlog));
  ORV_TRY(buffers.integer("wal", &c->buffers.wal));

  auto& d = c->durability;
  CFG_ASSIGN(durability, top.section("durability"));
  ORV_TRY(durability.boolean("enabled", &d.enabled));
  ORV_TRY(durability.integer("flush_interval_in_ms", &d.flush_interval_in_ms));
  CFG_ASSIGN(archive, durability.section("log_archive"));
  ORV_TRY(archive.boolean("enabled", &d.log_archive.enabled));
  ORV_TRY(archive.text("dest_path", &d.log_archive.dest_path));
  ORV_TRY(archive.integer("retain_logs_days", &d.log_archive.retain_logs_days));

  CFG_ASSIGN(file_sizes, top.section("file_sizes"));
  ORV_TRY(file_sizes.integer("vlog", &c->file_sizes.vlog));
  ORV_TRY(file_sizes.integer("wal", &c->file_sizes.wal));

  CFG_ASSIGN(index, top.section("index"));
  CFG_ASSIGN(primary, index.section("primary"));
  ORV_TRY(primary.integer("pool_size", &c->index.primary.pool_size));
  CFG_ASSIGN(secondary, index.section("secondary"));
  ORV_TRY(secondary.integer("pool_size", &c->index.secondary.pool_size));

  CFG_ASSIGN(cache, top.section("cache"));
  ORV_TRY(cache.boolean("enabled", &c->cache.enabled));
  ORV_TRY(cache.integer("capacity", &c->cache.capacity));

  CFG_ASSIGN(logging, top.section("logging"));
  ORV_TRY(logging.text("path", &c->logging.path));
  ORV_TRY(logging.text("level", &c->logging.level));
  ORV_TRY(logging.integer("max_size_mb", &c->logging.max_size_mb));
  ORV_TRY(logging.integer("max_files", &c->logging.max_files));

  CFG_ASSIGN(gc, top.section("gc"));
  ORV_TRY(gc.integer("dead_ratio", &c->gc.dead_ratio));

  CFG_ASSIGN(security, top.section("security"));
  ORV_TRY(security.integer("max_failed_attempts", &c->security.max_failed_attempts));
  ORV_TRY(security.integer("lockout_duration_ms", &c->security.lockout_duration_ms));
  ORV_TRY(security.integer("lockout_multiplier", &c->security.lockout_multiplier));

  CFG_ASSIGN(limits, top.section("limits"));
  ORV_TRY(limits.integer("max_batch_size", &c->limits.max_batch_size));
  ORV_TRY(limits.integer("max_message_size", &c->limits.max_message_size));

  CFG_ASSIGN(replica, top.section("replica"));
  ORV_TRY(replica.boolean("enabled", &c->replica.enabled));
  ORV_TRY(replica.integer("sync_interval_ms", &c->replica.sync_interval_ms));
  ORV_TRY(replica.text("address", &c->replica.address));
  ORV_TRY(replica.integer("port", &c->replica.port));

  CFG_ASSIGN(wasm, top.section("wasm"));
  ORV_TRY(wasm.boolean("enabled", &c->wasm.enabled));
  ORV_TRY(wasm.integer("min_instances", &c->wasm.min_instances));
  ORV_TRY(wasm.integer("max_instances", &c->wasm.max_instances));
  ORV_TRY(wasm.boolean("autoscale", &c->wasm.autoscale));

  auto& h = c->wasm.http;
  CFG_ASSIGN(http, wasm.section("http"));
  ORV_TRY(http.text("host", &h.host));
  ORV_TRY(http.integer("port", &h.port));
  ORV_TRY(http.integer("max_connections", &h.max_connections));
  ORV_TRY(http.integer("max_body_size", &h.max_body_size));
  ORV_TRY(http.integer("idle_timeout_ms", &h.idle_timeout_ms));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Config> Config::load(std::string_view dir) {
  CFG_ASSIGN(text, readWholeFile(joinPath(dir, kFileName)));
  return parse(text);
}

Result<Config> Config::parse(std::string_view yaml) {
  YamlDocument doc;
  ORV_TRY(doc.parse(yaml));
  yaml_node_t* root = doc.root();
  if (root->type != YAML_MAPPING_NODE) return fail(Error::TypeMismatch);
  Config c;
  Mapper m(&doc);
  ORV_TRY(mapRoot(m, root, &c));
  c.paths.vlog = c.base_dir + "/logs";
  c.paths.wal = c.base_dir + "/wals";
  c.paths.index = c.base_dir + "/indexes";
  c.logging.path = c.base_dir + "/orvane.log";
  return c;
}

std::string Config::toYaml() const {
  YamlWriter w;
  if (!name.empty()) w.text("name: ", name);
  w.text("address: ", address);
  w.number("port: ", port);
  w.text("service_type: ", service_type);
  w.number("max_sessions: ", max_sessions);
  w.section("tls:");
  w.boolean("  enabled: ", tls.enabled);
  w.text("  cert_file: ", tls.cert_file);
  w.text("  key_file: ", tls.key_file);
  w.section("session:");
  w.number("  idle_timeout_ms: ", session.idle_timeout_ms);
  w.section("buffers:");
  w.number("  memtable: ", buffers.memtable);
  w.number("  vlog: ", buffers.vlog);
  w.number("  wal: ", buffers.wal);
  w.section("durability:");
  w.boolean("  enabled: ", durability.enabled);
  w.number("  flush_interval_in_ms: ", durability.flush_interval_in_ms);
  w.section("  log_archive:");
  w.boolean("    enabled: ", durability.log_archive.enabled);
  w.text("    dest_path: ", durability.log_archive.dest_path);
  w.number("    retain_logs_days: ", durability.log_archive.retain_logs_days);
  w.section("file_sizes:");
  w.number("  vlog: ", file_sizes.vlog);
  w.number("  wal: ", file_sizes.wal);
  w.section("index:");
  w.section("  primary:");
  w.number("    pool_size: ", index.primary.pool_size);
  w.section("  secondary:");
  w.number("    pool_size: ", index.secondary.pool_size);
  w.section("cache:");
  w.boolean("  enabled: ", cache.enabled);
  w.number("  capacity: ", cache.capacity);
  w.section("logging:");
  w.text("  path: ", logging.path);
  w.text("  level: ", logging.level);
  w.number("  max_size_mb: ", logging.max_size_mb);
  w.number("  max_files: ", logging.max_files);
  w.section("gc:");
  w.number("  dead_ratio: ", gc.dead_ratio);
  w.section("limits:");
  w.number("  max_batch_size: ", limits.max_batch_size);
  w.number("  max_message_size: ", limits.max_message_size);
  w.section("security:");
  w.number("  max_failed_attempts: ", security.max_failed_attempts);
  w.number("  lockout_duration_ms: ", security.lockout_duration_ms);
  w.number("  lockout_multiplier: ", security.lockout_multiplier);
  w.text("  admin_default_key: ", security.admin_default_key);
  w.section("replica:");
  w.boolean("  enabled: ", replica.enabled);
  w.number("  sync_interval_ms: ", replica.sync_interval_ms);
  w.text("  address: ", replica.address);
  w.number("  port: ", replica.port);
  w.text("  user_id: ", replica.user_id);
  w.text("  key: ", replica.key);
  w.section("wasm:");
  w.boolean("  enabled: ", wasm.enabled);
  w.number("  min_instances: ", wasm.min_instances);
  w.number("  max_instances: ", wasm.max_instances);
  w.boolean("  autoscale: ", wasm.autoscale);
  w.section("  http:");
  w.text("    host: ", wasm.http.host);
  w.number("    port: ", wasm.http.port);
  w.number("    max_connections: ", wasm.http.max_connections);
  w.number("    max_body_size: ", wasm.http.max_body_size);
  w.number("    idle_timeout_ms: ", wasm.http.idle_timeout_ms);
  w.text("base_dir: ", base_dir);
  if (!backup_dir.empty()) w.text("backup_dir: ", backup_dir);
  w.section("paths:");
  w.text("  vlog: ", paths.vlog);
  w.text("  wal: ", paths.wal);
  w.text("  index: ", paths.index);
  return w.take();
}

Result<void> Config::save(std::string_view dir) const {
  const std::string text = toYaml();
  const std::string target = joinPath(dir, kFileName);
  // A name of its own per save, so two saves never write one temporary file.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = joinPath(dir, ".config.yaml.tmp-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter.fetch_add(1)));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errorFromErrno(errno));
  Result<void> r = writeAllFd(fd, text);
  if (r && ::fsync(fd) != 0) r = fail(errorFromErrno(errno));
  if (::close(fd) != 0 && r) r = fail(errorFromErrno(errno));
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0) r = fail(errorFromErrno(errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is durable only once the directory entry is.
  const std::string dir_path = dir.empty() ? std::string(".") : std::string(dir);
  const int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errorFromErrno(errno));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(errorFromErrno(err));
  return {};
}

Result<bson::BsonDocument> Config::toBson() const {
  using bson::BsonDocument;
  BsonDocument d;
  if (!name.empty()) ORV_TRY(d.putString("name", name));
  ORV_TRY(d.putString("address", address));
  ORV_TRY(d.putInt32("port", port));
  {
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", tls.enabled));
    ORV_TRY(s.putString("cert_file", tls.cert_file));
    ORV_TRY(s.putString("key_file", tls.key_file));
    ORV_TRY(d.putDocument("tls", s));
  }
  ORV_TRY(d.putString("service_type", service_type));
  ORV_TRY(d.putInt32("max_sessions", static_cast<int32_t>(max_sessions & kMaxSessionsLimit)));
  ORV_TRY(d.putString("base_dir", base_dir));
  ORV_TRY(d.putString("backup_dir", backup_dir));
  {
    BsonDocument s;
    ORV_TRY(putU64(s, "idle_timeout_ms", session.idle_timeout_ms));
    ORV_TRY(d.putDocument("session", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU64(s, "memtable", buffers.memtable));
    ORV_TRY(putU64(s, "vlog", buffers.vlog));
    ORV_TRY(putU64(s, "wal", buffers.wal));
    ORV_TRY(d.putDocument("buffers", s));
  }
  {
    BsonDocument a;
    ORV_TRY(a.putBool("enabled", durability.log_archive.enabled));
    ORV_TRY(a.putString("dest_path", durability.log_archive.dest_path));
    ORV_TRY(putU32(a, "retain_logs_days", durability.log_archive.retain_logs_days));
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", durability.enabled));
    ORV_TRY(s.putInt64("flush_interval_in_ms", durability.flush_interval_in_ms));
    ORV_TRY(s.putDocument("log_archive", a));
    ORV_TRY(d.putDocument("durability", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU64(s, "vlog", file_sizes.vlog));
    ORV_TRY(putU64(s, "wal", file_sizes.wal));
    ORV_TRY(d.putDocument("file_sizes", s));
  }
  {
    BsonDocument p, q, s;
    ORV_TRY(putU32(p, "pool_size", index.primary.pool_size));
    ORV_TRY(putU32(q, "pool_size", index.secondary.pool_size));
    ORV_TRY(s.putDocument("primary", p));
    ORV_TRY(s.putDocument("secondary", q));
    ORV_TRY(d.putDocument("index", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", cache.enabled));
    ORV_TRY(putU64(s, "capacity", cache.capacity));
    ORV_TRY(d.putDocument("cache", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putString("path", logging.path));
    ORV_TRY(s.putString("level", logging.level));
    ORV_TRY(putU32(s, "max_size_mb", logging.max_size_mb));
    ORV_TRY(putU32(s, "max_files", logging.max_files));
    ORV_TRY(d.putDocument("logging", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putInt32("dead_ratio", gc.dead_ratio));
    ORV_TRY(d.putDocument("gc", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU32(s, "max_failed_attempts", security.max_failed_attempts));
    ORV_TRY(s.putInt64("lockout_duration_ms", security.lockout_duration_ms));
    ORV_TRY(putU32(s, "lockout_multiplier", security.lockout_multiplier));
    ORV_TRY(d.putDocument("security", s));
  }
  {
    BsonDocument s;
    ORV_TRY(putU32(s, "max_batch_size", limits.max_batch_size));
    ORV_TRY(putU64(s, "max_message_size", limits.max_message_size));
    ORV_TRY(d.putDocument("limits", s));
  }
  {
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", replica.enabled));
    ORV_TRY(putU64(s, "sync_interval_ms", replica.sync_interval_ms));
    ORV_TRY(s.putString("address", replica.address));
    ORV_TRY(s.putInt32("port", replica.port));
    ORV_TRY(d.putDocument("replica", s));
  }
  {
    BsonDocument h;
    ORV_TRY(h.putString("host", wasm.http.host));
    ORV_TRY(h.putInt32("port", wasm.http.port));
    ORV_TRY(putU32(h, "max_connections", wasm.http.max_connections));
    ORV_TRY(putU32(h, "max_body_size", wasm.http.max_body_size));
    ORV_TRY(putU32(h, "idle_timeout_ms", wasm.http.idle_timeout_ms));
    BsonDocument s;
    ORV_TRY(s.putBool("enabled", wasm.enabled));
    ORV_TRY(s.putInt32("min_instances", wasm.min_instances));
    ORV_TRY(s.putInt32("max_instances", wasm.max_instances));
    ORV_TRY(s.putBool("autoscale", wasm.autoscale));
    ORV_TRY(s.putDocument("http", h));
    ORV_TRY(d.putDocument("wasm", s));
  }
  return d;
}

Result<void> Config::applyBson(const bson::BsonDocument& doc) {
  // Applied to a copy first, so a document that fails half-way changes
  // nothing: the record in memory and the file on disk stay in step.
  Config next = *this;
  ORV_TRY(applyTo(doc, &next));
  *this = std::move(next);
  return {};
}

}  // namespace common::config
