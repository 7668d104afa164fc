#pragma once
// A small HTTP(S) server for the workbench commands' tests: it records
// every request and answers with canned bodies chosen by the test. One
// connection at a time, "Connection: close" on every answer.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ctl_test {

struct StubRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  // Form fields of an x-www-form-urlencoded body, decoded the way the
  // workbench decodes them ("+" is a blank, "%XX" a byte).
  std::map<std::string, std::string> form;
  // "action" of a form or multipart body, for matching.
  std::string action() const;
};

struct StubReply {
  int status = 200;
  std::string body = "{\"success\":true}";
  std::string location;  // sent as "Location" when not empty
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
};

// Certificate and key files for a TLS stub.
struct TlsFiles {
  std::string cert;
  std::string key;
};

class StubServer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  // Listens on 127.0.0.1 on a free port; with `tls`, speaks HTTPS with
  // that certificate. The default handler answers {"success":true}.
  explicit StubServer(Handler handler = nullptr, const TlsFiles* tls = nullptr);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::string url() const;
  uint16_t port() const { return port_; }
  // The requests received so far, in order.
  std::vector<StubRequest> requests() const;

 private:
  void loop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

// Decodes a form body as the workbench does.
std::map<std::string, std::string> decodeForm(const std::string& body);

// The named parts of a multipart body (given its content type): field
// name to part data, and field name to the part's quoted file name.
struct MultipartParts {
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> filename;
};
MultipartParts parseMultipart(const std::string& content_type, const std::string& body);

// Makes a test CA and a certificate for 127.0.0.1 signed by it, in `dir`,
// with the openssl program. Returns the CA file; `server` gets the
// server's files. Empty on failure.
std::string makeTestCa(const std::string& dir, const std::string& name, TlsFiles* server);

// Runs a shell command for test setup (never with untrusted text);
// returns its exit status.
int sh(const std::string& command);

}  // namespace ctl_test
