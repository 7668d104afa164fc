/*
 * Runs the orvctl binary as a child process and reads, writes and compares the files involved.
 * spawn() does the fork and exec for both styles of use: runWith() waits and collects status and
 * output, while spawnOrvctl() returns at once and leaves the wait to its caller. runOrvctl() lets
 * the child inherit the test's environment, whereas runOrvctlEnv() builds a separate one first.
 * Golden comparisons use the same text helpers, so an unreadable golden file compares as
 * "<missing>".
 */
#include "ctl/tests/run_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ctl_test {

namespace fs = std::filesystem;

std::string orvctlPath() { return std::string(ORV_BINARY_DIR) + "/orvctl"; }

namespace {

pid_t spawn(const std::string& cwd, const std::vector<std::string>& args, int out_fd, int err_fd,
            const std::vector<std::string>* env = nullptr, int in_fd = -1) {
  std::vector<std::string> argv_s;
  argv_s.push_back(orvctlPath());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers are taken once argv_s is complete, since growing it could move the strings. Both
  // arrays are built before the fork, which leaves the child only system calls to make before
  // exec.
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& s : *env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Status 127 also stands for a failed exec, so a run with that status may never have started
    // orvctl. _exit skips the exit handlers and buffers copied from the parent.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (env != nullptr) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs orvctl with `env` as its whole environment, or the test's own when
// null.
RunResult runWith(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::string>* env, const std::string& stdin_text) {
  // Output goes to files, not pipes, so a child that writes a lot cannot block while the parent
  // sits in waitpid.
  TempDir io;
  std::string in_path = io / "in", out_path = io / "out", err_path = io / "err";
  writeText(in_path, stdin_text);
  int in_fd = ::open(in_path.c_str(), O_RDONLY);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = spawn(cwd, args, out_fd, err_fd, env, in_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  RunResult r;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = readText(out_path);
  r.err = readText(err_path);
  return r;
}

}  // namespace

RunResult runOrvctl(const std::string& cwd, const std::vector<std::string>& args) {
  return runWith(cwd, args, nullptr, "");
}

RunResult runOrvctlEnv(const std::string& cwd, const std::vector<std::string>& args,
                       const RunEnv& e) {
  std::vector<std::string> env = e.env;
  // The "=" is part of the match, so an entry "PATHX=1" does not count as PATH.
  auto has = [&env](const std::string& name) {
    for (const auto& s : env) {
      if (s.starts_with(name + "=")) return true;
    }
    return false;
  };
  for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* v = ::getenv(name);
    if (v != nullptr && !has(name)) env.push_back(std::string(name) + "=" + v);
  }
  return runWith(cwd, args, &env, e.stdin_text);
}

pid_t spawnOrvctl(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& err_file) {
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int out_fd = ::open("/dev/null", O_WRONLY);
  // No input descriptor is passed, so the child reads from /dev/null. The parent's copies of the
  // output descriptors can be closed once the child has its own.
  pid_t pid = spawn(cwd, args, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return pid;
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::string goldenPath(const std::string& rel) {
  return std::string(ORV_SOURCE_DIR) + "/ctl/tests/golden/" + rel;
}

std::string compareGolden(const std::string& rel, const std::string& actual) {
  const char* update = ::getenv("ORV_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    writeText(goldenPath(rel), actual);
    return "";
  }
  std::string expected = readText(goldenPath(rel));
  if (expected == actual) return "";
  size_t k = 0;
  while (k < expected.size() && k < actual.size() && expected[k] == actual[k]) ++k;
  size_t line = 1 + std::count(actual.begin(), actual.begin() + k, '\n');
  auto around = [k](const std::string& s) {
    // Shows up to 40 bytes before the difference and 120 in total; for k = 100 the excerpt covers
    // bytes 60 to 179.
    size_t from = k < 40 ? 0 : k - 40;
    return s.substr(from, 120);
  };
  return "golden " + rel + " differs at byte " + std::to_string(k) + " (line " +
         std::to_string(line) + ")\n--- expected ---\n" + around(expected) +
         "\n--- actual ---\n" + around(actual);
}

std::vector<std::string> listFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The link test is needed because is_regular_file follows links. Sorting afterwards removes
    // the unspecified directory order.
    if (!e.is_symlink() && e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace ctl_test
