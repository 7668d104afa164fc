/*
 * Runs each database service as a process in its own directory, which keys everything here: the
 * locks, the PID file and the stop marks. A public call turns app and name into that directory,
 * and those that start, stop or inspect a process then hold its lock until they return. The
 * private helpers with "Locked" in their name do the work under that lock, so restart can join a
 * stop and a start with nothing in between. The stop marks live only in memory, under a separate
 * mutex that is held just for the set access.
 */
#include "wb/src/tasks/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "lib/utils/file_read.h"
#include "lib/utils/file_write.h"
#include "lib/utils/log.h"
#include "wb/src/tasks/file_util.h"

namespace tasks::service_manager {

using utils::Error;
namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "service_manager";
// With kPollInterval this gives a service 50 x 100 ms = 5 s to end after SIGTERM. The directory's
// lock is held all that time, so a higher count also makes other calls on the service wait longer.
constexpr int kStopPolls = 50;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kRestartPause = std::chrono::seconds(1);

}  // namespace

// There is no default case, so a compiler can warn when a new state is left out; a value outside
// the enum still ends at "unknown".
std::string_view stateName(ServiceState state) {
  switch (state) {
    case ServiceState::running:
      return "running";
    case ServiceState::stopped:
      return "stopped";
    case ServiceState::crashed:
      return "crashed";
    case ServiceState::not_loaded:
      return "not_loaded";
    case ServiceState::unknown:
      break;
  }
  return "unknown";
}

// paths_ is built from the member, not from the parameter, which has been moved from by then; this
// relies on data_dir_ being declared before paths_.
ServiceManager::ServiceManager(std::string data_dir, std::string orvane_bin_path)
    : data_dir_(std::move(data_dir)),
      orvane_bin_path_(std::move(orvane_bin_path)),
      paths_(data_dir_) {}

// For "orders" this gives "tdb-orders". Services already on disk are found by this name: with
// another prefix, startLocked would miss the old copy and make a second one.
std::string ServiceManager::binaryName(std::string_view name) {
  return "tdb-" + std::string(name);
}

// Callers hold the directory's lock and mu_ is taken inside it, so code holding mu_ must not ask
// for a directory lock.
void ServiceManager::setStopRequested(const std::string& dir, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    stop_requested_.insert(dir);
  } else {
    stop_requested_.erase(dir);
  }
}

// Takes only mu_, so the answer comes at once even while a slow stop holds the directory's lock. A
// name that gives no path counts as not stopped.
bool ServiceManager::stopRequested(std::string_view app, std::string_view name) const {
  auto dir = paths_.serviceDir(app, name);
  if (!dir) return false;
  std::lock_guard lock(mu_);
  return stop_requested_.contains(*dir);
}

std::optional<pid_t> ServiceManager::runningPid(const std::string& dir) {
  auto pid = process_util::readPidFile(dir);
  if (!pid || !process_util::isOwnedAlive(*pid, dir)) return std::nullopt;
  return *pid;
}

utils::Result<void> ServiceManager::copyProgram(const std::string& dst) const {
  // The file checked is the file copied: it is opened once, and a link or
  // file swapped after the check changes nothing.
  ORV_ASSIGN_OR_RETURN(const int in, utils::file_read::openRegular(AT_FDCWD, orvane_bin_path_, {}));
  // `copied` carries either the refusal or the copy's result, so both paths reach the one close
  // below; a return in between would leak the descriptor.
  auto copied = process_util::checkTrustedSource(in, orvane_bin_path_);
  if (copied) {
    copied = utils::file_write::copyFromDescriptor(in, orvane_bin_path_, AT_FDCWD, dst,
                                                   file_util::kProgramMode);
  }
  ::close(in);
  return copied;
}

utils::Result<pid_t> ServiceManager::spawnService(const std::string& dir,
                                                  const std::string& prog) {
  process_util::SpawnSpec spec;
  spec.argv = {prog};
  // The working directory is also what later ties the PID to this service, as isOwnedAlive
  // compares against `dir`.
  spec.cwd = dir;
  spec.stdout_path = dir + "/stdout.log";
  spec.stderr_path = dir + "/stderr.log";
  ORV_TRY(process_util::checkPrivateProgram(prog));
  auto pid = process_util::spawnRecorded(spec, kScope);
  if (!pid) return pid;
  log::info(kScope, "spawned service pid=%d path=%s", static_cast<int>(*pid), prog.c_str());
  return pid;
}

utils::Result<void> ServiceManager::deploy(std::string_view app, std::string_view name,
                                           std::string_view config_text) {
  auto dir = paths_.serviceDir(app, name);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  // Checked under the lock, so two deploys cannot both pass, and before any write, so a running
  // server keeps its files untouched.
  if (runningPid(*dir)) return utils::fail(Error::AlreadyRunning);
  // The folder holds the service's data, logs and program, its config.yaml
  // the admin key: nothing of it is for other local users.
  ORV_TRY(file_util::makeDirs(*dir + "/wasm", file_util::kServiceDirMode));
  // Done before config.yaml is written, so the key never lands in a folder left more open by an
  // earlier deploy.
  if (::chmod(dir->c_str(), file_util::kServiceDirMode) != 0) {
    return utils::fail(utils::errorFromErrno(errno, *dir));
  }
  ORV_TRY(file_util::writeFile(*dir + "/config.yaml", config_text, file_util::kPrivateFileMode));
  const std::string prog = *dir + "/" + binaryName(name);
  ORV_TRY(copyProgram(prog));
  // Cleared only once the files are in place: an earlier failure keeps a previous stop request,
  // while a failed spawn leaves the service to the watchdog.
  setStopRequested(*dir, false);
  auto pid = spawnService(*dir, prog);
  if (!pid) return utils::fail(pid.error());
  log::info(kScope, "deployed service '%.*s'", static_cast<int>(name.size()), name.data());
  return {};
}

