#pragma once
// Test helper: runs the real `orvane` binary in a temporary directory of its
// own, with a "config.yaml" written from a few settings, on a port the
// system chooses (the server logs the port it bound). Parallel-safe: no
// fixed ports, no shared files.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace wire_test {

struct ServerSettings {
  uint32_t max_sessions = 64;
  uint64_t idle_timeout_ms = 0;
  uint64_t max_message_size = 16777216;
  uint32_t max_batch_size = 10000;
  uint64_t memtable = 4 * 1024 * 1024;
  int64_t flush_interval_in_ms = 100;
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  std::string level = "info";
  // Extra top-level YAML appended verbatim (e.g. a "wasm:" section).
  std::string extra_yaml;
};

// The text of a "config.yaml" for a server whose base_dir is `dir`.
std::string configYaml(const ServerSettings& s, const std::string& dir);

class ServerProcess {
 public:
  // Makes a fresh temporary directory; nothing runs yet.
  ServerProcess();
  // Kills a server still running and removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& dir() const { return dir_; }
  void writeConfig(const ServerSettings& s);
  void writeFile(std::string_view name, std::string_view text);

  // Starts the binary in dir() (stdout and stderr to files there) and waits
  // until it logs that it listens; false when it exits or does not get
  // there within `timeout_ms`.
  bool start(int timeout_ms = 30000);
  // Starts the binary and waits for it to exit; its exit status.
  int runToExit(int timeout_ms = 30000);
  // Waits for the process to exit; its exit status, or -1 on time-out.
  int waitExit(int timeout_ms = 30000);
  // Sends a signal to the running server.
  void signal(int sig);
  bool running() const { return pid_ > 0; }

  uint16_t port() const { return port_; }
  std::string logText() const;
  std::string stderrText() const;
  // Waits until the log holds `needle`.
  bool waitForLog(std::string_view needle, int timeout_ms = 10000) const;
  // Resident memory of the server process in KiB (from /proc), or 0.
  uint64_t residentKiB() const;

 private:
  pid_t spawn();

  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace wire_test
