#include "wb/src/middleware/origin.h"

#include "lib/bramb/http/ascii.h"

namespace middleware::origin {

using bramb::http::Method;

bool OriginGuard::allowed(const bramb::http::Request& req) {
  switch (req.method) {
    case Method::get:
    case Method::head:
    case Method::options:
      return true;
    default:
      break;
  }
  auto origin = req.getHeader("Origin");
  if (!origin) return true;
  auto host = req.getHeader("Host");
  if (!host || host->empty()) return false;
  // Scheme and host name compare without regard to case; the port exactly.
  const std::string own = "http://" + std::string(*host);
  return bramb::http::equalsIgnoreCase(*origin, own);
}

namespace {

utils::Result<bool> refuseSite(bramb::http::Response& res, std::string_view body) {
  res.status = bramb::http::Status::forbidden;
  ORV_TRY(res.setHeader("Content-Type", "application/json"));
  res.write(body);
  return false;
}

}  // namespace

utils::Result<bool> OriginGuard::check(const bramb::http::Request& req,
                                       bramb::http::Response& res) {
  if (allowed(req)) return true;
  return refuseSite(res, kForeignOriginBody);
}

bool OriginGuard::hostAllowed(const bramb::http::HostAllowList& hosts,
                              const bramb::http::Request& req) {
  auto host = req.getHeader("Host");
  return !host || hosts.allows(*host);
}

utils::Result<bool> OriginGuard::checkHostAndOrigin(const bramb::http::HostAllowList& hosts,
                                                    const bramb::http::Request& req,
                                                    bramb::http::Response& res) {
  if (!hostAllowed(hosts, req)) return refuseSite(res, kForeignHostBody);
  return check(req, res);
}

}  // namespace middleware::origin
