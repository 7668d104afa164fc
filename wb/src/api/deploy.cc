#include "wb/src/api/deploy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/bramb/client.h"
#include "lib/bson/document.h"
#include "db/src/common/config_yaml_reader.h"
#include "lib/orvane_client/client.h"
#include "lib/utils/api_key.h"
#include "lib/utils/log.h"
#include "wb/src/api/config_yaml.h"
#include "wb/src/api/databases.h"
#include "wb/src/api/deploy_config.h"
#include "wb/src/api/json.h"
#include "wb/src/api/service_ports.h"
#include "wb/src/api/services_status.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace api::deploy {

namespace log = utils::log;
using bson::document::BsonDocument;
using tasks::services::bsonGetInt32;
using tasks::services::bsonGetString;
using tasks::services::forEachAppService;
using tasks::storage::Store;
using tasks::storage::WbStorage;

namespace {

constexpr std::string_view kScope = "api_deploy";
constexpr uint32_t kQueryTimeoutMs = 10000;

DeployResponse ok() { return DeployResponse{true, std::nullopt, std::nullopt}; }
DeployResponse fail(std::string_view msg) {
  return DeployResponse{false, std::string(msg), std::nullopt};
}
DeployResponse warn(std::string_view msg) {
  return DeployResponse{true, std::nullopt, std::string(msg)};
}
DeployResponse failErr(utils::Error e) { return fail(utils::errorName(e)); }
// A read or write of the records that failed, with the reason.
DeployResponse unreadable(utils::Error e) { return fail(api::services::recordsUnreadable(e)); }

// How long a new service may run without answering on its port before its
// deploy is given up; a process that exits ends the wait at once.
constexpr auto kStartCap = std::chrono::seconds(120);
// How long a started server may take to say whether its module front
// listens.
constexpr auto kFrontCap = std::chrono::seconds(10);

// Sets the registry's deploying flag for one scope.
class DeployingFlag {
 public:
  explicit DeployingFlag(std::atomic<bool>& f) : f_(f) { f_.store(true); }
  ~DeployingFlag() { f_.store(false); }
  DeployingFlag(const DeployingFlag&) = delete;
  DeployingFlag& operator=(const DeployingFlag&) = delete;

 private:
  std::atomic<bool>& f_;
};


}  // namespace

std::span<const bramb::http::Field<DeployRequest>> DeployRequest::fields() {
  static const bramb::http::Field<DeployRequest> f[] = {
      {"action", &DeployRequest::action},
      {"app", &DeployRequest::app},
      {"name", &DeployRequest::name},
      {"config_yaml", &DeployRequest::config_yaml},
      {"admin_uid", &DeployRequest::admin_uid},
      {"admin_key", &DeployRequest::admin_key},
      {"description", &DeployRequest::description},
      {"wasm_filename", &DeployRequest::wasm_filename},
      {"wasm_data", &DeployRequest::wasm_data}};
  return f;
}

void DeployResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("success", success).optStr("error", error).optStr("message", message);
}

std::string listenAddress(std::string_view config_text) {
  std::string_view rest = config_text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kKey = "address:";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; };
    while (!line.empty() && strip(line.front())) line.remove_prefix(1);
    while (!line.empty() && strip(line.back())) line.remove_suffix(1);
    if (line.empty() || line == "0.0.0.0") break;
    return std::string(line);
  }
  return "127.0.0.1";
}

