#pragma once
// A scratch app project, a scratch HOME and a stand-in "zig" for running
// the workbench commands of the real orvctl binary.

#include <string>
#include <vector>

#include "ctl/tests/run_util.h"

namespace ctl_test {

// Writes `dir`/zig: a stand-in for "zig build" that makes what a real
// build of a scaffolded project makes: "zig-out/bin/<folder name>" (a
// program that sleeps) for "build -Doptimize=ReleaseFast", else
// "zig-out/wasm/<folder name>.wasm" assembled with wat2wasm. ZIG_STANDIN
// in its environment makes it fail ("fail": exit 2 with a message on
// standard error; "signal": killed by SIGKILL). Every call is appended
// to ZIG_STANDIN_LOG when set.
void writeStandInZig(const std::string& dir);

class Project {
 public:
  // A project "shop" (app.yaml with a description) holding the service
  // folders "api" and "web" with their config.yaml, plus entries the
  // commands must skip: "services/.cache", "services/notes.txt" and the
  // link "services/link" to "api".
  Project();

  const std::string& root() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string home() const { return tmp_ / "home"; }
  std::string binDir() const { return tmp_ / "bin"; }
  std::string scratch(const std::string& rel) const { return tmp_ / rel; }

  // Runs orvctl in the project (or `cwd` below it) with HOME and PATH set
  // (the stand-in zig first) plus `env`.
  RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                const std::string& stdin_text = "", const std::string& cwd = "") const;

 private:
  TempDir tmp_;
  std::string dir_;
};

}  // namespace ctl_test
