#pragma once
// Turns a database service into files and a running process.
//
// deploy creates the service directory (Paths::serviceDir) with its "wasm"
// folder, writes the server's "config.yaml" there byte for byte, copies the
// server program into it as "tdb-" + name and starts that copy with the
// service directory as working directory (so the server reads that
// configuration), standard output and error appended to "stdout.log" and
// "stderr.log", and its PID in the file "pid". From then on every
// operation works from the PID file and signals; the manager keeps no
// table of processes. The program is copied only when no one but the
// workbench's user and root can change it or any folder above it (see
// copyProgram): a deploy or start refused for it runs nothing.
//
// Processes are started from argument lists, never through a shell, and
// names are checked before they become paths (Paths). A PID file is
// trusted only while its process runs in the service directory, so a
// reused PID is never signalled. Operations on one service are serialised,
// and start and deploy refuse to start a second process for a service
// whose recorded process is alive (AlreadyRunning).
//
// A service stopped through stop() (the API, undeploy) is remembered as
// stopped on request until the next start, deploy or restart; the watchdog
// asks stopRequested() and leaves such a service alone.
//
// Log lines go to the scope "service_manager".
//
// Thread-safety: every method may be called from any thread. Calls on one
// service wait for each other (stop may hold a service for about 5.5 s);
// calls on different services run side by side.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/process_util.h"

namespace tasks::service_manager {

using process_util::getProcessMetrics;
using process_util::ProcessMetrics;

// Frozen: the API renders these by name.
enum class ServiceState : uint8_t {
  running = 0,
  stopped = 1,
  crashed = 2,
  not_loaded = 3,
  unknown = 4,
};

// "running", "stopped", "crashed", "not_loaded" or "unknown".
std::string_view stateName(ServiceState state);

struct ServiceStatus {
  // The process id while the service runs.
  std::optional<int32_t> pid;
  // Always absent: the exit status of a service is not kept.
  std::optional<int32_t> exit_code;
  ServiceState state = ServiceState::stopped;
};

class ServiceManager {
 public:
  // `data_dir` is the workbench's data directory, `orvane_bin_path` the
  // server program copied into every service.
  ServiceManager(std::string data_dir, std::string orvane_bin_path);
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Creates the files and starts the service: folders kServiceDirMode, the
  // configuration kPrivateFileMode, the program copy kProgramMode, whatever
  // the umask. Fails with InvalidName, AlreadyRunning, the error of a
  // folder, the configuration or the program copy, or spawnService's;
  // nothing done before a failure is undone.
  [[nodiscard]] utils::Result<void> deploy(std::string_view app, std::string_view name,
                                           std::string_view config_text);
  // Starts a deployed service, copying the program again when it is
  // missing. Fails with InvalidName, AlreadyRunning, MissingConfig, the
  // copy's error or spawnService's.
  [[nodiscard]] utils::Result<void> start(std::string_view app, std::string_view name);
  // SIGTERM, up to 50 polls 100 ms apart, then SIGKILL; removes the PID
  // file. Succeeds also when nothing runs. Fails only with InvalidName.
  [[nodiscard]] utils::Result<void> stop(std::string_view app, std::string_view name);
  // stop, a pause of 1 s, start; the result of start.
  [[nodiscard]] utils::Result<void> restart(std::string_view app, std::string_view name);
  // running (with the PID) or stopped; a stale PID file is removed. Fails
  // only with InvalidName.
  [[nodiscard]] utils::Result<ServiceStatus> status(std::string_view app, std::string_view name);
  // Stops the service; its directory stays on disk.
  void undeploy(std::string_view app, std::string_view name);
  // Creates DATA/apps/APP/services with its parents (kServiceDirMode).
  [[nodiscard]] utils::Result<void> createAppDir(std::string_view app);

  // True after stop() until the next start, deploy or restart.
  bool stopRequested(std::string_view app, std::string_view name) const;

  // "tdb-" + name, the file name of the service's program copy.
  static std::string binaryName(std::string_view name);
  // Starts `prog` as the service process in `dir` and writes the PID file;
  // the new PID. Refused (checkPrivateProgram) when `prog` or its folder
  // is not private. When the PID file cannot be written the process is
  // killed and the write error returned.
  [[nodiscard]] static utils::Result<pid_t> spawnService(const std::string& dir,
                                                         const std::string& prog);
  [[nodiscard]] static utils::Result<pid_t> readPidFile(std::string_view dir) {
    return process_util::readPidFile(dir);
  }

  const std::string& dataDir() const { return data_dir_; }
  const std::string& orvaneBinPath() const { return orvane_bin_path_; }

 private:
  // The recorded PID when its process runs in `dir`.
  static std::optional<pid_t> runningPid(const std::string& dir);
  [[nodiscard]] utils::Result<void> startLocked(const std::string& dir, std::string_view name);
  void stopLocked(const std::string& dir, std::string_view name);
  void setStopRequested(const std::string& dir, bool on);
  // Copies the server program to `dst` (a new file renamed into place),
  // once process_util::checkTrustedSource() found that nobody but the
  // workbench's user and root can change it: PermissionDenied (logged with
  // the reason) and nothing copied otherwise, so nothing runs.
  [[nodiscard]] utils::Result<void> copyProgram(const std::string& dst) const;

  const std::string data_dir_;
  const std::string orvane_bin_path_;
  const paths::Paths paths_;

  process_util::KeyedLocks locks_;
  // Guards stop_requested_ (not held across process work).
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> stop_requested_;
};

}  // namespace tasks::service_manager
