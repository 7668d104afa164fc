#pragma once
// Test helpers of the scheduling tests: temporary directories, the real
// `orvane` program with a configuration that lets it pick its own port,
// small script programs, and bounded polling.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sched_test {

// The admin user and key every fresh server starts with.
inline constexpr std::string_view kAdminUid = "admin";
std::string_view adminKey();

// A fresh directory under /tmp, removed with everything in it (kept when
// ORV_KEEP_TEST_DIRS is set).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The built server program.
std::string orvaneBin();

// A server configuration whose data lives in `base_dir`, listening on a
// port the system picks (the log says which).
std::string serverConfig(const std::string& base_dir);

// Waits until the server in `base_dir` logs the port it listens on after
// `log_offset` bytes of its log; 0 on time-out.
uint16_t waitListening(const std::string& base_dir, size_t log_offset = 0,
                       int timeout_ms = 30000);
// Size of the server's log so far (to wait for the next start's port).
size_t logSize(const std::string& base_dir);

// Polls `pred` every 20 ms for at most `timeout_ms`.
bool waitFor(const std::function<bool()>& pred, int timeout_ms = 15000);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view text, bool executable = false);
bool fileExists(const std::string& path);

// Runs `orvane` in its own directory (a system database for the tests);
// killed and reaped by the destructor.
class SystemDb {
 public:
  SystemDb();
  ~SystemDb();
  bool start();
  uint16_t port() const { return port_; }
  std::string connStr() const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace sched_test
