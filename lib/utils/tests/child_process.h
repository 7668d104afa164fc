#pragma once
// Running the real programs in tests: a scratch directory that waits
// watch, a child process started from an argument list with its output in
// files, and the port a program logs when it listens. Shared by every
// harness that starts `orvane`, `workbench` or `orvctl`.
//
// Not thread-safe: one thread drives one ChildProcess.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/tests/wait.h"

namespace utils_test {

// The whole file, or "" when it cannot be read.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory "/tmp/<prefix>XXXXXX", watched by waits while it lives
// and removed with everything in it at the end (kept when
// ORV_KEEP_TEST_DIRS is set, for a look after a failure).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix)
      : path_(make(prefix)), watched_(path_) {}
  ~ScratchDir() {
    if (::getenv("ORV_KEEP_TEST_DIRS") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  static std::string make(std::string_view prefix) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
    return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }

  std::string path_;
  WatchedDir watched_;
};

struct SpawnOptions {
  std::string program{};
  std::vector<std::string> args{};  // after the program's own name
  std::string cwd{};
  // Appended to (created when missing); "" means /dev/null. The two may
  // name the same file.
  std::string stdout_path{};
  std::string stderr_path{};
  // Its own process group, so that the destructor also ends what it
  // started (a workbench's services).
  bool own_group = false;
  // Soft and hard limit on the program's open descriptors; 0 leaves the
  // test's own.
  uint64_t max_descriptors = 0;
};

// One started program. Killed (SIGKILL, with its group when it has one of
// its own) and reaped at scope end.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    // Only while it is unreaped: its pid, and so its group, cannot have been
    // reused by another program.
    if (group_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks and execs; false when fork fails. REQUIRES: nothing running.
  bool spawn(const SpawnOptions& o) {
    // Everything the child touches is prepared before the fork: between
    // fork and exec only async-signal-safe calls are allowed.
    std::vector<std::string> argv_s{o.program};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = o.stdout_path.empty() ? "/dev/null" : o.stdout_path;
    const std::string err = o.stderr_path.empty() ? "/dev/null" : o.stderr_path;
    group_ = o.own_group;
    status_ = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int efd = out == err ? ofd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(in, 0);
      ::dup2(ofd, 1);
      ::dup2(efd, 2);
      if (o.own_group) ::setpgid(0, 0);
      if (o.max_descriptors != 0) {
        const rlimit lim{o.max_descriptors, o.max_descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
      }
      // The program's signal handling must not inherit the test's mask.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  // Started and not yet reaped (it may have exited since).
  bool started() const { return pid_ > 0; }

  // Still running; reaps it when it has exited.
  bool running() { return pid_ > 0 && !reap(false); }

  // Waits for it to exit while the watched directories show progress; its
  // exit status (128 + signal when a signal ended it; kept once reaped), or
  // -1 when it does not end or never ran.
  int waitExit() {
    if (pid_ <= 0) return status_;
    if (!waitFor([&] { return reap(false); })) return -1;
    return status_;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // SIGKILL and reap; what it started lives on.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(true);
  }

 private:
  // True when it has exited (reaped: pid() is -1 from now on).
  bool reap(bool block) {
    int status = 0;
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  bool group_ = false;
  int status_ = -1;
};

// Waits until `log()` holds, after its first `offset` bytes, `needle`
// followed by a port number and a line end; that port. 0 when `child`
// exits first, no number follows or the wait gives up.
inline uint16_t waitForLoggedPort(const std::function<std::string()>& log,
                                  std::string_view needle, size_t offset, ChildProcess& child) {
  uint16_t port = 0;
  bool exited = false;
  waitFor([&] {
    const std::string text = log();
    const auto at = text.find(needle, offset);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // No number there leaves port 0: a failed start.
      const char* digits = text.data() + at + needle.size();
      std::from_chars(digits, text.data() + text.size(), port);
      return true;
    }
    exited = !child.running();
    return exited;
  });
  return exited ? 0 : port;
}

}  // namespace utils_test
