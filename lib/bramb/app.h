#pragma once
// The application layer on top of the server: middlewares, typed routes
// (whose handler receives a request record bound from the HTTP request and
// returns the reply body), raw routes (the handler fills the response) and
// streaming routes (the handler writes the whole response on the
// connection). When it runs, the application becomes the router's catch-all,
// so every request the router's own routes do not take passes through it. It
// maps handler errors to HTTP statuses with short plain-text bodies and calls
// an optional response hook.
//
// Thread-safety: configure everything before run(); afterwards the tables are
// only read, from every connection thread at once. Middlewares, handlers and
// the hook must be safe for concurrent calls.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bramb/http/binding.h"
#include "lib/bramb/http/mediator.h"
#include "lib/bramb/http/middleware.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"
#include "lib/bramb/server.h"

namespace bramb::app {

struct RouteOptions {
  // When set, a successful reply is published as a server-sent event of this
  // name on `topic` ("default" when unset) once the server carries an event
  // bus.
  std::optional<std::string> event;
  std::optional<std::string> topic;
  std::string content_type = "text/html; charset=utf-8";
};

// Binds the route's record from the request and sends it through the
// mediator under `key`; returns the reply body.
using DispatchFn = std::function<http::Reply(const http::Mediator&, const http::Request&,
                                             std::string_view key, std::string_view pattern)>;
using RawRouteHandler = std::function<utils::Result<void>(const http::Request&, http::Response&)>;
using ResponseHook = std::function<void(const http::Request&, http::Response&)>;

struct RouteEntry {
  std::string path;  // pattern
  std::string key;   // method text, one space, pattern
  std::optional<std::string> event;
  std::optional<std::string> topic;
  std::string content_type;
  DispatchFn dispatchFn;
  http::Method method;
};

struct RawRouteEntry {
  std::string path;
  RawRouteHandler handler;
  http::Method method;
};

// One route as listed by App::listRoutes().
struct RouteListing {
  http::Method method;
  std::string_view pattern;
};

struct StreamingRouteEntry {
  std::string path;
  http::StreamingHandler handler;
  http::Method method;
};

// Segment matching: both split at "/"; a ":name" pattern segment matches any
// segment (also an empty one), any other must be equal; the segment counts
// must agree. "/api/items/:id" matches "/api/items/7" and "/api/items/" but
// not "/api/items" or "/api/items/7/x".
bool pathMatches(std::string_view pattern, std::string_view path);

// For each ":name" pattern segment naming a field of the record, stores the
// path segment (raw, not decoded) in that field.
template <http::Bindable R>
void extractPathParams(R& rec, std::string_view pattern, std::string_view path);

// The status and plain-text body an application error is answered with:
// InvalidRequest 400 "Bad Request", ValidationFailed 400 "Validation
// Failed", EmptyBody 400 "Empty Body", HandlerNotFound and NotFound 404 "Not
// Found", anything else 500 "Internal Server Error".
http::Status mapErrorToStatus(utils::Error e);
std::string_view errorBody(utils::Error e);

// The dispatch function of record type R: body-bound records (R::kBodyBound)
// come from Request::getBody(), all others from the query string and then the
// route's path parameters.
template <http::Bindable R>
DispatchFn makeDispatchFn();

class App {
 public:
  // Fails as the server's construction fails (host not an IPv4 address).
  static utils::Result<std::unique_ptr<App>> init(const server::Config& config);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void use(http::Middleware m) { middlewares_.push_back(std::move(m)); }

  // Registers a typed route. H names its record type as H::Request and offers
  // `Result<std::string> handle(const H::Request&)`; the object must outlive
  // the application. A second registration of the same method and pattern is
  // logged as a conflict and never answers.
  template <class H>
  void route(http::Method method, std::string_view pattern, H& handler) {
    routeOpts(method, pattern, handler, RouteOptions{});
  }
  template <class H>
  void routeOpts(http::Method method, std::string_view pattern, H& handler, RouteOptions opts) {
    addTypedRoute(method, pattern, http::RequestHandler::from(handler),
                  makeDispatchFn<typename H::Request>(), std::move(opts));
  }
  void rawRoute(http::Method method, std::string_view pattern, RawRouteHandler handler);
  void streamingRoute(http::Method method, std::string_view pattern,
                      http::StreamingHandler handler);

