#pragma once
// Watch mode: compiles the whole input tree once, then polls it every
// 200 ms, recompiling each ".qtx" source that is new or has a later
// modification time than at the previous scan and deleting the generated
// file of each source that has gone. Runs on the calling thread until the
// process is ended from outside. Every cycle builds a fresh map and frees
// the previous one, so memory stays proportional to the tree.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ctl/src/main/fs.h"
#include "lib/utils/error.h"

namespace compiler::watch {

// Source path relative to the input directory ("pages/home.qtx") to its
// modification time in nanoseconds since the epoch.
using MtimeMap = std::map<std::string, int64_t>;

inline constexpr int kPollIntervalMs = 200;

// Returns only with the error that ended the start-up (or the sleep).
utils::Error watchMode(const std::string& in_path, const std::string& out_path);

// Adds every regular ".qtx" file under `dir` (whose relative path is
// `prefix`, empty at the top) to `map`, files before subdirectories.
// Symbolic links are not followed; files whose status cannot be read are
// left out.
utils::Result<void> collectMtimes(const orvctl::Dir& dir, const std::string& prefix,
                                  MtimeMap& map);

// Compiles the source `rel` of the input tree into the output tree,
// creating its output directory when needed.
utils::Result<void> watchRecompile(const std::string& in_path, const std::string& out_path,
                                   std::string_view rel);

// Deletes the generated ".zig" file of the source `rel`, but only when it
// carries the generated-file marker, so a hand-written file of the same
// name survives. Prints "orvctl: removed ..." on success; never fails.
void watchDeleteOutput(const std::string& out_path, std::string_view rel);

// One poll cycle after the first scan: handles new, changed and deleted
// sources against `recorded` and replaces it by the fresh scan. A failed
// scan leaves `recorded` unchanged.
void pollOnce(const std::string& in_path, const std::string& out_path, MtimeMap& recorded);

}  // namespace compiler::watch
