#pragma once
// Test helpers for end-to-end tests of the workbench: a real system database
// (`orvane`, started by the wire tests' helper) and a real `workbench`
// process, each in a temporary directory of its own on ports the system
// chooses, and a small HTTP client for driving the workbench.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "lib/utils/tests/child_process.h"
#include "wb/src/main/routes.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/services.h"

namespace wb_test {

// The system database's admin key in these tests.
std::string_view adminKey();

// A config.yaml for a standalone service deployed through the workbench
// (which rewrites its name, ports and folder), with adminKey() as its
// admin's key.
std::string serviceConfig();

// A database server with user "admin" and adminKey().
class SystemDb {
 public:
  // Starts it; ok() tells whether it came up.
  SystemDb();
  bool ok() const { return ok_; }
  uint16_t port() const { return proc_.port(); }
  wire_test::ServerProcess& process() { return proc_; }

 private:
  wire_test::ServerProcess proc_;
  bool ok_ = false;
};

struct HttpReply {
  uint16_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Every value of the header `name` (case-insensitive).
  std::vector<std::string> header(std::string_view name) const;
};

// Waits (start, waitExit, waitForLog) give up only once the watched
// directories have stopped changing for a long while
// (lib/utils/tests/wait.h).
class Workbench {
 public:
  // Makes a fresh temporary directory (the working directory) with a
  // "data" folder; nothing runs yet.
  Workbench();
  // Kills a workbench still running, with the services it started, and
  // removes the directory.
  ~Workbench() = default;
  Workbench(const Workbench&) = delete;
  Workbench& operator=(const Workbench&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string dataDir() const { return dir() + "/data"; }
  // Writes config.yaml: data dir, listen port 0 and the system database's
  // port, plus `extra` lines appended verbatim.
  void writeConfig(uint16_t system_db_port, std::string_view extra = {});
  void writeFile(std::string_view name, std::string_view text);

  // Starts the program and waits until it logs the port it listens on;
  // false when it exits first.
  bool start();
  // Sends SIGKILL and reaps it.
  void kill() { child_.kill(); }
  // Waits for the process to exit; its exit status or -1 when it does not.
  int waitExit() { return child_.waitExit(); }
  uint16_t port() const { return port_; }
  // The running program's process id (-1 when none runs).
  pid_t pid() const { return child_.pid(); }
  // The address request() connects to ("127.0.0.1" unless set).
  void setHost(std::string host) { host_ = std::move(host); }
  std::string stderrText() const;
  // Waits until standard error holds `needle`.
  bool waitForLog(std::string_view needle) const;

  HttpReply request(std::string_view method, std::string_view path,
                    std::optional<std::string_view> body = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(std::string_view path) { return request("GET", path); }
  // A form-encoded POST.
  HttpReply postForm(std::string_view path, std::string_view body);
  // POST /api/system-db/connect with the admin key; true on success.
  bool connectSystemDb();

 private:
  utils_test::ScratchDir dir_{"orvane_wb_"};
  // Declared after the directory: the program is killed before it goes.
  utils_test::ChildProcess child_;
  uint16_t port_ = 0;
  std::string host_ = "127.0.0.1";
};

// The workbench's application run in this process (so the sanitizers see
// every thread) on a fresh data folder, a port the system chooses and the
// system database at `system_db_port`; not connected to it yet. Stops the
// server and removes the folder on destruction.
class InProcessWorkbench {
 public:
  // `extra_config`: lines appended to its configuration text.
  explicit InProcessWorkbench(uint16_t system_db_port, std::string_view extra_config = {});
  ~InProcessWorkbench();
  InProcessWorkbench(const InProcessWorkbench&) = delete;
  InProcessWorkbench& operator=(const InProcessWorkbench&) = delete;

  // False when the application could not be built or did not listen.
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& dataDir() const { return dir_.path(); }
  bramb::app::App& app() { return *built_->app; }
  tasks::services::AppServices& services() { return *services_; }
  const std::atomic<bool>& connected() const { return connected_; }

 private:
  utils_test::ScratchDir dir_{"orvane_wbi_"};
  tasks::config::WbConfig config_;  // the registry refers to it
  std::unique_ptr<tasks::services::AppServices> services_;
  std::atomic<bool> connected_{false};
  std::optional<main_entry::routes::Built> built_;
  std::thread server_;
  uint16_t port_ = 0;
};

// The permission bits of `path` (e.g. 0600); -1 when it cannot be read.
int fileMode(const std::string& path);

// A form value with its reserved bytes percent-encoded.
std::string formEncode(std::string_view v);

// A loopback port nothing listens on at the moment, or 0 when none could be
// had; another process may still take it before the caller binds it.
uint16_t freePort();

// A listener on `port` of every local address (one the system chooses, on
// loopback, for 0), held until destroyed: a port another program listens
// on. port() is 0 when it could not be had.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace wb_test
