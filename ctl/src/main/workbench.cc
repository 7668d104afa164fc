/*
 * Carries out the commands that act on the workbench. runWorkbenchCommand first strips the common
 * flags, then picks a branch by the command word, reads that command's own words from what is left
 * and calls the matching deploy function. Results without a value pass through status0, so that
 * success becomes exit status 0 and an error stays an error for the caller. Only deployAll reports
 * errors on the spot, because it has to go on with the next service.
 */
#include "ctl/src/main/workbench.h"

#include "ctl/src/deploy/app.h"
#include "ctl/src/deploy/backup.h"
#include "ctl/src/deploy/service.h"
#include "ctl/src/deploy/status.h"
#include "ctl/src/deploy/undeploy.h"
#include "ctl/src/main/cli.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace orvctl {

namespace {

constexpr std::string_view kDeployUsage =
    "Usage: orvctl deploy --app | --service <name> | --all [common flags]\n";
constexpr std::string_view kBackupUsage =
    "Usage: orvctl backup <service> [--name <snap>] [--root <dir>] [--archive] [common flags]\n";
constexpr std::string_view kRestoreUsage =
    "Usage: orvctl restore <snapshot_path_or_archive> --service <name> --target <path> [common "
    "flags]\n";
constexpr std::string_view kUndeployUsage =
    "Usage: orvctl undeploy --app | --service <name> | --all [common flags]\n";

// The app, then every service folder. Each failure is printed and the
// sequence goes on; the status says whether everything went through.
int deployAll(const deploy::app::Options& app_opts, const deploy::service::zig::Options& svc_opts) {
  bool failed = false;
  writeStderr("=== Deploying app ===\n");
  if (auto r = deploy::app::run(app_opts); !r) {
    writeStderr(std::string("App deploy failed: ") + utils::errorText(r.error()) + "\n");
    failed = true;
  }
  writeStderr("\n=== Deploying services ===\n");
  // The folder is looked up in the working directory. If it cannot be opened, there are no
  // services to deploy and the status depends on the app alone.
  auto dir = Dir::open("services");
  if (!dir) {
    writeStderr("No services/ directory found\n");
    return failed ? 1 : 0;
  }
  auto entries = dir->list();
  if (!entries) return 1;
  for (const DirEntry& e : *entries) {
    // list() does not follow symbolic links, so a linked service folder has the kind symlink and
    // is skipped here, as are hidden folders.
    if (e.kind != EntryKind::directory || e.name.starts_with(".")) continue;
    writeStderr("\n--- " + e.name + " ---\n");
    if (auto r = deploy::service::zig::run(e.name, svc_opts); !r) {
      writeStderr(std::string("  Failed: ") + utils::errorText(r.error()) + "\n");
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

// Adapts a result without a value to the exit status form that runWorkbenchCommand returns.
utils::Result<int> status0(utils::Result<void> r) {
  if (!r) return utils::fail(r.error());
  return 0;
}

}  // namespace

// Only the first word selects the target, so {"--app", "--all"} means the app. No words at all
// mean everything, for start, stop and restart as well as for status. "--service" without a name,
// or an unknown first word, gives nullopt, which the caller answers with a usage line.
std::optional<deploy::lifecycle::Target> parseLifecycleTarget(
    const std::vector<std::string_view>& sub_args) {
  using Kind = deploy::lifecycle::Target::Kind;
  if (sub_args.empty() || sub_args[0] == "--all") return deploy::lifecycle::Target{Kind::all, {}};
  if (sub_args[0] == "--app") return deploy::lifecycle::Target{Kind::app, {}};
  if (sub_args[0] == "--service" && sub_args.size() >= 2) {
    return deploy::lifecycle::Target{Kind::service, sub_args[1]};
  }
  return std::nullopt;
}

// Needs args[1] to exist and to be one of the words in kWorkbenchCommands; dispatch checks both
// before calling. A word not matched by an earlier branch is handled as undeploy.
utils::Result<int> runWorkbenchCommand(const std::vector<std::string>& args) {
  const std::string& cmd = args[1];
  // Must stay a named local that lives until the command has returned: flags.sub_args holds views
  // into these strings, and a temporary would leave them dangling.
  const std::vector<std::string> words(args.begin() + 2, args.end());
  const CommonFlags flags = parseCommonFlags(words);
  // With the common flags gone, sub[0] is the command's own first word wherever those flags stood:
  // "deploy --dry-run --app" leaves {"--app"}.
  const std::vector<std::string_view>& sub = flags.sub_args;

  if (cmd == "deploy") {
    deploy::app::Options app_opts{flags.overrides, flags.dry_run};
    deploy::service::zig::Options svc_opts{flags.overrides, flags.dry_run};
    if (!sub.empty() && sub[0] == "--app") return status0(deploy::app::run(app_opts));
    // The size is tested first so that sub[1] exists. A "--service" without a name matches no
    // branch and ends at the usage text.
    if (sub.size() >= 2 && sub[0] == "--service") {
      return status0(deploy::service::zig::run(std::string(sub[1]), svc_opts));
    }
    if (!sub.empty() && sub[0] == "--all") return deployAll(app_opts, svc_opts);
    writeStderr(kDeployUsage);
    return 0;
  }
  if (cmd == "start" || cmd == "stop" || cmd == "restart" || cmd == "status") {
    // For "restart --service shop --dry-run", sub is {"--service", "shop"}, so the target is the
    // service shop and dry_run travels separately in the options.
    auto target = parseLifecycleTarget(sub);
    if (!target) {
      writeStderr("Usage: orvctl " + cmd + " --app | --service <name> | --all [common flags]\n");
      return 1;
    }
    deploy::lifecycle::Options opts{flags.overrides, flags.dry_run};
    if (cmd == "start") return status0(deploy::lifecycle::runStart(*target, opts));
    if (cmd == "stop") return status0(deploy::lifecycle::runStop(*target, opts));
    if (cmd == "restart") return status0(deploy::lifecycle::runRestart(*target, opts));
    return status0(deploy::lifecycle::runStatus(*target, opts));
  }
  if (cmd == "backup") {
    if (sub.empty()) {
      writeStderr(kBackupUsage);
      return 1;
    }
    deploy::backup::Options opts{flags.overrides, {}, {}, flags.dry_run, false};
    // Starts at 1 because sub[0] is taken as the service name whatever it looks like, so the name
    // has to come before the command's own flags. Of a repeated flag the last value wins; unknown
    // words, and a value flag standing last, are skipped.
    for (size_t k = 1; k < sub.size(); ++k) {
      const bool has_value = k + 1 < sub.size();
      if (sub[k] == "--archive") {
        opts.archive = true;
      } else if (sub[k] == "--name" && has_value) {
        opts.name = sub[++k];
      } else if (sub[k] == "--root" && has_value) {
        opts.root_dir = sub[++k];
      }
    }
    // Returned as it is, without status0, so the backup decides its own exit status.
    return deploy::backup::runBackup(sub[0], opts);
  }
  if (cmd == "restore") {
    if (sub.empty()) {
      writeStderr(kRestoreUsage);
      return 1;
    }
    // Both stay empty when their flag is missing and are passed on like that; nothing here checks
    // them.
    std::string_view service, target;
    for (size_t k = 1; k < sub.size(); ++k) {
      const bool has_value = k + 1 < sub.size();
      if (sub[k] == "--service" && has_value) {
        service = sub[++k];
      } else if (sub[k] == "--target" && has_value) {
        target = sub[++k];
      }
    }
    deploy::backup::Options opts{flags.overrides, {}, {}, flags.dry_run, false};
    // sub[0] is the snapshot or archive, so it must come before "--service" and "--target", just
    // as the service name does for backup.
    return deploy::backup::runRestore(sub[0], service, target, opts);
  }
  // undeploy
  deploy::undeploy::Options opts{flags.overrides, flags.force, flags.dry_run};
  // Of the commands in this function only undeploy passes flags.force on; for the others "--force"
  // is accepted and has no effect.
  if (!sub.empty() && sub[0] == "--app") return status0(deploy::undeploy::runApp(opts));
  if (sub.size() >= 2 && sub[0] == "--service") {
    return status0(deploy::undeploy::runService(sub[1], opts));
  }
  if (!sub.empty() && sub[0] == "--all") return status0(deploy::undeploy::runAll(opts));
  writeStderr(kUndeployUsage);
  return 0;
}

}  // namespace orvctl