  void onResponse(ResponseHook hook) { response_hook_ = std::move(hook); }

  // Every route that can answer a request: the router's own, then the
  // streaming, raw and typed routes, each table in registration order. The
  // patterns are views into the tables, valid until a route is added.
  std::vector<RouteListing> listRoutes() const;

  // Whether one of the application's routes has the request's method and
  // path (the middlewares alone answer the rest: 404 unless one stops first).
  bool takes(const http::Request& req) const;

  // The server's bind(): holds the address before run() serves it.
  [[nodiscard]] utils::Result<void> bind() { return server_->bind(); }

  // Installs handleRequest() as the router's catch-all (and takes() as what
  // it takes) and runs the server's listen(); returns when it returns.
  [[nodiscard]] utils::Result<void> run();

  // One request through middlewares and application routes. Fails only when
  // the typed route's Content-Type cannot be set (the server then answers
  // 500).
  [[nodiscard]] utils::Result<void> handleRequest(const http::Request& req,
                                                  http::Response& res) const;

  server::Server& server() { return *server_; }
  http::Mediator& mediator() { return mediator_; }

 private:
  explicit App(std::unique_ptr<server::Server> server) : server_(std::move(server)) {}

  void addTypedRoute(http::Method method, std::string_view pattern, http::RequestHandler handler,
                     DispatchFn dispatch, RouteOptions opts);

  std::unique_ptr<server::Server> server_;
  http::Mediator mediator_;
  std::vector<http::Middleware> middlewares_;
  std::vector<RouteEntry> routes_;
  std::vector<RawRouteEntry> raw_routes_;
  std::vector<StreamingRouteEntry> streaming_routes_;
  ResponseHook response_hook_;
};

// Splits at "/" and calls fn(pattern_segment, path_segment) while both have
// segments; returns whether both ended together.
template <class Fn>
bool walkSegments(std::string_view pattern, std::string_view path, Fn&& fn) {
  size_t pp = 0;
  size_t qp = 0;
  while (true) {
    size_t pe = pattern.find('/', pp);
    size_t qe = path.find('/', qp);
    std::string_view ps = pattern.substr(pp, pe == std::string_view::npos ? pe : pe - pp);
    std::string_view qs = path.substr(qp, qe == std::string_view::npos ? qe : qe - qp);
    if (!fn(ps, qs)) return false;
    bool p_end = pe == std::string_view::npos;
    bool q_end = qe == std::string_view::npos;
    if (p_end || q_end) return p_end && q_end;
    pp = pe + 1;
    qp = qe + 1;
  }
}

template <http::Bindable R>
void extractPathParams(R& rec, std::string_view pattern, std::string_view path) {
  auto fields = R::fields();
  walkSegments(pattern, path, [&](std::string_view ps, std::string_view qs) {
    if (ps.starts_with(':')) {
      for (const http::Field<R>& f : fields) {
        if (f.name == ps.substr(1)) {
          http::assignField(rec, f, http::coerceField(f.kind(), std::string(qs)));
        }
      }
    }
    return true;
  });
}

template <http::Bindable R>
DispatchFn makeDispatchFn() {
  return [](const http::Mediator& mediator, const http::Request& req, std::string_view key,
            std::string_view pattern) -> http::Reply {
    R rec;
    if constexpr (http::BodyBound<R>) {
      auto bound = req.getBody<R>();
      if (!bound) return std::unexpected(bound.error());
      rec = std::move(*bound);
    } else {
      rec = req.getParams<R>();
      extractPathParams(rec, pattern, req.path);
    }
    return mediator.send(key, &rec);
  };
}

}  // namespace bramb::app
