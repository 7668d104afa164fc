/*
 * Sends start, stop or restart for the app, one service or both levels of the project, and folds
 * the replies into one result. Configuration, app.yaml and login come first, in that order, so a
 * failure in them ends the command before a lifecycle request is sent. Such a request has three
 * outcomes: an error, false for a refusal or true for success, and a single flag collects them
 * until the end.
 */
#include "ctl/src/deploy/lifecycle.h"

#include <string>

#include "ctl/src/deploy/app_meta.h"
#include "ctl/src/deploy/client.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace deploy::lifecycle {

namespace {

using orvctl::writeStderr;

utils::Result<bool> actOnApp(const client::DeployClient& c, const std::string& app, Action a) {
  writeStderr("  " + std::string(label(a)) + " app '" + app + "'...\n");
  return client::judgeReply(c.appLifecycle(app, verb(a)), "lifecycle", "app-lifecycle");
}

utils::Result<bool> actOnService(const client::DeployClient& c, std::string_view name, Action a) {
  writeStderr("  " + std::string(label(a)) + " service '" + std::string(name) + "'...\n");
  return client::judgeReply(c.serviceLifecycle(name, verb(a)), "lifecycle", "service-lifecycle");
}

}  // namespace

std::string_view verb(Action a) {
  switch (a) {
    case Action::start:
      return "start";
    case Action::stop:
      return "stop";
    case Action::restart:
      return "restart";
  }
  return "";
}

std::string_view label(Action a) {
  switch (a) {
    case Action::start:
      return "Starting";
    case Action::stop:
      return "Stopping";
    case Action::restart:
      return "Restarting";
  }
  return "";
}

utils::Result<void> runAction(const Target& target, Action action, const Options& opts) {
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  // Read for a single service too, though only the app branch uses the name, so the command needs
  // an app.yaml in either case.
  auto meta = app_meta::loadFromCwd();
  if (!meta) return utils::fail(meta.error());
  client::DeployClient c(cfg->server, opts.dry_run);
  ORV_TRY(client::logIn(c, *cfg, true));

  bool all_ok = true;
  if (target.kind == Target::Kind::service) {
    auto ok = actOnService(c, target.service, action);
    if (!ok) return utils::fail(ok.error());
    all_ok = *ok;
  } else {
    auto ok = actOnApp(c, meta->name, action);
    if (!ok) return utils::fail(ok.error());
    all_ok = *ok;
  }
  if (target.kind == Target::Kind::all) {
    auto dir = orvctl::Dir::open("services");
    if (!dir) {
      // Not a failure: all_ok stays as the app's request left it.
      writeStderr("No services/ directory found.\n");
    } else {
      auto entries = dir->list();
      // A listing that fails is walked as an empty one. The folder name goes out as the service
      // name.
      for (const orvctl::DirEntry& e : entries ? *entries : std::vector<orvctl::DirEntry>{}) {
        if (e.kind != orvctl::EntryKind::directory || e.name.starts_with(".")) continue;
        auto ok = actOnService(c, e.name, action);
        if (!ok) {
          writeStderr("  " + std::string(label(action)) + " failed for '" + e.name + "': error." +
                      std::string(utils::errorName(ok.error())) + "\n");
          // The flag only goes down in this loop, so one failed service fails the command even if
          // later ones succeed.
          all_ok = false;
        } else if (!*ok) {
          all_ok = false;
        }
      }
    }
  }
  if (!all_ok) return utils::fail(utils::Error::CommandFailed);
  return {};
}

}  // namespace deploy::lifecycle
