#pragma once
// The entry of orvctl: picks the command by its first word, prints the
// usage texts ("--help" and "help" ask for the general one, exit status
// 0), and turns every error a command returns into "error: <Name>" and
// exit status 1.

#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace orvctl {

// The flags shared by the workbench commands, wherever they stand after
// the command word.
struct CommonFlags {
  deploy::config::Overrides overrides;
  // Every word that is not a common flag or a flag's value, in order.
  std::vector<std::string_view> sub_args;
  bool dry_run = false;
  bool force = false;
};

// "--dry-run", "--force"/"-f", and "--server", "--uid", "--key",
// "--profile" with the following word (the last value wins); every other
// word, and a value-taking flag that is the last word, goes to sub_args.
// The views point into `words`.
CommonFlags parseCommonFlags(const std::vector<std::string>& words);

// Writes the general usage text to standard error and ends the process
// with exit status 1.
[[noreturn]] void showUsage();

// Runs one command line (args[0] is the program name) and returns the
// process's exit status. Watch mode does not return.
int runMain(const std::vector<std::string>& args);

}  // namespace orvctl
