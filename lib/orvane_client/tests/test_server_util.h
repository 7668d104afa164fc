#pragma once
// Test helpers for the client library: the real `orvane` started in a
// temporary directory with a known admin key, and a small scripted stub
// server that speaks just enough of the wire protocol to produce the
// failures a real server does not (late, oversized or refused replies).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/utils/error.h"

namespace client_test {

inline constexpr std::string_view kAdminKey = "Y2xpZW50LXRlc3RzLWFkbWluLWtleS0wMTIzNDU=";

// Starts `server` with `s` plus the known admin key; false when it fails.
bool startServer(wire_test::ServerProcess& server, wire_test::ServerSettings s = {});
// "127.0.0.1:<port>;uid=admin;key=<kAdminKey>" plus `extra`.
std::string adminConnStr(uint16_t port, std::string_view extra = "");
// Runs a shell command; its exit status, with its output in `out`.
int shell(const std::string& cmd, std::string* out = nullptr);

// A fixture whose suite shares one real server, started before its first
// test and stopped after its last.
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static wire_test::ServerProcess* server_;
};

// A test CA and a server key with a certificate it signed, made with the
// openssl tool in `dir`; `san` is the certificate's subjectAltName (e.g.
// "IP:127.0.0.1").
struct TestPki {
  std::string ca, server_cert, server_key;
  bool make(const std::string& dir, const std::string& name, const std::string& san);
};
// Starts `server` with TLS on the PKI's server certificate.
bool startTlsServer(wire_test::ServerProcess& server, const TestPki& pki);

// One accepted stub connection.
class StubConn {
 public:
  explicit StubConn(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // The next request packet (without its prefix); nothing at end of stream.
  std::optional<std::string> readFrame();
  // As readFrame, decoded.
  std::optional<proto::packet::Packet> readPacket(std::string* raw = nullptr);
  void writeRaw(std::string_view bytes);
  void writeFrame(std::string_view packet);
  void writeReply(proto::operation::Status status, std::optional<std::string_view> data);
  // Reads the login and answers it with an ok reply of 32 token bytes.
  bool answerLogin();
  // Reads frames until the client closes the connection.
  void drain();

 private:
  int fd_;
};

// Listens on 127.0.0.1 (a free port); every accepted connection runs the
// handler on its own thread, given the connection's 1-based number.
class StubServer {
 public:
  using Handler = std::function<void(StubConn&, int conn_number)>;
  // `rcvbuf`: the receive buffer of the accepted connections (set on the
  // listening socket, so the peer sees the small window from the start); 0
  // keeps the system's.
  explicit StubServer(Handler handler, int rcvbuf = 0);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  // Request frames read by any connection, in arrival order.
  std::vector<std::string> frames() const;
  void recordFrame(std::string frame);

 private:
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> frames_;
};

}  // namespace client_test
