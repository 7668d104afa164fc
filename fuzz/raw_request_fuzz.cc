// libFuzzer target: arbitrary bytes sent over a real connection to the raw
// request loop of the server's HTTP front: one framework server in raw
// mode on a loopback port, with the front's "/events" stream and a folder
// of static files. The hosted module is stood in for by a handler that
// answers (closing the connection when the request asks for it) or, for a
// request of odd length, fails so that a static file may answer. The
// client sends the input, ends its side and reads until the server closes
// the connection. Only crashes, undefined behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/http_util.h"
#include "lib/bramb/server.h"
#include "lib/bramb/sse/event_bus.h"

namespace {

constexpr std::string_view kTopic = "default";

struct Front {
  std::unique_ptr<bramb::sse::EventBus> bus;
  std::unique_ptr<bramb::server::Server> server;
  uint16_t port = 0;
};

// Built once; lives (and serves) until the process ends.
Front& front() {
  static Front* f = [] {
    auto* out = new Front();
    bramb::sse::BusSettings bs;
    bs.heartbeat_interval_ms = 0;
    out->bus = std::make_unique<bramb::sse::EventBus>(bs);
    if (!out->bus->start()) __builtin_trap();
    out->bus->registerTopic(kTopic);
    for (int i = 0; i < 3; ++i) (void)out->bus->publish(kTopic, {"tick", "{\"n\":1}"});

    auto server = bramb::server::Server::initWithRouter(bramb::http::Router(),
                                                        http_util::serverConfig());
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
    out->port = http_util::serveForever(*out->server);
    return out;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Front& f = front();
  http_util::exchange(*f.server, f.port, data, size);
  return 0;
}
