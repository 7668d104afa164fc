#include "wb/src/middleware/origin.h"

#include <algorithm>

#include "lib/bramb/http/ascii.h"

namespace middleware::origin {

using bramb::http::Method;

namespace {

// True when the request carries an Origin that is the workbench's own
// ("http://" + Host), or none at all.
bool ownOrNoOrigin(const bramb::http::Request& req) {
  auto origin = req.getHeader("Origin");
  if (!origin) return true;
  auto host = req.getHeader("Host");
  if (!host || host->empty()) return false;
  // Scheme and host name compare without regard to case; the port exactly.
  const std::string own = "http://" + std::string(*host);
  return bramb::http::equalsIgnoreCase(*origin, own);
}

}  // namespace

bool OriginGuard::allowed(const bramb::http::Request& req) {
  switch (req.method) {
    case Method::get:
    case Method::head:
    case Method::options:
      return true;
    default:
      return ownOrNoOrigin(req);
  }
}

bool OriginGuard::readAllowed(const bramb::http::Request& req,
                              std::span<const std::string> readers) {
  if (req.method != Method::get && req.method != Method::head) return true;
  if (!req.path.starts_with("/api/")) return true;
  auto origin = req.getHeader("Origin");
  if (!origin) {
    // A no-cors read (an image, a script, a navigation) carries no Origin;
    // the browser still says whose page sent it.
    auto site = req.getHeader("Sec-Fetch-Site");
    return !site || !bramb::http::equalsIgnoreCase(*site, "cross-site");
  }
  if (ownOrNoOrigin(req)) return true;
  return std::any_of(readers.begin(), readers.end(),
                     [o = *origin](const std::string& r) { return r == "*" || r == o; });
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
                                       bramb::http::Response& res,
                                       std::span<const std::string> readers) {
  if (allowed(req) && readAllowed(req, readers)) return true;
  return refuseSite(res, kForeignOriginBody);
}

bool OriginGuard::hostAllowed(const bramb::http::HostAllowList& hosts,
                              const bramb::http::Request& req) {
  auto host = req.getHeader("Host");
  return !host || hosts.allows(*host);
}

utils::Result<bool> OriginGuard::checkHostAndOrigin(const bramb::http::HostAllowList& hosts,
                                                    const bramb::http::Request& req,
                                                    bramb::http::Response& res,
                                                    std::span<const std::string> readers) {
  if (!hostAllowed(hosts, req)) return refuseSite(res, kForeignHostBody);
  return check(req, res, readers);
}

}  // namespace middleware::origin
