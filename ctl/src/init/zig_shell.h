#pragma once
// Scaffolding of an app project (a "shell project" in its messages): a
// native web server on the bramb framework with static files, Tailwind and
// a "services" folder for WebAssembly service projects.

#include <string>
#include <vector>

#include "ctl/src/init/common.h"
#include "lib/utils/error.h"

namespace init::zig::shell {

// The files of an app project for the package name `pkg`, in the order
// they are written.
std::vector<common::FileText> files(std::string_view pkg);

// Creates the project below the working directory, writes every file
// (overwriting existing ones) and prints the closing text. On error the
// files already written stay and nothing is printed.
utils::Result<void> create(const std::string& project_name);

}  // namespace init::zig::shell
