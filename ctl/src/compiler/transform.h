#pragma once
// The transform command: one qtx source compiled and printed, or every
// ".qtx" file of an input tree compiled into a mirrored output tree. All
// messages and the single-file output go to standard error.
// Single-threaded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/main/fs.h"
#include "ctl/src/qtx/compiler.h"
#include "lib/utils/error.h"

namespace compiler::transform {

// The target selected by the last four bytes of `path` (".qtx", ".rsx",
// ".gsx"), or none.
std::optional<qtx::compiler::Target> detectTargetFromExt(std::string_view path);

// The name of `target` as "--target" spells it ("zig", "rust", "go").
std::string_view targetName(qtx::compiler::Target target);

// Why the "--target" option `option` cannot be honoured for the single
// file `path` (tree false) or for the input tree `path` (tree true);
// nullopt when it can or when no option was given. A file's source
// extension decides its language, so an option naming another one is
// refused; a tree compiles only ".qtx" (Zig) sources, so only "zig" fits.
std::optional<std::string> targetRefusal(std::optional<qtx::compiler::Target> option,
                                         std::string_view path, bool tree);

// The output extension of `target` (".zig", ".rs", ".go").
std::string_view outputExtension(qtx::compiler::Target target);

// Compiles `src`; when the compiler reports errors, prints
// "orvctl: <src_file> compiled with errors" and returns the code anyway.
std::string transformSource(std::string_view src, std::string_view src_file,
                            qtx::compiler::Target target);

// Compiles the source `name` of `in_dir` into `out_dir` and prints the
// "orvctl: in/name → out/outname" line. `in_path`/`out_path` only label.
utils::Result<void> transformFile(const orvctl::Dir& in_dir, std::string_view name,
                                  const orvctl::Dir& out_dir, std::string_view in_path,
                                  std::string_view out_path);

// Compiles every ".qtx" regular file under `in_path` into the mirrored tree
// under `out_path`, a directory's files before its subdirectories. Symbolic
// links are passed over, and so is the output tree itself when it lies
// inside the input tree. Stops at the first failure; outputs written so far
// stay.
utils::Result<void> transformDir(const std::string& in_path, const std::string& out_path);

// The transform command over the words after the program name. Returns
// false, having done nothing, when the positional count is neither one nor
// two (the caller then shows the usage text). An unknown "--target" value,
// or one targetRefusal() refuses, prints its message and ends the process
// with status 1 before anything is read.
utils::Result<bool> runTransformCommand(const std::vector<std::string>& args);

}  // namespace compiler::transform
