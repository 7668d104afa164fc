#pragma once
// Helpers of the fuzz targets that talk to a framework server over
// loopback: a server running for the rest of the process with a folder of
// static files, and one exchange of bytes with it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "lib/bramb/log.h"
#include "lib/bramb/server.h"

namespace http_util {

// Settings of a fuzzed server: loopback, a port the system picks, short
// idle time, and a static folder holding "/index.html" and "/css/site.css".
inline bramb::server::Config serverConfig() {
  const std::string statics = fuzz_util::freshScratchDir() + "/static";
  std::filesystem::create_directories(statics + "/css");
  fuzz_util::writeFile(statics + "/index.html", "<!doctype html><p>hi</p>\n");
  fuzz_util::writeFile(statics + "/css/site.css", "p{margin:0}\n");
  bramb::server::Config config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.idle_timeout_ms = 2000;
  config.max_body_size = 1 << 16;
  config.static_dir = statics;
  return config;
}

// Runs `server` (through `run` when given, else its own listen()) on a
// thread of its own for the rest of the process (it is never stopped: the
// process ends with the run) and returns its port once it is bound. The
// framework's log lines are shut out.
inline uint16_t serveForever(bramb::server::Server& server, std::function<void()> run = {}) {
  bramb::setLogFilter([](bramb::LogLevel) { return false; });
  if (!run) run = [&server] { (void)server.listen(); };
  std::thread(std::move(run)).detach();
  for (int i = 0; i < 5000 && server.boundPort() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server.boundPort() == 0) __builtin_trap();
  return server.boundPort();
}

// Connects to 127.0.0.1:`port`, sends the bytes, ends the sending side and
// reads until the server closes the connection, then waits until the
// server has finished with it, so a fault is reported against the input
// that caused it. Every wait is bounded: a connection the server never
// closes shows up as a slow input (libFuzzer's -timeout), not a hang.
inline void exchange(bramb::server::Server& server, uint16_t port, const uint8_t* data,
                     size_t size) {
  constexpr int kReadTimeoutMs = 3000;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // The server may close early (a refused head); later sends then fail.
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, kReadTimeoutMs) > 0 && ::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  }
  ::close(fd);
  for (int i = 0; i < 20000 && server.activeConnections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace http_util
