#pragma once
// The workbench's authentication gate. Authentication is not per client: one
// process-wide flag says whether the workbench itself is connected to its
// system database. While it is false every request outside a short exempt
// list is answered 401; once it is true every client passes.
//
// Thread-safety: keeps no state of its own; reads the flag (an atomic) on
// every request, from every connection thread at once.

#include <atomic>
#include <string_view>

#include "lib/bramb/http/middleware.h"

namespace middleware::auth {

// The exact body of the 401 answer.
inline constexpr std::string_view kNotAuthenticatedBody =
    R"({"success":false,"error":"Not authenticated. Connect to system DB first."})";

class AuthMiddleware {
 public:
  // `connected` must outlive the middleware.
  explicit AuthMiddleware(const std::atomic<bool>& connected) : connected_(connected) {}

  // Exempt: "/", "/ready", "/index.html", "/index.js", "/index.css",
  // "/api/system-db/status", "/api/system-db/connect", and every path ending
  // in ".css", ".js", ".png", ".svg" or ".ico" (all case-sensitive).
  static bool isExempt(std::string_view path);

  // next when exempt or connected; else 401 with kNotAuthenticatedBody and
  // stop.
  utils::Result<bramb::http::Middleware::Action> execute(const bramb::http::Request& req,
                                                         bramb::http::Response& res) const;

  bramb::http::Middleware middleware() { return bramb::http::Middleware::from(*this); }

 private:
  const std::atomic<bool>& connected_;
};

// Writes the 401 answer of a closed gate into `res`. Used by the gate and by
// the raw routes that bypass the middlewares but must stay behind the gate.
utils::Result<void> writeNotAuthenticated(bramb::http::Response& res);

}  // namespace middleware::auth
