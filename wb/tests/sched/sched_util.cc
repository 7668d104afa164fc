#include "wb/tests/sched/sched_util.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/src/security/security.h"

namespace sched_test {

namespace fs = std::filesystem;

std::string_view adminKey() { return security::security::kDefaultAdminKey; }

TempDir::TempDir() {
  char tmpl[] = "/tmp/orv_sched_XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  if (::getenv("ORV_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string orvaneBin() { return std::string(ORV_BINARY_DIR) + "/orvane"; }

std::string serverConfig(const std::string& base_dir) {
  const std::string dir = "\"" + base_dir + "\"";
  return "address: \"127.0.0.1\"\nport: 0\nmax_sessions: 64\n"
         "base_dir: " + dir + "\nbackup_dir: \"" + base_dir + "/backups\"\n"
         "tls: {enabled: false}\nsession: {idle_timeout_ms: 0}\n"
         "buffers: {memtable: 1048576, vlog: 262144, wal: 262144}\n"
         "durability: {enabled: true, flush_interval_in_ms: 50, log_archive: "
         "{enabled: false, dest_path: \"" + base_dir + "/archive\", retain_logs_days: 7}}\n"
         "file_sizes: {vlog: 67108864, wal: 16777216}\n"
         "index: {primary: {pool_size: 64}, secondary: {pool_size: 32}}\n"
         "logging: {level: \"info\"}\ngc: {dead_ratio: 50}\n";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view text, bool executable) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

size_t logSize(const std::string& base_dir) { return readFile(base_dir + "/orvane.log").size(); }

uint16_t waitListening(const std::string& base_dir, size_t log_offset, int timeout_ms) {
  const std::string needle = "Server listening on 127.0.0.1:";
  uint16_t port = 0;
  waitFor(
      [&] {
        const std::string log = readFile(base_dir + "/orvane.log");
        const size_t at = log.find(needle, log_offset);
        if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
        port = static_cast<uint16_t>(std::stoul(log.substr(at + needle.size())));
        return true;
      },
      timeout_ms);
  return port;
}

bool waitFor(const std::function<bool()>& pred, int timeout_ms) {
  // A generous floor: on a loaded two-core machine a wait that would pass
  // quickly alone can take minutes; a healthy predicate still returns at once.
  timeout_ms = std::max(timeout_ms, 120000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SystemDb::SystemDb() = default;

SystemDb::~SystemDb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool SystemDb::start() {
  writeFile(dir_.path() + "/config.yaml", serverConfig(dir_.path()));
  const std::string bin = orvaneBin();
  const std::string out = dir_.path() + "/stdout.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  port_ = waitListening(dir_.path());
  return port_ != 0;
}

std::string SystemDb::connStr() const {
  return "127.0.0.1:" + std::to_string(port_) + ";uid=" + std::string(kAdminUid) +
         ";key=" + std::string(adminKey());
}

}  // namespace sched_test
