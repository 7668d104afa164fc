#pragma once
// Helpers for running the real orvctl binary in a scratch directory.

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/utils/tests/child_process.h"

namespace ctl_test {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Path of the orvctl program built with the tests.
std::string orvctlPath();

// Runs orvctl with `args` in `cwd` and waits for it.
RunResult runOrvctl(const std::string& cwd, const std::vector<std::string>& args);

// The process environment and standard input of one run.
struct RunEnv {
  // "NAME=value" entries. The child gets only these, plus PATH (unless
  // given here) and the sanitizer settings of the test's own environment,
  // so a developer's VEQ_* or HOME never leak into a test.
  std::vector<std::string> env;
  // Fed to standard input, then end of input.
  std::string stdin_text;
};

// Runs orvctl with `args` in `cwd` with exactly the environment of `e`.
RunResult runOrvctlEnv(const std::string& cwd, const std::vector<std::string>& args,
                       const RunEnv& e);

// Starts orvctl with `args` in `cwd`, its standard error going to
// `err_file`; returns the child's pid.
pid_t spawnOrvctl(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& err_file);

// A fresh directory under /tmp, watched by waits and removed with
// everything in it at scope end.
class TempDir : public utils_test::ScratchDir {
 public:
  TempDir() : ScratchDir("orvctl_test_") {}
  std::string operator/(const std::string& rel) const { return path() + "/" + rel; }
};

// Writes `text` to `path`, creating missing parent directories.
void writeText(const std::string& path, const std::string& text);
// The whole file, or "<missing>" when it cannot be read.
std::string readText(const std::string& path);
bool exists(const std::string& path);

// Path of a file below ctl/tests/golden.
std::string goldenPath(const std::string& rel);
// Compares `actual` with the golden file; with ORV_UPDATE_GOLDEN=1 in the
// environment the golden file is rewritten instead. Returns "" on a match,
// else a description of the first difference.
std::string compareGolden(const std::string& rel, const std::string& actual);

// Regular files below `root` (links left out) as sorted relative paths.
std::vector<std::string> listFiles(const std::string& root);

// Whether `needle` occurs in `hay` (an output or a file's text).
bool contains(const std::string& hay, const std::string& needle);

// What orvctl's transform lines put between a source and its output.
inline const std::string kArrow = " \xE2\x86\x92 ";

}  // namespace ctl_test
