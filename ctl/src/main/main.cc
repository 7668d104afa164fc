// orvctl: the developer command-line tool.

#include <string>
#include <vector>

#include "ctl/src/main/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return orvctl::runMain(args);
}
