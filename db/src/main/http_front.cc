#include "db/src/main/http_front.h"

#include <cstdlib>
#include <exception>

#include "db/src/common/config.h"
#include "db/src/exim/own_folders.h"
#include "db/src/http/wasm_handler.h"
#include "db/src/wasm/runtime.h"
#include "lib/bramb/log.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/time.h"

namespace main_entry::http_front {

namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "main";
constexpr std::string_view kTopic = "default";
constexpr std::string_view kEventsPath = "/events";
// The budget's key of the lines the bus logs for the module's publishes.
constexpr std::string_view kPublisherKey = "module publish";

log::Level toLevel(bramb::LogLevel level) {
  switch (level) {
    case bramb::LogLevel::err:
      return log::Level::error;
    case bramb::LogLevel::warn:
      return log::Level::warning;
    case bramb::LogLevel::info:
      return log::Level::info;
    case bramb::LogLevel::debug:
      break;
  }
  return log::Level::debug;
}

// The framework's lines go to the server's log like its own, under its
// level.
void frameworkLog(bramb::LogLevel level, std::string_view scope, std::string_view msg) {
  log::logFn(toLevel(level), scope, "%.*s", static_cast<int>(msg.size()), msg.data());
}

bool frameworkLogEnabled(bramb::LogLevel level) { return log::enabled(toLevel(level)); }

// Body of the front's thread. Whatever ends the front leaves the server
// running: an exception the framework lets through (none is meant to)
// ends this thread, not the process, as a failed listen does.
void startHttpServer(bramb::server::Server& server) {
  try {
    if (auto ran = server.listen(); !ran) {
      log::error(kScope, "HTTP server error: %s", log::errorText(ran.error()));
    }
  } catch (const std::exception& e) {
    log::error(kScope, "HTTP server error: %s", e.what());
  }
}

// The folder of static files the front loads. A server held to an
// exchange folder judges it again now, as SetConfig judged it, since what
// a path names can change between the two; the front then loads it by its
// real path, which no one but the server's user and root can change (the
// judgement refuses any other). A folder refused now is logged and none
// is served.
std::optional<std::string> staticDirToLoad(const common::config::Config& config,
                                           std::string_view config_dir) {
  const auto& dir = config.wasm.http.static_dir;
  if (!dir || config.exchange_dir.empty()) return dir;
  auto refusal = exim::staticFolderRefusal(config, config_dir, *dir);
  if (!refusal || *refusal) {
    log::error(kScope, "static folder not served: %s",
               refusal ? (*refusal)->c_str()
                       : (std::string(log::errorText(refusal.error())) + " while checking '" +
                          *dir + "'").c_str());
    return std::nullopt;
  }
  auto out = utils::path::realPath(*dir);
  if (!out) {
    log::error(kScope, "static folder not served: '%s' is gone", dir->c_str());
    return std::nullopt;
  }
  return out;
}

}  // namespace

bramb::sse::BusSettings frontBusSettings() {
  bramb::sse::BusSettings s;
  s.heartbeat_interval_ms = 15000;
  s.subscriber_queue_size = 8192;
  s.metrics = bramb::metrics::noop();
  s.max_subscribers_total = 4000;
  s.retry_ms = 3000;
  return s;
}

bramb::server::Config serverConfig(const wasm::hosting_config::HttpConfig& http) {
  bramb::server::Config c;
  c.host = http.host;
  c.port = http.port;
  c.max_connections = http.max_connections;
  c.max_header_size = http.max_header_size;
  c.max_body_size = http.max_body_size;
  c.max_body_bytes_in_flight = http.max_body_bytes_in_flight;
  c.response_buffer_size = http.response_buffer_size;
  c.idle_timeout_ms = http.idle_timeout_ms;
  c.max_requests_per_connection = http.max_requests_per_connection;
  c.static_dir = http.static_dir;
  c.drain_timeout_ms = http.drain_timeout_ms;
  return c;
}

utils::Result<std::unique_ptr<HttpFront>> HttpFront::start(
    const common::config::Config& config, std::string_view config_dir,
    wasm::runtime::WasmRuntime& runtime, utils::line_budget::LineBudget& stranger_lines) {
  bramb::setLogFunction(&frameworkLog);
  bramb::setLogFilter(&frameworkLogEnabled);
  // Any stranger can cause these lines at will: without the budget, a
  // loop of subscriptions (or of requests to a route that publishes an
  // event the bus refuses) would rotate every other line out of the log.
  bramb::ClientLineFn client_lines = [lines = &stranger_lines](
                                         std::string_view client, std::string_view kind,
                                         bramb::LogLevel level, std::string_view scope,
                                         std::string_view msg) {
    lines->logKind(client, kind, utils::time::monotonicMillis(), toLevel(level), scope, "%.*s",
                   static_cast<int>(msg.size()), msg.data());
  };
  std::unique_ptr<HttpFront> f(new HttpFront());
  bramb::sse::BusSettings bus_settings = frontBusSettings();
  // The bus does not know the request behind a publish: its refusals share
  // one key.
  bus_settings.refusal_lines =
      bramb::ClientLog(std::make_shared<const bramb::ClientLineFn>(client_lines),
                       std::string(kPublisherKey));
  f->bus_ = std::make_unique<bramb::sse::EventBus>(std::move(bus_settings));
  runtime.attachEventBus(f->bus_.get());
  if (auto started = f->bus_->start(); !started) {
    runtime.attachEventBus(nullptr);
    return utils::fail(started.error());
  }
  bramb::server::Config server_config = serverConfig(config.wasm.http);
  server_config.static_dir = staticDirToLoad(config, config_dir);
  auto server = bramb::server::Server::initWithRouter(bramb::http::Router(), server_config);
  if (!server) {
    runtime.attachEventBus(nullptr);
    return utils::fail(server.error());
  }
  f->server_ = std::move(*server);
  wasm::runtime::WasmRuntime* rt = &runtime;
  f->server_->setRawHandler(
      [rt](std::string_view raw) { return http::wasm_handler::handleRaw(raw, rt); });
  // An answer's room in the runtime's budget is held until it is written.
  f->server_->setOnRawReplyDone([] { http::wasm_handler::answerDone(); });
  // Connections still running when the drain ends are in the module's
  // code, which would otherwise run up to its whole time budget.
  f->server_->setOnAbandon([rt] { rt->interrupt(); });
  f->server_->setEventBus(f->bus_.get());
  f->server_->setClientLines(std::move(client_lines));
  f->bus_->registerTopic(kTopic);
  f->server_->router().sse(kEventsPath, kTopic);
  bramb::server::Server* srv = f->server_.get();
  try {
    f->task_ = std::thread([srv] { startHttpServer(*srv); });
  } catch (const std::system_error&) {
    runtime.attachEventBus(nullptr);
    return utils::fail(utils::Error::OutOfMemory);
  }
  log::info(kScope, "WASM HTTP server listening on :%u",
            static_cast<unsigned>(config.wasm.http.port));
  return f;
}

void HttpFront::stop() {
  if (!task_.joinable()) return;
  server_->stop();
  server_->cancel();
  task_.join();
}

HttpFront::~HttpFront() {
  stop();
  server_.reset();
  bus_.reset();
}

}  // namespace main_entry::http_front
