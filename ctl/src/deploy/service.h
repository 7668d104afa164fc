#pragma once
// deploy --service NAME: builds one WebAssembly service of the app project
// (the folder "services/NAME") and deploys it on the workbench.

#include <string>

#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace deploy::service::zig {

struct Options {
  config::Overrides overrides;
  bool dry_run = false;
};

// Logs in, makes sure the app exists, runs "zig build" in the service
// folder, registers the service with its "config.yaml" and uploads
// "zig-out/wasm/NAME.wasm". A service that already exists is not a
// failure: its changed settings are handed to it (set-config) and its
// module is replaced, which restarts it with both. Any other refusal is
// printed with the workbench's message and fails with DeployFailed.
// Other failures: the configuration's, AuthFailed, NoAppYaml,
// BuildFailed, NoWasm, NoConfig, ConnectionFailed.
utils::Result<void> run(const std::string& service, const Options& opts);

}  // namespace deploy::service::zig
