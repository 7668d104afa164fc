#pragma once
// Runs the one program of each app: DATA/apps/APP/orvane-app-APP, started
// with the app directory as working directory, standard output and error
// appended to "app.log" and "app-error.log", its PID in the file "pid".
// Like the service manager it keeps no process table: every operation
// works from the app directory and signals. The optional file "port" in
// the app directory (written by the app, never by the workbench) is
// reported by status.
//
// The program is started from an argument list (never a shell); app names
// are checked before they become paths; a PID file is trusted only while
// its process runs in the app directory; start refuses a second process
// for an app whose recorded process is alive (AlreadyRunning), and the
// operations on one app are serialised.
//
// Log lines go to the scope "app_manager".
//
// Thread-safety: every method may be called from any thread; calls on one
// app wait for each other (stop may hold an app for about 10.5 s).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/process_util.h"

namespace tasks::app_manager {

struct AppStatus {
  // "running", "stopped", "crashed" or "not_deployed".
  std::string_view state = "not_deployed";
  // Present only with "running".
  std::optional<int32_t> pid;
  // The number in the port file; 0 when there is none or it does not parse.
  uint16_t port = 0;
};

class AppManager {
 public:
  explicit AppManager(std::string data_dir);
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Starts the app's program. Fails with InvalidName, AlreadyRunning,
  // SpawnFailed (also for a missing program), PermissionDenied when the
  // program or its folder is not private (checkPrivateProgram), or the PID
  // file's write error
  // (the process is then killed again, so no unrecorded process is left).
  [[nodiscard]] utils::Result<void> start(std::string_view app);
  // SIGKILL at once, up to 100 polls 100 ms apart, PID file removed.
  // Succeeds also when nothing runs; fails only with InvalidName.
  [[nodiscard]] utils::Result<void> stop(std::string_view app);
  // stop, a pause of 1 s, start; the result of start.
  [[nodiscard]] utils::Result<void> restart(std::string_view app);
  // "not_deployed" (no program, or a bad name), "stopped", "running", or
  // "crashed" once for a process that has gone (its PID file is removed).
  AppStatus status(std::string_view app);

  // DATA/apps/APP and DATA/apps/APP/orvane-app-APP.
  [[nodiscard]] utils::Result<std::string> appDir(std::string_view app) const {
    return paths_.appDir(app);
  }
  [[nodiscard]] utils::Result<std::string> binaryPath(std::string_view app) const;
  [[nodiscard]] static utils::Result<pid_t> readPidFile(std::string_view dir);

 private:
  [[nodiscard]] utils::Result<void> startLocked(const std::string& dir, std::string_view app);
  void stopLocked(const std::string& dir, std::string_view app);
  static uint16_t readPort(const std::string& dir);

  const std::string data_dir_;
  const paths::Paths paths_;
  process_util::KeyedLocks locks_;
};

}  // namespace tasks::app_manager
