/*
 * Gives the scheduling tests their files, server settings and log reading. The configuration asks
 * for port 0, so a server's real port is known only from its log: a test takes logSize() before a
 * restart and passes it to waitListening(), which then skips the earlier start's line. Log checks
 * read whole files through readFile() and search the text.
 */
#include "wb/tests/sched/sched_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/src/security/security.h"
#include "lib/utils/log.h"

namespace sched_test {

std::string_view adminKey() { return security::security::kDefaultAdminKey; }

std::string orvaneBin() { return std::string(ORV_BINARY_DIR) + "/orvane"; }

ProgramDir::ProgramDir() {
  std::string tmpl = std::string(ORV_BINARY_DIR) + "/test-programs-XXXXXX";
  // mkdtemp() replaces the X's in tmpl itself. On failure path_ stays empty, which the destructor
  // takes as nothing to remove.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ProgramDir::~ProgramDir() {
  if (path_.empty() || ::getenv("ORV_KEEP_TEST_DIRS") != nullptr) return;
  // With an error code, a failed removal is reported here instead of thrown out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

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

std::string readFile(const std::string& path) { return utils_test::fileText(path); }

void writeFile(const std::string& path, std::string_view text, bool executable) {
  {
    // The inner scope closes the stream, so the text is flushed before the mode changes and the
    // function returns.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

size_t logSize(const std::string& base_dir) { return readFile(base_dir + "/orvane.log").size(); }

uint16_t waitListening(const std::string& base_dir, size_t log_offset) {
  const std::string needle = "Server listening on 127.0.0.1:";
  uint16_t port = 0;
  waitFor([&] {
    const std::string log = readFile(base_dir + "/orvane.log");
    const size_t at = log.find(needle, log_offset);
    // Without the newline the line may be half written: "…:54" of port 54321 would be read as 54.
    if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoul(log.substr(at + needle.size())));
    return true;
  });
  return port;
}

std::string logOf(const std::function<void()>& fn) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  utils::log::setStderrFdForTesting(fd);
  fn();
  // Reset before the close, so the log never holds a closed descriptor.
  utils::log::setStderrFdForTesting(-1);
  ::close(fd);
  return readFile(path);
}

bool SystemDb::start() {
  // The configuration must be on disk before the server starts.
  proc_.writeFile("config.yaml", serverConfig(proc_.dir()));
  return proc_.start();
}

std::string SystemDb::connStr() const {
  return "127.0.0.1:" + std::to_string(port()) + ";uid=" + std::string(kAdminUid) +
         ";key=" + std::string(adminKey());
}

}  // namespace sched_test
