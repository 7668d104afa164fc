#include "wb/tests/core/harness_util.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/bramb/client.h"
#include "lib/bramb/http/ascii.h"

// The wire tests' server helper, compiled into this test program as well.
#include "db/tests/wire/server_process_util.cc"

namespace wb_test {

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string_view adminKey() { return "d2ItdGVzdC1hZG1pbi1rZXktMDEyMzQ1Njc4OWFiY2Q="; }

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

Workbench::Workbench() {
  char tmpl[] = "/tmp/orvane_wb_XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  fs::create_directories(dataDir());
}

Workbench::~Workbench() {
  kill();
  if (::getenv("ORV_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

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
  std::ofstream out(dir_ + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  out << text;
}

bool Workbench::start(int timeout_ms) {
  port_ = 0;
  const size_t old_size = stderrText().size();
  const std::string binary = std::string(ORV_BINARY_DIR) + "/workbench";
  const std::string err = dir_ + "/stderr.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(e, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  const std::string needle = "[ INFO][http] Listening on :";
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    const std::string log = stderrText();
    const auto at = log.find(needle, old_size);
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoul(log.substr(at + needle.size())));
      return port_ != 0;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    sleepMs(20);
  }
  return false;
}

void Workbench::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Workbench::waitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    sleepMs(10);
  }
  return -1;
}

std::string Workbench::stderrText() const { return readFile(dir_ + "/stderr.log"); }

bool Workbench::waitForLog(std::string_view needle, int timeout_ms) const {
  // A generous floor, as for every wait of these tests: a loaded machine is slow.
  timeout_ms = std::max(timeout_ms, 120000);
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (stderrText().find(needle) != std::string::npos) return true;
    sleepMs(20);
  }
  return false;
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
  HttpReply r = postForm("/api/system-db/connect", "uid=admin&key=" + formEncode(adminKey()));
  return r.status == 200 && r.body.find("\"success\":true") != std::string::npos;
}

std::string formEncode(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

}  // namespace wb_test
