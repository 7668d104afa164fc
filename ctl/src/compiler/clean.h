#pragma once
// The clean command: deletes the generated Zig files of a tree, recognised
// by the generated-file marker at their very start. Never follows a
// symbolic link, and deletes only after a directory's listing is complete.
// Single-threaded.

#include <string>
#include <string_view>

#include "ctl/src/main/fs.h"
#include "lib/utils/error.h"

namespace compiler::clean {

// True when the regular file `name` of `dir` (not a link) begins with the
// generated-file marker. Unreadable files count as not generated.
bool isGeneratedFile(const orvctl::Dir& dir, std::string_view name);

// Deletes every generated ".zig" file under `path`, printing
// "orvctl clean: removed <path>/<name>" for each. A missing `path` is
// success with no output; files that cannot be read or deleted are passed
// over silently; a subdirectory that cannot be opened fails the command.
utils::Result<void> cleanDir(const std::string& path);

}  // namespace compiler::clean
