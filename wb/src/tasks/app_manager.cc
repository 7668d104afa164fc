/*
 * Starts, stops and reports on app programs, using the PID file in each app's directory as the
 * only record of what runs. The public operations resolve the app's directory, take the lock kept
 * for it and then work through the Locked helpers, which expect that lock to be held. A recorded
 * PID counts only while isOwnedAlive confirms it for that directory.
 */
#include "wb/src/tasks/app_manager.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "lib/utils/log.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/process_util.h"

namespace tasks::app_manager {

using utils::Error;
namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "app_manager";
constexpr int kStopPolls = 100;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kRestartPause = std::chrono::seconds(1);

}  // namespace

// paths_ must be built from data_dir_, since the parameter has been moved from by then. This
// relies on data_dir_ being declared before paths_ in the class.
AppManager::AppManager(std::string data_dir) : data_dir_(std::move(data_dir)), paths_(data_dir_) {}

utils::Result<std::string> AppManager::binaryPath(std::string_view app) const {
  auto dir = paths_.appDir(app);
  if (!dir) return dir;
  return *dir + "/orvane-app-" + std::string(app);
}

utils::Result<pid_t> AppManager::readPidFile(std::string_view dir) {
  return process_util::readPidFile(dir);
}

utils::Result<void> AppManager::startLocked(const std::string& dir, std::string_view app) {
  auto pid_now = process_util::readPidFile(dir);
  // A missing PID file, or one whose process is gone or not the app's, does not block the start.
  if (pid_now && process_util::isOwnedAlive(*pid_now, dir)) {
    return utils::fail(Error::AlreadyRunning);
  }
  const std::string prog = dir + "/orvane-app-" + std::string(app);
  process_util::SpawnSpec spec;
  spec.argv = {prog};
  spec.cwd = dir;
  spec.stdout_path = dir + "/app.log";
  spec.stderr_path = dir + "/app-error.log";
  ORV_TRY(process_util::checkPrivateProgram(prog));
  auto pid = process_util::spawnRecorded(spec, kScope);
  if (!pid) return utils::fail(pid.error());
  const int n = static_cast<int>(app.size());
  log::info(kScope, "spawned shell app pid=%d path=%s", static_cast<int>(*pid), prog.c_str());
  log::info(kScope, "started shell app '%.*s'", n, app.data());
  return {};
}

utils::Result<void> AppManager::start(std::string_view app) {
  auto dir = paths_.appDir(app);
  if (!dir) return utils::fail(dir.error());
  // Declared before the lock so that it is destroyed after it: the mutex handle outlives the
  // unlocking.
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  return startLocked(*dir, app);
}

void AppManager::stopLocked(const std::string& dir, std::string_view app) {
  const int n = static_cast<int>(app.size());
  auto pid = process_util::readPidFile(dir);
  if (!pid) {
    log::warn(kScope, "no PID file for shell app '%.*s'", n, app.data());
    return;
  }
  // A reused PID belongs to someone else: only the app's own process is
  // killed.
  if (process_util::isOwnedAlive(*pid, dir)) {
    process_util::killByPid(*pid);
    (void)process_util::waitOrKill(*pid, kStopPolls, kPollInterval, [&] {
      log::warn(kScope, "shell app pid %d did not exit; forcing kill", static_cast<int>(*pid));
    });
  }
  // Removed even when nothing was killed, so a stale record does not make the next status report a
  // crash.
  process_util::removePidFile(dir);
  log::info(kScope, "stopped shell app '%.*s'", n, app.data());
}

utils::Result<void> AppManager::stop(std::string_view app) {
  auto dir = paths_.appDir(app);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  stopLocked(*dir, app);
  return {};
}

utils::Result<void> AppManager::restart(std::string_view app) {
  auto dir = paths_.appDir(app);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  // One lock covers stop, pause and start. Calling the public stop and start would free it in
  // between, and another caller could start the app during the pause.
  stopLocked(*dir, app);
  std::this_thread::sleep_for(kRestartPause);
  return startLocked(*dir, app);
}

uint16_t AppManager::readPort(const std::string& dir) {
  auto text = file_util::readFile(dir + "/port");
  if (!text) return 0;
  const std::string_view s = process_util::trimSpace(*text);
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The whole trimmed text must be a number that fits 16 bits: "8080\n" gives 8080, while "8080x",
  // "-1" and "70000" give 0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return port;
}

AppStatus AppManager::status(std::string_view app) {
  AppStatus st;
  auto dir = paths_.appDir(app);
  auto prog = binaryPath(app);
  if (!dir || !prog || !file_util::exists(*prog)) return st;
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  st.port = readPort(*dir);
  st.state = "stopped";
  auto pid = process_util::readPidFile(*dir);
  if (!pid) return st;
  if (process_util::isOwnedAlive(*pid, *dir)) {
    st.state = "running";
    st.pid = static_cast<int32_t>(*pid);
    return st;
  }
  // Removing the file makes the crash show once: this call returns "crashed", the next finds no
  // PID file and returns "stopped".
  process_util::removePidFile(*dir);
  st.state = "crashed";
  return st;
}

}  // namespace tasks::app_manager
