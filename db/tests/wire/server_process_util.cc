#include "db/tests/wire/server_process_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wire_test {

bool useFreshTlsCertificate(ServerSettings& s, const std::string& dir) {
  s.tls = true;
  s.cert_file = dir + "/cert.pem";
  s.key_file = dir + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -keyout " + s.key_file + " -out " + s.cert_file + " 2>/dev/null";
  return std::system(make.c_str()) == 0;
}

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
    << s.session_yaml
    << "buffers:\n"
    << "  memtable: " << s.memtable << "\n"
    << "  vlog: " << s.vlog_buffer << "\n"
    << "  wal: " << s.wal_buffer << "\n"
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

void ServerProcess::writeConfig(const ServerSettings& s) {
  max_descriptors_ = s.max_descriptors;
  writeFile("config.yaml", configYaml(s, dir()));
}

void ServerProcess::writeFile(std::string_view name, std::string_view text) {
  std::ofstream out(dir() + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

// Sets environment variables for the programs started while it lives (the
// test spawns them from this thread), and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Appends `options` to the address sanitizer's options.
  void addAsanOptions(const std::string& options) {
    const char* old = std::getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS", (old != nullptr && *old != '\0' ? std::string(old) + ":" : "") + options);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

void ServerProcess::spawn() {
  port_ = 0;
  ScopedEnv env;
  if (!clock_shift_file_.empty()) {
    env.set("LD_PRELOAD", std::string(ORV_BINARY_DIR) + "/liborv_clock_shift.so");
    env.set("ORV_CLOCK_SHIFT_FILE", clock_shift_file_);
    env.set("ORV_CLOCK_ROUND_NS", std::to_string(clock_round_ns_));
    // The helper comes before the sanitizer's runtime, which would refuse
    // to run otherwise; the helper itself is not instrumented.
    env.addAsanOptions("verify_asan_link_order=0");
  }
  child_.spawn({.program = std::string(ORV_BINARY_DIR) + "/orvane",
                .cwd = dir(),
                .stdout_path = dir() + "/stdout.log",
                .stderr_path = dir() + "/stderr.log",
                .max_descriptors = max_descriptors_});
}

bool ServerProcess::enableClockShift(int64_t round_ns) {
  clock_round_ns_ = round_ns;
  if (!clock_shift_file_.empty()) return true;
  clock_shift_file_ = dir() + "/clock_shift";
  return shiftWallClock(0);
}

bool ServerProcess::shiftWallClock(int64_t ms) {
  // Written in place, never truncated: the server maps the file.
  const int fd = ::open(clock_shift_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint8_t bytes[sizeof(int64_t)];
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (8 * i));
  }
  const bool written = ::pwrite(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes));
  ::close(fd);
  return written;
}

bool ServerProcess::start() {
  // A restart on the port of an earlier run can find it taken for a moment
  // by another test's outgoing connection (the kernel hands such ports out
  // from the same range that port 0 picked from): tried again a few times.
  for (int attempt = 0;; ++attempt) {
    // Earlier runs in the same directory logged their own ports: only what
    // this run appends counts.
    const size_t old_size = logText().size();
    const size_t old_err = stderrText().size();
    spawn();
    if (!child_.started()) return false;
    port_ = utils_test::waitForLoggedPort([this] { return logText(); },
                                          "Server listening on 127.0.0.1:", old_size, child_);
    if (port_ != 0) return true;
    const bool port_taken = stderrText().find("AddressInUse", old_err) != std::string::npos;
    if (!port_taken || attempt == 20) return false;
    (void)child_.waitExit();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int ServerProcess::runToExit() {
  spawn();
  return child_.waitExit();
}

std::string ServerProcess::logText() const { return utils_test::fileText(dir() + "/orvane.log"); }
std::string ServerProcess::stderrText() const {
  return utils_test::fileText(dir() + "/stderr.log");
}

bool ServerProcess::waitForLog(std::string_view needle) const {
  return utils_test::waitFor([&] { return logText().find(needle) != std::string::npos; });
}

bool ServerProcess::startFreeingAtOnce() {
  ScopedEnv env;
  env.addAsanOptions("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  return start();
}

namespace {

// The number after `key` in /proc/PID/status, or 0.
uint64_t statusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

uint64_t ServerProcess::residentKiB() const {
  return child_.started() ? statusKiB(child_.pid(), "VmRSS:") : 0;
}

uint64_t ServerProcess::peakKiB() const {
  return child_.started() ? statusKiB(child_.pid(), "VmHWM:") : 0;
}

bool ServerProcess::resetPeak() const {
  std::ofstream out("/proc/" + std::to_string(child_.pid()) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

uint64_t ServerProcess::cpuMillis() const {
  if (!child_.started()) return 0;
  std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: fields count from its end.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
}

}  // namespace wire_test