std::string startFailureReason(std::string_view log_text) {
  constexpr std::string_view kError = "[ERROR][";
  // The first error is the cause; the ones after it report its effects.
  const size_t at = log_text.find(kError);
  if (at == std::string_view::npos) return {};
  std::string_view line = log_text.substr(at + kError.size());
  line = line.substr(0, line.find('\n'));
  const size_t scope_end = line.find("] ");
  if (scope_end == std::string_view::npos) return {};
  line.remove_prefix(scope_end + 2);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

std::mutex& portAllocationMutex() {
  static std::mutex mu;
  return mu;
}

utils::Result<std::optional<uint16_t>> lowestFreePort(WbStorage& store, std::string_view field,
                                                      uint16_t floor, uint16_t step,
                                                      uint16_t span,
                                                      const std::function<bool(uint16_t)>& usable) {
  auto apps = store.listApps();
  if (!apps) return std::unexpected(apps.error());
  // Every port a record holds, whatever its place: a high one (a front
  // moved to 65535) holds only itself, not the range below or above it.
  std::set<uint16_t> held;
  for (const auto& app : *apps) {
    forEachAppService(app.value, [&](std::string_view, std::string_view rec) {
      if (auto p = bsonGetInt32(rec, field); p && *p >= 0 && *p <= 65535) {
        held.insert(static_cast<uint16_t>(*p));
      }
    });
  }
  const auto free = [&](uint32_t first) {
    for (uint32_t p = first; p < first + span; ++p) {
      if (held.contains(static_cast<uint16_t>(p)) || !usable(static_cast<uint16_t>(p))) {
        return false;
      }
    }
    return true;
  };
  // Made in place, as g++ 12 at -O2 takes a copy of an empty optional for
  // a read of its unset value (-Wmaybe-uninitialized).
  using Found = utils::Result<std::optional<uint16_t>>;
  for (uint32_t p = floor; span > 0 && p + span - 1 <= 65535; p += step) {
    if (free(p)) return Found(std::in_place, static_cast<uint16_t>(p));
  }
  return Found(std::in_place, std::nullopt);
}

std::string replicaName(std::string_view name) {
  constexpr std::string_view kCommand = ".db.command";
  if (!name.ends_with(kCommand)) return std::string(name);
  return std::string(name.substr(0, name.size() - kCommand.size())) + ".db.query";
}

void urlEncode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

uint16_t portFromReply(std::string_view body) {
  constexpr std::string_view kKey = "\"port\":";
  const size_t at = body.find(kKey);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = body.substr(at + kKey.size());
  rest = rest.substr(0, rest.find_first_of(",}"));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 5) return 0;
  uint32_t v = 0;
  for (const char ch : rest) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char ch = text[i + static_cast<size_t>(j)];
      if (ch == '=' && last && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = value(ch);
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

namespace {

// The fields a schedule's runs write: without them, the scheduler gives
// the schedule its first run from the time it next looks.
bool isRunField(std::string_view name) {
  return name == "next_run_at" || name == "last_run_at" || name == "last_run_status" ||
         name == "last_run_error";
}

}  // namespace

utils::Result<std::string> withEnabled(std::string_view record, bool on, bool fresh) {
  auto plain = tasks::storage::withoutReplyKey(record);
  if (!plain) return std::unexpected(plain.error());
  auto doc = BsonDocument::init(*plain);
  if (!doc) return std::unexpected(doc.error());
  BsonDocument out;
  bool written = false;
  bson::ElementReader r = doc->elements();
  while (true) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    if ((*e)->name == "enabled") {
      if (!written) ORV_TRY(out.putBool("enabled", on));
      written = true;
      continue;
    }
    if (fresh && isRunField((*e)->name)) continue;
    ORV_TRY(out.put((*e)->name, (*e)->value));
  }
  if (!written) ORV_TRY(out.putBool("enabled", on));
  return out.release();
}

utils::Result<std::string> ensureBackupSchedule(WbStorage& store,
                                                const tasks::services::AppServices& services,
                                                std::string_view name, int hour,
                                                std::string_view scope) {
  const std::string base = std::string(name) + "-backup";
  // The names the nightly backup takes: its own, else the first free one
  // of base-2, base-3... beside schedules of others that hold it.
  constexpr int kMaxNames = 100;
  const auto isOurName = [&](std::string_view n) {
    if (n == base) return true;
    if (!n.starts_with(base + "-") || n.size() == base.size() + 1) return false;
    return std::ranges::all_of(n.substr(base.size() + 1),
                               [](char c) { return c >= '0' && c <= '9'; });
  };
  auto held = store.lockSchedules();
  // The one a deploy made is a backup of this service under one of those
  // names; a schedule of that name doing anything else is a user's, and
  // stays as its user left it.
  auto of_service = store.listWhere(Store::schedules, "service", name);
  if (!of_service) return std::unexpected(of_service.error());
  for (const auto& rec : *of_service) {
    if (bsonGetString(rec.value, "task_type") != std::optional<std::string_view>("backup") ||
        !isOurName(bsonGetString(rec.value, "name").value_or(""))) {
      continue;
    }
    // A service deployed again gets its daily backup back, as a new
    // service's: a run the old one missed while undeployed does not start
    // the moment the name comes back.
    if (tasks::scheduler::bsonGetBool(rec.value, "enabled") == std::optional<bool>(true)) return "";
    auto doc = withEnabled(rec.value, true, /*fresh=*/true);
    if (!doc) return std::unexpected(doc.error());
    ORV_TRY(store.update(Store::schedules, rec.key, *doc));
    store.flush();
    log::info(scope, "enabled backup schedule for '%.*s'", static_cast<int>(name.size()),
              name.data());
    return "";
  }
  std::string sched = base;
  std::string clash;
  for (int n = 2;; ++n) {
    auto found = store.findByField(Store::schedules, "name", sched);
    if (!found) return std::unexpected(found.error());
    if (!*found) break;
    if (clash.empty()) {
      const std::string_view type = bsonGetString((*found)->value, "task_type").value_or("");
      const std::string_view owner = bsonGetString((*found)->value, "service").value_or("");
      clash = "'" + base + "' (task '" + std::string(type) + "' of service '" +
              std::string(owner) + "')";
    }
    if (n > kMaxNames) return utils::fail(utils::Error::KeyAlreadyExists);
    sched = base + "-" + std::to_string(n);
  }
  const std::string path = services.wbConfig().getDataDir() + "/backups/" + std::string(name) + "/";
  BsonDocument d;
  ORV_TRY(d.putString("name", sched));
  ORV_TRY(d.putString("service", name));
  ORV_TRY(d.putString("task_type", "backup"));
  ORV_TRY(d.putString("cron_expr", "0 " + std::to_string(hour) + " * * *"));
  ORV_TRY(d.putBool("enabled", true));
  ORV_TRY(d.putString("backup_path", path));
  ORV_TRY(d.putString("description", "Auto-created backup"));
  auto put = store.put(Store::schedules, d.data());
  if (!put) return std::unexpected(put.error());
  store.flush();
  log::info(scope, "created backup schedule for '%.*s'", static_cast<int>(name.size()),
            name.data());
  if (clash.empty()) return "";
  std::string notice =
      "schedule " + clash + " is another's and was left as it is; the nightly backup is '" +
      sched + "'";
  log::info(scope, "%s", notice.c_str());
  return notice;
}

utils::Result<size_t> disableSchedulesOf(WbStorage& store, std::string_view name,
                                         std::string_view scope) {
  auto held = store.lockSchedules();
  auto found = store.listWhere(Store::schedules, "service", name);
  if (!found) return std::unexpected(found.error());
  size_t disabled = 0;
  for (const auto& rec : *found) {
    if (tasks::scheduler::bsonGetBool(rec.value, "enabled") != std::optional<bool>(true)) continue;
    auto doc = withEnabled(rec.value, false);
    if (!doc) return std::unexpected(doc.error());
    ORV_TRY(store.update(Store::schedules, rec.key, *doc));
    ++disabled;
    const std::string_view sched = bsonGetString(rec.value, "name").value_or("?");
    log::info(scope, "disabled schedule '%.*s' of '%.*s'", static_cast<int>(sched.size()),
              sched.data(), static_cast<int>(name.size()), name.data());
  }
  if (disabled > 0) store.flush();
  return disabled;
}

utils::Result<std::optional<std::string>> keepExchangeAside(WbStorage& store,
                                                            const std::string& exchange,
                                                            std::string_view name) {
  if (!tasks::file_util::exists(exchange)) return std::nullopt;
  // A recorded service of the name (a record without app) uses the folder.
  auto owner = tasks::services::findServiceRecord(store, name);
  if (!owner) return std::unexpected(owner.error());
  if (*owner) return utils::fail(utils::Error::PathAlreadyExists);
  auto kept = keepFolderAside(exchange);
  if (!kept) return utils::fail(utils::Error::WriteFailed);
  return kept;
}

std::string DeployApiHandler::resolveAppForService(
    const std::vector<tasks::services::DbEntry>& databases, std::string_view name) {
  for (const auto& e : databases) {
    if (e.name == name) return e.app;
  }
  return {};
}

utils::Result<std::optional<std::string>> DeployApiHandler::serviceEntry(
    WbStorage& store, std::string_view app, std::string_view name) const {
  if (app.empty()) return std::nullopt;
  auto rec = store.getApp(app);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return std::nullopt;
  std::optional<std::string> entry;
  forEachAppService((*rec)->value, [&](std::string_view, std::string_view svc) {
    auto n = bsonGetString(svc, "name");
    if (!entry && n && *n == name) entry = std::string(svc);
  });
  return entry;
}

std::string DeployApiHandler::lookupServiceType(WbStorage& store, std::string_view app,
                                                std::string_view name) const {
  auto entry = serviceEntry(store, app, name);
  if (!entry || !*entry) return "standalone";
  return std::string(bsonGetString(**entry, "service_type").value_or("standalone"));
}

utils::Result<void> DeployApiHandler::updateServiceField(WbStorage& store, std::string_view app,
                                                         std::string_view name,
                                                         uint16_t query_port) const {
  if (app.empty()) return utils::fail(utils::Error::AppNotFound);
  return store.setServiceField(app, name, "query_port", bson::Value(int32_t{query_port}));
}

namespace {

// The first IPv4 address of `host` (a literal or a name).
std::optional<sockaddr_in> resolveIpv4(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  sockaddr_in sa = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

std::optional<std::string> keepFolderAside(const std::string& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &t);
  const std::string base = dir + ".undeployed-" + stamp;
  for (int i = 1; i <= 100; ++i) {
    const std::string to = i == 1 ? base : base + "-" + std::to_string(i);
    if (tasks::file_util::exists(to)) continue;
    std::error_code ec;
    std::filesystem::rename(dir, to, ec);
    if (ec) {
      log::error(kScope, "moving %s aside failed: %s", dir.c_str(), ec.message().c_str());
      return std::nullopt;
    }
    return to;
  }
  return std::nullopt;
}

bool probeTcp(const std::string& host, uint16_t port, int timeout_ms) {
  const auto sa = resolveIpv4(host, port);
  if (!sa) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

namespace {

// The service's log files and how much of each existed before its deploy,
// so only what the new process wrote is read for a failure's reason.
class StartLogs {
 public:
  explicit StartLogs(const std::string& dir)
      : files_{dir + "/stderr.log", dir + "/orvane.log"} {
    for (size_t i = 0; i < files_.size(); ++i) {
      auto text = tasks::file_util::readFile(files_[i]);
      skip_[i] = text ? text->size() : 0;
    }
  }
  // The message of the first error line the process wrote; a generic text
  // when it wrote none.
  std::string reason() const {
    for (size_t i = 0; i < files_.size(); ++i) {
      auto text = tasks::file_util::readFile(files_[i]);
      if (!text || text->size() <= skip_[i]) continue;
      std::string why = startFailureReason(std::string_view(*text).substr(skip_[i]));
      if (!why.empty()) return why;
    }
    return "Service exited during start-up - check service logs";
  }
  // What the process wrote to its logs since they were taken.
  std::string written() const {
    std::string out;
    for (size_t i = 0; i < files_.size(); ++i) {
      auto text = tasks::file_util::readFile(files_[i]);
      if (text && text->size() > skip_[i]) out.append(*text, skip_[i]);
    }
    return out;
  }

 private:
  std::array<std::string, 2> files_;
  std::array<size_t, 2> skip_{};
};

// What became of the module front of a service just started.
struct FrontOutcome {
  // The port it listens on.
  std::optional<uint16_t> listening;
  // Why it does not (its port taken, say).
  std::optional<std::string> failure;
};

// Waits until the server started in `dir` (its logs taken before the start
// as `logs`) says what became of the module front its configuration asks
// for: listening, failed, or none (no module could run: the server then
// serves without one, as its log says). Nothing of either when the
// configuration runs no front, or when the server has said nothing after
// kFrontCap (its log level may hold the line back).
FrontOutcome awaitFront(const std::string& dir, const StartLogs& logs) {
  auto text = tasks::file_util::readFile(dir + "/config.yaml");
  if (!text) return {};
  auto config = common::config_yaml_reader::parse(*text);
  if (!config || !config->wasm.enabled) return {};
  const uint16_t port = config->wasm.http.port;
  const std::string listening = "Listening on :" + std::to_string(port);
  constexpr std::string_view kFailed = "HTTP server error: ";
  const auto deadline = std::chrono::steady_clock::now() + kFrontCap;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string w = logs.written();
    for (size_t at = w.find(listening); at != std::string::npos; at = w.find(listening, at + 1)) {
      const char next = at + listening.size() < w.size() ? w[at + listening.size()] : '\n';
      if (next < '0' || next > '9') return {port, std::nullopt};
    }
    if (const size_t at = w.find(kFailed); at != std::string::npos) {
      std::string why = w.substr(at + kFailed.size());
      why = why.substr(0, why.find('\n'));
      return {std::nullopt, "port " + std::to_string(port) + ": " + why};
    }
    if (w.find("WASM runtime not ready") != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// `reply` to the start (`done`: "started", "restarted") of the service
// `name`, whose folder is `dir` and logs were taken as `logs` before it:
// a failure when its module front does not listen (the service runs on
// without it). A front that listens has its port in the service's record.
DeployResponse withFront(tasks::services::AppServices& services, std::string_view name,
                         std::string_view done, const std::string& dir, const StartLogs& logs,
                         DeployResponse reply) {
  if (!reply.success) return reply;
  const FrontOutcome front = awaitFront(dir, logs);
  services.setFrontFailure(name, front.failure.value_or(""));
  if (front.failure) {
    log::error(kScope, "'%.*s' %.*s, but its module's HTTP front is not serving on %s",
               static_cast<int>(name.size()), name.data(), static_cast<int>(done.size()),
               done.data(), front.failure->c_str());
    return fail("Service " + std::string(done) + ", but its module's HTTP front is not serving "
                "on " + *front.failure);
  }
  if (front.listening) {
    if (auto r = service_ports::recordFrontPort(services, name, *front.listening); !r) {
      log::warn(kScope, "wasm_port %u of '%.*s' not recorded: %s",
                static_cast<unsigned>(*front.listening), static_cast<int>(name.size()),
                name.data(), log::errorText(r.error()));
    }
  }
  return reply;
}

// The node role a deploy reads: the top-level `service_type` the server
// reads, "standalone" when it is absent or empty. A single-quoted value
// keeps its quotes and so is refused, as the deploy form has always read it.
std::string deployServiceType(const config_yaml::ConfigYaml& posted) {
  bool single_quoted = false;
  auto v = posted.topLevel("service_type", &single_quoted);
  if (!v || v->empty()) return "standalone";
  return single_quoted ? "'" + *v + "'" : *v;
}

// The keys a deployed service's configuration must hold as the workbench
// wrote them.
std::vector<config_yaml::ManagedKey> deployManagedKeys(bool command, uint16_t port,
                                                       uint16_t wasm_port, const std::string& dir,
                                                       const std::string& name,
                                                       const std::string& replica_address,
                                                       const std::string& exchange_dir) {
  std::vector<config_yaml::ManagedKey> keys = {
      {{"name"}, name},
      {{"port"}, std::to_string(port)},
      {{"base_dir"}, dir},
      {{"exchange_dir"}, exchange_dir},
      {{"wasm", "http", "port"}, std::to_string(wasm_port)},
  };
  if (command) {
    keys.push_back({{"replica", "enabled"}, "true"});
    keys.push_back({{"replica", "port"}, std::to_string(port + 1)});
    keys.push_back({{"replica", "address"}, replica_address});
  }
  return keys;
}

// A configuration text the server's reader refuses: its reason, which
// names the key at fault by its dotted path, or the error's name where the
// reader has nothing more to say.
std::string configRefused(utils::Error e, const std::string& why) {
  std::string out = "Config YAML refused: ";
  if (why.empty()) {
    out += "the server cannot read it (";
    out += utils::errorName(e);
    out += ')';
  } else {
    out += why;
  }
  return out;
}

}  // namespace

std::optional<std::string> startRefusal(std::string_view config_text, std::string_view admin_key) {
  std::string why;
  auto config = common::config_yaml_reader::parse(config_text, &why);
  if (!config) return configRefused(config.error(), why);
  const auto keyRefused = [](std::string_view what, std::string_view key) {
    auto why = utils::api_key::refusal(key);
    if (!why) return std::optional<std::string>();
    return std::optional<std::string>(std::string(what) + " refused: " + *why + "; " +
                                      std::string(utils::api_key::kRule));
  };
  if (auto why = keyRefused("admin_key", admin_key)) return why;
  return keyRefused("security.admin_default_key in the Config YAML",
                    config->security.admin_default_key);
}

namespace {

// Logs in to the server on host:port as the connection pool will, with the
// deploy's admin user and key. nullopt when it lets the workbench in;
// otherwise why not.
std::optional<std::string> adminLoginFails(const std::string& host, uint16_t port,
                                           const std::string& uid, const std::string& key) {
  auto conn = tasks::connection_pool::ConnectionPool::connectionString(host, port, uid, key, false);
  if (!conn) return "The admin user or key holds a ';'";
  // A refusal is final; a connection that fails is tried again a few times,
  // as a server that has only just begun to listen may drop one.
  constexpr int kTries = 5;
  utils::Error last = utils::Error::ConnectionFailed;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    orvane_client::OrvaneClient client;
    auto login = client.connect(*conn);
    if (login) {
      client.disconnect();
      return std::nullopt;
    }
    if (login.error() == utils::Error::InvalidCredentials) {
      return "The new service refused the login as '" + uid +
             "' with the deploy's admin_key (it must match admin_default_key under security)";
    }
    last = login.error();
  }
  return "Login to the new service failed: " + std::string(utils::errorName(last));
}

// Waits until the just started service answers on host:port. nullopt when
// it does; otherwise why not: the reason from its logs once its process
// has exited, or that it never answered within kStartCap while it ran.
std::optional<std::string> awaitServing(tasks::service_manager::ServiceManager& sm,
                                        std::string_view app, std::string_view name,
                                        const std::string& host, uint16_t port,
                                        const StartLogs& logs) {
  const auto deadline = std::chrono::steady_clock::now() + kStartCap;
  while (true) {
    if (probeTcp(host, port, 200)) return std::nullopt;
    auto st = sm.status(app, name);
    if (!st || st->state != tasks::service_manager::ServiceState::running) {
      // It may have answered just before it went: one more look.
      if (probeTcp(host, port, 200)) return std::nullopt;
      return logs.reason();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return "Service not responding on port " + std::to_string(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string localAddressTowards(const std::string& host, uint16_t port) {
  const auto sa = resolveIpv4(host, port);
  if (!sa) return "127.0.0.1";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  // A datagram socket's connect only picks the route; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof(buf)) != nullptr &&
        local.sin_addr.s_addr != htonl(INADDR_ANY)) {
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

utils::Result<std::optional<std::string>> postToQueryNode(
    const tasks::services::AppServices& services, std::string_view body, std::string_view what) {
  const auto& url = services.queryNodeUrl();
  if (!url || !services.wbConfig().query) {
    log::warn(kScope, "service_type is 'command' but no query node configured");
    return std::optional<std::string>();
  }
  bramb::client::RequestOptions health;
  const std::string health_url = *url + "/api/health";
  health.url = health_url;
  health.timeout_ms = kQueryTimeoutMs;
  auto h = bramb::client::Client::request(health);
  if (!h) {
    log::warn(kScope, "query node health check failed: %s", log::errorText(h.error()));
    return utils::fail(utils::Error::QueryNodeUnreachable);
  }
  if (h->status != 200 || h->body.find("\"ready\":true") == std::string::npos) {
    log::warn(kScope, "query node not ready - skipping replica %.*s",
              static_cast<int>(what.size()), what.data());
    return utils::fail(utils::Error::QueryNodeNotReady);
  }
  bramb::client::RequestOptions post;
  const std::string post_url = *url + "/api/deploy-replica";
  post.method = "POST";
  post.url = post_url;
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = body;
  post.timeout_ms = kQueryTimeoutMs;
  auto r = bramb::client::Client::request(post);
  if (!r) {
    log::error(kScope, "HTTP request to query node failed: %s", log::errorText(r.error()));
    return utils::fail(utils::Error::QueryNodeUnreachable);
  }
  if (r->status != 200 || r->body.find("\"success\":false") != std::string::npos) {
    log::error(kScope, "query node returned status %u: %s", r->status, r->body.c_str());
    return utils::fail(utils::Error::QueryNodeError);
  }
  log::info(kScope, "cross-node %.*s succeeded", static_cast<int>(what.size()), what.data());
  return std::optional<std::string>(std::move(r->body));
}

utils::Result<uint16_t> DeployApiHandler::forwardToQueryNode(std::string_view action,
                                                             const Request& req,
                                                             uint16_t port) const {
  const std::string replica = replicaName(req.name);
  std::string body = "action=" + std::string(action) + "&name=" + replica + "&app=" + req.app;
  if (action == "deploy") {
    const auto& query = services->wbConfig().query;
    body += "&config_yaml=";
    urlEncode(body, req.config_yaml);
    body += "&admin_uid=";
    urlEncode(body, req.admin_uid);
    body += "&admin_key=";
    urlEncode(body, req.admin_key);
    body += "&description=";
    urlEncode(body, req.description);
    if (query) body += "&primary_host=" + localAddressTowards(query->address, query->port);
    body += "&primary_port=" + std::to_string(port);
  }
  ORV_ASSIGN_OR_RETURN(auto reply,
                       postToQueryNode(*services, body, std::string(action) + " of " + replica));
  return reply ? portFromReply(*reply) : uint16_t{0};
}

utils::Result<std::string> DeployApiHandler::handle(const Request& req) const {
  auto reply = [](const utils::Result<DeployResponse>& r) -> utils::Result<std::string> {
    if (!r) return std::unexpected(r.error());
    return json::serialize(*r);
  };
  const std::string& a = req.action;
  if (a == "deploy") return reply(deploy(req));
  // The workbench's own records live in the system database, whose process
  // runs in its service folder under `make run`: stopping or replacing it
  // from here would cut the workbench off from them.
  if (req.name == "systemdb" &&
      (a == "undeploy" || a == "start" || a == "stop" || a == "restart" || a == "update-wasm")) {
    return json::serialize(fail("The system database is not started, stopped or changed here"));
  }
  if (a == "undeploy") return reply(undeploy(req));
  if (a == "start") return json::serialize(startStop(req, true));
  if (a == "stop") return json::serialize(startStop(req, false));
  if (a == "restart") return json::serialize(restart(req));
  if (a == "update-wasm") return reply(updateWasm(req));
  return json::serialize(fail("Unknown action"));
}

utils::Result<DeployResponse> DeployApiHandler::deploy(const Request& req) const {
  DeployingFlag flag(services->deploying);
  if (req.app.empty()) return fail("App name is required");
  if (req.name.empty()) return fail("Service name is required");
  if (req.config_yaml.empty()) return fail("Config YAML is required");
  if (services->role() == "query") return fail("Deploy from command node only");
  auto store = services->storage();
  if (!store) return fail(api::services::recordsUnreadable(std::nullopt));
  auto* sm = services->serviceManager();
  if (sm == nullptr) return fail("Service manager not initialized");
  if (!tasks::paths::checkName(req.app)) return fail("Invalid app name");
  if (!tasks::paths::checkName(req.name)) return fail("Invalid service name");
  const config_yaml::ConfigYaml posted(req.config_yaml);
  if (!posted.error().empty()) return fail("Config YAML is not valid YAML: " + posted.error());
  const std::string type = deployServiceType(posted);
  if (type != "command" && type != "standalone") {
    return fail("Invalid service_type: must be 'command' or 'standalone'");
  }
  // A value the server cannot read is refused naming its key, as a
  // missing key is once the workbench's own keys are added (startRefusal).
  {
    std::string why;
    auto read = common::config_yaml_reader::parseWithoutRequired(req.config_yaml, &why);
    if (!read) return fail(configRefused(read.error(), why));
  }
  const bool command = type == "command";
  const auto& query = services->wbConfig().query;
  std::string replica_address = "127.0.0.1";
  if (command && query && !query->address.empty()) {
    if (!deploy_config::isValidHost(query->address)) return fail("Invalid query node address");
    replica_address = query->address;
  }

  uint16_t port = 0, wasm_port = 0;
  // Said in the reply when files of an earlier service were kept aside.
  std::string notice;
  {
    std::lock_guard ports(portAllocationMutex());
    // Nothing is started before the records have been read.
    auto taken = tasks::services::deployNameRefusal(*store, req.name);
    if (!taken) return unreadable(taken.error());
    if (*taken) return fail(**taken);
    auto app = store->getApp(req.app);
    if (!app) return unreadable(app.error());
    if (!*app) return fail("App not found");
    // The records know only this workbench's services: a port another
    // program holds (or, for a command service, its replication port), or
    // the workbench's own or its system database's, is passed over.
    const auto dbs = services->databases();
    const auto usable = [&](uint16_t port) {
      return portFree(port) &&
             !tasks::port_claims::recordedClaim(*services, *dbs, req.name, port);
    };
    auto p = lowestFreePort(*store, "port", kServicePortFloor, 2, command ? 2 : 1, usable);
    if (!p) return unreadable(p.error());
    if (!*p) {
      return fail("No free port: every service port from " + std::to_string(kServicePortFloor) +
                  " to 65535 is held");
    }
    auto w = lowestFreePort(*store, "wasm_port", kWasmPortFloor, 1, 1, usable);
    if (!w) return unreadable(w.error());
    if (!*w) {
      return fail("No free port: every module front port from " +
                  std::to_string(kWasmPortFloor) + " to 65535 is held");
    }
    port = **p;
    wasm_port = **w;
    const tasks::paths::Paths paths(sm->dataDir());
    auto dir = paths.serviceDir(req.app, req.name);
    if (!dir) return std::unexpected(dir.error());
    // The service reads and writes the files of its exports, imports,
    // backups and restores in its own folder only, never in the
    // workbench's files or another service's.
    auto exchange = paths.serviceExchangeDir(req.name);
    if (!exchange) return std::unexpected(exchange.error());
    std::vector<size_t> touched;
    // A text that gives the admin user no key of its own gets the deploy's,
    // which the workbench logs in with; one that gives a key keeps it.
    bool key_added = false;
    const std::string_view admin_key =
        req.admin_uid == "admin" ? std::string_view(req.admin_key) : std::string_view();
    const std::string text = deploy_config::rewriteServiceConfig(
        req.config_yaml,
        {command, port, wasm_port, *dir, req.name, replica_address, admin_key, &key_added,
         *exchange},
        &touched);
    // The server must read the name, ports, folder and replication target
    // written here, and no other spelling of them.
    auto managed =
        deployManagedKeys(command, port, wasm_port, *dir, req.name, replica_address, *exchange);
    if (key_added) managed.push_back({{"security", "admin_default_key"}, std::string(admin_key)});
    if (auto why = config_yaml::checkRewrite(req.config_yaml, touched, text, managed)) {
      return fail("Config YAML cannot be rewritten safely: " + *why);
    }
    // The server reads the text as written here: what it would refuse, and
    // a key it could never accept, are refused before anything starts.
    if (auto why = startRefusal(text, req.admin_key)) return fail(*why);
    // A folder without a record was left by an undeployed service of this
    // name: its data and admin user would be the new service's. It is kept
    // beside, and the new service starts fresh.
    std::optional<std::string> kept;
    if (tasks::file_util::exists(*dir)) {
      auto st = sm->status(req.app, req.name);
      if (!st) return std::unexpected(st.error());
      if (st->state == tasks::service_manager::ServiceState::running) {
        return fail("A process still runs in the folder of an earlier '" + req.name + "'");
      }
      kept = keepFolderAside(*dir);
      if (!kept) return fail("Could not move the files of the earlier '" + req.name + "' aside");
    }
    auto kept_exchange = keepExchangeAside(*store, *exchange, req.name);
    // What this deploy made goes again when it fails; kept files come back.
    const auto unmake = [&] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
      if (kept) std::filesystem::rename(*kept, *dir, ec);
      if (kept_exchange && *kept_exchange) {
        std::filesystem::remove_all(*exchange, ec);
        std::filesystem::rename(**kept_exchange, *exchange, ec);
      }
    };
    if (!kept_exchange) {
      unmake();
      return fail("Could not move the exchange folder of the earlier '" + req.name + "' aside: " +
                  std::string(utils::errorName(kept_exchange.error())));
    }
    const StartLogs logs(*dir);
    if (auto d = sm->deploy(req.app, req.name, text); !d) {
      // The process is the manager's last step: none runs after a failure.
      unmake();
      return failErr(d.error());
    }
    // Success means a server that answers and lets the workbench in with
    // the admin key it will use: one that fails to start (its port taken, a
    // bad configuration) or refuses that key is stopped and leaves nothing.
    const std::string host = listenAddress(text);
    auto why = awaitServing(*sm, req.app, req.name, host, port, logs);
    if (!why) why = adminLoginFails(host, port, req.admin_uid, req.admin_key);
    if (why) {
      (void)sm->stop(req.app, req.name);
      unmake();
      log::error(kScope, "deploy of '%s' failed: %s", req.name.c_str(), why->c_str());
      return fail(*why);
    }
    if (kept) {
      log::info(kScope, "files of the undeployed '%s' kept in %s", req.name.c_str(), kept->c_str());
      notice = "The files of the earlier '" + req.name + "' were kept in " + *kept;
    }
    if (*kept_exchange) {
      log::info(kScope, "exchange folder of the undeployed '%s' kept in %s", req.name.c_str(),
                (*kept_exchange)->c_str());
      notice += std::string(notice.empty() ? "The" : "; the") + " exchange folder of the earlier '" +
                req.name + "' was kept in " + **kept_exchange;
    }

    BsonDocument entry;
    auto built = [&]() -> utils::Result<void> {
      ORV_TRY(entry.putString("name", req.name));
      ORV_TRY(entry.putString("admin_uid", req.admin_uid));
      ORV_TRY(entry.putString("admin_key", req.admin_key));
      ORV_TRY(entry.putString("description", req.description));
      ORV_TRY(entry.putInt32("port", port));
      ORV_TRY(entry.putInt32("wasm_port", wasm_port));
      ORV_TRY(entry.putString("status", "running"));
      ORV_TRY(entry.putString("service_type", type));
      return store->addServiceToApp(req.app, entry.data());
    }();
    if (!built) {
      // No service may run without a record: stop the one just started
      // (a failed stop is logged by the manager; the record error is the
      // one the caller needs).
      (void)sm->stop(req.app, req.name);
      log::error(kScope, "recording '%s' failed, service stopped: %s", req.name.c_str(),
                 log::errorText(built.error()));
      return fail("The service started, but it could not be recorded, so it was stopped: " +
                  api::services::recordsUnreadable(built.error()));
    }
  }
  services->reloadDeployedServices();
  if (auto* sched = services->scheduler()) sched->watchServiceWithApp(req.app, req.name);
  // Schedules that name the service now were made for an earlier one (one
  // undeployed before undeploy disabled them): they wait for its owner.
  if (auto left = disableSchedulesOf(*store, req.name, kScope); !left) {
    log::warn(kScope, "failed to disable the earlier schedules of '%s': %s", req.name.c_str(),
              log::errorText(left.error()));
    notice += std::string(notice.empty() ? "The" : "; the") + " schedules of an earlier '" +
              req.name + "' could not be disabled (disable them by hand): " +
              api::services::recordsUnreadable(left.error());
  }
  log::info(kScope, "deployed '%s' under '%s' on port %u http:%u", req.name.c_str(),
            req.app.c_str(), port, wasm_port);

  if (command) {
    const bool reachable = query && query->port != 0 &&
                           (probeTcp(query->address, query->port, 1000) ||
                            probeTcp(query->address, query->port, 1000));
    if (!reachable) {
      log::warn(kScope, "query node not reachable - skipping replica deploy for '%s'",
                req.name.c_str());
    } else if (auto q = forwardToQueryNode("deploy", req, port); !q) {
      log::warn(kScope, "cross-node deploy failed for '%s': %s", req.name.c_str(),
                log::errorText(q.error()));
    } else if (*q != 0) {
      if (auto u = updateServiceField(*store, req.app, req.name, *q); !u) {
        log::warn(kScope, "failed to record the replica port of '%s': %s", req.name.c_str(),
                  log::errorText(u.error()));
      }
    }
    if (auto s = ensureBackupSchedule(*store, *services, req.name, 2, kScope); !s) {
      log::warn(kScope, "failed to create backup schedule for '%s': %s", req.name.c_str(),
                log::errorText(s.error()));
    } else if (!s->empty()) {
      notice += (notice.empty() ? "The " : "; the ") + *s;
    }
  }
  return notice.empty() ? ok() : warn(notice);
}

utils::Result<DeployResponse> DeployApiHandler::undeploy(const Request& req) const {
  if (req.name.empty()) return fail("Service name is required");
  if (services->role() == "query") return fail("Undeploy from command node only");
  // A name alone names the one service of that name the workbench knows,
  // in whichever app holds it; when several apps hold one, the app must be
  // named, or the wrong service would lose its data.
  if (req.app.empty()) {
    const std::vector<std::string> apps = appsHoldingService(req.name);
    if (apps.size() > 1) {
      std::string list;
      for (const std::string& a : apps) list += (list.empty() ? "'" : ", '") + a + "'";
      return fail("Service '" + req.name + "' is deployed in the apps " + list +
                  ": name the app to undeploy");
    }
    if (apps.size() == 1 && !apps.front().empty()) {
      Request named = req;
      named.app = apps.front();
      return undeploy(named);
    }
  }
  auto store = services->storage();
  if (!store) return fail(api::services::recordsUnreadable(std::nullopt));
  auto* sm = services->serviceManager();
  if (sm == nullptr) return fail("Service manager not initialized");
  if (!req.app.empty() && !tasks::paths::checkName(req.app)) return fail("Invalid app name");
  if (!tasks::paths::checkName(req.name)) return fail("Invalid service name");
  // Nothing is stopped before the record has been read.
  auto read = serviceEntry(*store, req.app, req.name);
  if (!read) return unreadable(read.error());
  const std::optional<std::string>& entry = *read;
  const std::string type = std::string(
      entry ? bsonGetString(*entry, "service_type").value_or("standalone") : "standalone");
  auto dir = tasks::paths::Paths(sm->dataDir()).serviceDir(req.app, req.name);
  if (!dir) return std::unexpected(dir.error());
  // A recorded service whose folder has gone still loses its records, or
  // nothing could ever remove it (nor its app); only a name known neither
  // to the app nor on disk is refused.
  if (!entry && !tasks::file_util::exists(*dir)) return fail("Service not found");
  // The process stops before its record and pool entry go, so nothing
  // watches or connects to a service that is still running unrecorded.
  sm->undeploy(req.app, req.name);
  auto st = sm->status(req.app, req.name);
  if (st && st->state == tasks::service_manager::ServiceState::running) {
    return fail("Service is still running");
  }
  services->pool().unregister(req.name);
  if (!req.app.empty()) {
    if (auto removed = store->removeServiceFromApp(req.app, req.name); !removed) {
      // The record stays, so a second undeploy finds the service and
      // finishes the work.
      log::error(kScope, "'%s' stopped, but its record could not be removed: %s",
                 req.name.c_str(), log::errorText(removed.error()));
      return fail("The service was stopped, but its record could not be removed (undeploy it "
                  "again to finish): " + api::services::recordsUnreadable(removed.error()));
    }
  }
  // Nothing acts on the name until a service is deployed under it again,
  // and then only on that one.
  if (auto* sched = services->scheduler()) sched->unwatchService(req.name);
  auto disabled = disableSchedulesOf(*store, req.name, kScope);
  services->reloadDeployedServices();
  if (type == "command") {
    if (auto q = forwardToQueryNode("undeploy", req, 0); !q) {
      log::warn(kScope, "cross-node undeploy failed for '%s': %s", req.name.c_str(),
                log::errorText(q.error()));
    }
  }
  if (!disabled) {
    log::error(kScope, "'%s' undeployed, but its schedules could not be disabled: %s",
               req.name.c_str(), log::errorText(disabled.error()));
    return warn("The service was undeployed, but its schedules could not be disabled (disable "
                "them by hand): " + api::services::recordsUnreadable(disabled.error()));
  }
  return ok();
}

std::vector<std::string> DeployApiHandler::appsHoldingService(std::string_view name) const {
  std::vector<std::string> apps;
  for (const auto& e : *services->databases()) {
    if (e.name == name && std::find(apps.begin(), apps.end(), e.app) == apps.end()) {
      apps.push_back(e.app);
    }
  }
  return apps;
}

std::optional<std::string> DeployApiHandler::knownServiceApp(std::string_view app,
                                                            std::string_view name) const {
  for (const auto& e : *services->databases()) {
    if (e.name == name && (app.empty() || e.app == app)) return e.app;
  }
  return std::nullopt;
}

namespace {

// The reply to a start (`what`: "started", "restarted") that
// judgeStart refused (and logged) for `why`.
DeployResponse refusedStart(std::string_view what, const std::string& why) {
  return fail("Service not " + std::string(what) + ": " + why);
}

}  // namespace

DeployResponse DeployApiHandler::restart(const Request& req) const {
  auto* sm = services->serviceManager();
  if (sm == nullptr) return fail("Service manager not initialized");
  if (!tasks::paths::checkName(req.name)) return fail("Invalid service name");
  if (!req.app.empty() && !tasks::paths::checkName(req.app)) return fail("Invalid app name");
  // Only a service the registry knows (in the app named, when one is) is
  // acted on: a stop of nothing is no success, and another app's service
  // of that name is not this one.
  const auto known = knownServiceApp(req.app, req.name);
  if (!known) return fail("Service not found");
  const std::string& app = *known;
  auto dir = tasks::paths::Paths(sm->dataDir()).serviceDir(app, req.name);
  if (!dir) return failErr(dir.error());
  // Judged before the stop: a restart refused for its ports leaves a
  // running service running (its own wire port is not judged while it
  // holds it).
  if (auto why = services->judgeStart(app, req.name, "restarted")) {
    return refusedStart("restarted", *why);
  }
  services->disconnectByName(req.name);
  // A service that is not running cannot be stopped; start says whether
  // the restart worked.
  (void)sm->stop(app, req.name);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const StartLogs logs(*dir);
  if (auto s = sm->start(app, req.name); !s) {
    log::error(kScope, "restart failed for '%s' (app='%s'): %s", req.name.c_str(), app.c_str(),
               log::errorText(s.error()));
    return failErr(s.error());
  }
  auto port = services->getPortForService(req.name);
  if (port && *port != 0 && !tasks::services::AppServices::waitForPort(*port, 10)) {
    return warn("Service restarted but not responding - may have crashed");
  }
  return withFront(*services, req.name, "restarted", *dir, logs,
                   loggedInAfterStart(req.name, "restarted"));
}

DeployResponse DeployApiHandler::loggedInAfterStart(std::string_view name,
                                                    std::string_view done) const {
  // A service the workbench cannot log in to is of no use from here, so a
  // start is only a success once the login works; one the pool does not
  // hold (never connected) has no login to check.
  auto login = api::databases::checkLogin(services->pool(), name);
  if (login || login.error() == utils::Error::ServiceNotRegistered) return ok();
  log::error(kScope, "'%.*s' %.*s, but the workbench cannot log in to it: %s",
             static_cast<int>(name.size()), name.data(), static_cast<int>(done.size()),
             done.data(), log::errorText(login.error()));
  return fail("Service " + std::string(done) + ", but the workbench cannot log in to it: " +
              api::services::serviceUnreachable(name, login.error()));
}

DeployResponse DeployApiHandler::startStop(const Request& req, bool start) const {
  auto* sm = services->serviceManager();
  if (sm == nullptr) return fail("Service manager not initialized");
  if (!tasks::paths::checkName(req.name)) return fail("Invalid service name");
  if (!req.app.empty() && !tasks::paths::checkName(req.app)) return fail("Invalid app name");
  // As restart: the registry's service, in the app named when one is.
  const auto known = knownServiceApp(req.app, req.name);
  if (!known) return fail("Service not found");
  const std::string& app = *known;
  if (!start) {
    services->disconnectByName(req.name);
    if (auto s = sm->stop(app, req.name); !s) {
      log::error(kScope, "stop failed for '%s' (app='%s'): %s", req.name.c_str(), app.c_str(),
                 log::errorText(s.error()));
      return failErr(s.error());
    }
    return ok();
  }
  auto dir = tasks::paths::Paths(sm->dataDir()).serviceDir(app, req.name);
  if (!dir) return failErr(dir.error());
  if (auto why = services->judgeStart(app, req.name, "started")) {
    return refusedStart("started", *why);
  }
  const StartLogs logs(*dir);
  if (auto s = sm->start(app, req.name); !s) {
    log::error(kScope, "start failed for '%s' (app='%s'): %s", req.name.c_str(), app.c_str(),
               log::errorText(s.error()));
    return failErr(s.error());
  }
  auto port = services->getPortForService(req.name);
  if (!port || *port == 0) return ok();
  if (tasks::services::AppServices::waitForPort(*port, 10)) {
    return withFront(*services, req.name, "started", *dir, logs,
                     loggedInAfterStart(req.name, "started"));
  }
  auto st = sm->status(app, req.name);
  if (!st || st->state == tasks::service_manager::ServiceState::stopped) {
    log::error(kScope, "service '%s' crashed immediately after start", req.name.c_str());
    return fail("Service crashed immediately after start - check service logs");
  }
  return warn("Service started but not responding on port yet");
}

WasmConfig wasmEnabledConfig(std::string_view text) {
  WasmConfig out;
  out.text = deploy_config::enableWasm(text);
  if (!out.text) return out;
  const config_yaml::ManagedKey on[] = {{{"wasm", "enabled"}, "true"}};
  out.refusal = config_yaml::checkRewrite(text, {}, *out.text, on);
  if (out.refusal) out.text.reset();
  return out;
}

utils::Result<DeployResponse> DeployApiHandler::updateWasm(const Request& req) const {
  DeployingFlag flag(services->deploying);
  if (req.name.empty()) return fail("Service name is required");
  if (req.wasm_data.empty()) return fail("WASM data is required");
  auto* sm = services->serviceManager();
  if (sm == nullptr) return fail("Service manager not initialized");
  if (!tasks::paths::checkName(req.name)) return fail("Invalid service name");
  if (!req.app.empty() && !tasks::paths::checkName(req.app)) return fail("Invalid app name");
  if (req.wasm_data.size() % 4 != 0) return fail("Invalid base64 encoding");
  auto module = decodeBase64(req.wasm_data);
  if (!module) return fail("Failed to decode base64");
  if (module->size() < 4 || module->compare(0, 4, std::string_view("\0asm", 4)) != 0) {
    return fail("Invalid WASM binary");
  }
  // Only a service the registry knows gets a module: a name (or an app)
  // of no service would make folders no service runs from. Without an app
  // the service is the one the registry knows by that name.
  const auto known = knownServiceApp(req.app, req.name);
  if (!known) return fail("Service not found");
  const std::string app = *known;
  const tasks::paths::Paths paths(sm->dataDir());
  // The configuration must turn the module on; a text the line rules
  // cannot change safely is refused before anything is written.
  auto config_path = paths.serviceConfig(app, req.name);
  if (!config_path) return std::unexpected(config_path.error());
  std::optional<std::string> enabled;
  auto text = tasks::file_util::readFile(*config_path);
  // A configuration that is there but cannot be read is not one without
  // the module: nothing is written.
  if (!text && text.error() != utils::Error::FileNotFound) {
    return fail("Config YAML cannot be read: " + std::string(utils::errorName(text.error())));
  }
  if (text && !text->empty()) {
    WasmConfig config = wasmEnabledConfig(*text);
    if (config.refusal) return fail("Config YAML cannot be rewritten safely: " + *config.refusal);
    enabled = std::move(config.text);
  }
  auto wasm_dir = paths.serviceWasmDir(app, req.name);
  if (!wasm_dir) return std::unexpected(wasm_dir.error());
  ORV_TRY(tasks::file_util::makeDirs(*wasm_dir));
  auto wasm_path = paths.serviceWasm(app, req.name);
  if (!wasm_path) return std::unexpected(wasm_path.error());
  // Like the configuration beside it, the module is the service's own.
  if (!tasks::file_util::writeFile(*wasm_path, *module, tasks::file_util::kPrivateFileMode)) {
    return fail("Failed to write WASM module");
  }
  if (enabled) {
    ORV_TRY(tasks::file_util::writeFile(*config_path, *enabled, tasks::file_util::kPrivateFileMode));
  }
  const std::string_view base = tasks::paths::baseName(req.name);
  log::info(kScope, "updated WASM 'orvane.%.*s.wasm' (%zu bytes)",
            static_cast<int>(base.size()), base.data(), module->size());
  services->disconnectByName(req.name);
  // The module only counts once the service runs it: a restart that fails,
  // or a server that exits while it starts, is the answer (the module stays).
  auto dir = paths.serviceDir(app, req.name);
  if (!dir) return std::unexpected(dir.error());
  const StartLogs logs(*dir);
  std::optional<std::string> why;
  // Judged before the stop, as every start: the configuration just written
  // may turn on a front whose port another service holds.
  if (auto refused = services->judgeStart(app, req.name, "restarted")) {
    why = "WASM module written but the service was not restarted: " + *refused;
  } else if (auto r = sm->restart(app, req.name); !r) {
    why = "WASM module written but the restart failed: " + std::string(utils::errorName(r.error()));
  } else if (auto port = services->getPortForService(req.name); port && *port != 0) {
    const auto config = tasks::file_util::readFile(*config_path);
    if (auto down = awaitServing(*sm, app, req.name, listenAddress(config ? *config : ""), *port,
                                 logs)) {
      why = "WASM module written but the service did not start: " + *down;
    }
  }
  if (why) {
    log::warn(kScope, "restart after WASM update failed for '%s': %s", req.name.c_str(),
              why->c_str());
    return fail(*why);
  }
  return ok();
}

}  // namespace api::deploy
