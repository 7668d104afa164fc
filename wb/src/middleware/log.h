#pragma once
// The request log: one line "[ INFO][http] METHOD /path" per request that
// reaches the application (after CORS, before the gate, so refused requests
// are logged too). The query string is never logged: it may carry values a
// user would not want in a log file.
//
// Thread-safety: stateless; safe from every connection thread at once.

#include "lib/bramb/http/middleware.h"

namespace middleware::log {

class LogMiddleware {
 public:
  // Logs the line and returns next.
  utils::Result<bramb::http::Middleware::Action> execute(const bramb::http::Request& req,
                                                         bramb::http::Response& res) const;

  bramb::http::Middleware middleware() { return bramb::http::Middleware::from(*this); }
};

}  // namespace middleware::log
