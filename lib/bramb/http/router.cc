/*
 * Matches requests against a table of routes and passes each to one handler. handle() runs the
 * guard first and dispatch() only if it admits the request. dispatch() does not look at the
 * event-stream paths, though takes() counts them, so a caller serving those must ask sseTopic()
 * itself.
 */
#include "lib/bramb/http/router.h"

namespace bramb::http {

bool matchPath(std::string_view pattern, std::string_view path) {
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return path.starts_with(prefix) || path == pattern.substr(0, pattern.size() - 2);
  }
  return pattern == path;
}

void Router::get(std::string_view pattern, RouteHandler handler) {
  routes_.push_back({std::string(pattern), std::move(handler), Method::get});
}

void Router::post(std::string_view pattern, RouteHandler handler) {
  routes_.push_back({std::string(pattern), std::move(handler), Method::post});
}

void Router::sse(std::string_view path, std::string_view topic) {
  sse_paths_[std::string(path)] = std::string(topic);
}

std::optional<std::string_view> Router::sseTopic(std::string_view path) const {
  if (sse_paths_.empty()) return std::nullopt;
  auto it = sse_paths_.find(std::string(path));
  if (it == sse_paths_.end()) return std::nullopt;
  // The view points into the map's own string, so registering the same path again may invalidate
  // it.
  return std::string_view(it->second);
}

utils::Result<void> Router::handle(const Request& req, Response& res) const {
  auto go = admit(req, res);
  if (!go) return std::unexpected(go.error());
  // A refusal is a success here: the guard's answer in res is what gets sent.
  if (!*go) return {};
  return dispatch(req, res);
}

utils::Result<bool> Router::admit(const Request& req, Response& res) const {
  if (!guard) return true;
  return guard(req, res);
}

bool Router::takes(const Request& req) const {
  for (const Route& r : routes_) {
    if (r.method == req.method && matchPath(r.path, req.path)) return true;
  }
  // Event-stream paths count whatever the request's method is.
  if (sseTopic(req.path)) return true;
  if (catch_all) return !catch_all_takes || catch_all_takes(req);
  return false;
}

utils::Result<void> Router::dispatch(const Request& req, Response& res) const {
  // One rule for every route: no handler sees a text value with a NUL, nor
  // a body that no reader can take as the sender meant it.
  if (req.holdsNulValue() || req.lacksBoundary()) {
    // Returned as a filled response, not as an error, which the server would turn into a 500.
    res.status = Status::bad_request;
    ORV_TRY(res.setHeader("Content-Type", "text/plain"));
    res.write("Bad Request");
    return {};
  }
  for (const Route& r : routes_) {
    if (r.method == req.method && matchPath(r.path, req.path)) return r.handler(req, res);
  }
  if (catch_all) return catch_all(req, res);
  if (not_found_handler) return not_found_handler(req, res);
  res.status = Status::not_found;
  res.write("Not Found");
  return {};
}

}  // namespace bramb::http
