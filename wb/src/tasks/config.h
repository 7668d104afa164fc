#pragma once
// The workbench's configuration: the record read once at start-up from
// "config.yaml" in the current directory, with a default for every key, and
// the values derived from it (the effective data directory, the server
// program copied into service directories, the paired query node's URL).
//
// The file is read by a small line reader of its own, not a YAML parser:
// three fixed sections ("query:", "system_db:", "logging:"), one level of
// indentation, "key: value" lines, no lists, no escapes. Malformed lines are
// skipped and malformed numbers give the key's default, so loading never
// fails on the file's content; a missing file means all defaults.
//
// Thread-safety: built once at start-up, read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace tasks::config {

inline constexpr uint16_t kDefaultListenPort = 2368;
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
// Two of the largest uploads (100 MiB each) at once.
inline constexpr uint64_t kDefaultBodyBytesInFlight = 256ull * 1024 * 1024;

struct QueryNodeConfig {
  std::string address;
  uint16_t port = 2369;
};

struct SystemDbConfig {
  std::string host = "127.0.0.1";
  // Read and kept; nothing in the workbench uses them.
  std::string command_dir;
  std::string query_dir;
  uint16_t port = 23469;
  uint16_t query_port = 23470;
};

struct LoggingConfig {
  // Main log file; empty means the data directory's "workbench.log".
  std::string path;
  // Read and kept; the workbench writes every level.
  std::string level = "info";
  uint32_t max_size_mb = 10;
  uint32_t max_files = 5;
};

struct WbConfig {
  // "query" marks a query node; anything else is a command node.
  std::string role = "standalone";
  std::string data_dir;
  std::string orvane_bin;
  // Present once a key line appears inside the `query` section.
  std::optional<QueryNodeConfig> query;
  SystemDbConfig system_db;
  LoggingConfig logging;
  // Home directory + "/.orvane/command", or "." without a home directory.
  std::string resolved_dev_data_dir = ".";
  // Home directory + "/.orvane/bin/orvane", or "orvane".
  std::string resolved_dev_bin = "orvane";
  uint16_t listen_port = kDefaultListenPort;
  // Address the HTTP listener binds. Loopback by default: once connected,
  // every client that reaches the listener may deploy and run programs, so
  // opening it to other machines must be a deliberate setting.
  std::string listen_host = std::string(kDefaultListenHost);
  // Further names (or addresses) the workbench answers to in the Host
  // header, beside loopback, the listen address and the machine's own
  // interface addresses: a name others reach it by, such as the name a
  // command node uses for its query node. Requests for any other host are
  // refused, so a web page cannot reach the API by pointing a name of its
  // own at this machine. Key `allowed_hosts`, comma-separated.
  std::vector<std::string> allowed_hosts;
  // Origins (scheme, host and port, as a browser sends them) whose web pages
  // may read the API's answers; empty: none, the workbench's own interface
  // needs no CORS. Key `allowed_origins`, comma-separated; "*" allows any.
  std::vector<std::string> allowed_origins;
  // Request bodies the HTTP listener holds at once, all connections
  // together, bytes (0: no limit); a request beyond it waits briefly, else
  // is answered 503.
  uint64_t max_body_bytes_in_flight = kDefaultBodyBytesInFlight;

  // The defaults, then "config.yaml" from the current directory.
  static WbConfig load();
  // The defaults, then `path` (tests); a missing file leaves the defaults.
  static WbConfig loadFile(const std::string& path);
  // The defaults, then the given file content.
  static WbConfig parse(std::string_view content);

  // $HOME (or $USERPROFILE when HOME is unset; an empty HOME counts as set)
  // followed directly by `suffix`. Fails with NoHomeDir when neither is set.
  static utils::Result<std::string> resolveHomePath(std::string_view suffix);

  // `data_dir` when set, else `resolved_dev_data_dir`.
  const std::string& getDataDir() const;
  // `orvane_bin` when set, else `resolved_dev_bin`.
  const std::string& getOrvaneBin() const;
  // "http://" + address + ":" + port when `query` is present with an address.
  std::optional<std::string> getQueryNodeUrl() const;
};

// Reads a decimal number of at most `max`: optional "+", digits with single
// underscores between them; "-" only before zero. nullopt when it does not
// parse or is above `max`.
std::optional<uint64_t> parseConfigNumber(std::string_view text, uint64_t max);

}  // namespace tasks::config
