#pragma once
// Writes the configuration record as the text of a "config.yaml" file, and
// replaces that file atomically. What it writes, config_yaml_reader reads
// back as the same record, the paths derived from `base_dir` aside.
//
// Thread-safety: pure functions; two saves into one directory at once each
// leave a whole file (the later rename wins).

#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "lib/utils/error.h"

namespace common::config_yaml_writer {

// The record as the text of a "config.yaml" file: every key of the
// configuration file (config_keys), in its order, sections as nested
// mappings two spaces deeper. Texts are written as YAML double-quoted
// scalars with escapes, so any UTF-8 text loads back as the same bytes; a
// byte sequence that is not UTF-8 (which YAML cannot hold) is written as
// one escape per byte and loads back changed. An empty `name`,
// `backup_dir`, `exchange_dir` or `replica.previous_key` and an absent
// `wasm.http.static_dir` are left out (they load back the same). `paths`
// and `logging.path` are written, but every load derives them anew from
// `base_dir`.
std::string toYaml(const config::Config& config);

// Replaces "config.yaml" in `dir` with toYaml(): first reads the text back
// and fails with InvalidConfig when it would load as another record (the
// derived paths aside), `why` naming the key it could not hold; then writes
// a temporary file in the same directory (mode 0600: the file holds the
// admin key), syncs it, renames it over "config.yaml" and syncs the
// directory, so a crash leaves either the old or the new file, never a
// partial one. Fails with the file system's error (PermissionDenied,
// NoSpaceLeft, FileNotFound for a missing directory, IoError); the old file
// is then untouched and no temporary file remains.
[[nodiscard]] utils::Result<void> save(const config::Config& config, std::string_view dir,
                                       std::string* why = nullptr);

}  // namespace common::config_yaml_writer
