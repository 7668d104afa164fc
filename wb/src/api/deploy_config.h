#pragma once
// Line-based rewrites of a database service's "config.yaml" text done by the
// deployment routes. They work on the text, not on a parsed tree, so
// comments, key order and keys the workbench does not know survive; a
// section is recognised by its header line and ends at the next line that
// is neither blank nor indented. A key is recognised in every form the
// server's YAML reader reads as that key: plain or quoted (escapes
// decoded), with blanks before the colon, and with '-' for '_'. What the
// line rules cannot see (anchors, tags, explicit keys, flow mappings) is
// left to config_yaml::checkRewrite, which refuses the result.
//
// Every value the workbench inserts goes through yamlQuote, so a data
// directory or an address cannot add keys of its own to the file.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api::deploy_config {

// `s` between double quotes with backslash, double quote and control bytes
// escaped as YAML double-quoted scalars require.
std::string yamlQuote(std::string_view s);

struct ServiceRewrite {
  bool command = false;
  uint16_t port = 0;
  uint16_t wasm_port = 0;
  std::string_view service_dir;
  std::string_view name;
  // Where a command service ships its changes: the query node's address.
  std::string_view replica_address = "127.0.0.1";
  // The admin key the workbench will log in with. A text that gives the
  // server no `admin_default_key` under `security` gets this one, so the
  // new server's admin user has the key the deploy names; empty leaves the
  // text alone. `admin_key_added` (when set) says whether it was added.
  std::string_view admin_key = {};
  bool* admin_key_added = nullptr;
  // The folder the service's exports, imports, backups and restores are
  // held to (the server's `exchange_dir`); empty leaves the text's own.
  std::string_view exchange_dir = {};
};

// The configuration a deployed service runs with: the keys the workbench
// owns (the top-level "name", "base_dir" and "port") removed, the WebAssembly
// HTTP port put under wasm.http, for a command service replication turned on
// towards replica_address at port + 1, and the workbench's port, base_dir
// and name appended, and the exchange folder when one is given (a
// top-level `exchange_dir` of the text dropped). A replaced line keeps its
// indentation. The 0-based
// numbers of the input lines dropped or replaced go to `touched`.
std::string rewriteServiceConfig(std::string_view text, const ServiceRewrite& in,
                                 std::vector<size_t>* touched = nullptr);

// The text with `enabled` of the top-level "wasm" section set to true (the
// line added when the section lacks one); nullopt when the text has no wasm
// section or it is enabled already. Other sections and the subsections of
// wasm are left alone.
std::optional<std::string> enableWasm(std::string_view text);

struct QueryRewrite {
  std::string_view primary_host;
  uint16_t primary_port = 0;
  uint16_t replica_port = 0;
  std::string_view service_dir;
  // The address the replica listens on (the query node's); empty keeps the
  // posted one.
  std::string_view listen_address;
  // As ServiceRewrite::exchange_dir.
  std::string_view exchange_dir = {};
};

// The configuration of a replica on a query node: the top-level
// "service_type", "base_dir" and "port" removed (the same names inside a
// section are other settings and stay), the replica section's own
// `enabled`, `address` and `port` set to false and to the primary, the
// top-level `address` set to listen_address when one is given, and
// service_type "query", the replica port and base_dir appended (and the
// exchange folder as for a service). A replaced
// line keeps its indentation. The 0-based numbers of the input lines
// dropped or replaced go to `touched`.
std::string transformConfigForQuery(std::string_view text, const QueryRewrite& in,
                                    std::vector<size_t>* touched = nullptr);

// True for a dotted IPv4 address or an RFC 1123 host name.
bool isValidHost(std::string_view host);

}  // namespace api::deploy_config
