#pragma once
// The branch of the entry for the commands that talk to the workbench:
// deploy, start, stop, restart, status, backup, restore, undeploy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/deploy/lifecycle.h"
#include "lib/utils/error.h"

namespace orvctl {

// The target of start, stop, restart and status: none or "--all" is all,
// "--app", "--service NAME"; anything else (also "--service" alone) none.
std::optional<deploy::lifecycle::Target> parseLifecycleTarget(
    const std::vector<std::string_view>& sub_args);

// Runs one workbench command line (args[0] is the program name, args[1]
// the command word) and returns the exit status, or the error of the
// command, which the entry reports.
utils::Result<int> runWorkbenchCommand(const std::vector<std::string>& args);

}  // namespace orvctl
