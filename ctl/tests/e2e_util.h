#pragma once
// The real system: an `orvane` system database and a `workbench`, each in
// a directory of its own on ports the system picks, for the tool's
// end-to-end test. Both are killed and reaped at scope end.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace ctl_test {

// The admin key every fresh database server starts with.
std::string systemDbKey();

// Polls `pred` every 20 ms for at most `timeout_ms`.
bool waitFor(const std::function<bool()>& pred, int timeout_ms);

// One program started in `dir` with standard error (and output) appended
// to dir + "/" + `log_name`.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool start(const std::string& program, const std::string& dir, const std::string& log_name);
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

class RealSystem {
 public:
  // Starts the system database and a workbench connected to nothing yet;
  // ok() tells whether both came up.
  explicit RealSystem(const std::string& root);
  bool ok() const { return wb_port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(wb_port_); }
  std::string workbenchLog() const;
  std::string dataDir() const { return root_ + "/wb/data"; }

 private:
  std::string root_;
  Daemon db_;
  Daemon wb_;
  uint16_t db_port_ = 0;
  uint16_t wb_port_ = 0;
};

}  // namespace ctl_test
