/*
 * Builds the request bodies and service configuration that the deployment tests send, and handles
 * the processes and files around them. A test brings its node up first: the database's port goes
 * into the workbench's configuration, then the workbench starts and connects. File and HTTP
 * helpers report failure through their return values, an empty string or status 0, so callers must
 * check those. When the node goes, a walk over the data directory kills what is still recorded
 * there.
 */
#include "wb/tests/deploy/deploy_util.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/bramb/client.h"

// The workbench harness of the core tests, compiled into this program too.
#include "wb/tests/core/harness_util.cc"

namespace deploy_test {

std::string serviceConfig(std::string_view service_type, std::string_view listen,
                          std::string_view extra) {
  wire_test::ServerSettings s;
  std::string text = wire_test::configYaml(s, "/replaced/by/the/workbench");
  const std::string from = "address: \"127.0.0.1\"";
  // Only the first match is replaced, and std::string::replace throws if the harness text has no
  // such address.
  text.replace(text.find(from), from.size(), "address: \"" + std::string(listen) + "\"");
  text += "service_type: " + std::string(service_type) + "\n";
  text += "security:\n  admin_default_key: \"" + std::string(wb_test::adminKey()) + "\"\n";
  // `extra` lands between the security and wasm sections, so it must end with a newline, and
  // indented lines at its start would continue security.
  text += std::string(extra);
  text +=
      "wasm:\n  enabled: false\n  min_instances: 1\n  max_instances: 2\n  http:\n"
      "    host: \"" + std::string(listen) + "\"\n    port: 0\n    drain_timeout_ms: 200\n";
  return text;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Keys are written as they are, so they must not need encoding themselves.
    if (!out.empty()) out.push_back('&');
    out += k + "=" + wb_test::formEncode(v);
  }
  return out;
}

std::pair<std::string, std::string> multipart(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file_field,
    std::string_view file_data) {
  // Must not occur in any field or in the file data, or the receiver would end a part there.
  const std::string b = "----orvtestboundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
            "\r\n";
  }
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(file_field) +
          "\"; filename=\"upload.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body.append(file_data);
  body += "\r\n--" + b + "--\r\n";
  return {body, "multipart/form-data; boundary=" + b};
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours'
    // bits.
    const uint32_t n = (static_cast<uint8_t>(data[i]) << 16) |
                       (static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i < data.size()) {
    // One or two bytes are left: "M" (77) gives indexes 19 and 16, so "TQ==", while "Ma" gives
    // "TWE=".
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::pair<uint16_t, std::string> httpGet(const std::string& host, uint16_t port,
                                         std::string_view path) {
  const std::string url = "http://" + host + ":" + std::to_string(port) + std::string(path);
  bramb::client::RequestOptions opts;
  opts.url = url;
  opts.timeout_ms = 5000;
  auto r = bramb::client::Client::request(opts);
  if (!r) return {0, ""};
  return {r->status, r->body};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  // stat follows links, so a dangling link counts as absent and a directory as present.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ProcessReaper::~ProcessReaper() {
  // The error_code overloads keep the walk from throwing in a destructor; a missing directory or a
  // failed step just ends it.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "pid") continue;
    const std::string text = readFile(it->path().string());
    const int pid = std::atoi(text.c_str());
    // atoi gives 0 for empty or non-numeric text, and kill with 0 would signal the test's own
    // process group, with -1 nearly every process it may signal.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

bool WorkbenchNode::up() {
  if (!db.ok()) return false;
  wb.writeConfig(db.port());
  return wb.start() && wb.connectSystemDb();
}

std::string appModule() { return readFile(std::string(ORV_BINARY_DIR) + "/wasm_modules/app.wasm"); }

}  // namespace deploy_test
