/*
 * Creates the folder skeleton of a new project and assembles the texts of its manifests. The
 * folder functions differ only in their list of subfolders and share one helper, which hands back
 * the open project folder for the caller to write files into. The text functions are pure string
 * building: they insert names and paths exactly as given, without quoting or escaping.
 */
#include "ctl/src/init/common.h"

#include <initializer_list>

namespace init::common {

namespace {

// Existing folders are accepted, so scaffolding can run again over a project. Any other error
// stops at once and leaves the folders made so far in place.
utils::Result<orvctl::Dir> createDirs(const std::string& project_name,
                                      std::initializer_list<std::string_view> subdirs) {
  if (auto r = orvctl::makePath(project_name);
      !r && r.error() != utils::Error::PathAlreadyExists) {
    return utils::fail(r.error());
  }
  // The subfolders are created relative to this handle, so the project folder must exist and be
  // open first.
  auto dir = orvctl::Dir::open(project_name);
  if (!dir) return utils::fail(dir.error());
  for (std::string_view sub : subdirs) {
    if (auto r = dir->makePath(sub); !r && r.error() != utils::Error::PathAlreadyExists) {
      return utils::fail(r.error());
    }
  }
  return dir;
}

// Follows the name line in one YAML mapping, so top-level keys must start in column 0 and nesting
// relies on the two-space steps. Timeouts are in milliseconds: 604800000 is seven days, 900000 is
// fifteen minutes.
constexpr std::string_view kManifestBody =
    "address: \"0.0.0.0\"\n"
    "service_type: standalone\n"
    "max_sessions: 128\n"
    "tls:\n"
    "  enabled: false\n"
    "  cert_file: \"\"\n"
    "  key_file: \"\"\n"
    "session:\n"
    "  idle_timeout_ms: 604800000\n"
    "buffers:\n"
    "  memtable: 16777216\n"
    "  vlog: 4194304\n"
    "  wal: 262144\n"
    "durability:\n"
    "  enabled: true\n"
    "  flush_interval_in_ms: 1000\n"
    "  log_archive:\n"
    "    enabled: false\n"
    "    dest_path: \"\"\n"
    "    retain_logs_days: 15\n"
    "file_sizes:\n"
    "  vlog: 1073741824\n"
    "  wal: 16777216\n"
    "index:\n"
    "  primary:\n"
    "    pool_size: 64\n"
    "  secondary:\n"
    "    pool_size: 64\n"
    "cache:\n"
    "  enabled: false\n"
    "  capacity: 10000\n"
    "logging:\n"
    "  path: \"\"\n"
    "  level: info\n"
    "  max_size_mb: 10\n"
    "  max_files: 5\n"
    "gc:\n"
    "  dead_ratio: 30\n"
    "limits:\n"
    "  max_batch_size: 10000\n"
    "  max_message_size: 16777216\n"
    "security:\n"
    "  max_failed_attempts: 5\n"
    "  lockout_duration_ms: 900000\n"
    "  lockout_multiplier: 2\n"
    "replica:\n"
    "  enabled: false\n"
    "  sync_interval_ms: 5000\n"
    "  address: \"127.0.0.1\"\n"
    "  port: 0\n"
    "wasm:\n"
    "  enabled: true\n"
    "  min_instances: 2\n"
    "  max_instances: 8\n"
    "  autoscale: false\n"
    "  http:\n"
    "    host: \"0.0.0.0\"\n"
    "    port: 0\n"
    "    max_connections: 10000\n"
    "    max_header_size: 8192\n"
    "    max_body_size: 1048576\n"
    "    response_buffer_size: 65536\n"
    "    idle_timeout_ms: 30000\n"
    "    max_requests_per_connection: 10000\n"
    "    drain_timeout_ms: 5000\n";

}  // namespace

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// `name_literal` must already be valid Zig, such as .@"shop" for the package shop. Without
// dependencies the block is still written, just empty.
std::string packageManifest(
    std::string_view name_literal,
    std::initializer_list<std::pair<std::string_view, std::string_view>> dependencies) {
  std::string text = concat({".{\n    .name = ", name_literal,
                             ",\n    .version = \"0.1.0\",\n"
                             "    .fingerprint = 0x0000000000000000,\n"
                             "    .dependencies = .{\n"});
  for (const auto& [name, path] : dependencies) {
    // The name lands directly after a dot, so it has to be a plain Zig identifier.
    text += concat({"        .", name, " = .{\n            .path = \"", path,
                    "\",\n        },\n"});
  }
  text +=
      "    },\n"
      "    .paths = .{\n"
      "        \"build.zig\",\n"
      "        \"build.zig.zon\",\n"
      "        \"src\",\n"
      "    },\n"
      "}\n";
  return text;
}

std::string_view pkgName(std::string_view project_name) {
  size_t slash = project_name.rfind('/');
  // For "apps/shop" the last slash is at 4, so the view starts at 5 and gives "shop". A name
  // ending in a slash gives an empty view.
  return slash == std::string_view::npos ? project_name : project_name.substr(slash + 1);
}

utils::Result<orvctl::Dir> createProjectDirs(const std::string& project_name) {
  // "src" itself needs no entry, since makePath creates missing parents.
  return createDirs(project_name, {"src/domain", "src/api", "src/qtx", "src/ui", "public", "tests"});
}

utils::Result<orvctl::Dir> createShellDirs(const std::string& project_name) {
  // "services" is the folder whose subfolders undeploy --all later takes as the service names.
  return createDirs(project_name, {"src/api", "src/qtx", "src/ui", "public", "services"});
}

std::string serviceManifest(std::string_view pkg) {
  // The package name is written unquoted, so it must read as a plain YAML scalar; "shop" gives the
  // line "name: shop".
  std::string text = "name: ";
  text += pkg;
  text += '\n';
  text += kManifestBody;
  return text;
}

}  // namespace init::common
