/*
 * Decides whether a request may go on to its route. An exempt path passes first, then the
 * process-wide flag is read; a request that gets past neither is given the 401 answer and stopped.
 */
#include "wb/src/middleware/auth.h"

#include <array>

namespace middleware::auth {

using bramb::http::Middleware;

bool AuthMiddleware::isExempt(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kExact = {
      "/", "/ready", "/index.html", "/index.js", "/index.css", "/api/system-db/status",
      "/api/system-db/connect"};
  static constexpr std::array<std::string_view, 5> kSuffixes = {".css", ".js", ".png", ".svg",
                                                                ".ico"};
  // Whole paths are compared, so "/ready" passes and "/ready/" does not. The connect route has to
  // be listed: with the flag false it would be answered 401 like the rest.
  for (std::string_view p : kExact) {
    if (path == p) return true;
  }
  for (std::string_view s : kSuffixes) {
    if (path.ends_with(s)) return true;
  }
  return false;
}

utils::Result<void> writeNotAuthenticated(bramb::http::Response& res) {
  res.status = bramb::http::Status::unauthorized;
  ORV_TRY(res.setHeader("Content-Type", "application/json"));
  res.write(kNotAuthenticatedBody);
  return {};
}

utils::Result<Middleware::Action> AuthMiddleware::execute(const bramb::http::Request& req,
                                                          bramb::http::Response& res) const {
  if (!req.path.empty() && isExempt(req.path)) return Middleware::Action::next;
  // Read anew for each request, so a change of the flag counts from the next one.
  if (connected_.load()) return Middleware::Action::next;
  ORV_TRY(writeNotAuthenticated(res));
  return Middleware::Action::stop;
}

}  // namespace middleware::auth
