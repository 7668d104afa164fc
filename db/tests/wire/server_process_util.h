#pragma once
// Test helper: runs the real `orvane` binary in a temporary directory of its
// own, with a "config.yaml" written from a few settings, on a port the
// system chooses (the server logs the port it bound). Parallel-safe: no
// fixed ports, no shared files.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/tests/child_process.h"

namespace wire_test {

struct ServerSettings {
  uint32_t max_sessions = 64;
  uint64_t idle_timeout_ms = 0;
  // Further keys of the `session` section, as YAML lines ("  key: value\n").
  std::string session_yaml;
  uint64_t max_message_size = 16777216;
  uint32_t max_batch_size = 10000;
  uint64_t memtable = 4 * 1024 * 1024;
  // `buffers.wal` and `buffers.vlog`.
  uint64_t wal_buffer = 1048576;
  uint64_t vlog_buffer = 1048576;
  int64_t flush_interval_in_ms = 100;
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  std::string level = "info";
  // Extra top-level YAML appended verbatim (e.g. a "wasm:" section).
  std::string extra_yaml;
  // The server's limit on open descriptors, soft and hard (so that it
  // cannot raise it); 0 leaves the test's own. Kept for every start.
  uint64_t max_descriptors = 0;
};

// The text of a "config.yaml" for a server whose base_dir is `dir`.
std::string configYaml(const ServerSettings& s, const std::string& dir);

// Makes a fresh self-signed certificate and its key in `dir` ("cert.pem",
// "key.pem") and sets `s` to serve TLS with them; false when openssl fails.
bool useFreshTlsCertificate(ServerSettings& s, const std::string& dir);

// Waits (start, waitExit, waitForLog) give up only once the server's
// directory has stopped changing for a long while (lib/utils/tests/wait.h).
class ServerProcess {
 public:
  // Makes a fresh temporary directory; nothing runs yet.
  ServerProcess() = default;
  // Kills a server still running and removes the directory.
  ~ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& dir() const { return dir_.path(); }
  void writeConfig(const ServerSettings& s);
  void writeFile(std::string_view name, std::string_view text);

  // Starts the binary in dir() (stdout and stderr to files there) and waits
  // until it logs that it listens; false when it exits or stops making
  // progress first.
  bool start();
  // As start(), with the address sanitizer's quarantine of freed memory
  // off in the server (when it runs under it): its peak memory is then
  // what it holds at once, not the sum of every request's.
  bool startFreeingAtOnce();
  // From the next start on, the server runs with a preloaded helper
  // (db/tests/support/clock_shift.c) that shifts its wall clock by what
  // shiftWallClock() last set, 0 at first; its monotonic clock stays true.
  // With `round_ns` > 0 every wall-clock reading is also rounded down to a
  // multiple of it (a coarse clock source). False when the helper's file
  // cannot be written.
  [[nodiscard]] bool enableClockShift(int64_t round_ns = 0);
  // Sets the server's wall clock `ms` milliseconds off the real one
  // (negative: back), at once, also while it runs; false when the file
  // cannot be written. REQUIRES: enableClockShift().
  [[nodiscard]] bool shiftWallClock(int64_t ms);
  // Starts the binary and waits for it to exit; its exit status.
  int runToExit();
  // Waits for the process to exit; its exit status, or -1 when it does not.
  int waitExit() { return child_.waitExit(); }
  // Sends a signal to the running server.
  void signal(int sig) { child_.signal(sig); }
  bool running() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }

  uint16_t port() const { return port_; }
  std::string logText() const;
  std::string stderrText() const;
  // Waits until the log holds `needle`.
  bool waitForLog(std::string_view needle) const;
  // Resident memory of the server process in KiB (from /proc), or 0.
  uint64_t residentKiB() const;
  // Its peak resident memory in KiB (VmHWM), or 0.
  uint64_t peakKiB() const;
  // Starts the peak anew from the present resident memory; false when the
  // kernel does not let it.
  bool resetPeak() const;
  // The processor time the server has used, user and system, in ms.
  uint64_t cpuMillis() const;

 private:
  void spawn();

  utils_test::ScratchDir dir_{"orvane_wire_"};
  // Declared after the directory: the server is killed before it goes.
  utils_test::ChildProcess child_;
  uint16_t port_ = 0;
  uint64_t max_descriptors_ = 0;
  // The file of enableClockShift(); empty when the clock is not shifted.
  std::string clock_shift_file_;
  int64_t clock_round_ns_ = 0;
};

}  // namespace wire_test
