#pragma once
// Helpers of the deployment route tests: the workbench harness of the core
// tests, service configuration texts, form and multipart bodies, Base64,
// plain HTTP to a service's front.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/tests/wait.h"
#include "wb/tests/core/harness_util.h"

namespace deploy_test {

// A service's config.yaml as a project would send it: the server's
// required sections, the admin key of the tests, `service_type`, a
// disabled wasm section with an http subsection on `http_host`, and
// `extra` appended.
std::string serviceConfig(std::string_view service_type, std::string_view listen = "127.0.0.1",
                          std::string_view extra = {});

// "k1=v1&k2=v2" with every value percent-encoded.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);

// A multipart/form-data body of text fields and one file part, and its
// Content-Type header value.
std::pair<std::string, std::string> multipart(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file_field,
    std::string_view file_data);

std::string base64(std::string_view data);

// GET http://host:port/path; the status and body (status 0 when it fails).
std::pair<uint16_t, std::string> httpGet(const std::string& host, uint16_t port,
                                         std::string_view path);

// Waits bounded by the progress of the programs the test runs.
using utils_test::waitFor;

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Kills, when it goes, every process named by a "pid" file below `dir`, so
// a test that stops early leaves no service or app program running.
// Declare it after the workbench whose data directory it watches.
class ProcessReaper {
 public:
  explicit ProcessReaper(std::string dir) : dir_(std::move(dir)) {}
  ~ProcessReaper();
  ProcessReaper(const ProcessReaper&) = delete;
  ProcessReaper& operator=(const ProcessReaper&) = delete;

 private:
  std::string dir_;
};

// A system database and a workbench on it; the programs the workbench
// starts are killed at the end.
struct WorkbenchNode {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  ProcessReaper reaper{wb.dataDir()};
  // Starts the workbench and connects it to the system database; false
  // when any step fails.
  bool up();
};

// The built WebAssembly test module (app.wat) or empty when missing.
std::string appModule();

}  // namespace deploy_test
