#pragma once
// `make run`'s script (scripts/run.sh) as a user runs it, from a copy of the
// scripts in a scratch folder standing for the project's root, on ports of
// its own, with the programs of this build; and small helpers of the tests
// that drive it. Header-only: test programs of several folders use it.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/bramb/client.h"
#include "lib/utils/json.h"
#include "lib/utils/tests/child_process.h"
#include "lib/utils/tests/wait.h"
#include "wb/tests/core/harness_util.h"

namespace run_script_test {

namespace fs = std::filesystem;
using utils_test::fileText;
using utils_test::waitFor;
using wb_test::freePort;

inline void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Alive and not a zombie (an ended process whose parent has not collected
// it yet).
inline bool alive(int32_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// A copy of the project's root holding only what `make run` runs.
class RunScript {
 public:
  RunScript() {
    fs::create_directories(root() + "/scripts");
    for (const char* f : {"run.sh", "default-config.yaml"}) {
      fs::copy_file(std::string(ORV_SOURCE_DIR) + "/scripts/" + f, root() + "/scripts/" + f);
    }
  }
  ~RunScript() { stop(); }

  const std::string& root() const { return dir_.path(); }
  std::string wbData() const { return root() + "/run/workbench/data"; }
  std::string dbDir() const { return wbData() + "/services/systemdb"; }
  uint16_t dbPort() const { return db_port_; }

  // Runs the script until it says the system is up; false when it ends
  // first.
  bool start() {
    ::setenv("ORV_SYSTEM_DB_PORT", std::to_string(db_port_).c_str(), 1);
    ::setenv("ORV_WORKBENCH_PORT", std::to_string(wb_port_).c_str(), 1);
    const size_t seen = output().size();
    if (!child_.spawn({.program = "/bin/bash",
                       .args = {root() + "/scripts/run.sh", ORV_BINARY_DIR},
                       .cwd = root(),
                       .stdout_path = root() + "/output.log",
                       .stderr_path = root() + "/output.log",
                       .own_group = true})) {
      return false;
    }
    bool ended = false;
    waitFor([&] {
      if (output().find("Orvane is running", seen) != std::string::npos) return true;
      ended = !child_.running();
      return ended;
    });
    return !ended && output().find("Orvane is running", seen) != std::string::npos;
  }
  // Ctrl-C: SIGINT to the script; its exit status.
  int stop() {
    if (!child_.started()) return -1;
    child_.signal(SIGINT);
    return child_.waitExit();
  }
  std::string output() const { return fileText(root() + "/output.log"); }

  utils::json::Value get(const std::string& path) {
    const std::string url = "http://127.0.0.1:" + std::to_string(wb_port_) + path;
    bramb::client::RequestOptions opts;
    opts.method = "GET";
    opts.url = url;
    opts.timeout_ms = 60000;
    auto res = bramb::client::Client::request(opts);
    if (!res) return {};
    // Not value_or(Value{}): g++ 12 takes the moved-from temporary for an
    // uninitialised read once this is inlined into a large unit.
    auto parsed = utils::json::parse(res->body);
    if (!parsed) return {};
    return std::move(*parsed);
  }
  bramb::client::ClientResponse postForm(const std::string& path, const std::string& body) {
    const std::string url = "http://127.0.0.1:" + std::to_string(wb_port_) + path;
    bramb::client::RequestOptions opts;
    opts.method = "POST";
    opts.url = url;
    opts.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    opts.body = body;
    opts.timeout_ms = 120000;
    auto res = bramb::client::Client::request(opts);
    return res ? std::move(*res) : bramb::client::ClientResponse{};
  }

  // The system database's row of GET /api/services.
  utils::json::Value systemDbRow() {
    utils::json::Value rows = get("/api/services");
    if (!rows.isArray()) return {};
    for (const auto& row : rows.items()) {
      const auto* name = row.find("name");
      if (name != nullptr && name->isString() && name->asString() == "systemdb") return row;
    }
    return {};
  }
  int32_t recordedPid() const { return std::atoi(fileText(dbDir() + "/pid").c_str()); }

 private:
  utils_test::ScratchDir dir_{"orv_run_script_"};
  uint16_t db_port_ = freePort();
  uint16_t wb_port_ = freePort();
  utils_test::ChildProcess child_;
};

inline double number(const utils::json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f != nullptr && f->isNumber() ? f->asDouble() : -1;
}
inline std::string text(const utils::json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f != nullptr && f->isString() ? f->asString() : std::string();
}

inline std::vector<std::string> backupFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".orvane") out.push_back(e.path().string());
  }
  return out;
}

// The system database's configured admin key; empty when none is set.
inline std::string configuredKey(const RunScript& run) {
  const std::string config = fileText(run.dbDir() + "/config.yaml");
  const size_t at = config.find("admin_default_key: \"");
  if (at == std::string::npos) return {};
  const size_t start = at + 20;
  return config.substr(start, config.find('"', start) - start);
}

}  // namespace run_script_test
