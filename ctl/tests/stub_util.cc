/*
 * Serves canned HTTP or HTTPS replies on the loopback address and records what clients sent. The
 * constructor opens the socket and starts one thread; loop() accepts a connection at a time and
 * serve() reads the request, asks the handler for a reply, stores the request and answers. The
 * stored list is shared with the test's thread and guarded by mu_. The form and multipart parsers
 * turn bodies into maps, and makeTestCa() creates the certificate files that a TLS server loads.
 */
#include "ctl/tests/stub_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/bramb/http/url.h"

namespace ctl_test {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so the byte is made unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string StubRequest::action() const {
  // A URL-encoded body has already been decoded into form by serve(). Otherwise the body is tried
  // as multipart, and the result is empty when neither has the field.
  auto it = form.find("action");
  if (it != form.end()) return it->second;
  MultipartParts m = parseMultipart(content_type, body);
  auto p = m.data.find("action");
  return p == m.data.end() ? std::string() : p->second;
}

std::map<std::string, std::string> decodeForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  // "a=1&b" gives a = "1" and b = "". A repeated name keeps its last value, and a trailing "&"
  // adds an entry with an empty name.
  while (at <= body.size() && !body.empty()) {
    size_t amp = body.find('&', at);
    std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
    std::string value = bramb::http::url::decode(raw);
    out[name] = value;
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

MultipartParts parseMultipart(const std::string& content_type, const std::string& body) {
  MultipartParts out;
  size_t b = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || b == std::string::npos) return out;
  const std::string delim = "--" + content_type.substr(b + 9);
  size_t at = body.find(delim);
  while (at != std::string::npos) {
    at += delim.size();
    // Two dashes right after the delimiter mark the end of the last part.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CR LF
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(at, head_end - at);
    // The line break before the next delimiter belongs to the delimiter, so it is searched for
    // together with it and left out of the data.
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    std::string data = body.substr(head_end + 4, next - head_end - 4);
    auto quoted = [&head](const std::string& key) -> std::string {
      size_t k = head.find(key + "=\"");
      // The marker byte means the key is absent, which keeps a part with an empty filename
      // distinct from one without a filename.
      if (k == std::string::npos) return "\x01";
      size_t start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    // The leading "; " stops the search from matching the tail of "filename=".
    std::string name = quoted("; name");
    out.data[name] = data;
    std::string file = quoted("filename");
    if (file != "\x01") out.filename[name] = file;
    // Skips the line break so that the next round starts exactly on the delimiter.
    at = next + 2;
  }
  return out;
}

StubServer::StubServer(Handler handler, const TlsFiles* tls) : handler_(std::move(handler)) {
  if (tls != nullptr) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the context and the listening socket. Clients can
  // connect as soon as the constructor returns, since the socket is already listening.
  thread_ = std::thread([this] { loop(); });
}

StubServer::~StubServer() {
  stop_ = true;
  // The thread has to finish before the socket and the TLS context it uses are released.
  thread_.join();
  ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string StubServer::url() const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void StubServer::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout makes an idle loop look at stop_ again, so the destructor does not wait
    // for another connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void StubServer::serve(int fd) {
  // A read that gets nothing for 10 seconds fails, so a silent client cannot hold the thread and
  // the destructor's join forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  auto readSome = [&](char* buf, size_t n) -> ssize_t {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n);
  };
  auto writeAll = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                      : ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  std::string in;
  char buf[65536];
  size_t head_end;
  // The head may arrive in several pieces. Whatever was read beyond the blank line is already the
  // start of the body and is carried over below.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = readSome(buf, sizeof(buf));
    if (n <= 0) {
      if (ssl) SSL_free(ssl);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  StubRequest req;
  std::string head = in.substr(0, head_end);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the path is the 2 bytes from offset 5.
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  size_t line = head.find("\r\n");
  // line stays on the line break before a header, which also skips the request line in the first
  // round.
  while (line != std::string::npos) {
    size_t next = head.find("\r\n", line + 2);
    std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    size_t colon = h.find(':');
    std::string name = lower(h.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "content-type") req.content_type = value;
    line = next;
  }
  req.body = in.substr(head_end + 4);
  // Reads on until Content-Length is reached; if the client stops early, the shorter body is kept.
  while (req.body.size() < length) {
    ssize_t n = readSome(buf, sizeof(buf));
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  if (req.content_type.starts_with("application/x-www-form-urlencoded")) {
    req.form = decodeForm(req.body);
  }
  // The handler runs without the lock, so it may call requests(), which does not yet hold the
  // current request. Storing it before the reply is written means a client that has its answer
  // will find its request recorded.
  StubReply reply = handler_ ? handler_(req) : StubReply{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  std::string extra;
  for (const auto& [name, value] : reply.headers) extra += name + ": " + value + "\r\n";
  writeAll("HTTP/1.1 " + std::to_string(reply.status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(reply.body.size()) + "\r\n" +
           (reply.location.empty() ? "" : "Location: " + reply.location + "\r\n") + extra +
           "Connection: close\r\n\r\n" + reply.body);
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

int sh(const std::string& command) {
  int rc = std::system(command.c_str());
  // A command ended by a signal has no exit status, so it is reported as -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string makeTestCa(const std::string& dir, const std::string& name, TlsFiles* server) {
  const std::string ca = dir + "/" + name + "-ca";
  const std::string srv = dir + "/" + name + "-srv";
  const std::string q = " >/dev/null 2>&1";
  std::string ext = dir + "/" + name + ".ext";
  if (sh("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + ext) != 0) return "";
  // Each step reads files from the ones before: the authority, then the server's key and request,
  // then the signed certificate. The first failure skips the rest, and server stays unchanged.
  // With -nodes the keys are unencrypted and load without a passphrase.
  if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
         name + " test CA' -keyout " + ca + ".key -out " + ca + ".pem" + q) != 0 ||
      sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " +
         srv + ".key -out " + srv + ".csr" + q) != 0 ||
      sh("openssl x509 -req -in " + srv + ".csr -CA " + ca + ".pem -CAkey " + ca +
         ".key -CAcreateserial -days 2 -extfile " + ext + " -out " + srv + ".pem" + q) != 0) {
    return "";
  }
  server->cert = srv + ".pem";
  server->key = srv + ".key";
  return ca + ".pem";
}

}  // namespace ctl_test
