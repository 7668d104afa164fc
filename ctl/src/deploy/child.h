#pragma once
// Child programs of the tool (the build tool, tar and zstd), started from
// argument lists: no shell ever sees a path or a name, so nothing in them
// can turn into a command. The program is looked up on PATH.

#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace deploy::child {

// How one child ended, with what it wrote.
struct Outcome {
  bool exited = false;  // ended by exit(), not by a signal
  int status = 0;       // exit status when `exited`
  int signal = 0;       // the signal that ended it otherwise
  std::string out;      // standard output, whole
  std::string err;      // standard error, whole

  // Only an exit with status 0 counts as success.
  bool ok() const { return exited && status == 0; }
  // "exit status N" or "signal N", for messages.
  std::string describe() const;
};

// Runs `argv` (argv[0] looked up on PATH) in `cwd` (the tool's own working
// directory when empty) with the tool's environment and /dev/null as
// standard input, captures both output streams whole and waits. Fails
// with FileNotFound when the program is not on PATH and with the error
// of the failed start otherwise; a child that ran returns its Outcome.
utils::Result<Outcome> run(const std::vector<std::string>& argv, const std::string& cwd = "");

// Both stages of a pipeline `first | second`.
struct PipeOutcome {
  Outcome first;   // its `out` stays empty: it went to the second stage
  Outcome second;
  bool ok() const { return first.ok() && second.ok(); }
  // The standard error of both stages, first stage first.
  std::string err() const { return first.err + second.err; }
};

// Runs `first` with its standard output joined to the standard input of
// `second`, in the tool's working directory; waits for both. The second
// stage's standard output goes to `second_out` when it is an open
// descriptor (the caller keeps it), else into second.out. Start failures
// as for run(); the first stage is reaped even when the second cannot
// start.
utils::Result<PipeOutcome> runPipe(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second, int second_out = -1);

}  // namespace deploy::child
