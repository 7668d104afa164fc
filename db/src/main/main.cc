// The database server process: start-up, serving and the ordered shutdown.
//
// Start-up: find the configuration directory (the working directory when it
// holds "config.yaml", else "/var/lib/orvane" when it can be opened, else
// the working directory), load "config.yaml", set the log level, load the
// TLS certificate and key when TLS is enabled, lock the
// data folder `base_dir` for this process (a second server on the same
// folder stops here, before it has opened or written anything in it), open
// the log file, start the replication manager on a command node with
// `replica.enabled`, build the engine, start the WebAssembly runtime when
// `wasm.enabled` (a runtime that cannot start is logged and left out),
// create the wire server, start the event bus and the HTTP front beside it
// (the front's clients share the wire's budget of lines strangers cause)
// and run the wire server's accept loop on the main thread. A Shutdown
// operation, SIGINT or SIGTERM stops the loop; the engine is then flushed
// and everything is released in reverse order: HTTP front (ending every
// event stream) and event bus, wire server, runtime, engine, replication
// manager, logger, configuration. A required step that fails ends the process with status 1
// after "[ms][ERROR][default] <ErrorName>" on standard error.

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "db/src/common/config_check.h"
#include "db/src/common/config_yaml_reader.h"
#include "db/src/common/config_yaml_writer.h"
#include "db/src/common/file_io.h"
#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/engine/engine_stats.h"
#include "db/src/main/data_dir_lock.h"
#include "db/src/main/http_front.h"
#include "lib/utils/signal_watcher.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/replication/replication.h"
#include "db/src/tcp/server.h"
#include "db/src/wasm/runtime.h"
#include "lib/net/socket.h"
#include "lib/utils/error.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/sync.h"

namespace {

namespace log = utils::log;
using common::config::Config;
using utils::Error;
using utils::Result;

constexpr std::string_view kScope = "main";
constexpr const char* kSystemConfigDir = "/var/lib/orvane";
constexpr const char* kConfigFile = "config.yaml";

std::string workingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

std::string configDir() {
  const std::string cwd = workingDir();
  struct stat st;
  if (::stat((cwd + "/" + kConfigFile).c_str(), &st) == 0) return cwd;
  if (DIR* d = ::opendir(kSystemConfigDir)) {
    ::closedir(d);
    return kSystemConfigDir;
  }
  return cwd;
}

// The log file lives in `base_dir`, which the engine creates a moment
// later; on a first start the directory must exist before the file is
// opened, or the start-up lines would be lost.
void ensureParentDir(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  // A failure shows when the log file cannot be opened.
  (void)::common::file_io::makePath(parent.string());
}

// Everything the entry creates, released in the reverse order of creation
// by the destructor (or earlier by shutdown()).
struct Process {
  // Declared first, so it is released last: the folder stays this
  // process's until everything that writes there is gone.
  std::optional<main_entry::data_dir_lock::DataDirLock> dir_lock;
  std::unique_ptr<Config> config;
  bool logger_open = false;
  // Released after the engine, whose last flush still ships its marker.
  std::unique_ptr<replication::replication::ReplicationManager> replication;
  std::unique_ptr<engine::engine::Engine> engine;
  std::unique_ptr<wasm::runtime::WasmRuntime> runtime;
  std::unique_ptr<tcp::server::Server> server;
  // Holds the event bus; released before the runtime whose instances
  // publish to it, and before the wire server, whose budget of lines its
  // clients share.
  std::unique_ptr<main_entry::http_front::HttpFront> front;

