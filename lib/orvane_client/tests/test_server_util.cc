/*
 * Gives client tests two kinds of peer: the real server run as a process, with or without TLS, and
 * a scripted one on a loopback socket. The scripted server's accept thread numbers each connection
 * and starts a worker that wraps the socket in a StubConn, runs the test's handler and closes the
 * socket when the handler returns. Packets travel behind a four-byte length in both directions.
 * Read failures come back as an empty result and write failures are dropped, so a handler mostly
 * sees a lost client as the end of its input.
 */
#include "lib/orvane_client/tests/test_server_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"

// The wire tests' runner of the real server, built into this program too.
#include "db/tests/wire/server_process_util.cc"

namespace client_test {

namespace op = proto::operation;

// The key section is appended to the caller's extra YAML, so that text must be empty or end with a
// newline. The config has to be written before the start.
bool startServer(wire_test::ServerProcess& server, wire_test::ServerSettings s) {
  s.extra_yaml += "security:\n  admin_default_key: \"" + std::string(kAdminKey) + "\"\n";
  server.writeConfig(s);
  return server.start();
}

wire_test::ServerProcess* ServerSuite::server_ = nullptr;

void ServerSuite::SetUpTestSuite() {
  server_ = new wire_test::ServerProcess();
  ASSERT_TRUE(startServer(*server_));
}

// The pointer is static and shared by every suite derived from this fixture, so it is cleared for
// the next one. Deleting null is harmless if set-up never got that far.
void ServerSuite::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

std::string adminConnStr(uint16_t port, std::string_view extra) {
  return "127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" + std::string(kAdminKey) +
         std::string(extra);
}

// The redirection is attached to the end of the text, so in a list such as "a; b" it covers only
// b. A command ended by a signal gives -1, as does a failed popen, which leaves out untouched.
int shell(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = ::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  const int status = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The steps depend on each other: the CA, then the server's key and request, then the extension
// file, then the signature over them. The first failure skips the rest. The name prefixes every
// file, so two sets can share a directory if their names differ.
bool TestPki::make(const std::string& dir, const std::string& name, const std::string& san) {
  ca = dir + "/" + name + "-ca.pem";
  server_cert = dir + "/" + name + "-server.pem";
  server_key = dir + "/" + name + "-server.key";
  const std::string ca_key = dir + "/" + name + "-ca.key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  std::string out;
  return shell("openssl req -x509 " + ec + " -days 2 -subj /CN=" + name + "-test-ca -keyout " +
               ca_key + " -out " + ca, &out) == 0 &&
         shell("openssl req " + ec + " -subj /CN=" + name + "-server -keyout " + server_key +
               " -out " + csr, &out) == 0 &&
         shell("printf 'subjectAltName=" + san + "\\nbasicConstraints=CA:FALSE\\n' > " + ext,
               &out) == 0 &&
         shell("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
               " -CAcreateserial -days 2 -extfile " + ext + " -out " + server_cert, &out) == 0;
}

bool startTlsServer(wire_test::ServerProcess& server, const TestPki& pki) {
  wire_test::ServerSettings s;
  s.tls = true;
  s.cert_file = pki.server_cert;
  s.key_file = pki.server_key;
  return startServer(server, s);
}

namespace {

// recv may return fewer bytes than asked for, hence the loop. End of stream and errors both give
// false, possibly with part of the data already in dst.
bool readAll(int fd, char* dst, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, dst, n, 0);
    if (r <= 0) return false;
    dst += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// A length of zero gives an empty string, which is not the same as the empty optional for a closed
// connection.
std::optional<std::string> StubConn::readFrame() {
  uint8_t prefix[4];
  if (!readAll(fd_, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  std::string frame(utils::coding::decodeFixed<uint32_t>(prefix), '\0');
  if (!readAll(fd_, frame.data(), frame.size())) return std::nullopt;
  return frame;
}

std::optional<proto::packet::Packet> StubConn::readPacket(std::string* raw) {
  auto f = readFrame();
  if (!f) return std::nullopt;
  if (raw != nullptr) *raw = *f;
  // Keeps the bytes alive after the return for a packet that refers to them. The next readPacket
  // on the same thread overwrites them, so use a packet before reading another.
  static thread_local std::string keep;
  keep = *f;
  auto p = proto::packet::Packet::deserialize(keep);
  if (!p) return std::nullopt;
  return *p;
}

void StubConn::writeRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    const ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(r));
  }
}

void StubConn::writeFrame(std::string_view packet) {
  // The length does not count its own four bytes: a packet of 10 bytes goes out as 14 with a
  // prefix of 10.
  std::string frame(4, '\0');
  utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(frame.data()),
                                       static_cast<uint32_t>(packet.size()));
  frame += packet;
  writeRaw(frame);
}

void StubConn::writeReply(op::Status status, std::optional<std::string_view> data) {
  proto::packet::Packet p;
  p.op = op::Reply{status, data};
  utils::buffer::Buffer buf(1 << 20);
  auto bytes = p.serialize(buf);
  if (bytes) writeFrame(buf.writtenView());
}

bool StubConn::answerLogin() {
  auto p = readPacket();
  if (!p || !std::holds_alternative<op::Authenticate>(p->op)) return false;
  writeReply(op::Status::ok, std::string(32, 't'));
  return true;
}

// Handlers can end with this to hold the connection open without answering, since returning closes
// it.
void StubConn::drain() {
  while (readFrame()) {
  }
}

StubServer::StubServer(Handler handler, int rcvbuf) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(listen_fd_, 16);
  // Binding to port 0 lets the system choose, so the number must be read back. The socket already
  // listens by then, and a client may connect as soon as the constructor returns.
  socklen_t len = sizeof(sa);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int n = ++accepted_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd, n] {
        StubConn c(fd);
        handler_(c, n);
        ::close(fd);
      });
    }
  });
}

// The accept thread is joined first, so no worker can be added afterwards. The workers are then
// moved out and joined without the lock, because a handler may still need it in recordFrame. A
// handler that never returns blocks here.
StubServer::~StubServer() {
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::vector<std::string> StubServer::frames() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return frames_;
}

void StubServer::recordFrame(std::string frame) {
  std::lock_guard lock(mu_);
  frames_.push_back(std::move(frame));
}

}  // namespace client_test
