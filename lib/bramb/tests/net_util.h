#pragma once
// Test helpers: a server running on a background thread, raw socket clients,
// captured log lines, the probe program, and running commands.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/bramb/app.h"
#include "lib/bramb/log.h"
#include "lib/bramb/server.h"

namespace bramb::testing {

// A config for tests: an ephemeral port on loopback and no drain wait.
server::Config testConfig();

// Runs listen() of a server on a thread; stop() and join on destruction.
class RunningServer {
 public:
  // REQUIRES: the server is fully configured.
  explicit RunningServer(std::unique_ptr<server::Server> s);
  ~RunningServer();
  server::Server& server() { return *server_; }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Runs App::run() on a thread.
class RunningApp {
 public:
  explicit RunningApp(std::unique_ptr<app::App> a);
  ~RunningApp();
  app::App& app() { return *app_; }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<app::App> app_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// A connected loopback socket (closed on destruction) with a receive
// time-out, so that a broken server fails the test instead of hanging it.
class Conn {
 public:
  explicit Conn(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads until the peer closes (or the time-out); returns what arrived.
  std::string readAll();
  // Reads one response (head plus Content-Length body).
  std::string readResponse();
  // True when the peer has closed: a read returns end of stream. Waits for
  // the socket to become readable as long as utils_test::waitFor does.
  bool closedByPeer();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Collects every framework log line while alive ("LEVEL scope msg").
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // True once a captured line holds `needle`; waits up to two seconds.
  bool contains(std::string_view needle) const;
};

// Runs a command through /bin/sh; returns its standard output and sets the
// exit status.
std::string runCommand(const std::string& cmd, int* status = nullptr);

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void write(const std::string& rel, std::string_view data) const;

 private:
  std::string path_;
};

// The probe program: this test binary re-run with "--probe". It serves the
// probe application (see probe_util.cc) and prints its port on standard
// output. `extra` are further arguments ("--static DIR", "--max-conn N").
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& extra = {});
  ~Probe();
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Asks the probe to stop and returns its exit status (0 when clean,
  // including the sanitizers' exit checks).
  int stop();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

// Entry of probe mode; returns the process exit status.
int probeMain(int argc, char** argv);

// Counts entries of /proc/<pid>/fd and /proc/<pid>/task.
size_t countFds(pid_t pid);
size_t countThreads(pid_t pid);

}  // namespace bramb::testing
