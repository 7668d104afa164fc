#pragma once
// Writes the configuration record as the text of a "config.yaml" file, and
// replaces that file atomically. What it writes, config_yaml_reader reads
// back as the same record, except for the derived and omitted keys below.
//
// Thread-safety: pure functions; two saves into one directory at once each
// leave a whole file (the later rename wins).

#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "lib/utils/error.h"

namespace common::config_yaml_writer {

// The record as the text of a "config.yaml" file. Texts are written as
// YAML double-quoted scalars with escapes, so any text loads back as the
// same bytes; a byte sequence that is not UTF-8 (which YAML cannot hold)
// is written as one escape per byte and loads back changed. The text omits
// `paths` and `logging.path` (derived), and `static_dir`,
// `max_header_size`, `response_buffer_size`, `max_requests_per_connection`
// and `drain_timeout_ms` of `wasm.http` (loaded back as their defaults).
std::string toYaml(const config::Config& config);

// Replaces "config.yaml" in `dir` with toYaml(): writes a temporary file in
// the same directory (mode 0600: the file holds the admin key), syncs it, renames it over
// "config.yaml" and syncs the directory, so a crash leaves either the old
// or the new file, never a partial one. Fails with the file system's error
// (PermissionDenied, NoSpaceLeft, FileNotFound for a missing directory,
// IoError); the old file is then untouched and no temporary file remains.
[[nodiscard]] utils::Result<void> save(const config::Config& config, std::string_view dir);

}  // namespace common::config_yaml_writer
