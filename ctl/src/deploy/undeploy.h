#pragma once
// undeploy: removes the project's app, one service, or every service and
// then the app from the workbench, after a confirmation on standard input
// unless forced.

#include <string>
#include <string_view>

#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace deploy::undeploy {

struct Options {
  config::Overrides overrides;
  bool force = false;
  bool dry_run = false;
};

// Prints the message and "Continue? [y/N] ", reads standard input once
// (at most 64 bytes) and answers yes when the trimmed answer starts with
// "y" or "Y". End of input and read errors are no.
bool confirm(const std::string& message);

// Each resolves the configuration and reads "app.yaml" first; a refused
// confirmation prints "Aborted." and succeeds without contacting the
// workbench. A refusal by the workbench is printed with its reply and
// fails with CommandFailed (no "Done!" line); for runAll the other
// services are still tried and the app is deleted last, and the run fails
// with CommandFailed when anything failed. Other failures: the
// configuration's, NoAppYaml, AuthFailed, ConnectionFailed.
utils::Result<void> runApp(const Options& opts);
utils::Result<void> runService(std::string_view service, const Options& opts);
utils::Result<void> runAll(const Options& opts);

}  // namespace deploy::undeploy
