/*
 * Turns a command line into one command run and an exit status. runMain hands the words to
 * dispatch, which tests the first one against help, init, clean, --watch and the workbench
 * commands in that order and leaves the rest to the transform command. A command that fails
 * returns an error value, which travels back to runMain to be printed by name, while an int result
 * becomes the exit status unchanged. showUsage leaves this path by ending the process itself.
 */
#include "ctl/src/main/cli.h"

#include <array>
#include <cstdlib>

#include "ctl/src/compiler/clean.h"
#include "ctl/src/compiler/transform.h"
#include "ctl/src/compiler/watch.h"
#include "ctl/src/init/zig_shell.h"
#include "ctl/src/init/zig_wasm.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/workbench.h"

namespace orvctl {

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  orvctl init <name> [--type wasm|app]    scaffold project\n"
    "  orvctl <file.qtx>                       transform single file \xE2\x86\x92 stderr\n"
    "         [--target zig|rust|go]           language of a file without .qtx/.rsx/.gsx\n"
    "  orvctl <in_dir> <out_dir>               transform all .qtx files\n"
    "  orvctl clean <out_dir>                  remove generated .zig files\n"
    "  orvctl --watch <in_dir> <out_dir>       watch mode\n"
    "\n"
    "  orvctl deploy   --app                   build + deploy shell app\n"
    "  orvctl deploy   --service <name>        build + deploy WASM service\n"
    "  orvctl deploy   --all                   deploy app + all services\n"
    "\n"
    "  orvctl undeploy --app                   delete shell app (services must be removed first)\n"
    "  orvctl undeploy --service <name>        undeploy a single WASM service\n"
    "  orvctl undeploy --all                   undeploy all services + delete app\n"
    "               [--force | -f]          skip confirmation prompts\n"
    "\n"
    "  orvctl start    --app | --service <name> | --all\n"
    "  orvctl stop     --app | --service <name> | --all\n"
    "  orvctl restart  --app | --service <name> | --all\n"
    "  orvctl status   [--app | --service <name> | --all]   default: --all\n"
    "\n"
    "  orvctl backup   <service> --root <dir> [--name <snap>] [--archive]\n"
    "  orvctl restore  <snapshot_or_archive> --service <name> --target <path>\n"
    "\n"
    "Common flags (deploy / undeploy / lifecycle):\n"
    "  --dry-run                            skip network calls; print what would happen\n"
    "  --server <url>                       override workbench URL (env: VEQ_SERVER)\n"
    "  --uid    <user>                      override admin uid    (env: VEQ_UID)\n"
    "  --key    <api-key>                   override admin key    (env: VEQ_KEY)\n"
    "  --profile <name>                     pick a profile from ~/.orvctl/config.yaml\n"
    "                                       (env: VEQ_PROFILE)\n"
    "\n"
    "  orvctl --help | help                    this text\n";

constexpr std::string_view kInitUsage = "Usage: orvctl init <project_name> [--type wasm|app]\n";

// Each word here needs its own branch in runWorkbenchCommand, because the code after that
// function's last test handles whatever is left as undeploy. A word added only here would run
// undeploy.
constexpr std::array<std::string_view, 8> kWorkbenchCommands = {
    "deploy", "start", "stop", "restart", "status", "backup", "restore", "undeploy"};

bool isWorkbenchCommand(std::string_view word) {
  for (std::string_view w : kWorkbenchCommands) {
    if (w == word) return true;
  }
  return false;
}

// Needs at least three words, since args[2] is read unchecked; dispatch makes sure of that. Words
// other than "--type" and its value are skipped, and a type other than "app" leaves the service
// default, so "init shop --type wasm" and "init shop" do the same.
utils::Result<void> runInit(const std::vector<std::string>& args) {
  const std::string& name = args[2];
  bool app = false;
  for (size_t k = 3; k < args.size(); ++k) {
    if (args[k] == "--type" && k + 1 < args.size()) {
      // A later "--type" never turns an app project back into a service.
      if (args[++k] == "app") app = true;
    }
  }
  return app ? init::zig::shell::create(name) : init::zig::wasm::create(name);
}

// Dispatches one command line; the int is an exit status decided by the
// command itself.
utils::Result<int> dispatch(const std::vector<std::string>& args) {
  // showUsage does not return, so args[1] exists from here on.
  if (args.size() < 2) showUsage();
  const std::string& cmd = args[1];
  // Asked for, the usage is an answer, not a mistake.
  if (cmd == "--help" || cmd == "help") {
    writeStderr(kUsage);
    return 0;
  }
  if (cmd == "init") {
    if (args.size() == 2) {
      writeStderr(kInitUsage);
      return 1;
    }
    ORV_TRY(runInit(args));
    return 0;
  }
  // With another number of words "clean" does not stop here but reaches the transform command
  // below as an ordinary first word. The same holds for "--watch".
  if (cmd == "clean" && args.size() == 3) {
    ORV_TRY(compiler::clean::cleanDir(args[2]));
    return 0;
  }
  if (cmd == "--watch" && args.size() == 4) {
    // watchMode hands back a bare error rather than a result, so watching can end here only as a
    // failure.
    return utils::fail(compiler::watch::watchMode(args[2], args[3]));
  }
  if (isWorkbenchCommand(cmd)) return runWorkbenchCommand(args);
  // Drops the program name, so "orvctl in out" gives the transform command {"in", "out"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto ran = compiler::transform::runTransformCommand(rest);
  if (!ran) return utils::fail(ran.error());
  // A run that succeeds with false ends in the usage text and exit status 1; an error instead goes
  // back to runMain and is printed by name.
  if (!*ran) showUsage();
  return 0;
}

}  // namespace

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
// Call this before holding anything that needs them.
void showUsage() {
  writeStderr(kUsage);
  std::exit(1);
}

// Works in one pass, where ++k consumes a flag's value so that it is not looked at again. The
// value is taken whatever it looks like: {"--server", "--dry-run"} sets the server to "--dry-run"
// and leaves dry_run false.
CommonFlags parseCommonFlags(const std::vector<std::string>& words) {
  CommonFlags flags;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    const bool has_value = k + 1 < words.size();
    if (w == "--dry-run") {
      flags.dry_run = true;
    } else if (w == "--force" || w == "-f") {
      flags.force = true;
    } else if (w == "--server" && has_value) {
      flags.overrides.server = words[++k];
    } else if (w == "--uid" && has_value) {
      flags.overrides.uid = words[++k];
    } else if (w == "--key" && has_value) {
      flags.overrides.key = words[++k];
    } else if (w == "--profile" && has_value) {
      flags.overrides.profile = words[++k];
    } else {
      flags.sub_args.push_back(w);
    }
  }
  return flags;
}

int runMain(const std::vector<std::string>& args) {
  auto r = dispatch(args);
  if (!r) {
    logLine(LogLevel::err, "", utils::errorName(r.error()));
    return 1;
  }
  // A status chosen by the command passes through without a log line: "orvctl init" alone prints
  // its usage and returns 1 here, with no "error:" line.
  return *r;
}

}  // namespace orvctl
