#pragma once
// The CORS middleware: adds the Access-Control headers to every application
// response and answers preflight (OPTIONS) requests itself with 204.
// Read-only after construction; safe for concurrent use.

#include <string>
#include <vector>

#include "lib/bramb/http/middleware.h"

namespace bramb::http {

class CorsMiddleware {
 public:
  struct Config {
    // Sent as Access-Control-Allow-Origin when allow_origins is empty; an
    // empty text sends none (no other origin may read the answers).
    std::string allow_origin = "*";
    // When not empty: the request's Origin is answered only when listed (or a
    // "*" entry comes first), and "Vary: Origin" is always sent.
    std::vector<std::string> allow_origins;
    std::string allow_methods = "GET, POST, PUT, DELETE, OPTIONS";
    std::string allow_headers = "Content-Type, Authorization, HX-Request, HX-Target, HX-Trigger";
    std::string max_age = "86400";  // seconds, as text
    bool allow_credentials = false;
  };

  explicit CorsMiddleware(Config config) : config(std::move(config)) {}

  // Sets the headers; OPTIONS gets Max-Age and status 204 and stops the chain.
  // Fails with HeaderInjection when a configured text holds CR or LF.
  utils::Result<Middleware::Action> execute(const Request& req, Response& res) const;

  // The middleware record for App::use(); this object must outlive it.
  Middleware middleware() { return Middleware::from(*this); }

  Config config;
};

}  // namespace bramb::http
