// libFuzzer target: arbitrary bytes as the "config.yaml" text a user posts
// to the workbench, through each of its line rewrites (a standalone and a
// command service, a query node's replica, turning a module on) and the
// check that guards it. A rewrite the check lets through must give the
// server, read by its own configuration reader, the values the workbench
// wrote; refusals are fine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config_yaml_reader.h"
#include "wb/src/api/config_yaml.h"
#include "wb/src/api/deploy_config.h"

namespace {

namespace cy = api::config_yaml;
namespace dc = api::deploy_config;
namespace reader = common::config_yaml_reader;

// The server's reading of a text the check accepted: it must read.
common::config::Config mustRead(std::string_view text) {
  auto c = reader::parseWithoutRequired(text);
  if (!c) __builtin_trap();
  return *c;
}

void service(std::string_view in, bool command) {
  std::vector<size_t> touched;
  const std::string out = dc::rewriteServiceConfig(
      in, {command, 24000, 3000, "/d/s", "s.db", "127.0.0.9", "K1"}, &touched);
  std::vector<cy::ManagedKey> keys = {
      {{"name"}, "s.db"}, {{"port"}, "24000"}, {{"base_dir"}, "/d/s"}, {{"wasm", "http", "port"}, "3000"}};
  if (command) {
    keys.push_back({{"replica", "enabled"}, "true"});
    keys.push_back({{"replica", "port"}, "24001"});
    keys.push_back({{"replica", "address"}, "127.0.0.9"});
  }
  if (cy::checkRewrite(in, touched, out, keys)) return;
  const auto c = mustRead(out);
  if (c.port != 24000 || c.base_dir != "/d/s" || c.name != "s.db" || c.wasm.http.port != 3000) {
    __builtin_trap();
  }
  if (command && (!c.replica.enabled || c.replica.port != 24001 || c.replica.address != "127.0.0.9")) {
    __builtin_trap();
  }
}

void queryNode(std::string_view in) {
  std::vector<size_t> touched;
  const std::string out =
      dc::transformConfigForQuery(in, {"10.0.0.1", 24000, 24001, "/q/s", "127.0.0.2"}, &touched);
  const cy::ManagedKey keys[] = {{{"service_type"}, "query"}, {{"port"}, "24001"}, {{"base_dir"}, "/q/s"}};
  const std::string_view owned[] = {"replica.enabled", "replica.address", "replica.port", "address"};
  if (cy::checkRewrite(in, touched, out, keys, owned)) return;
  const auto c = mustRead(out);
  if (c.service_type != "query" || c.port != 24001 || c.base_dir != "/q/s") __builtin_trap();
}

void moduleOn(std::string_view in) {
  const auto out = dc::enableWasm(in);
  if (!out) return;
  const cy::ManagedKey on[] = {{{"wasm", "enabled"}, "true"}};
  if (cy::checkRewrite(in, {}, *out, on)) return;
  if (!mustRead(*out).wasm.enabled) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  service(in, false);
  service(in, true);
  queryNode(in);
  moduleOn(in);
  return 0;
}