  ~Process() {
    // The front goes first: its clients' lines go through the wire server's
    // budget. Host requests ask the wire server for the mode and limits
    // until it goes.
    front.reset();
    if (runtime) {
      runtime->setModeProbe({});
      runtime->setLimitsProbe({});
    }
    server.reset();
    runtime.reset();
    // The replication thread calls into the engine until told otherwise.
    if (replication) {
      replication->setLogSync({});
      replication->detachEngine();
    }
    engine.reset();
    replication.reset();
    if (logger_open) log::closeFile();
    config.reset();
  }
};

Result<void> serve(Process& p, utils::signal_watcher::SignalWatcher& signals) {
  const std::string dir = configDir();
  std::string why;
  common::config_yaml_reader::NotRewritten passed_over;
  auto config = common::config_yaml_reader::load(dir, &why, &passed_over);
  if (!config) {
    // The error's name first, as scripts read it; then the key at fault.
    log::error(kScope, "Failed to load config: %s%s%s", log::errorText(config.error()),
               why.empty() ? "" : ": ", why.c_str());
    return utils::fail(config.error());
  }
  // Values no part of the server could run with stop start-up here, with
  // the key at fault named, before anything is locked or written.
  if (auto checked = common::config_check::checkStart(*config, &why); !checked) {
    log::error(kScope, "Failed to load config: %s: %s", log::errorText(checked.error()),
               why.c_str());
    return utils::fail(checked.error());
  }
  p.config = std::make_unique<Config>(std::move(*config));
  Config& c = *p.config;

  log::setMinLevel(utils::app_logger::parseLevel(c.logging.level));
  // Files that cannot serve are found before anything is locked, created
  // or written; the logger is not open yet, so the lines go to standard
  // error.
  auto tls = tcp::server::Server::loadTls(c);
  if (!tls) return utils::fail(tls.error());
  // Before the log file, which lives in the folder too. The logger is not
  // open yet, so a refusal goes to standard error.
  auto dir_lock = main_entry::data_dir_lock::DataDirLock::acquire(c.base_dir);
  if (!dir_lock) {
    if (dir_lock.error() == Error::AlreadyRunning) {
      log::error(kScope, "Data folder %s is in use by another server process",
                 c.base_dir.c_str());
    } else {
      log::error(kScope, "Failed to lock data folder %s: %s", c.base_dir.c_str(),
                 log::errorText(dir_lock.error()));
    }
    return utils::fail(dir_lock.error());
  }
  p.dir_lock.emplace(std::move(*dir_lock));
  if (!c.logging.path.empty()) {
    ensureParentDir(c.logging.path);
    log::openFile(c.logging.path, c.logging.max_size_mb, c.logging.max_files);
    p.logger_open = true;
  }
  log::info(kScope, "Starting Orvane....");
  // A file written before these ranges were stated starts as it did; what
  // SetConfig would now refuse is named, so its owner can mend it.
  for (const std::string& line : common::config_check::outOfRange(c)) {
    log::warn(kScope, "config.yaml: %s; the server runs with the value it holds", line.c_str());
  }
  // Keys that take no effect, named once so a misspelt or repeated one is
  // found before a rewrite by SetConfig drops it.
  if (const std::string passed = passed_over.keysText(); !passed.empty()) {
    log::warn(kScope, "config.yaml: the server passes over %s; a change by SetConfig rewrites "
              "the file without them", passed.c_str());
  }

  // A staged restore replaces the log folder, which the replication log
  // lives in: it is applied before that log is opened.
  if (auto applied = engine::engine::applyPendingRestore(c); !applied) {
    log::error(kScope, "Failed to apply the staged restore: %s", log::errorText(applied.error()));
    return utils::fail(applied.error());
  }

  engine::engine::ShipFn ship;
  engine::engine::ReplicationLog repl_log;
  if (c.getServiceType() == common::config::ServiceType::command && c.replica.enabled) {
    auto manager = replication::replication::ReplicationManager::init(c);
    if (!manager) {
      log::error(kScope, "Failed to initialize replication manager: %s",
                 log::errorText(manager.error()));
      return utils::fail(manager.error());
    }
    p.replication = std::move(*manager);
    p.replication->startTasks();
    ship = [m = p.replication.get()](const engine::engine::ShipRecord& r) { m->ship(r); };
    repl_log.resume = [m = p.replication.get()](uint64_t wal_lsn) { return m->resume(wal_lsn); };
    repl_log.sync = [m = p.replication.get()] { return m->sync(); };
    repl_log.opened = [m = p.replication.get()](uint64_t lsn) { return m->opened(lsn); };
  }

  auto engine = engine::engine::Engine::init(c, std::move(ship), std::move(repl_log));
  if (!engine) {
    log::error(kScope, "Failed to initialize engine: %s", log::errorText(engine.error()));
    return utils::fail(engine.error());
  }
  p.engine = std::move(*engine);
  p.engine->setStoresFromReplicationOnly(c.getServiceType() ==
                                         common::config::ServiceType::query);
  if (p.replication) {
    p.replication->setLogSync(
        [e = p.engine.get()] { return e->trySyncLogForReplication(); });
  }

  if (c.wasm.enabled) {
    auto runtime = wasm::runtime::WasmRuntime::init(c, *p.engine);
    if (!runtime) {
      log::warn(kScope, "WASM runtime not ready: %s - DB will start without WASM",
                log::errorText(runtime.error()));
    } else {
      p.runtime = std::move(*runtime);
      log::info(kScope, "WASM runtime initialized - %u instances pooled",
                static_cast<unsigned>(c.wasm.min_instances));
    }
  }

  auto server = tcp::server::Server::init(c, *p.engine, dir, std::move(*tls));
  if (!server) {
    log::error(kScope, "Failed to initialize server: %s", log::errorText(server.error()));
    return utils::fail(server.error());
  }
  p.server = std::move(*server);
  if (p.runtime) {
    auto front = main_entry::http_front::HttpFront::start(c, dir, *p.runtime,
                                                          p.server->strangerLines());
    if (!front) return utils::fail(front.error());
    p.front = std::move(*front);
  }
  // Promote and Demote change the node's role under the server's lock.
  if (p.replication) {
    p.replication->setConfigMutex(&p.server->configMutex());
    p.server->setReplicationMetrics(&p.replication->metrics());
    p.server->setKeyChangeListener(
        [m = p.replication.get()](std::string_view uid, std::string_view key,
                                  std::string_view hash_text) {
          return m->keyChanged(uid, key, hash_text);
        },
        [m = p.replication.get()](std::string_view uid) { return m->keyChangeRefusal(uid); });
    p.replication->setLocalKeyHash([e = p.engine.get()](std::string_view uid) {
      utils::sync::ReaderLock catalog(e->catalogMutex());
      const auto* user = e->catalog().getUser(uid);
      return user != nullptr ? user->password_hash : std::string();
    });
    p.replication->setNewestLsn([e = p.engine.get()] { return e->db().wal().currentLSN(); });
    p.replication->setSchemaSource(
        [e = p.engine.get()](const engine::engine::ShipFn& fn) { e->visitSchema(fn); });
    // Nothing was written since the engine opened the restored data.
    if (auto noted = p.replication->noteRestoredPosition(p.engine->db().wal().currentLSN());
        !noted) {
      return utils::fail(noted.error());
    }
  } else if (auto noted = replication::repl_wal::recordRestoredPosition(
                 utils::path::join(c.paths.wal, replication::repl_wal::kReplDirName),
                 p.engine->db().wal().currentLSN());
             !noted) {
    // A query node tells its command node this position (a node of another
    // role keeps it for when it pairs): the same point as above.
    log::error(kScope, "The position of the restored data cannot be kept: %s",
               log::errorText(noted.error()));
    return utils::fail(noted.error());
  }
  // Start-up wrote the catalog's own records; the statistics count only
  // the work the server serves from here on.
  engine::engine::resetCounters(p.engine->metrics());
  tcp::server::Server* srv = p.server.get();
  if (p.runtime) {
    p.runtime->setModeProbe(
        [srv] { return srv->getMode() == tcp::server::OperationMode::offline; });
    p.runtime->setLimitsProbe([srv] {
      const tcp::server::Limits l = srv->limits();
      return wasm::host::RequestLimits{l.max_batch_size, l.max_message_size};
    });
  }
  signals.setStopAction([srv] { srv->stop(); });

  auto ran = p.server->run();
  signals.setStopAction({});
  if (!ran) {
    log::error(kScope, "Server error: %s", log::errorText(ran.error()));
    return utils::fail(ran.error());
  }

  log::info(kScope, "Shutting down engine...");
  if (auto flushed = p.engine->shutdown(); !flushed) {
    log::error(kScope, "Engine shutdown error: %s", log::errorText(flushed.error()));
  }
  return {};
}

}  // namespace

int main() {
  // A write to a closed socket must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection (wire or HTTP) takes a descriptor, as does every file
  // the engine opens: a login shell's soft limit would be the first bound
  // a crowd of connections meets.
  (void)net::socket::raiseDescriptorLimit();
  // Large blocks (request frames, replies, documents) are mapped and given
  // back to the system when freed. A fixed threshold also stops the
  // allocator from raising it after the first large free, which would keep
  // every later large block in its heaps for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  utils::signal_watcher::SignalWatcher signals;
  if (auto started = signals.start(); !started) {
    log::warn(kScope, "SIGINT and SIGTERM not handled: %s", log::errorText(started.error()));
  }

  Result<void> result;
  {
    Process process;
    result = serve(process, signals);
  }
  if (!result) {
    // The logger is closed by now: this line goes to standard error.
    log::error("default", "%.*s", static_cast<int>(utils::errorName(result.error()).size()),
               utils::errorName(result.error()).data());
    return 1;
  }
  return 0;
}
