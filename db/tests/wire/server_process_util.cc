#include "db/tests/wire/server_process_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wire_test {

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string configYaml(const ServerSettings& s, const std::string& dir) {
  std::ostringstream y;
  y << "address: \"127.0.0.1\"\n"
    << "port: 0\n"
    << "max_sessions: " << s.max_sessions << "\n"
    << "base_dir: \"" << dir << "\"\n"
    << "tls:\n"
    << "  enabled: " << (s.tls ? "true" : "false") << "\n"
    << "  cert_file: \"" << s.cert_file << "\"\n"
    << "  key_file: \"" << s.key_file << "\"\n"
    << "session:\n"
    << "  idle_timeout_ms: " << s.idle_timeout_ms << "\n"
    << "buffers:\n"
    << "  memtable: " << s.memtable << "\n"
    << "  vlog: 1048576\n"
    << "  wal: 1048576\n"
    << "durability:\n"
    << "  enabled: true\n"
    << "  flush_interval_in_ms: " << s.flush_interval_in_ms << "\n"
    << "  log_archive:\n"
    << "    enabled: false\n"
    << "    dest_path: \"" << dir << "/archive\"\n"
    << "    retain_logs_days: 7\n"
    << "file_sizes:\n"
    << "  vlog: 268435456\n"
    << "  wal: 67108864\n"
    << "index:\n"
    << "  primary:\n"
    << "    pool_size: 1024\n"
    << "  secondary:\n"
    << "    pool_size: 256\n"
    << "logging:\n"
    << "  level: \"" << s.level << "\"\n"
    << "gc:\n"
    << "  dead_ratio: 50\n"
    << "limits:\n"
    << "  max_batch_size: " << s.max_batch_size << "\n"
    << "  max_message_size: " << s.max_message_size << "\n"
    << s.extra_yaml;
  return y.str();
}

ServerProcess::ServerProcess() {
  char tmpl[] = "/tmp/orvane_wire_XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Kept for a look after a failure when the variable is set.
  if (::getenv("ORV_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServerProcess::writeConfig(const ServerSettings& s) {
  writeFile("config.yaml", configYaml(s, dir_));
}

void ServerProcess::writeFile(std::string_view name, std::string_view text) {
  std::ofstream out(dir_ + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  out << text;
}

pid_t ServerProcess::spawn() {
  port_ = 0;
  const std::string binary = std::string(ORV_BINARY_DIR) + "/orvane";
  const std::string out = dir_ + "/stdout.log";
  const std::string err = dir_ + "/stderr.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The server's signal handling must not inherit the test's mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool ServerProcess::start(int timeout_ms) {
  // Earlier runs in the same directory logged their own ports: only what
  // this run appends counts.
  const size_t old_size = logText().size();
  pid_ = spawn();
  if (pid_ < 0) return false;
  const std::string needle = "Server listening on 127.0.0.1:";
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    const std::string log = logText();
    const auto at = log.find(needle, old_size);
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoul(log.substr(at + needle.size())));
      return port_ != 0;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    sleepMs(20);
  }
  return false;
}

int ServerProcess::runToExit(int timeout_ms) {
  pid_ = spawn();
  return waitExit(timeout_ms);
}

int ServerProcess::waitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    sleepMs(10);
  }
  return -1;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ServerProcess::logText() const { return readFile(dir_ + "/orvane.log"); }
std::string ServerProcess::stderrText() const { return readFile(dir_ + "/stderr.log"); }

bool ServerProcess::waitForLog(std::string_view needle, int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (logText().find(needle) != std::string::npos) return true;
    sleepMs(20);
  }
  return false;
}

uint64_t ServerProcess::residentKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace wire_test