utils::Result<void> ServiceManager::startLocked(const std::string& dir, std::string_view name) {
  const int n = static_cast<int>(name.size());
  if (runningPid(dir)) return utils::fail(Error::AlreadyRunning);
  const std::string prog = dir + "/" + binaryName(name);
  // An existing copy is kept as it is, so a start does not pick up a changed server program; a
  // deploy copies it every time.
  if (!file_util::exists(prog)) {
    log::warn(kScope, "binary missing for '%.*s', re-copying from %s", n, name.data(),
              orvane_bin_path_.c_str());
    auto copied = copyProgram(prog);
    if (!copied) {
      log::error(kScope, "failed to copy binary for '%.*s': %s", n, name.data(),
                 log::errorText(copied.error()));
      return copied;
    }
  }
  // The configuration cannot be rebuilt here, because its text is passed only to deploy.
  if (!file_util::exists(dir + "/config.yaml")) {
    log::error(kScope, "config.yaml missing for '%.*s' in %s", n, name.data(), dir.c_str());
    return utils::fail(Error::MissingConfig);
  }
  setStopRequested(dir, false);
  auto pid = spawnService(dir, prog);
  if (!pid) return utils::fail(pid.error());
  log::info(kScope, "started service '%.*s'", n, name.data());
  return {};
}

utils::Result<void> ServiceManager::start(std::string_view app, std::string_view name) {
  auto dir = paths_.serviceDir(app, name);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  return startLocked(*dir, name);
}

void ServiceManager::stopLocked(const std::string& dir, std::string_view name) {
  const int n = static_cast<int>(name.size());
  // Marked before the signal, so a watchdog that finds the process gone midway does not bring it
  // back.
  setStopRequested(dir, true);
  auto pid = process_util::readPidFile(dir);
  if (!pid) {
    log::warn(kScope, "no PID file for '%.*s': %s", n, name.data(), log::errorText(pid.error()));
    return;
  }
  if (!process_util::isAliveByPid(*pid)) {
    log::info(kScope, "pid %d already dead, cleaning up PID file", static_cast<int>(*pid));
  } else if (!process_util::isOwnedAlive(*pid, dir)) {
    // The PID was reused by a process of someone else: never signalled.
    log::info(kScope, "pid %d is not the service's process, cleaning up PID file",
              static_cast<int>(*pid));
  } else {
    // A failed signal is only logged; the wait still follows and can escalate to SIGKILL.
    auto sent = process_util::signalPid(*pid, SIGTERM);
    if (!sent) {
      log::warn(kScope, "kill(%d, SIGTERM) failed: %s", static_cast<int>(*pid),
                log::errorText(sent.error()));
    }
    (void)process_util::waitOrKill(*pid, kStopPolls, kPollInterval, [&] {
      log::warn(kScope, "pid %d did not exit after SIGTERM, sending SIGKILL",
                static_cast<int>(*pid));
    });
  }
  process_util::removePidFile(dir);
  log::info(kScope, "stopped service '%.*s'", n, name.data());
}

utils::Result<void> ServiceManager::stop(std::string_view app, std::string_view name) {
  auto dir = paths_.serviceDir(app, name);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  stopLocked(*dir, name);
  return {};
}

utils::Result<void> ServiceManager::restart(std::string_view app, std::string_view name) {
  auto dir = paths_.serviceDir(app, name);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  stopLocked(*dir, name);
  // A restart asks for the service to run: when the start below fails, the
  // watchdog must still bring it back.
  setStopRequested(*dir, false);
  // Sleeps with the lock held: a start() arriving now waits, then gets AlreadyRunning if this
  // restart succeeded.
  std::this_thread::sleep_for(kRestartPause);
  return startLocked(*dir, name);
}

// Needs the lock because it may delete the PID file, which could otherwise be one that a
// concurrent start has just written.
utils::Result<ServiceStatus> ServiceManager::status(std::string_view app, std::string_view name) {
  auto dir = paths_.serviceDir(app, name);
  if (!dir) return utils::fail(dir.error());
  auto guard = locks_.get(*dir);
  std::lock_guard lock(*guard);
  ServiceStatus st;
  auto pid = process_util::readPidFile(*dir);
  if (!pid) return st;
  if (process_util::isOwnedAlive(*pid, *dir)) {
    st.state = ServiceState::running;
    st.pid = static_cast<int32_t>(*pid);
    return st;
  }
  process_util::removePidFile(*dir);
  return st;
}

void ServiceManager::undeploy(std::string_view app, std::string_view name) {
  // A service that is not running fails to stop; callers check the status
  // afterwards.
  (void)stop(app, name);
  log::info(kScope, "undeployed service '%.*s'", static_cast<int>(name.size()), name.data());
}

utils::Result<void> ServiceManager::createAppDir(std::string_view app) {
  auto dir = paths_.appServicesDir(app);
  if (!dir) return utils::fail(dir.error());
  return file_util::makeDirs(*dir, file_util::kServiceDirMode);
}

}  // namespace tasks::service_manager
