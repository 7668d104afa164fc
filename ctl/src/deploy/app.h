#pragma once
// deploy --app: builds the app project in the working directory and puts
// it on the workbench (program, public files, restart).

#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace deploy::app {

struct Options {
  config::Overrides overrides;
  bool dry_run = false;
};

// Logs in, makes sure the app exists, runs "zig build
// -Doptimize=ReleaseFast", uploads "zig-out/bin/<app>" and every regular
// file under "public/" (depth first, links skipped) and restarts the app.
// Every refusal of the workbench is printed with its message and ends the
// run with DeployFailed ("App already exists" is not a refusal here).
// Other failures: the configuration's, NoAppYaml, AuthFailed, BuildFailed,
// NoBinary, ConnectionFailed.
utils::Result<void> run(const Options& opts);

}  // namespace deploy::app
