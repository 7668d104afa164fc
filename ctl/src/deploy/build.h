#pragma once
// The project build that deploy runs: "zig build ..." in a folder.

#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace deploy::build {

// Runs "zig" with `args` in `cwd` ("" for the working directory) and
// waits. Only an exit with status 0 is a success; otherwise it prints
// "Error: Build failed" with how the build ended and its standard error,
// or, when zig cannot be started, `start_failed` + a line on installing
// Zig, and fails with BuildFailed. Output of a good build is dropped.
utils::Result<void> runZig(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& start_failed);

}  // namespace deploy::build
