/*
 * Picks the allowed origin from the list or the single configured value, writes the CORS headers,
 * then either ends an OPTIONS request or passes the request on.
 */
#include "lib/bramb/http/cors.h"

namespace bramb::http {

utils::Result<Middleware::Action> CorsMiddleware::execute(const Request& req,
                                                          Response& res) const {
  auto origin = req.getHeader("Origin");
  std::optional<std::string_view> allowed;
  if (!config.allow_origins.empty()) {
    if (origin) {
      // The first match wins: a "*" ahead of the request's own origin sends "*", one after it
      // sends that origin.
      for (const std::string& o : config.allow_origins) {
        if (o == "*" || o == *origin) {
          allowed = o == "*" ? std::string_view("*") : *origin;
          break;
        }
      }
    }
  } else if (!config.allow_origin.empty()) {
    allowed = config.allow_origin;
  }
  if (allowed) ORV_TRY(res.setHeader("Access-Control-Allow-Origin", *allowed));
  // Sent even when no origin matched, because the answer still depends on Origin and caches must
  // keep the variants apart.
  if (!config.allow_origins.empty()) ORV_TRY(res.setHeader("Vary", "Origin"));
  ORV_TRY(res.setHeader("Access-Control-Allow-Methods", config.allow_methods));
  ORV_TRY(res.setHeader("Access-Control-Allow-Headers", config.allow_headers));
  if (config.allow_credentials) ORV_TRY(res.setHeader("Access-Control-Allow-Credentials", "true"));
  if (req.method == Method::options) {
    ORV_TRY(res.setHeader("Access-Control-Max-Age", config.max_age));
    res.status = Status::no_content;
    return Middleware::Action::stop;
  }
  return Middleware::Action::next;
}

}  // namespace bramb::http
