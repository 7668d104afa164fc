#pragma once
// Test helpers of the scheduling tests: temporary directories, the real
// `orvane` program with a configuration that lets it pick its own port,
// small script programs, and waits bounded by progress.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/tests/wire/server_process_util.h"
#include "lib/utils/tests/child_process.h"
#include "lib/utils/tests/wait.h"

namespace sched_test {

// The admin user and key every fresh server starts with.
inline constexpr std::string_view kAdminUid = "admin";
std::string_view adminKey();

// A fresh directory under /tmp, watched by waits and removed with
// everything in it (kept when ORV_KEEP_TEST_DIRS is set).
class TempDir : public utils_test::ScratchDir {
 public:
  TempDir() : ScratchDir("orv_sched_") {}
};

// A fresh folder for programs the managers copy and run, removed with
// everything in it. Not under /tmp: no folder above a program may be
// writable by others, and /tmp is; it lies in the build tree instead.
class ProgramDir {
 public:
  ProgramDir();
  ~ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;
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
// `log_offset` bytes of its log; 0 when the wait gives up.
uint16_t waitListening(const std::string& base_dir, size_t log_offset = 0);
// Size of the server's log so far (to wait for the next start's port).
size_t logSize(const std::string& base_dir);

using utils_test::waitFor;

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view text, bool executable = false);
bool fileExists(const std::string& path);
// The permission bits of `path` (links followed); -1 when it is missing.
int fileMode(const std::string& path);

// The log lines written while `fn` runs (the process log goes to standard
// error in tests).
std::string logOf(const std::function<void()>& fn);

// Runs `orvane` with serverConfig() in its own directory (a system database
// for the tests); killed and reaped by the destructor.
class SystemDb {
 public:
  bool start();
  uint16_t port() const { return proc_.port(); }
  std::string connStr() const;
  const std::string& dir() const { return proc_.dir(); }

 private:
  wire_test::ServerProcess proc_;
};

}  // namespace sched_test
