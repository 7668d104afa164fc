// Loading the wire port's TLS files, apart from the server it serves: start-up
// checks them before it changes anything.

#include "db/src/tcp/server.h"
#include "db/src/tcp/session.h"
#include "lib/net/tls.h"
#include "lib/utils/log.h"

namespace tcp::server {

utils::Result<net::tls::ContextPtr> Server::loadTls(const common::config::Config& config) {
  if (!config.tls.enabled) return net::tls::ContextPtr();
  return net::tls::newServerContext(
      config.tls.cert_file, config.tls.key_file,
      [](utils::log::Level level, const std::string& line) {
        utils::log::logFn(level, kScope, "%s", line.c_str());
      });
}

}  // namespace tcp::server
