// libFuzzer target: arbitrary bytes sent over a real connection to the raw
// request loop of the server's HTTP front: one framework server in raw
// mode on a loopback port, with the front's "/events" stream and a folder
// of static files. The hosted module is stood in for by a handler that
// answers (closing the connection when the request asks for it) or, for a
// request of odd length, fails so that a static file may answer. The
// client sends the input, ends its side and reads until the server closes
// the connection. Only crashes, undefined behaviour and leaks count.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "lib/bramb/log.h"
#include "lib/bramb/server.h"
#include "lib/bramb/sse/event_bus.h"

namespace {

constexpr std::string_view kTopic = "default";
// Bounds every wait, so a connection the server never closes shows up as
// a slow input (libFuzzer's -timeout) instead of hanging the run.
constexpr int kReadTimeoutMs = 3000;

struct Front {
  std::unique_ptr<bramb::sse::EventBus> bus;
  std::unique_ptr<bramb::server::Server> server;
  std::thread task;
  uint16_t port = 0;
};

Front& front() {
  static Front* f = [] {
    bramb::setLogFilter([](bramb::LogLevel) { return false; });
    auto* out = new Front();
    const std::string statics = fuzz_util::freshScratchDir() + "/static";
    std::filesystem::create_directories(statics + "/css");
    fuzz_util::writeFile(statics + "/index.html", "<!doctype html><p>hi</p>\n");
    fuzz_util::writeFile(statics + "/css/site.css", "p{margin:0}\n");

    bramb::sse::BusSettings bs;
    bs.heartbeat_interval_ms = 0;
    bs.retry_ms = 3000;
    out->bus = std::make_unique<bramb::sse::EventBus>(bs);
    if (!out->bus->start()) __builtin_trap();
    out->bus->registerTopic(kTopic);
    for (int i = 0; i < 3; ++i) (void)out->bus->publish(kTopic, {"tick", "{\"n\":1}"});

    bramb::server::Config config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.idle_timeout_ms = 2000;
    config.max_body_size = 1 << 16;
    config.static_dir = statics;
    auto server = bramb::server::Server::initWithRouter(bramb::http::Router(), config);
    if (!server) __builtin_trap();
    out->server = std::move(*server);
    out->server->setRawHandler([](std::string_view raw) -> utils::Result<std::string> {
      if (raw.size() % 2 == 1) return utils::fail(utils::Error::MissingWasmContext);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (raw.find("close") != std::string_view::npos) reply += "Connection: close\r\n";
      return reply + "\r\nok";
    });
    out->server->setEventBus(out->bus.get());
    out->server->router().sse("/events", kTopic);
    bramb::server::Server* srv = out->server.get();
    out->task = std::thread([srv] { (void)srv->listen(); });
    for (int i = 0; i < 5000 && srv->boundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out->port = srv->boundPort();
    if (out->port == 0) __builtin_trap();
    return out;
  }();
  return *f;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Front& f = front();
  int fd = connectTo(f.port);
  if (fd < 0) return 0;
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
  ::close(fd);
  // The connection's thread is done before the next input starts, so a
  // fault is reported against the input that caused it.
  for (int i = 0; i < 20000 && f.server->activeConnections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0;
}
