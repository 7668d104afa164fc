/*
 * Removes a project's app, one of its services, or both from the server through DeployClient. Each
 * command first resolves the configuration and the app name, because the confirmation question
 * quotes them, and logs in only once the question is answered with yes or skipped by force. The
 * outcome of a deletion has two layers: an error in the Result means the call gave no verdict,
 * while a false value means the workbench refused. The single commands stop at either one; the run
 * over all services counts them and carries on.
 */
#include "ctl/src/deploy/undeploy.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ctl/src/deploy/app_meta.h"
#include "ctl/src/deploy/client.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace deploy::undeploy {

namespace {

using orvctl::writeStderr;

utils::Result<bool> deleteOneApp(const client::DeployClient& c, const std::string& app) {
  writeStderr("  Deleting app '" + app + "'...\n");
  return client::judgeReply(c.deleteApp(app), "undeploy", "delete-app");
}

utils::Result<bool> undeployOneService(const client::DeployClient& c, const std::string& app,
                                       std::string_view service) {
  writeStderr("  Undeploying service '" + std::string(service) + "'...\n");
  return client::judgeReply(c.undeployService(app, service), "undeploy", "undeploy");
}

// Configuration and app name, shared by the three commands.
struct Setup {
  config::DeployConfig cfg;
  std::string app;
};

// The configuration is resolved before the app metadata, so when both are bad the caller sees the
// configuration's error. The metadata comes from the working directory, which ties every command
// to being started in the project folder.
utils::Result<Setup> setup(const Options& opts) {
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  auto meta = app_meta::loadFromCwd();
  if (!meta) return utils::fail(meta.error());
  return Setup{std::move(*cfg), std::move(meta->name)};
}

// The question unless forced; false (after "Aborted.") when refused.
bool proceed(const Options& opts, const std::string& message) {
  // With force set the short circuit skips confirm, so standard input is not read at all.
  if (opts.force || confirm(message)) return true;
  writeStderr("Aborted.\n");
  return false;
}

}  // namespace

// Only the first non-blank character counts: "  Yes\n" skips two blanks, finds "Y" and is a yes,
// while a bare "\n" finds nothing and is a no.
bool confirm(const std::string& message) {
  writeStderr("\n" + message + "\nContinue? [y/N] ");
  char buf[64];
  ssize_t n;
  do {
    // A signal may interrupt the wait for an answer; without the retry that would count as a
    // refusal.
    n = ::read(STDIN_FILENO, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  // Zero is end of input and a negative count an error. Leaving here also keeps the cast to size_t
  // below from turning -1 into a huge length.
  if (n <= 0) return false;
  std::string_view answer(buf, static_cast<size_t>(n));
  const char* blanks = " \t\r\n";
  size_t first = answer.find_first_not_of(blanks);
  if (first == std::string_view::npos) return false;
  return answer[first] == 'y' || answer[first] == 'Y';
}

utils::Result<void> runApp(const Options& opts) {
  writeStderr("orvctl undeploy --app\n");
  auto s = setup(opts);
  if (!s) return utils::fail(s.error());
  if (!proceed(opts, "This will delete app '" + s->app + "' from " + s->cfg.server +
                         " (services must already be undeployed).")) {
    return {};
  }
  client::DeployClient c(s->cfg.server, opts.dry_run);
  ORV_TRY(client::logIn(c, s->cfg, true));
  auto ok = deleteOneApp(c, s->app);
  if (!ok) return utils::fail(ok.error());
  // A refusal arrives as a successful Result holding false, so it needs its own check after the
  // one for errors.
  if (!*ok) return utils::fail(utils::Error::CommandFailed);
  writeStderr("Done! App '" + s->app + "' deleted.\n");
  return {};
}

utils::Result<void> runService(std::string_view service, const Options& opts) {
  writeStderr("orvctl undeploy --service " + std::string(service) + "\n");
  auto s = setup(opts);
  if (!s) return utils::fail(s.error());
  if (!proceed(opts, "This will undeploy service '" + std::string(service) + "' from app '" + s->app +
                         "' on " + s->cfg.server + ".")) {
    return {};
  }
  client::DeployClient c(s->cfg.server, opts.dry_run);
  ORV_TRY(client::logIn(c, s->cfg, true));
  auto ok = undeployOneService(c, s->app, service);
  if (!ok) return utils::fail(ok.error());
  if (!*ok) return utils::fail(utils::Error::CommandFailed);
  writeStderr("Done! Service '" + std::string(service) + "' undeployed.\n");
  return {};
}

utils::Result<void> runAll(const Options& opts) {
  writeStderr("orvctl undeploy --all\n");
  auto s = setup(opts);
  if (!s) return utils::fail(s.error());
  client::DeployClient c(s->cfg.server, opts.dry_run);

  // The path is relative to the working directory, and the names of its subfolders serve as the
  // service names sent to the workbench.
  auto dir = orvctl::Dir::open("services");
  if (!dir) {
    writeStderr("No services/ directory found; only deleting the app.\n");
    if (!proceed(opts, "This will delete app '" + s->app + "' from " + s->cfg.server + ".")) return {};
    ORV_TRY(client::logIn(c, s->cfg, true));
    auto ok = deleteOneApp(c, s->app);
    if (!ok) return utils::fail(ok.error());
    if (!*ok) return utils::fail(utils::Error::CommandFailed);
    return {};
  }
  std::vector<std::string> services;
  if (auto entries = dir->list()) {
    for (const orvctl::DirEntry& e : *entries) {
      // Plain files and dot-named folders are no services and must not reach the undeploy calls.
      if (e.kind == orvctl::EntryKind::directory && !e.name.empty() && !e.name.starts_with(".")) {
        services.push_back(e.name);
      }
    }
  }
  if (!proceed(opts, "This will undeploy " + std::to_string(services.size()) +
                         " service(s) and delete app '" + s->app + "' from " + s->cfg.server + ".")) {
    return {};
  }
  ORV_TRY(client::logIn(c, s->cfg, true));
  size_t ok_count = 0, failed = 0;
  // A failed service does not end the loop, and each pass raises exactly one counter, so ok_count
  // + failed equals services.size() afterwards.
  for (const std::string& svc : services) {
    writeStderr("\n--- " + svc + " ---\n");
    auto ok = undeployOneService(c, s->app, svc);
    if (!ok) {
      writeStderr("  Failed: error." + std::string(utils::errorName(ok.error())) + "\n");
      ++failed;
    } else if (!*ok) {
      ++failed;
    } else {
      ++ok_count;
    }
  }
  writeStderr("\n=== Deleting app '" + s->app + "' ===\n");
  // The app goes last because its services must be undeployed before it; the attempt is made even
  // when some of them failed.
  auto app_ok = deleteOneApp(c, s->app);
  // The left operand guards the dereference, as an error Result holds no value.
  bool app_deleted = app_ok && *app_ok;
  if (!app_ok) writeStderr("  Failed: error." + std::string(utils::errorName(app_ok.error())) + "\n");
  // With three services, one refused, and the app deleted, this reads "Done! 2/3 services
  // undeployed, 1 failed." and the run still ends in CommandFailed.
  std::string summary = "\nDone! " + std::to_string(ok_count) + "/" + std::to_string(services.size()) +
                        " services undeployed";
  if (failed > 0) summary += ", " + std::to_string(failed) + " failed";
  if (!app_deleted) summary += "; the app was not deleted";
  writeStderr(summary + ".\n");
  if (failed > 0 || !app_deleted) return utils::fail(utils::Error::CommandFailed);
  return {};
}

}  // namespace deploy::undeploy
