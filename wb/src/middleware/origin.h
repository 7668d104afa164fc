#pragma once
// Cross-site guard. The gate is one flag for every client and CORS allows
// any origin, so without this any web page a user opens could post to the
// local workbench. A state-changing request (POST, PUT, DELETE, PATCH) that
// carries an Origin header is accepted only when that origin is the
// workbench's own ("http://" + the request's Host header); others get 403.
// Clients without an Origin header (curl, orvctl, another workbench) are not
// browsers and pass.
//
// Thread-safety: stateless; safe from every connection thread at once.

#include <string_view>

#include "lib/bramb/http/middleware.h"

namespace middleware::origin {

inline constexpr std::string_view kForeignOriginBody =
    R"({"success":false,"error":"Cross-site request refused"})";

class OriginGuard {
 public:
  // True when the request may change state: a safe method, no Origin
  // header, or an Origin equal to "http://" + Host.
  static bool allowed(const bramb::http::Request& req);

  utils::Result<bramb::http::Middleware::Action> execute(const bramb::http::Request& req,
                                                         bramb::http::Response& res) const;

  bramb::http::Middleware middleware() { return bramb::http::Middleware::from(*this); }
};

}  // namespace middleware::origin
