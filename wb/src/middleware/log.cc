/*
 * Logs a request's method and path, then lets it go on, leaving the reply untouched.
 */
#include "wb/src/middleware/log.h"

#include "lib/utils/log.h"

namespace middleware::log {

utils::Result<bramb::http::Middleware::Action> LogMiddleware::execute(
    const bramb::http::Request& req, bramb::http::Response&) const {
  // A string_view need not end in a null, so the format takes explicit lengths.
  const std::string_view method = bramb::http::methodToString(req.method);
  utils::log::info("http", "%.*s %.*s", static_cast<int>(method.size()), method.data(),
                   static_cast<int>(req.path.size()), req.path.data());
  return bramb::http::Middleware::Action::next;
}

}  // namespace middleware::log
