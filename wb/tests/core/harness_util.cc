/*
 * Sets up and drives the processes of an end-to-end test: it writes their YAML configs, launches
 * them, learns the workbench's port from its log and sends it HTTP requests. SystemDb comes first
 * because its port goes into Workbench::writeConfig, followed by start() and connectSystemDb().
 * adminKey() ties both sides together, as the database is configured with it and the login form
 * sends it. Failures come back as values such as false, 0 or -1, for the test to assert on.
 */
#include "wb/tests/core/harness_util.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/bramb/client.h"
#include "lib/bramb/http/ascii.h"
#include "lib/utils/tests/wait.h"

// The wire tests' server helper, compiled into this test program as well.
#include "db/tests/wire/server_process_util.cc"

namespace wb_test {

namespace fs = std::filesystem;

std::string_view adminKey() { return "d2ItdGVzdC1hZG1pbi1rZXktMDEyMzQ1Njc4OWFiY2Q="; }

std::string serviceConfig() {
  wire_test::ServerSettings st;
  std::string text = wire_test::configYaml(st, "/replaced/by/the/workbench");
  text += "service_type: standalone\n";
  text += "security:\n  admin_default_key: \"" + std::string(adminKey()) + "\"\n";
  text += "wasm:\n  enabled: false\n  min_instances: 1\n  max_instances: 2\n  http:\n"
          "    host: \"127.0.0.1\"\n    port: 0\n    drain_timeout_ms: 200\n";
  return text;
}

// The config must be on disk before the process starts. A failed start is kept in ok_, so a test
// has to check ok() before using port().
SystemDb::SystemDb() {
  wire_test::ServerSettings s;
  s.extra_yaml = "security:\n  admin_default_key: \"" + std::string(adminKey()) + "\"\n";
  proc_.writeConfig(s);
  ok_ = proc_.start();
}

std::vector<std::string> HttpReply::header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (bramb::http::equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

Workbench::Workbench() { fs::create_directories(dataDir()); }

// Listen port 0 lets the system choose, and start() finds out which. The text ends inside the
// system_db block, so `extra` lines indented by two spaces extend that block, while unindented
// ones open new top-level keys.
void Workbench::writeConfig(uint16_t system_db_port, std::string_view extra) {
  std::ostringstream y;
  y << "data_dir: " << dataDir() << "\n"
    << "listen_port: 0\n"
    << "orvane_bin: " << ORV_BINARY_DIR << "/orvane\n"
    << "system_db:\n"
    << "  host: 127.0.0.1\n"
    << "  port: " << system_db_port << "\n"
    << extra;
  writeFile("config.yaml", y.str());
}

void Workbench::writeFile(std::string_view name, std::string_view text) {
  // Truncates, so a second write replaces the file; the stream closes on return, which flushes the
  // text before a later start() reads it.
  std::ofstream out(dir() + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  out << text;
}

bool Workbench::start() {
  // Cleared first, so a failed restart does not leave the previous run's port behind.
  port_ = 0;
  // Measured before the spawn, since the new process may write to the log as soon as it runs.
  const size_t old_size = stderrText().size();
  if (!child_.spawn({.program = std::string(ORV_BINARY_DIR) + "/workbench",
                     .cwd = dir(),
                     .stderr_path = dir() + "/stderr.log",
                     .own_group = true})) {
    return false;
  }
  port_ = utils_test::waitForLoggedPort([this] { return stderrText(); },
                                        "[ INFO][http] Listening on :", old_size, child_);
  return port_ != 0;
}

std::string Workbench::stderrText() const { return utils_test::fileText(dir() + "/stderr.log"); }

bool Workbench::waitForLog(std::string_view needle) const {
  // Rereads the whole log on each try, so a needle logged before the call matches too.
  return utils_test::waitFor([&] { return stderrText().find(needle) != std::string::npos; });
}

HttpReply Workbench::request(std::string_view method, std::string_view path,
                             std::optional<std::string_view> body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  const std::string url = "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  bramb::client::RequestOptions opts;
  opts.method = method;
  opts.url = url;
  opts.headers = std::move(headers);
  opts.body = body;
  opts.timeout_ms = 60000;
  HttpReply r;
  auto res = bramb::client::Client::request(opts);
  // No response leaves the default reply, whose status 0 is no valid HTTP status and so marks the
  // failure.
  if (!res) return r;
  r.status = res->status;
  r.body = std::move(res->body);
  for (auto& h : res->headers) r.headers.emplace_back(std::move(h.name), std::move(h.value));
  return r;
}

HttpReply Workbench::postForm(std::string_view path, std::string_view body) {
  return request("POST", path, body,
                 {{"Content-Type", "application/x-www-form-urlencoded"}});
}

bool Workbench::connectSystemDb() {
  // The key ends in "=", which formEncode turns into %3D so that it cannot be read as form syntax.
  HttpReply r = postForm("/api/system-db/connect", "uid=admin&key=" + formEncode(adminKey()));
  return r.status == 200 && r.body.find("\"success\":true") != std::string::npos;
}

int fileMode(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. Symbolic links are
  // followed.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string formEncode(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be undefined for isalnum and would index kHex out of
  // range. A space, 0x20, gives kHex[2] and kHex[0], so %20 and not a plus sign.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  // The zeroed sin_port asks the system for a free port, and getsockname reads back which one it
  // chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// SOCK_CLOEXEC keeps programs launched meanwhile from inheriting the socket and holding the port
// after destruction. If a step fails, port_ stays 0 and the destructor still closes the
// descriptor.
HeldPort::HeldPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(port == 0 ? INADDR_LOOPBACK : INADDR_ANY);
  socklen_t len = sizeof sa;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port_ = ntohs(sa.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace wb_test
