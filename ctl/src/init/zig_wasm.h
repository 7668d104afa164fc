#pragma once
// Scaffolding of a WebAssembly service project: one set of sources built
// into the module the database server hosts and into a native development
// server, with a sample entity, five handlers, a qtx template, unit tests,
// the development server's landing page and the service's configuration.

#include <string>
#include <vector>

#include "ctl/src/init/common.h"
#include "lib/utils/error.h"

namespace init::zig::wasm {

// The files of a service project for `pkg`, in the order they are
// written, "config.yaml" last.
std::vector<common::FileText> files(std::string_view pkg);

// Creates the project below the working directory, writes every file
// (overwriting existing ones) and prints the two closing messages. On
// error the files already written stay and nothing is printed.
utils::Result<void> create(const std::string& project_name);

}  // namespace init::zig::wasm
