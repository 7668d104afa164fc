#pragma once
// start, stop and restart of a project's app, one service, or the app and
// every service folder, on the workbench.

#include <string_view>

#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace deploy::lifecycle {

enum class Action : uint8_t { start = 0, stop = 1, restart = 2 };

// The word sent to the workbench: "start", "stop", "restart".
std::string_view verb(Action a);
// The word shown to the user: "Starting", "Stopping", "Restarting".
std::string_view label(Action a);

// What a lifecycle or status command acts on.
struct Target {
  enum class Kind : uint8_t { app = 0, service = 1, all = 2 };
  Kind kind = Kind::all;
  std::string_view service;  // for Kind::service; a view into the arguments
};

struct Options {
  config::Overrides overrides;
  bool dry_run = false;
};

// Resolves the configuration, reads "app.yaml" (or "../../app.yaml"),
// logs in and sends one request per app or service: the app first, then,
// for `all`, every folder under "services" (listing order, names starting
// with "." and non-directories skipped). A service is addressed by the
// name it was deployed under (its folder name). A refusal prints a
// warning with the workbench's reply and the command goes on; it then
// fails with CommandFailed at its end. A transport failure of a service
// during `all` is printed and the walk goes on (also CommandFailed at the
// end); elsewhere it ends the command (ConnectionFailed).
utils::Result<void> runAction(const Target& target, Action action, const Options& opts);

inline utils::Result<void> runStart(const Target& t, const Options& o) {
  return runAction(t, Action::start, o);
}
inline utils::Result<void> runStop(const Target& t, const Options& o) {
  return runAction(t, Action::stop, o);
}
inline utils::Result<void> runRestart(const Target& t, const Options& o) {
  return runAction(t, Action::restart, o);
}

}  // namespace deploy::lifecycle
