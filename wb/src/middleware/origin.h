#pragma once
// Cross-site guard. The gate is one flag for every client and CORS allows
// any origin, so without this any web page a user opens could post to the
// local workbench (a form or multipart POST needs no preflight). A
// state-changing request (POST, PUT, DELETE, PATCH) that carries an Origin
// header is accepted only when that origin is the workbench's own ("http://"
// + the request's Host header); others get 403. Clients without an Origin
// header (curl, orvctl, another workbench) are not browsers and pass.
//
// A read of the API (GET or HEAD under "/api/") is refused the same way when
// a browser marks it as another site's: an Origin that is neither the
// workbench's own nor one the configuration lets read the answers
// (allowed_origins), or, without Origin, "Sec-Fetch-Site: cross-site". A page cannot read such an answer, but
// it can still make the workbench do the work (a no-cors fetch, an image):
// read a large log, or sample every service.
//
// Before that, every request (reads included) must name the workbench in its
// Host header (bramb::http::HostAllowList): with DNS rebinding a page served
// from a name of its own reaches 127.0.0.1 with that name as Host and, to
// the browser, as its own origin, which the Origin check alone would let
// through. A request without Host (no browser sends one) passes.
//
// It runs as the router's guard, ahead of the router's own routes and of the
// application with its middlewares, so every route is behind it.
//
// Thread-safety: stateless; safe from every connection thread at once.

#include <span>
#include <string>
#include <string_view>

#include "lib/bramb/http/host_check.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"

namespace middleware::origin {

inline constexpr std::string_view kForeignOriginBody =
    R"({"success":false,"error":"Cross-site request refused"})";
inline constexpr std::string_view kForeignHostBody =
    R"({"success":false,"error":"Request for another host refused"})";

class OriginGuard {
 public:
  // True when the request may change state: a safe method, no Origin
  // header, or an Origin equal to "http://" + Host.
  static bool allowed(const bramb::http::Request& req);

  // True unless the request is a read of the API that a browser sent for
  // another site (see above); `readers` are the origins allowed to read the
  // answers ("*" allows any Origin).
  static bool readAllowed(const bramb::http::Request& req, std::span<const std::string> readers);

  // The router guard: true when allowed() and readAllowed(); otherwise
  // answers 403 with kForeignOriginBody and returns false.
  static utils::Result<bool> check(const bramb::http::Request& req, bramb::http::Response& res,
                                   std::span<const std::string> readers = {});

  // True when the request has no Host header or one that `hosts` allows.
  static bool hostAllowed(const bramb::http::HostAllowList& hosts,
                          const bramb::http::Request& req);

  // The router guard with the Host check first: a Host that `hosts` does
  // not allow gets 403 with kForeignHostBody, whatever the method; then
  // check().
  static utils::Result<bool> checkHostAndOrigin(const bramb::http::HostAllowList& hosts,
                                                const bramb::http::Request& req,
                                                bramb::http::Response& res,
                                                std::span<const std::string> readers = {});
};

}  // namespace middleware::origin
