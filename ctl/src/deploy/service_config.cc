#include "ctl/src/deploy/service_config.h"

#include <array>
#include <charconv>

#include "ctl/src/deploy/yaml_map.h"
#include "lib/bson/document.h"

namespace deploy::service_config {

namespace {

// Dotted paths of the keys the workbench writes into a service's
// configuration itself; a redeploy must not overwrite them.
constexpr std::array<std::string_view, 10> kOwned = {
    "name", "port",       "base_dir",     "address",      "service_type",
    "tls",  "wasm.http.port", "replica.enabled", "replica.port", "replica.address"};

// Dotted paths of keys a running server never takes: derived from
// base_dir, set in the file only, or secrets of the first start. Sent, they
// would be refused (or, given the server's own value, change nothing).
constexpr std::array<std::string_view, 7> kNotRuntime = {
    "paths",         "logging.path", "exchange_dir",        "security.admin_default_key",
    "replica.user_id", "replica.key", "replica.previous_key"};

bool owned(const std::string& path) {
  for (std::string_view o : kOwned) {
    if (o == path) return true;
  }
  for (std::string_view o : kNotRuntime) {
    if (o == path) return true;
  }
  // The workbench drops "name" and "base_dir" lines at any depth.
  return path.ends_with(".name") || path.ends_with(".base_dir");
}

bool isNull(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

utils::Result<bson::BsonDocument> convert(const yaml_map::Mapping& m, const std::string& prefix) {
  bson::BsonDocument doc;
  for (const yaml_map::Entry& e : m.entries()) {
    const std::string path = prefix.empty() ? e.key : prefix + "." + e.key;
    if (owned(path)) continue;
    if (e.kind == yaml_map::Entry::Kind::mapping) {
      auto sub = convert(*e.mapping, path);
      if (!sub) return utils::fail(sub.error());
      ORV_TRY(doc.putDocument(e.key, *sub));
      continue;
    }
    if (e.kind != yaml_map::Entry::Kind::scalar) continue;
    if (!e.plain) {
      ORV_TRY(doc.putString(e.key, e.text));
      continue;
    }
    if (isNull(e.text)) continue;
    if (e.text == "true" || e.text == "True" || e.text == "TRUE") {
      ORV_TRY(doc.putBool(e.key, true));
      continue;
    }
    if (e.text == "false" || e.text == "False" || e.text == "FALSE") {
      ORV_TRY(doc.putBool(e.key, false));
      continue;
    }
    int64_t n = 0;
    const char* begin = e.text.data();
    const char* end = begin + e.text.size();
    if (*begin == '+') ++begin;
    auto [stop, ec] = std::from_chars(begin, end, n);
    if (ec == std::errc() && stop == end) {
      ORV_TRY(doc.putInt64(e.key, n));
    } else {
      ORV_TRY(doc.putString(e.key, e.text));
    }
  }
  return doc;
}

}  // namespace

utils::Result<std::string> runtimeSettings(std::string_view config_yaml) {
  auto doc = yaml_map::Document::parse(config_yaml);
  if (!doc) return utils::fail(doc.error());
  auto root = (*doc)->root();
  if (!root) return utils::fail(root.error());
  auto bson = convert(*root, "");
  if (!bson) return utils::fail(bson.error());
  return bson->release();
}

}  // namespace deploy::service_config
