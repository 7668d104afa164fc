#pragma once
// The real system: an `orvane` system database and a `workbench`, each in
// a directory of its own on ports the system picks, for the tool's
// end-to-end test. Both are killed and reaped at scope end, with the
// services the workbench started.

#include <cstdint>
#include <string>

#include "db/tests/wire/server_process_util.h"
#include "lib/utils/tests/wait.h"
#include "wb/tests/core/harness_util.h"

namespace ctl_test {

// The admin key every fresh database server starts with.
std::string systemDbKey();

// Waits bounded by the progress of the programs the test runs.
using utils_test::waitFor;

class RealSystem {
 public:
  // Starts the system database and a workbench connected to nothing yet;
  // ok() tells whether both came up.
  RealSystem();
  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(wb_.port()); }
  std::string workbenchLog() const { return wb_.stderrText(); }
  std::string dataDir() const { return wb_.dataDir(); }

 private:
  wire_test::ServerProcess db_;
  wb_test::Workbench wb_;
  bool ok_ = false;
};

}  // namespace ctl_test
