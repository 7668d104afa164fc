#include "ctl/src/deploy/build.h"

#include "ctl/src/deploy/child.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace deploy::build {

utils::Result<void> runZig(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& start_failed) {
  std::vector<std::string> argv = {"zig"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = child::run(argv, cwd);
  if (!ran) {
    std::string msg = start_failed;
    // A missing build folder also makes the start fail with FileNotFound;
    // that is no reason to send the user off to install Zig.
    const std::string folder = cwd.empty() ? "." : cwd;
    if (auto dir = orvctl::Dir::open(folder); !dir) {
      msg += "  " + folder + ": " + std::string(utils::errorName(dir.error())) + "\n";
    } else if (ran.error() == utils::Error::FileNotFound) {
      // Zig is not packaged for Debian 12, so say where it comes from.
      msg += "  'zig' was not found on PATH. Deploying builds the project with the Zig compiler:\n"
             "  install Zig from https://ziglang.org/download/ and put 'zig' on PATH.\n";
    } else {
      msg += "  " + std::string(utils::errorName(ran.error())) + "\n";
    }
    orvctl::writeStderr(msg);
    return utils::fail(utils::Error::BuildFailed);
  }
  if (!ran->ok()) {
    // A build killed by a signal left nothing trustworthy behind either.
    std::string head = "Error: Build failed\n";
    if (!ran->exited) head = "Error: Build failed (ended by " + ran->describe() + ")\n";
    orvctl::writeStderr(head + ran->err);
    return utils::fail(utils::Error::BuildFailed);
  }
  return {};
}

}  // namespace deploy::build
