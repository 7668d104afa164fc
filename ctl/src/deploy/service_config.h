#pragma once
// What a redeploy can change on a service that already runs: the settings
// of its "config.yaml" that the database server takes at run time through
// its SetConfig operation, encoded as the BSON document it reads.

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace deploy::service_config {

// The configuration text as a SetConfig document: mappings become
// documents; plain scalars "true"/"false" become booleans, plain integers
// 64-bit integers, other scalars text; empty and null values and
// sequences are left out. The keys the workbench owns and writes itself
// on deploy are left out too: the top-level "name", "port", "base_dir",
// "address", "service_type" and "tls", "wasm.http.port", and "enabled",
// "port" and "address" of "replica". So are the keys a running server
// never takes: "paths", "logging.path", "exchange_dir" and the secrets
// "security.admin_default_key", "replica.user_id", "replica.key" and
// "replica.previous_key". Fails with SyntaxError or
// TypeMismatch (no single mapping at the root).
utils::Result<std::string> runtimeSettings(std::string_view config_yaml);

}  // namespace deploy::service_config
