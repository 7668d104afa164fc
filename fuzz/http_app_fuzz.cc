// libFuzzer target: arbitrary bytes sent over a real connection to the
// framework's routed request loop, set up as the workbench sets up its
// own: the CORS middleware, typed routes whose records are bound from the
// path, the query string or a JSON or form body, plain routes reading form
// and multipart fields, an event stream and a folder of static files. The
// client sends the input, ends its side and reads until the server closes
// the connection. Only crashes, undefined behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fuzz/http_util.h"
#include "lib/bramb/app.h"
#include "lib/bramb/http/cors.h"
#include "lib/bramb/sse/event_bus.h"

namespace {

namespace http = bramb::http;

struct ItemReq {
  std::string id;
  std::optional<std::string> q;
  std::optional<int32_t> limit;
  static std::span<const http::Field<ItemReq>> fields() {
    static const http::Field<ItemReq> f[] = {
        {"id", &ItemReq::id}, {"q", &ItemReq::q}, {"limit", &ItemReq::limit}};
    return f;
  }
};

struct ItemHandler {
  using Request = ItemReq;
  utils::Result<std::string> handle(const ItemReq& r) {
    if (r.id == "missing") return utils::fail(utils::Error::NotFound);
    return "{\"id\":\"" + r.id + "\",\"q\":\"" + r.q.value_or("-") + "\"}";
  }
};

struct LoginReq {
  std::string user_id;
  std::optional<std::string> key;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const http::Field<LoginReq>> fields() {
    static const http::Field<LoginReq> f[] = {{"user_id", &LoginReq::user_id, http::kRequired},
                                              {"key", &LoginReq::key},
                                              {"db", &LoginReq::db}};
    return f;
  }
};

struct LoginHandler {
  using Request = LoginReq;
  utils::Result<std::string> handle(const LoginReq& r) {
    return "user=" + r.user_id + " db=" + (r.db ? std::to_string(*r.db) : std::string("-"));
  }
};

struct Site {
  std::unique_ptr<bramb::sse::EventBus> bus;
  std::unique_ptr<bramb::app::App> app;
  http::CorsMiddleware cors{http::CorsMiddleware::Config{}};
  ItemHandler items;
  LoginHandler login;
  uint16_t port = 0;
};

// Built once; lives (and serves) until the process ends.
Site& site() {
  static Site* s = [] {
    auto* out = new Site();
    bramb::sse::BusSettings bs;
    bs.heartbeat_interval_ms = 0;
    out->bus = std::make_unique<bramb::sse::EventBus>(bs);
    if (!out->bus->start()) __builtin_trap();
    out->bus->registerTopic("default");
    (void)out->bus->publish("default", {"tick", "{}"});

    auto app = bramb::app::App::init(http_util::serverConfig());
    if (!app) __builtin_trap();
    out->app = std::move(*app);
    bramb::app::App& a = *out->app;
    a.use(out->cors.middleware());
    a.route(http::Method::get, "/api/items/:id", out->items);
    bramb::app::RouteOptions published;
    published.event = "login";
    a.routeOpts(http::Method::post, "/api/login", out->login, published);
    http::Router& r = a.server().router();
    r.post("/upload", [](const http::Request& req, http::Response& res) -> utils::Result<void> {
      auto part = req.getMultipartField("file");
      auto note = req.getFormParam("note");
      if (!part) return utils::fail(utils::Error::NotFound);
      res.write(std::string(part->filename.value_or("-")) + ":" + note.value_or("-"));
      return {};
    });
    r.post("/echo", [](const http::Request& req, http::Response& res) -> utils::Result<void> {
      ORV_TRY(res.setHeader("Content-Type", req.getHeader("Content-Type").value_or("text/plain")));
      res.write(req.body);
      return {};
    });
    r.sse("/events", "default");
    a.server().setEventBus(out->bus.get());
    bramb::app::App* ap = out->app.get();
    out->port = http_util::serveForever(a.server(), [ap] { (void)ap->run(); });
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Site& s = site();
  http_util::exchange(s.app->server(), s.port, data, size);
  return 0;
}
