// The workbench process: reads "config.yaml" from the current directory,
// opens its log file, builds the service registry, wires the HTTP
// application and binds its address, reconnects to its system database
// from the stored credentials (starting the services it had deployed),
// starts the scheduler and serves HTTP on the main thread. SIGTERM and
// SIGINT stop it in order: the scheduler stops first (its running tasks
// are interrupted and recorded failed with the reason), then the HTTP
// server, and the process ends with exit status 0; the services and apps
// it started keep running. A failed start-up ends with
// "[ERROR][default] <ErrorName>" on standard error and exit status 1.

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "lib/bramb/log.h"
#include "lib/net/socket.h"
#include "lib/utils/log.h"
#include "lib/utils/signal_watcher.h"
#include "wb/src/api/system_db.h"
#include "wb/src/main/routes.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/services.h"

namespace {

namespace log = utils::log;
using tasks::config::WbConfig;

constexpr int64_t kSchedulerIntervalMs = 60000;

// The authentication flag read by the gate: true while the workbench holds
// its system-database connection.
std::atomic<bool> g_system_db_connected{false};

void frameworkLog(bramb::LogLevel level, std::string_view scope, std::string_view msg) {
  log::logFn(static_cast<log::Level>(level), scope, "%.*s", static_cast<int>(msg.size()),
             msg.data());
}

bool isLoopback(const std::string& host) { return host.rfind("127.", 0) == 0; }

int fatal(utils::Error e) {
  log::closeFile();
  log::error("default", "%s", std::string(utils::errorName(e)).c_str());
  return 1;
}

int run() {
  // A write to a closed connection must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that the watcher alone takes them.
  utils::signal_watcher::SignalWatcher signals;
  const auto watching = signals.start();
  // Every connection takes a descriptor: the soft limit of a login shell
  // would let a crowd of idle connections starve the files and service
  // connections the workbench opens itself.
  (void)net::socket::raiseDescriptorLimit();

  const WbConfig config = WbConfig::load();

  // Every line goes to standard error and the main log file, without a
  // time stamp and without a level filter; lines of up to 4,096 bytes are
  // written, longer ones dropped whole.
  log::setLineMax(4096);
  log::setTimestamps(false);
  log::setAlsoStderr(true);
  log::setMinLevel(log::Level::debug);
  bramb::setLogFunction(&frameworkLog);
  const std::string log_path =
      config.logging.path.empty() ? config.getDataDir() + "/workbench.log" : config.logging.path;
  log::openFile(log_path, config.logging.max_size_mb, config.logging.max_files);
  if (!watching) {
    log::warn("workbench", "SIGINT and SIGTERM not handled (they end the process at once): %s",
              log::errorText(watching.error()));
  }

  std::unique_ptr<tasks::services::AppServices> services = tasks::services::AppServices::init(config);

  bramb::server::Config server_config =
      main_entry::routes::serverConfig(config.listen_host, config.listen_port);
  server_config.max_body_bytes_in_flight = config.max_body_bytes_in_flight;
  auto built = main_entry::routes::buildApp(server_config, *services, g_system_db_connected);
  if (!built) return fatal(built.error());
  // The workbench's own address is held before any service starts: a
  // service configured (by its admin) to listen there fails alone, and
  // can never answer in the workbench's place, where the owner types the
  // system database's key. Requests wait in the backlog until serving
  // begins, with the gate's flag set by then.
  if (auto bound = built->app->bind(); !bound) return fatal(bound.error());
  services->listen_port.store(built->app->server().boundPort());

  services->tryAutoConnect();
  if (services->hasStorage()) g_system_db_connected.store(true);

  // The scheduler watches every deployed service but the system database,
  // which the workbench never starts or restarts itself.
  std::unique_ptr<tasks::scheduler::Scheduler> scheduler = tasks::scheduler::Scheduler::init(
      services->storage(), services->serviceManager(), kSchedulerIntervalMs);
  if (scheduler) {
    for (const auto& e : *services->databases()) {
      if (e.name != "systemdb") scheduler->watchServiceWithApp(e.app, e.name);
    }
    services->setScheduler(scheduler.get());
    scheduler->setAppServices(services.get());
    scheduler->startTasks();
  }

  services->ready.store(true);
  if (!isLoopback(config.listen_host)) {
    log::warn("workbench",
              "listening on %s: the API has no per-client authentication, so every host that "
              "reaches this address can deploy and run programs once connected",
              config.listen_host.c_str());
  }
  log::info("workbench", "Orvane Workbench v%.*s ready on http://%s:%u",
            static_cast<int>(api::system_db::kVersion.size()), api::system_db::kVersion.data(),
            config.listen_host.c_str(), static_cast<unsigned>(config.listen_port));
  // The scheduler stops before the server: the outcome of every run it
  // interrupts is written while the records store is still reachable.
  bramb::server::Server& server = built->app->server();
  signals.setStopAction([&scheduler, &server] {
    if (scheduler) scheduler->stop();
    server.stop();
    server.cancel();
  });
  auto served = built->app->run();
  signals.setStopAction({});
  services->setScheduler(nullptr);
  scheduler.reset();
  if (!served) return fatal(served.error());
  log::info("workbench", "stopped");
  return 0;
}

}  // namespace

int main() { return run(); }
