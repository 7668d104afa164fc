/*
 * Keeps three route tables and answers the requests the server's router hands over through its
 * catch-all. Routes are added to the tables first; run() then installs the two router callbacks
 * and starts listening. For each request, handleRequest passes the middlewares in list order, then
 * searches streaming, raw and typed routes in that order, and the first match ends the search.
 * Typed routes go through the mediator under a key built at registration, and their failures
 * become a status and a fixed text.
 */
#include "lib/bramb/app.h"

#include <algorithm>

#include "lib/bramb/log.h"

namespace bramb::app {

using utils::Error;

bool pathMatches(std::string_view pattern, std::string_view path) {
  // A pattern segment starting with ':' accepts whatever stands in its place; others must be equal
  // byte for byte. So "/api/items/:id" takes "/api/items/7", where ":id" is compared with "7", but
  // not "/api/Items/7".
  return walkSegments(pattern, path, [](std::string_view ps, std::string_view qs) {
    return ps.starts_with(':') || ps == qs;
  });
}

http::Status mapErrorToStatus(Error e) {
  switch (e) {
    case Error::InvalidRequest:
    case Error::ValidationFailed:
    case Error::EmptyBody:
      return http::Status::bad_request;
    case Error::HandlerNotFound:
    case Error::NotFound:
      return http::Status::not_found;
    // An error without a case of its own becomes a 500. errorBody groups the same errors, so a
    // case added here needs one there to keep status and text in step.
    default:
      return http::Status::internal_server_error;
  }
}

// The views point at string literals, so they stay valid however long the response keeps them.
std::string_view errorBody(Error e) {
  switch (e) {
    case Error::InvalidRequest:
      return "Bad Request";
    case Error::ValidationFailed:
      return "Validation Failed";
    case Error::EmptyBody:
      return "Empty Body";
    case Error::HandlerNotFound:
    case Error::NotFound:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

utils::Result<std::unique_ptr<App>> App::init(const server::Config& config) {
  auto server = server::Server::init(config);
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<App>(new App(std::move(*server)));
}

void App::addTypedRoute(http::Method method, std::string_view pattern,
                        http::RequestHandler handler, DispatchFn dispatch, RouteOptions opts) {
  std::string key = std::string(http::methodToString(method)) + " " + std::string(pattern);
  bool conflict = false;
  for (const RouteEntry& r : routes_) {
    // Patterns are compared as text, so "/a/:id" and "/a/:x" are no conflict here, though both
    // match "/a/1"; the one added first then answers.
    if (r.method == method && r.path == pattern) conflict = true;
  }
  if (conflict) {
    log(LogLevel::warn, "app",
        "route conflict: " + key + " registered twice; second handler is unreachable");
  } else {
    mediator_.registerHandler(key, std::move(handler));
  }
  // A conflicting route is still appended, so listRoutes shows it twice, but the search in
  // handleRequest stops at the earlier entry.
  routes_.push_back(RouteEntry{std::string(pattern), std::move(key), std::move(opts.event),
                               std::move(opts.topic), std::move(opts.content_type),
                               std::move(dispatch), method});
}

void App::rawRoute(http::Method method, std::string_view pattern, RawRouteHandler handler) {
  raw_routes_.push_back(RawRouteEntry{std::string(pattern), std::move(handler), method});
}

void App::streamingRoute(http::Method method, std::string_view pattern,
                         http::StreamingHandler handler) {
  streaming_routes_.push_back(StreamingRouteEntry{std::string(pattern), std::move(handler), method});
}

std::vector<RouteListing> App::listRoutes() const {
  std::vector<RouteListing> all;
  for (const http::Route& r : server_->router().routes()) all.push_back({r.method, r.path});
  for (const StreamingRouteEntry& r : streaming_routes_) all.push_back({r.method, r.path});
  for (const RawRouteEntry& r : raw_routes_) all.push_back({r.method, r.path});
  for (const RouteEntry& r : routes_) all.push_back({r.method, r.path});
  return all;
}

// Must look at the same tables with the same test as handleRequest. Their order is free here,
// since only yes or no is returned.
bool App::takes(const http::Request& req) const {
  auto matches = [&req](const auto& table) {
    return std::any_of(table.begin(), table.end(), [&req](const auto& r) {
      return r.method == req.method && pathMatches(r.path, req.path);
    });
  };
  return matches(streaming_routes_) || matches(raw_routes_) || matches(routes_);
}

utils::Result<void> App::run() {
  // Both callbacks hold a bare pointer to this App, so it must stay alive as long as the router
  // can call them. They are set before listen() so that the first request already finds them.
  server_->router().catch_all = [this](const http::Request& req, http::Response& res) {
    return handleRequest(req, res);
  };
  server_->router().catch_all_takes = [this](const http::Request& req) { return takes(req); };
  return server_->listen();
}

utils::Result<void> App::handleRequest(const http::Request& req, http::Response& res) const {
  std::optional<http::MatchedRoute> matched;
  utils::Result<void> outcome;

  // Every way out runs the after operations, in list order, whether or not
  // the middleware's execute ran. The request's own failure comes first;
  // else the first after operation that failed is the outcome.
  auto finish = [&]() -> utils::Result<void> {
    for (const http::Middleware& m : middlewares_) {
      // The route is null when a middleware ended the request early or no route matched.
      auto done = m.after(req, res, matched ? &*matched : nullptr);
      // Only the first failure is kept, and a later one never replaces it; the remaining after
      // operations still run.
      if (!done && outcome) outcome = done;
    }
    return outcome;
  };

  for (const http::Middleware& m : middlewares_) {
    auto action = m.execute(req, res);
    if (!action) {
      res.status = http::Status::internal_server_error;
      res.write("Internal Server Error");
      return finish();
    }
    if (*action == http::Middleware::Action::stop) return finish();
  }

  for (const StreamingRouteEntry& r : streaming_routes_) {
    if (r.method == req.method && pathMatches(r.path, req.path)) {
      matched = http::MatchedRoute{r.path, std::nullopt, r.method};
      // The handler is only stored in the response, not called here, and the response hook is not
      // run on this path.
      res.streaming_handler = r.handler;
      return finish();
    }
  }

  for (const RawRouteEntry& r : raw_routes_) {
    if (r.method == req.method && pathMatches(r.path, req.path)) {
      matched = http::MatchedRoute{r.path, std::nullopt, r.method};
      auto handled = r.handler(req, res);
      // A failed handler becomes an error response while outcome stays a success, so the caller
      // sees no failure from it. The hook below runs in both cases.
      if (!handled) {
        res.status = mapErrorToStatus(handled.error());
        res.write(errorBody(handled.error()));
      }
      if (response_hook_) response_hook_(req, res);
      return finish();
    }
  }

  const RouteEntry* entry = nullptr;
  for (const RouteEntry& r : routes_) {
    if (r.method == req.method && pathMatches(r.path, req.path)) {
      entry = &r;
      break;
    }
  }
  if (entry == nullptr) {
    res.status = http::Status::not_found;
    res.write("Not Found");
    return finish();
  }

  matched = http::MatchedRoute{entry->path, entry->event, entry->method};
  auto body = entry->dispatchFn(mediator_, req, entry->key, entry->path);
  if (!body) {
    res.status = mapErrorToStatus(body.error());
    res.write(errorBody(body.error()));
    return finish();
  }
  // If the header is refused, that error becomes the outcome, and neither the body nor the hook
  // follows.
  outcome = res.setHeader("Content-Type", entry->content_type);
  if (!outcome) return finish();
  res.write(*body);
  // Auto-publishing of entries with an event name needs the server's event
  // bus; until a server carries one there is nothing to publish to.
  if (response_hook_) response_hook_(req, res);
  return finish();
}

}  // namespace bramb::app
