#include "wb/src/tasks/process_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/trusted_path.h"
#include "wb/src/tasks/file_util.h"

extern char** environ;

namespace tasks::process_util {

using utils::Error;
namespace fs = std::filesystem;

namespace {

// Owns a posix_spawn file-action list and attribute set.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // The child must not inherit the workbench's blocked or ignored signals
    // (a server that cannot be stopped with SIGTERM otherwise).
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool isZombie(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view line(buf, static_cast<size_t>(n));
  const size_t close_paren = line.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= line.size()) return false;
  const char state = line[close_paren + 2];
  if (state != 'Z' && state != 'X') return false;
  // A killed process's first thread turns zombie while its other threads
  // are still exiting, holding its files (the data folder's lock, its
  // port): it is gone only once it is the last thread left. The thread
  // count is the 17th field after the state.
  size_t at = close_paren + 2;
  for (int field = 0; field < 17 && at != std::string_view::npos; ++field) {
    at = line.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos || at >= line.size()) return true;
  return line[at] == '1' && (at + 1 >= line.size() || line[at + 1] == ' ');
}

std::string pidPath(std::string_view dir) { return std::string(dir) + "/pid"; }

}  // namespace

utils::Result<pid_t> spawnProcess(const SpawnSpec& spec) {
  if (spec.argv.empty()) return utils::fail(Error::SpawnFailed);
  std::vector<std::string> argv = spec.argv;
  // The child changes directory before it execs: a relative program path
  // must mean what it means in the workbench's directory.
  if (argv[0].find('/') != std::string::npos && argv[0][0] != '/') {
    std::error_code ec;
    argv[0] = fs::absolute(argv[0], ec).string();
    if (ec) return utils::fail(Error::SpawnFailed);
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // Logs are appended to, never reached through a link. Their mode is at
  // most kLogMode: the umask can only take bits away from it.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
  if (spec.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, spec.stdout_path.c_str(), flags, kLogMode);
  }
  if (spec.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, spec.stderr_path.c_str(), flags, kLogMode);
  }
  // Opens first, then the directory change: the log paths are taken from
  // the workbench's directory like the program path.
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
  // Listening sockets and files of the workbench stay with the workbench.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  auto args = argvPointers(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0 || pid <= 0) return utils::fail(Error::SpawnFailed);
  return pid;
}

bool isAliveByPid(pid_t pid) {
  if (pid <= 0) return false;
  // Collects the status of an exited child of ours; for any other process
  // this fails with ECHILD and changes nothing.
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  if (::kill(pid, 0) != 0) return false;
  return !isZombie(pid);
}

bool isOwnedAlive(pid_t pid, std::string_view dir) {
  if (!isAliveByPid(pid)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path cwd = fs::read_symlink(proc + "/cwd", ec);
  if (ec) {
    // A first thread that has exited has no folder of its own any more; the
    // threads still winding down have the process's.
    for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
      std::error_code task_ec;
      cwd = fs::read_symlink(task.path() / "cwd", task_ec);
      if (!task_ec) {
        ec.clear();
        break;
      }
    }
    if (ec || cwd.empty()) return false;
  }
  const fs::path want = fs::canonical(fs::path(std::string(dir)), ec);
  if (ec) return false;
  return cwd == want;
}

