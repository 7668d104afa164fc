#pragma once
// The route table of one server: exact or "/*" prefix patterns per method, a
// catch-all, a not-found handler, and the map of server-sent-event paths.
// Filled before the server listens and only read afterwards, so lookups take
// no lock.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/bramb/http/method.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"

namespace bramb::http {

// Answers one request; an error becomes a logged 500 in the server.
using RouteHandler = std::function<utils::Result<void>(const Request&, Response&)>;

// Decides whether a request goes on to routing; one that refuses has filled
// the response itself. An error becomes a logged 500 in the server.
using Guard = std::function<utils::Result<bool>(const Request&, Response&)>;

struct Route {
  std::string path;  // pattern
  RouteHandler handler;
  Method method;
};

// A pattern ending in "/*" matches the path equal to the pattern without "/*"
// and every path starting with the pattern without "*"; any other pattern
// matches only the identical path.
bool matchPath(std::string_view pattern, std::string_view path);

class Router {
 public:
  void get(std::string_view pattern, RouteHandler handler);
  void post(std::string_view pattern, RouteHandler handler);
  // Maps a request path to a topic; a path already present takes the new topic.
  void sse(std::string_view path, std::string_view topic);

  // The topic registered for exactly `path`, or nullopt.
  std::optional<std::string_view> sseTopic(std::string_view path) const;

  // admit(), then, when it admits the request, dispatch(). Returns the
  // guard's error or the handler's result.
  [[nodiscard]] utils::Result<void> handle(const Request& req, Response& res) const;

  // Runs the guard, when set: true when the request may go on, false when
  // the guard refused it (the guard has then filled `res`). Needs only the
  // request's head, so the server asks before it takes any body.
  [[nodiscard]] utils::Result<bool> admit(const Request& req, Response& res) const;

  // Whether something would take a request of this method and path: a route,
  // an event-stream path, or the catch-all (asked through catch_all_takes
  // when that is set; a catch-all without it takes everything). Needs only
  // the head.
  bool takes(const Request& req) const;

  // A request with a NUL in a text value (Request::holdsNulValue) or a
  // multipart body without a boundary is answered 400 "Bad Request" here,
  // before any handler. Then calls the first route matching method and
  // path, else the catch-all, else the not-found handler, else answers 404
  // "Not Found". Returns the handler's result. The guard is not run: call
  // admit() first.
  [[nodiscard]] utils::Result<void> dispatch(const Request& req, Response& res) const;

  const std::vector<Route>& routes() const { return routes_; }

  // Checked before every route, the catch-all and the not-found handler, so
  // a check that must hold for every request cannot be bypassed by a route
  // registered here rather than behind the application's middlewares.
  Guard guard;
  RouteHandler catch_all;
  // When set: whether the catch-all has a handler for the request.
  std::function<bool(const Request&)> catch_all_takes;
  RouteHandler not_found_handler;

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string, std::string> sse_paths_;
};

}  // namespace bramb::http
