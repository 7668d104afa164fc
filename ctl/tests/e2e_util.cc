#include "ctl/tests/e2e_util.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ctl/tests/run_util.h"
#include "db/src/security/security.h"

namespace ctl_test {

namespace {

// The port a program logged after `needle`, or 0 on time-out.
uint16_t waitPort(const std::string& log, const std::string& needle, int timeout_ms) {
  uint16_t port = 0;
  waitFor(
      [&] {
        const std::string text = readText(log);
        size_t at = text.find(needle);
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port = static_cast<uint16_t>(std::stoul(text.substr(at + needle.size())));
        return true;
      },
      timeout_ms);
  return port;
}

}  // namespace

std::string systemDbKey() { return std::string(security::security::kDefaultAdminKey); }

bool waitFor(const std::function<bool()>& pred, int timeout_ms) {
  // A generous floor: on a loaded two-core machine a wait that would pass
  // quickly alone can take minutes; a healthy predicate still returns at once.
  timeout_ms = std::max(timeout_ms, 120000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Daemon::~Daemon() { stop(); }

bool Daemon::start(const std::string& program, const std::string& dir, const std::string& log_name) {
  const std::string log = dir + "/" + log_name;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Its own process group, so that stop() also ends what it started.
    ::setpgid(0, 0);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid_ > 0;
}

bool Daemon::running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

RealSystem::RealSystem(const std::string& root) : root_(root) {
  const std::string bin = ORV_BINARY_DIR;
  const std::string db_dir = root + "/sysdb";
  writeText(db_dir + "/config.yaml",
            "address: \"127.0.0.1\"\nport: 0\nmax_sessions: 64\nbase_dir: \"" + db_dir +
                "\"\n"
                "tls:\n  enabled: false\n  cert_file: \"\"\n  key_file: \"\"\n"
                "session:\n  idle_timeout_ms: 0\n"
                "buffers:\n  memtable: 1048576\n  vlog: 1048576\n  wal: 1048576\n"
                "durability:\n  enabled: true\n  flush_interval_in_ms: 100\n"
                "  log_archive:\n    enabled: false\n    dest_path: \"" + db_dir +
                "/archive\"\n    retain_logs_days: 7\n"
                "file_sizes:\n  vlog: 268435456\n  wal: 67108864\n"
                "index:\n  primary:\n    pool_size: 1024\n  secondary:\n    pool_size: 256\n"
                "logging:\n  level: \"info\"\n"
                "gc:\n  dead_ratio: 50\n"
                "limits:\n  max_batch_size: 10000\n  max_message_size: 16777216\n");
  if (!db_.start(bin + "/orvane", db_dir, "stdout.log")) return;
  db_port_ = waitPort(db_dir + "/orvane.log", "Server listening on 127.0.0.1:", 30000);
  if (db_port_ == 0) return;

  const std::string wb_dir = root + "/wb";
  std::filesystem::create_directories(dataDir());
  writeText(wb_dir + "/config.yaml", "data_dir: " + dataDir() + "\nlisten_port: 0\norvane_bin: " +
                                         bin + "/orvane\nsystem_db:\n  host: 127.0.0.1\n  port: " +
                                         std::to_string(db_port_) + "\n");
  if (!wb_.start(bin + "/workbench", wb_dir, "stderr.log")) return;
  wb_port_ = waitPort(wb_dir + "/stderr.log", "[ INFO][http] Listening on :", 60000);
}

std::string RealSystem::workbenchLog() const { return readText(root_ + "/wb/stderr.log"); }

}  // namespace ctl_test