bool waitForExit(pid_t pid, int polls, std::chrono::milliseconds interval) {
  for (int i = 0; i < polls; ++i) {
    std::this_thread::sleep_for(interval);
    if (!isAliveByPid(pid)) return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::shared_ptr<std::mutex> KeyedLocks::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void killByPid(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

utils::Result<void> checkPrivateProgram(const std::string& program) {
  const size_t slash = program.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : program.substr(0, slash);
  for (const auto& [path, dir] : {std::pair{program, false}, std::pair{folder, true}}) {
    struct stat st;
    const char* why = nullptr;
    if (::lstat(path.c_str(), &st) != 0) {
      // As a failed start: there is nothing to run.
      utils::log::error("process", "cannot start %s: %s is missing", program.c_str(),
                        path.c_str());
      return utils::fail(Error::SpawnFailed);
    }
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      why = dir ? "is not a folder" : "is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      why = "belongs to another user";
    } else if ((st.st_mode & 022) != 0) {
      why = "is writable by group or others";
    }
    if (why != nullptr) {
      utils::log::error("process", "refusing to start %s: %s %s", program.c_str(), path.c_str(),
                        why);
      return utils::fail(Error::PermissionDenied);
    }
  }
  return {};
}

namespace {

// The path of the file open as `fd`, links resolved; empty when unknown.
std::string realPathOf(int fd, const std::string& configured) {
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    return std::string(buf, static_cast<size_t>(n));
  }
  return utils::path::realPath(configured).value_or(std::string());
}

}  // namespace

utils::Result<void> checkTrustedSource(int fd, const std::string& configured) {
  auto refuse = [&](const std::string& path, std::string_view why) -> utils::Result<void> {
    utils::log::error("process", "refusing to copy the program %s: %s %.*s", configured.c_str(),
                      path.c_str(), static_cast<int>(why.size()), why.data());
    return utils::fail(Error::PermissionDenied);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(configured, "cannot be examined");
  if (!S_ISREG(st.st_mode)) return refuse(configured, "is not a regular file");
  if (const char* why = utils::trusted_path::untrustedBecause(st)) return refuse(configured, why);
  std::string absolute = configured;
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return refuse(configured, "has no folder that can be examined");
    absolute = cwd.string() + "/" + configured;
  }
  const std::string real = realPathOf(fd, configured);
  if (real.empty()) return refuse(configured, "has no real path that can be examined");
  // The configured path shows every link on the way; the real path is the
  // file that was opened, should a link have changed since.
  for (const std::string& path : {absolute, real}) {
    if (auto doubt = utils::trusted_path::doubtOnTheWay(path)) {
      return refuse(doubt->where, doubt->why);
    }
  }
  return {};
}

utils::Result<pid_t> spawnRecorded(const SpawnSpec& spec, std::string_view log_scope) {
  auto pid = spawnProcess(spec);
  if (!pid) return pid;
  auto written = writePidFile(spec.cwd, *pid);
  if (!written) {
    utils::log::error(log_scope, "failed to write PID file for pid=%d, killing orphan: %s",
                      static_cast<int>(*pid), utils::log::errorText(written.error()));
    killByPid(*pid);
    ::waitpid(*pid, nullptr, 0);
    return utils::fail(written.error());
  }
  return pid;
}

bool waitOrKill(pid_t pid, int polls, std::chrono::milliseconds interval,
                const std::function<void()>& before_kill) {
  if (waitForExit(pid, polls, interval)) return true;
  if (before_kill) before_kill();
  killByPid(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)isAliveByPid(pid);
  return false;
}

utils::Result<void> signalPid(pid_t pid, int sig) {
  if (pid <= 0) return utils::fail(Error::InvalidRequest);
  if (::kill(pid, sig) == 0) return {};
  if (errno == EPERM) return utils::fail(Error::PermissionDenied);
  if (errno == ESRCH) return utils::fail(Error::NotFound);
  return utils::fail(Error::IoError);
}

utils::Result<pid_t> readPidFile(std::string_view dir) {
  auto text = file_util::readFile(pidPath(dir));
  if (!text) return utils::fail(text.error());
  std::string_view s = trimSpace(*text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t pid = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || pid <= 0) {
    return utils::fail(Error::InvalidPidFile);
  }
  return static_cast<pid_t>(pid);
}

utils::Result<void> writePidFile(std::string_view dir, pid_t pid) {
  return file_util::writeFile(pidPath(dir), std::to_string(pid), file_util::kPrivateFileMode);
}

void removePidFile(std::string_view dir) { ::unlink(pidPath(dir).c_str()); }

ProcessMetrics parseProcStat(std::string_view line) {
  ProcessMetrics m;
  const size_t close_paren = line.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= line.size()) return m;
  std::string_view rest = line.substr(close_paren + 2);
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t rss_pages = 0;
  for (int piece = 0; piece <= 21 && !rest.empty(); ++piece) {
    const size_t sp = rest.find(' ');
    const std::string_view field = rest.substr(0, sp);
    uint64_t* target = piece == 11 ? &utime : piece == 12 ? &stime : piece == 21 ? &rss_pages
                                                                                 : nullptr;
    if (target != nullptr) {
      const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *target);
      if (ec != std::errc() || end != field.data() + field.size()) *target = 0;
    }
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  m.cpu_time_us = (utime + stime) * 10'000;
  m.rss_bytes = rss_pages * 4'096;
  return m;
}

ProcessMetrics getProcessMetrics(pid_t pid) {
  if (pid <= 0) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  return parseProcStat(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace tasks::process_util
