#pragma once
// Service snapshots: one directory holding what brings a database service
// back as it was:
//
//   "data.orvane"    the engine's backup file, moved here after the server
//                    wrote it into this directory
//   "service.yaml"   a byte copy of the service's "config.yaml"
//   "service.wasm"   a byte copy of its WebAssembly module, when it has one
//   "manifest.json"  the manifest below
//
// manifest.json (two-space indentation, members in this order):
//   {"version": 1, "created_at_ms": N,
//    "service": {"name", "app", "type", "port"},
//    "data": {"file": "data.orvane", "size_bytes", "sha256", "vlog_count",
//             "entry_count"},
//    "wasm": {"file": "service.wasm", "size_bytes", "sha256", "present"},
//    "config": {"file": "service.yaml"}}
// Digests are SHA-256 in lowercase hexadecimal; an absent module has size 0
// and 64 "0" digits.
//
// Names and roots are checked before they become paths: a snapshot name
// must pass paths::checkName, a root given by the caller must be an
// absolute path without "..", and the file names read from a manifest must
// be plain names inside the snapshot directory. A snapshot holds every
// document and the admin key: its directories are created 0700 and its
// files 0600, whatever the umask, and its directory is always a new one.
//
// Errors are logged at ERROR in the scope "snapshot".
//
// Thread-safety: the functions keep no state; the admin client must be used
// by one thread at a time (the caller's).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace tasks::admin_client {
class AdminClient;
}
namespace tasks::services {
class AppServices;
}

namespace tasks::snapshot {

inline constexpr uint32_t kManifestVersion = 1;

struct RunOptions {
  // Directory under which the snapshot directory is made; empty: the
  // service's configured backup directory. Must be absolute, without "..".
  std::string root_override;
  // Name of the snapshot directory; empty: service + "-" + milliseconds.
  std::string name_override;
};

struct RunResult {
  // root + "/" + name
  std::string snapshot_dir;
  std::string name;
};

struct ServiceInfo {
  std::string name;
  std::string app;
  // "command", "query" or "standalone".
  std::string type = "standalone";
  uint16_t port = 0;
};

struct DataInfo {
  std::string file = "data.orvane";
  uint64_t size_bytes = 0;
  std::string sha256;
  uint64_t entry_count = 0;
  uint32_t vlog_count = 0;
};

struct WasmInfo {
  std::string file = "service.wasm";
  uint64_t size_bytes = 0;
  std::string sha256;
  bool present = false;
};

struct ConfigInfo {
  std::string file = "service.yaml";
};

struct Manifest {
  int64_t created_at_ms = 0;
  ServiceInfo service;
  DataInfo data;
  WasmInfo wasm;
  ConfigInfo config;
  uint32_t version = kManifestVersion;

  // The JSON text written to manifest.json.
  std::string toJson() const;
};

struct SnapshotInputs {
  std::string snapshot_dir;
  ServiceInfo service;
  // The backup file as the server reported it.
  std::string data_src_path;
  uint64_t data_entry_count = 0;
  std::optional<std::string> wasm_src_path;
  std::string config_src_path;
  int64_t created_at_ms = 0;
  uint32_t data_vlog_count = 0;
};

// Takes a snapshot of `service` through `admin` (connected to it): reads
// its configuration for its backup directory (the root unless one is
// given) and its exchange folder, makes the directory (a new one:
// PathAlreadyExists when the name is taken), backs up into it, adds the
// configuration and module, writes the manifest and drops the server's
// record of the temporary backup. Errors: MissingService, InvalidName (bad
// name or root), PathAlreadyExists, FailedToReadConfig,
// FailedToParseConfig, BackupDirNotConfigured, BackupFailed,
// SnapshotAssemblyFailed, UnsafePath. A root outside the service's
// exchange folder is refused before anything is made. A failed snapshot
// leaves nothing behind: the server's backup is dropped, and the directory
// and the folders of the root this call made are removed. For UnsafePath
// `refusal`, when given, receives why the root was refused.
[[nodiscard]] utils::Result<RunResult> runServiceSnapshot(services::AppServices& registry,
                                                          admin_client::AdminClient& admin,
                                                          const RunOptions& options,
                                                          std::string_view service,
                                                          std::string* refusal = nullptr);

// Fills inputs.snapshot_dir (see the file comment); the manifest written.
// Any file-system error is returned unchanged, after the files this call
// put in place (the moved backup included) are removed again.
[[nodiscard]] utils::Result<Manifest> writeSnapshot(const SnapshotInputs& inputs);

// SHA-256 of a regular file in lowercase hexadecimal, read in 64 KiB
// chunks; IsDir or NotRegularFile at once for anything else.
[[nodiscard]] utils::Result<std::string> hashFile(const std::string& path);

// Reads dir/manifest.json. Errors: the read's (FileNotFound, ...), the JSON
// parser's, InvalidManifest (not an object, "version" not an integer, a
// file name that is not a plain name), UnsupportedManifestVersion.
[[nodiscard]] utils::Result<Manifest> readManifest(const std::string& dir);

// Checks the data file (and the module, when present) against the
// manifest's digests: ManifestIntegrityMismatch, InvalidManifest for a file
// name that is not plain, or the read error of a missing file.
[[nodiscard]] utils::Result<void> verifyIntegrity(const std::string& dir,
                                                  const Manifest& manifest);

// Checks a caller's snapshot root: absolute, no ".." part. InvalidName.
[[nodiscard]] utils::Result<void> checkRoot(std::string_view root);

}  // namespace tasks::snapshot
