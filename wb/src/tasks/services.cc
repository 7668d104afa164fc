#include "wb/src/tasks/services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "wb/src/tasks/app_manager.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/port_claims.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace tasks::services {

namespace log = utils::log;
using bson::BsonArray;
using bson::BsonDocument;
using storage::Store;
using storage::WbStorage;
using utils::Error;
using utils::Result;

namespace {

constexpr std::string_view kScope = "services";
constexpr std::string_view kSystemDb = "systemdb";

std::string roleName(int64_t n) {
  switch (n) {
    case 0: return "admin";
    case 1: return "read_write";
    case 2: return "read_only";
    default: return "none";
  }
}

// Skips one value of `type` at `pos` in `doc`; false when the type is not
// one the records use, a length is negative, or the value runs past `end`.
bool skipBsonValue(std::string_view doc, uint8_t type, size_t& pos, size_t end) {
  auto i32 = [&](size_t at) -> std::optional<int32_t> {
    if (at + 4 > end) return std::nullopt;
    return utils::coding::decodeFixed<int32_t>(reinterpret_cast<const uint8_t*>(doc.data() + at));
  };
  size_t n;
  switch (type) {
    case 0x01: case 0x09: case 0x11: case 0x12: n = 8; break;
    case 0x07: n = 12; break;
    case 0x08: n = 1; break;
    case 0x0A: n = 0; break;
    case 0x10: n = 4; break;
    case 0x02: {
      auto l = i32(pos);
      if (!l || *l < 0) return false;
      n = 4 + static_cast<size_t>(*l);
      break;
    }
    case 0x03: case 0x04: {
      auto l = i32(pos);
      if (!l || *l < 0) return false;
      n = static_cast<size_t>(*l);
      break;
    }
    case 0x05: {
      auto l = i32(pos);
      if (!l || *l < 0) return false;
      n = 5 + static_cast<size_t>(*l);
      break;
    }
    default:
      return false;
  }
  if (pos + n > end) return false;
  pos += n;
  return true;
}

// Finds the top-level element `field` of type `want`; the position of its
// value, or nullopt.
std::optional<size_t> findElement(std::string_view doc, std::string_view field, uint8_t want) {
  if (doc.size() < 5) return std::nullopt;
  const int32_t declared =
      utils::coding::decodeFixed<int32_t>(reinterpret_cast<const uint8_t*>(doc.data()));
  if (declared < 5) return std::nullopt;
  const size_t end = std::min(doc.size(), static_cast<size_t>(declared));
  size_t pos = 4;
  while (pos + 1 < end) {
    const uint8_t type = static_cast<uint8_t>(doc[pos++]);
    if (type == 0) return std::nullopt;
    const size_t name_end = doc.find('\0', pos);
    if (name_end == std::string_view::npos || name_end >= end) return std::nullopt;
    const std::string_view name = doc.substr(pos, name_end - pos);
    pos = name_end + 1;
    if (type == want && name == field) return pos;
    if (!skipBsonValue(doc, type, pos, end)) return std::nullopt;
  }
  return std::nullopt;
}

// Builds a DbEntry from a service record; nullopt without name or port.
std::optional<DbEntry> entryFromRecord(std::string_view rec, std::string_view app) {
  auto name = bsonGetString(rec, "name");
  auto port = bsonGetInt32(rec, "port");
  if (!name || !port) return std::nullopt;
  DbEntry e;
  e.name = std::string(*name);
  e.host = std::string(bsonGetString(rec, "host").value_or("127.0.0.1"));
  e.label = e.host + ":" + std::to_string(*port);
  e.app = std::string(app);
  e.port = static_cast<uint16_t>(*port);
  e.wasm_port = static_cast<uint16_t>(bsonGetInt32(rec, "wasm_port").value_or(0));
  return e;
}

// The first moment after `now_ms` at which a daily schedule "0 H * * *"
// (UTC) is due.
int64_t nextDailyRun(int hour, int64_t now_ms) {
  constexpr int64_t kDay = 86'400'000;
  const int64_t day_start = now_ms - now_ms % kDay;
  int64_t at = day_start + hour * 3'600'000LL;
  if (at <= now_ms) at += kDay;
  return at;
}

constexpr std::string_view kEarlierKeysField = "earlier_admin_keys";

// Earlier keys after `front` stopped being the current key: `front`, then
// `rest` without `current` and repeats, newest first, at most
// AppServices::kMaxEarlierKeys.
std::vector<std::string> earlierAfter(std::string_view front, const std::vector<std::string>& rest,
                                      std::string_view current) {
  std::vector<std::string> out;
  auto add = [&](std::string_view k) {
    if (k.empty() || k == current || out.size() >= AppServices::kMaxEarlierKeys) return;
    if (std::find(out.begin(), out.end(), k) == out.end()) out.emplace_back(k);
  };
  add(front);
  for (const std::string& k : rest) add(k);
  return out;
}

// The earlier keys a service record keeps; empty when it keeps none.
std::vector<std::string> earlierKeysOf(std::string_view rec) {
  std::vector<std::string> out;
  auto doc = BsonDocument::init(rec);
  if (!doc) return out;
  auto field = doc->getField(kEarlierKeysField);
  if (!field || !*field) return out;
  const BsonArray* keys = (*field)->getIf<BsonArray>();
  if (keys == nullptr) return out;
  bson::ElementReader r = keys->elements();
  while (true) {
    auto e = r.next();
    if (!e || !*e) break;
    if (const auto* k = (*e)->value.getIf<std::string_view>()) out.emplace_back(*k);
  }
  return out;
}

// The record of service `name`: its entry in app `app`'s record, or its
// "wbservices" record for an empty `app`; nullopt when there is none.
Result<std::optional<std::string>> serviceRecord(WbStorage& store, std::string_view app,
                                                 std::string_view name) {
  std::optional<std::string> record;
  if (app.empty()) {
    auto found = store.findByField(Store::services, "name", name);
    if (!found) return std::unexpected(found.error());
    if (*found) record = (*found)->value;
    return record;
  }
  auto found = store.getApp(app);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    forEachAppService((*found)->value, [&](std::string_view, std::string_view rec) {
      if (!record && bsonGetString(rec, "name") == name) record = std::string(rec);
    });
  }
  return record;
}

}  // namespace

Result<std::optional<std::string>> findServiceRecord(WbStorage& store, std::string_view name) {
  auto found = store.findByField(Store::services, "name", name);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::optional<std::string>((*found)->value);
  auto apps = store.listApps();
  if (!apps) return std::unexpected(apps.error());
  std::optional<std::string> record;
  for (const auto& app : *apps) {
    forEachAppService(app.value, [&](std::string_view, std::string_view rec) {
      if (!record && bsonGetString(rec, "name") == name) record = std::string(rec);
    });
    if (record) break;
  }
  return record;
}

Result<std::optional<std::string>> deployNameRefusal(WbStorage& store, std::string_view name) {
  using Refusal = Result<std::optional<std::string>>;
  if (name == kSystemDbService) {
    return Refusal(std::in_place, "The name '" + std::string(name) +
                                      "' is the workbench's own (its system database): choose "
                                      "another name");
  }
  auto apps = store.listApps();
  if (!apps) return std::unexpected(apps.error());
  bool in_app = false;
  for (const auto& app : *apps) {
    forEachAppService(app.value, [&](std::string_view, std::string_view rec) {
      in_app = in_app || bsonGetString(rec, "name") == name;
    });
    if (in_app) return Refusal(std::in_place, "Service already exists");
  }
  auto found = store.findByField(Store::services, "name", name);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    return Refusal(std::in_place,
                   "Service '" + std::string(name) + "' already exists (recorded without an app)");
  }
  return Refusal(std::in_place, std::nullopt);
}

namespace {

// Writes `content` to `path`, mode 0600, through a new temporary file
// (created exclusively, never through a link) and a rename.
Result<void> writeOwnerOnlyFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  // The file holds keys: always a new file, owner-only from the start. A
  // leftover of an earlier attempt (a file of another mode, or a link that
  // would send the key elsewhere) goes first, and one that reappears
  // meanwhile makes the save fail instead of being used.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return utils::fail(utils::errorFromErrno(errno, tmp));
  }
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return utils::fail(utils::errorFromErrno(errno, tmp));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return utils::fail(Error::WriteFailed);
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return utils::fail(Error::IoError);
  }
  return {};
}

// The whole file; nullopt when there is none, the error when it is there
// but cannot be read (which is not taken for a missing file).
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto text = file_util::readFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error() == Error::FileNotFound) return std::optional<std::string>();
  return std::unexpected(text.error());
}

// The earlier keys the text of ".earlier_keys" keeps for `uid`.
std::vector<std::string> earlierKeysIn(std::string_view text, std::string_view uid) {
  std::vector<std::string> keys;
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != uid) return keys;
  while (keys.size() < AppServices::kMaxEarlierKeys && std::getline(in, line)) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

}  // namespace

std::optional<std::string_view> bsonGetString(std::string_view doc, std::string_view field) {
  auto pos = findElement(doc, field, 0x02);
  if (!pos) return std::nullopt;
  if (*pos + 4 > doc.size()) return std::nullopt;
  const int32_t len =
      utils::coding::decodeFixed<int32_t>(reinterpret_cast<const uint8_t*>(doc.data() + *pos));
  if (len <= 0 || *pos + 4 + static_cast<size_t>(len) > doc.size()) return std::nullopt;
  return doc.substr(*pos + 4, static_cast<size_t>(len) - 1);
}

std::optional<int32_t> bsonGetInt32(std::string_view doc, std::string_view field) {
  auto pos = findElement(doc, field, 0x10);
  if (!pos || *pos + 4 > doc.size()) return std::nullopt;
  return utils::coding::decodeFixed<int32_t>(reinterpret_cast<const uint8_t*>(doc.data() + *pos));
}

AppServices::AppServices(const config::WbConfig& config)
    : config_(config),
      query_node_url_(config.getQueryNodeUrl()),
      pool_(std::make_unique<connection_pool::ConnectionPool>()),
      databases_(std::make_shared<const std::vector<DbEntry>>()) {}

AppServices::~AppServices() = default;

std::unique_ptr<AppServices> AppServices::init(const config::WbConfig& config) {
  std::unique_ptr<AppServices> s(new AppServices(config));
  s->service_manager_ =
      std::make_shared<service_manager::ServiceManager>(config.getDataDir(), config.getOrvaneBin());
  s->app_manager_ = std::make_shared<app_manager::AppManager>(config.getDataDir());
  return s;
}

std::shared_ptr<const std::vector<DbEntry>> AppServices::databases() const {
  std::lock_guard lock(mu_);
  return databases_;
}

void AppServices::setDatabases(std::vector<DbEntry> list) {
  auto next = std::make_shared<const std::vector<DbEntry>>(std::move(list));
  std::lock_guard lock(mu_);
  databases_ = std::move(next);
}

std::optional<std::string> AppServices::databaseName(int64_t index) const {
  auto list = databases();
  if (index < 0 || static_cast<uint64_t>(index) >= list->size()) return std::nullopt;
  return (*list)[static_cast<size_t>(index)].name;
}

std::shared_ptr<WbStorage> AppServices::storage() const {
  std::lock_guard lock(mu_);
  return storage_;
}

void AppServices::setStorage(std::shared_ptr<WbStorage> s, std::optional<Credentials> login) {
  std::shared_ptr<WbStorage> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(storage_);
    storage_ = s;
    system_db_login_ = std::move(login);
  }
  // The scheduler follows the registry's store at once, so it never keeps
  // using a store the registry has let go.
  if (auto* sched = scheduler()) sched->setStorage(std::move(s));
  // `old` is released here, outside the lock, once its last user is done.
}

void AppServices::setScheduler(scheduler::Scheduler* s) { scheduler_.store(s); }

void AppServices::setFrontFailure(std::string_view name, std::string why) {
  std::lock_guard lock(front_mu_);
  if (why.empty()) {
    front_failures_.erase(std::string(name));
  } else {
    front_failures_[std::string(name)] = std::move(why);
  }
}

std::string AppServices::frontFailure(std::string_view name) const {
  std::lock_guard lock(front_mu_);
  auto it = front_failures_.find(std::string(name));
  return it == front_failures_.end() ? std::string() : it->second;
}

std::optional<std::string> AppServices::judgeStart(std::string_view app, std::string_view name,
                                                   std::string_view start) {
  if (!service_manager_) return std::nullopt;
  auto why = port_claims::startRefusal(*this, *service_manager_, app, name);
  {
    std::lock_guard lock(front_mu_);
    if (!why) {
      start_refusals_.erase(std::string(name));
      return why;
    }
    start_refusals_[std::string(name)] = "not " + std::string(start) + ": " + *why;
  }
  log::error(kScope, "'%.*s' not %.*s: %s", static_cast<int>(name.size()), name.data(),
             static_cast<int>(start.size()), start.data(), why->c_str());
  return why;
}

std::string AppServices::startRefused(std::string_view name) const {
  std::lock_guard lock(front_mu_);
  auto it = start_refusals_.find(std::string(name));
  return it == start_refusals_.end() ? std::string() : it->second;
}

// ---- system database ---------------------------------------------------------

login_guard::Verdict AppServices::systemDbLoginVerdict(std::string_view uid,
                                                      std::string_view key) const {
  return system_db_guard_.check(uid, key, utils::time::monotonicMillis());
}

Result<ConnectResult> AppServices::connectSystemDb(std::string_view uid, std::string_view key) {
  std::lock_guard connect_lock(connect_mu_);
  auto conn_str = connection_pool::ConnectionPool::connectionString(
      config_.system_db.host, config_.system_db.port, uid, key, false);
  if (!conn_str) return std::unexpected(conn_str.error());
  const int uid_len = static_cast<int>(uid.size());
  const int64_t now = utils::time::monotonicMillis();
  switch (system_db_guard_.check(uid, key, now)) {
    case login_guard::Verdict::refused_before:
      log::warn(kScope, "connectSystemDb: the system database refused this key of '%.*s' "
                "before: it is not sent again", uid_len, uid.data());
      return utils::fail(Error::InvalidCredentials);
    case login_guard::Verdict::would_lock_out:
      log::warn(kScope, "connectSystemDb: %u wrong keys of '%.*s' were sent; one more could make "
                "the system database lock it out of the workbench's address: no key is sent",
                system_db_guard_.failures(uid, now), uid_len, uid.data());
      return utils::fail(Error::AccountLockedOut);
    case login_guard::Verdict::send:
      break;
  }
  // The new connection is made before the old one is dropped: a failed
  // connect leaves a working connection in place.
  auto store = WbStorage::init(*conn_str);
  if (!store) {
    if (store.error() == Error::InvalidCredentials) {
      std::optional<Credentials> held;
      {
        std::lock_guard lock(mu_);
        held = system_db_login_;
      }
      system_db_guard_.recordRefused(uid, key, now, held ? std::string_view(held->uid) : uid);
    }
    if (store.error() == Error::PermissionDenied) {
      // The key is right: the server's count of wrong ones starts again.
      system_db_guard_.recordSuccess(uid);
      log::warn(kScope, "connectSystemDb: '%.*s' logged in but is not an admin of the system "
                "database: the workbench opens only for an admin login", uid_len, uid.data());
    }
    return std::unexpected(store.error());
  }
  system_db_guard_.recordSuccess(uid);
  std::shared_ptr<WbStorage> shared(std::move(*store));
  // The guard counts against the server's own limit when it tells it.
  if (auto config = shared->serverConfig()) {
    if (auto n = login_guard::maxFailedAttemptsIn(*config)) {
      system_db_guard_.setMaxFailedAttempts(
          static_cast<uint32_t>(std::clamp<int64_t>(*n, 0, std::numeric_limits<uint32_t>::max())));
    }
  }
  if (hasStorage()) log::warn(kScope, "connectSystemDb: replacing existing storage connection");
  setStorage(shared, Credentials{std::string(uid), std::string(key)});
  log::info(kScope, "Connected to system DB as %.*s", uid_len, uid.data());
  ensureSystemDbRecords(*shared, uid, key);
  // The service list registers the pool's "systemdb" entry from this
  // record: with a key changed elsewhere, the record still names the old
  // one, which the pool would go back to at the next load.
  // The role is the server's answer: the records store opened, which it
  // does for a login with the admin right only.
  return ConnectResult{"admin", recordSystemDbKey(*shared, uid, key)};
}

std::optional<Error> AppServices::recordSystemDbKey(WbStorage& store, std::string_view uid,
                                                    std::string_view key) {
  auto recorded = recordKey(store, kSystemDb, uid, key);
  if (recorded) return std::nullopt;
  log::warn(kScope, "the system database's record keeps its old key: %s",
            log::errorText(recorded.error()));
  return recorded.error();
}

Result<SystemDbLogin> AppServices::connectSystemDbOnRequest(std::string_view uid,
                                                            std::string_view key) {
  std::optional<Credentials> held;
  std::shared_ptr<WbStorage> store;
  {
    std::lock_guard lock(mu_);
    held = system_db_login_;
    store = storage_;
  }
  // Compared as digests: the time taken tells nothing of the key held.
  if (held && store && held->uid == uid && utils::hash::sha256(held->key) == utils::hash::sha256(key)) {
    // Asked of the server again: a role changed since the login would
    // otherwise be taken on the faith of the earlier answer.
    auto alive = store->checkAdminRight();
    if (alive) {
      // A key changed elsewhere may be the one the records store already
      // uses while the record still names the old one.
      return SystemDbLogin{false, recordSystemDbKey(*store, uid, key)};
    }
    if (alive.error() == Error::InvalidCredentials) {
      // The store's client found the key refused when it logged in again.
      system_db_guard_.recordRefused(uid, key, utils::time::monotonicMillis(), uid);
      return std::unexpected(alive.error());
    }
  }
  auto connected = connectSystemDb(uid, key);
  if (!connected) return std::unexpected(connected.error());
  return SystemDbLogin{true, connected->unrecorded};
}

std::string AppServices::systemDbLoginUid() const {
  std::lock_guard lock(mu_);
  return system_db_login_ ? system_db_login_->uid : std::string();
}

Result<void> AppServices::reconnectSystemDb() {
  std::optional<Credentials> login;
  {
    std::lock_guard lock(mu_);
    login = system_db_login_;
  }
  if (!login) return utils::fail(Error::ConnectionFailed);
  auto connected = connectSystemDb(login->uid, login->key);
  if (!connected) return std::unexpected(connected.error());
  return loadDeployedServices();
}

void AppServices::ensureSystemDbRecords(WbStorage& store, std::string_view uid,
                                        std::string_view key) {
  // A record that could not be read is not a missing one: it is not made
  // a second time.
  auto found = store.findByField(Store::services, "name", kSystemDb);
  if (found && !*found) {
    BsonDocument d;
    bool built = d.putString("name", kSystemDb) && d.putString("admin_uid", uid) &&
                 d.putString("admin_key", key) && d.putString("description", "System database") &&
                 d.putInt32("port", config_.system_db.port) && d.putString("status", "running") &&
                 d.putString("service_type", role());
    if (!built || !store.put(Store::services, d.data())) return;
    store.flush();
    log::info(kScope, "registered system DB in STORE_SERVICES");
  }
  pool_->registerService(kSystemDb, config_.system_db.host, config_.system_db.port, uid, key,
                         false);
  pool_->setRole(kSystemDb, "admin");

  auto schedule = store.findByField(Store::schedules, "name", "systemdb-backup");
  if (!schedule || *schedule) return;
  // A query node backs up an hour after its command node.
  const int backup_hour = role() == "query" ? 3 : 2;
  const std::string cron = "0 " + std::to_string(backup_hour) + " * * *";
  const int64_t now = utils::time::nowMillis();
  const int64_t next_run = nextDailyRun(backup_hour, now);
  BsonDocument d;
  bool built = d.putString("name", "systemdb-backup") && d.putString("service", kSystemDb) &&
               d.putString("task_type", "backup") && d.putString("cron_expr", cron) &&
               d.putBool("enabled", true) &&
               d.putString("backup_path", config_.getDataDir() + "/backups/systemdb/") &&
               d.putString("description", "Auto-created system DB backup") &&
               d.putInt64("created_at", now) && d.putInt64("updated_at", now) &&
               d.putInt64("last_run_at", 0) && d.putInt64("next_run_at", next_run);
  if (!built || !store.put(Store::schedules, d.data())) return;
  store.flush();
  log::info(kScope, "created systemdb-backup schedule (%s)", cron.c_str());
}

void AppServices::disconnectAll() {
  std::lock_guard connect_lock(connect_mu_);
  log::warn(kScope, "disconnectAll called - tearing down all connections");
  setStorage(nullptr);
}

Result<void> AppServices::logout() {
  std::optional<Credentials> held;
  {
    std::lock_guard lock(mu_);
    held = system_db_login_;
  }
  disconnectAll();
  // The file is what the next start would have logged in with.
  const std::optional<Credentials> login = loadCredentials().or_else([&] { return held; });
  if (login) {
    std::string earlier = login->uid + "\n";
    for (const std::string& k : earlierAfter(login->key, earlierKeysToRewrite(login->uid), "")) {
      earlier += k + "\n";
    }
    if (auto kept = writeOwnerOnlyFile(earlierKeysPath(), earlier); !kept) {
      log::error(kScope, "logout: the key of '%s' could not be kept in %s (%s): %s stays",
                 login->uid.c_str(), earlierKeysPath().c_str(), log::errorText(kept.error()),
                 credentialsPath().c_str());
      return kept;
    }
  }
  clearCredentials();
  return {};
}

std::string AppServices::credentialsPath() const { return config_.getDataDir() + "/.credentials"; }

Result<void> AppServices::saveCredentials(std::string_view uid, std::string_view key) const {
  return writeOwnerOnlyFile(credentialsPath(), std::string(uid) + "\n" + std::string(key) + "\n");
}

std::optional<Credentials> AppServices::loadCredentials() const {
  const std::string path = credentialsPath();
  auto read = readIfPresent(path);
  // The file stays as it is: only a new login replaces it.
  if (!read) {
    log::warn(kScope, "%s cannot be read (%s): no login to the system database is taken from it",
              path.c_str(), log::errorText(read.error()));
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  const std::string& text = **read;
  const size_t nl = text.find('\n');
  const size_t nl2 = nl == std::string::npos ? nl : text.find('\n', nl + 1);
  Credentials c;
  if (nl != std::string::npos) {
    c.uid = text.substr(0, nl);
    c.key = text.substr(nl + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl - 1);
  }
  if (c.uid.empty() || c.key.empty()) {
    log::warn(kScope, "%s does not hold a user id and a key, one a line: no login to the system "
              "database is taken from it", path.c_str());
    return std::nullopt;
  }
  return c;
}

void AppServices::clearCredentials() const { ::unlink(credentialsPath().c_str()); }

std::string AppServices::earlierKeysPath() const { return config_.getDataDir() + "/.earlier_keys"; }

std::vector<std::string> AppServices::loadEarlierKeys(std::string_view uid) const {
  const std::string path = earlierKeysPath();
  auto read = readIfPresent(path);
  if (!read) {
    log::warn(kScope, "%s cannot be read (%s): no earlier key of the system database is tried",
              path.c_str(), log::errorText(read.error()));
    return {};
  }
  if (!*read) return {};
  return earlierKeysIn(**read, uid);
}

std::vector<std::string> AppServices::earlierKeysToRewrite(std::string_view uid) const {
  const std::string path = earlierKeysPath();
  auto read = readIfPresent(path);
  if (read) return *read ? earlierKeysIn(**read, uid) : std::vector<std::string>{};
  // The new file would replace keys nobody could read: the old one is kept
  // under another name.
  const std::string aside = path + ".unreadable";
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    log::warn(kScope, "%s cannot be read (%s): set aside as %s, and a new one is written",
              path.c_str(), log::errorText(read.error()), aside.c_str());
  } else {
    log::warn(kScope, "%s cannot be read (%s) nor set aside (%s)", path.c_str(),
              log::errorText(read.error()), std::strerror(errno));
  }
  return {};
}

Result<void> AppServices::saveSystemDbKey(std::string_view uid, std::string_view key,
                                          std::string_view old_key) {
  // The earlier keys go first: a failure between the two writes leaves the
  // old key among them rather than lost.
  std::string earlier(uid);
  earlier.push_back('\n');
  for (const std::string& k : earlierAfter(old_key, earlierKeysToRewrite(uid), key)) {
    earlier += k + "\n";
  }
  ORV_TRY(writeOwnerOnlyFile(earlierKeysPath(), earlier));
  return saveCredentials(uid, key);
}

// ---- known services ----------------------------------------------------------

std::string AppServices::detectRole(orvane_client::OrvaneClient& client, std::string_view uid) {
  auto reply = client.list(operation::DocType::User);
  if (!reply) return "read_only";
  auto doc = BsonDocument::init(*reply);
  if (!doc) return "read_only";
  // The server lists users as one array document ("0", "1", ...); a reply
  // holding a "users" array is read the same way.
  std::string_view array_bytes = doc->data();
  if (auto users = doc->getField("users"); users && *users) {
    const BsonArray* a = (*users)->getIf<BsonArray>();
    if (a == nullptr) return "read_only";
    array_bytes = a->data();
  }
  auto arr = BsonArray::init(array_bytes);
  if (!arr) return "read_only";
  bson::ElementReader r = arr->elements();
  while (true) {
    auto e = r.next();
    if (!e || !*e) break;
    const BsonDocument* user = (*e)->value.getIf<BsonDocument>();
    if (user == nullptr) continue;
    auto name = user->getString("username");
    if (!name || !*name || **name != uid) continue;
    auto role = user->getInt64("role");
    if (!role || !*role) continue;
    return roleName(**role);
  }
  return "read_only";
}

Result<ConnectResult> AppServices::connectDb(int64_t index, std::string_view uid,
                                             std::string_view key) {
  auto list = databases();
  if (index < 0 || static_cast<uint64_t>(index) >= list->size()) {
    return utils::fail(Error::NotFound);
  }
  const DbEntry& e = (*list)[static_cast<size_t>(index)];
  pool_->registerService(e.name, e.host, e.port, uid, key, e.tls);
  auto lease = pool_->acquire(e.name);
  if (!lease) {
    pool_->unregister(e.name);
    return std::unexpected(lease.error());
  }
  const std::string role = detectRole(lease->client(), uid);
  lease->release(false);
  pool_->setRole(e.name, role);
  log::info(kScope, "Connected to %s as %.*s (role: %s)", e.label.c_str(),
            static_cast<int>(uid.size()), uid.data(), role.c_str());
  return ConnectResult{role, std::nullopt};
}

Result<bool> AppServices::adoptRegeneratedKey(std::string_view name, std::string_view uid,
                                              std::string_view key) {
  bool replaced = false;
  if (pool_->isRegistered(name) && pool_->getUid(name) == uid) {
    pool_->setKey(name, key);
    replaced = true;
  }
  if (name == kSystemDb) {
    std::optional<Credentials> login;
    {
      std::lock_guard lock(mu_);
      login = system_db_login_;
    }
    if (login && login->uid == uid) {
      // The records store logged in with the old key; a reconnect (after a
      // restart of the system database) or the next start would fail.
      auto connected = connectSystemDb(uid, key);
      if (!connected) return std::unexpected(connected.error());
      ORV_TRY(saveSystemDbKey(uid, key, login->key));
      replaced = true;
    }
  }
  // The record is checked whatever the pool holds: a user may be connected
  // with a login of their own while the scheduler's tasks and the next start
  // log in with the record's.
  auto store = storage();
  if (!store) return replaced;
  auto recorded = recordKey(*store, name, uid, key);
  if (!recorded) return std::unexpected(recorded.error());
  return replaced || *recorded;
}

Result<void> AppServices::checkServiceRecord(std::string_view name) {
  auto store = storage();
  if (!store) return utils::fail(Error::ConnectionFailed);
  auto record = serviceRecord(*store, appOfService(name), name);
  if (!record) return std::unexpected(record.error());
  return {};
}

Result<bool> AppServices::recordServiceKey(std::string_view name, std::string_view uid,
                                           std::string_view key) {
  auto store = storage();
  if (!store) return utils::fail(Error::ConnectionFailed);
  return recordKey(*store, name, uid, key);
}

std::string AppServices::appOfService(std::string_view name) const {
  for (const DbEntry& e : *databases()) {
    if (e.name == name) return e.app;
  }
  return {};
}

Result<bool> AppServices::recordKey(WbStorage& store, std::string_view name, std::string_view uid,
                                    std::string_view key) {
  const std::string app = appOfService(name);
  auto found = serviceRecord(store, app, name);
  if (!found) return std::unexpected(found.error());
  const std::optional<std::string>& record = *found;
  // Only the record of the login the workbench keeps for the service: a
  // user who connected with a login of their own has no record here.
  if (!record || bsonGetString(*record, "admin_uid").value_or("") != uid) return false;
  const std::string old_key(bsonGetString(*record, "admin_key").value_or(""));
  if (old_key == key) return true;
  const auto earlier = earlierAfter(old_key, earlierKeysOf(*record), key);
  BsonDocument list;
  for (size_t i = 0; i < earlier.size(); ++i) ORV_TRY(list.putString(std::to_string(i), earlier[i]));
  auto array = BsonArray::init(list.data());
  if (!array) return std::unexpected(array.error());
  // The earlier keys go first: a failure between the two writes leaves the
  // old key among them rather than lost.
  ORV_TRY(store.setServiceField(app, name, kEarlierKeysField, bson::Value(*array)));
  ORV_TRY(store.setServiceField(app, name, "admin_key", bson::Value(key)));
  return true;
}

Result<LoginRecovery> AppServices::recoverLogin(std::string_view name, size_t max_tries) {
  return name == kSystemDb ? recoverSystemDbLogin(max_tries) : recoverServiceLogin(name, max_tries);
}

Result<LoginRecovery> AppServices::recoverServiceLogin(std::string_view name, size_t max_tries) {
  {
    auto lease = pool_->acquire(name);
    if (lease) return LoginRecovery::current_key;
    if (lease.error() != Error::InvalidCredentials) return std::unexpected(lease.error());
  }
  // The earlier keys are the record's, kept for its admin_uid: a login
  // the user connected with has none.
  auto store = storage();
  if (!store) return LoginRecovery::no_key;
  const std::string uid = pool_->getUid(name);
  auto record = serviceRecord(*store, appOfService(name), name);
  if (!record) return std::unexpected(record.error());
  std::vector<std::string> earlier;
  std::string current;
  if (*record && bsonGetString(**record, "admin_uid").value_or("") == uid) {
    earlier = earlierKeysOf(**record);
    current = std::string(bsonGetString(**record, "admin_key").value_or(""));
  }
  if (earlier.size() > max_tries) earlier.resize(max_tries);
  for (const std::string& key : earlier) {
    pool_->setKey(name, key);
    auto lease = pool_->acquire(name);
    if (!lease && lease.error() == Error::InvalidCredentials) continue;
    if (!lease) {
      // Not a refusal of this key: the one held before stays, still refused.
      pool_->setKey(name, current);
      pool_->markKeyRefused(name, uid, current);
      return std::unexpected(lease.error());
    }
    lease->release(false);
    log::info(kScope, "'%.*s' took an earlier key of '%s' back: the workbench logs in with it",
              static_cast<int>(name.size()), name.data(), uid.c_str());
    ORV_TRY(recordKey(*store, name, uid, key));
    return LoginRecovery::earlier_key;
  }
  if (!earlier.empty()) {
    pool_->setKey(name, current);
    pool_->markKeyRefused(name, uid, current);
  }
  return LoginRecovery::no_key;
}

Result<LoginRecovery> AppServices::recoverSystemDbLogin(size_t max_tries) {
  std::optional<Credentials> login;
  {
    std::lock_guard lock(mu_);
    login = system_db_login_;
  }
  if (!login) return utils::fail(Error::ConnectionFailed);
  // The restored records name the services' keys of the backup's time, but
  // the services were not restored: the keys the pool holds are the ones
  // that work, and stay.
  const auto held = pool_->logins();
  auto found = connectWithEarlierKeys(*login, max_tries);
  if (!found) return std::unexpected(found.error());
  if (*found == LoginRecovery::no_key) return *found;
  ORV_TRY(loadDeployedServices());
  auto store = storage();
  const auto now = pool_->logins();
  for (const auto& h : held) {
    const bool restored_key = std::ranges::any_of(now, [&](const auto& n) {
      return n.name == h.name && n.uid == h.uid && n.key != h.key;
    });
    if (h.name == kSystemDb || !restored_key) continue;
    pool_->setKey(h.name, h.key);
    if (!store) continue;
    if (auto kept = recordKey(*store, h.name, h.uid, h.key); !kept) {
      log::warn(kScope, "the record of '%s' keeps the key of the restored data: %s",
                h.name.c_str(), log::errorText(kept.error()));
    }
  }
  return *found;
}

Result<LoginRecovery> AppServices::connectWithEarlierKeys(const Credentials& login,
                                                          size_t max_tries) {
  auto connected = connectSystemDb(login.uid, login.key);
  if (connected) return LoginRecovery::current_key;
  if (connected.error() != Error::InvalidCredentials) return std::unexpected(connected.error());
  auto earlier = loadEarlierKeys(login.uid);
  if (earlier.size() > max_tries) earlier.resize(max_tries);
  for (const std::string& key : earlier) {
    connected = connectSystemDb(login.uid, key);
    if (!connected && connected.error() == Error::InvalidCredentials) continue;
    if (!connected) return std::unexpected(connected.error());
    log::info(kScope, "the system database took an earlier key of '%s' back: the workbench "
              "logs in with it", login.uid.c_str());
    ORV_TRY(saveSystemDbKey(login.uid, key, login.key));
    // The records of the data's time name the system database's key of
    // that time; they must name the one that works.
    if (auto store = storage()) {
      if (auto recorded = recordKey(*store, kSystemDb, login.uid, key); !recorded) {
        log::warn(kScope, "the system database's record keeps its old key: %s",
                  log::errorText(recorded.error()));
      }
    }
    return LoginRecovery::earlier_key;
  }
  // A records store still held came from the server before its restart:
  // its connection is gone, and each use would log in once more with the
  // refused key.
  pool_->markKeyRefused(kSystemDb, login.uid, login.key);
  {
    std::lock_guard connect_lock(connect_mu_);
    setStorage(nullptr);
  }
  log::error(kScope, "the system database refuses the key of '%s' and the %zu earlier keys "
             "tried: connect again with the key it holds", login.uid.c_str(), earlier.size());
  return LoginRecovery::no_key;
}

void AppServices::disconnectDb(int64_t index) {
  if (auto name = databaseName(index)) pool_->unregister(*name);
}

void AppServices::disconnectByName(std::string_view name) { pool_->disconnect(name); }

std::optional<uint16_t> AppServices::getPortForService(std::string_view name) {
  return pool_->getPort(name);
}

Result<void> AppServices::waitForPort(uint16_t port, uint32_t max_retries) {
  // Same bound as one attempt per second, but a service that opens its port
  // early is seen within milliseconds.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(max_retries);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (ok) return {};
    }
    if (Clock::now() >= deadline) return utils::fail(Error::PortNotReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- start-up ------------------------------------------------------------------

void AppServices::tryAutoConnect() {
  if (hasStorage()) {
    log::info(kScope, "tryAutoConnect: already connected, skipping");
    return;
  }
  auto creds = loadCredentials();
  if (!creds) return;
  auto connected = connectWithEarlierKeys(*creds, kEarlierKeyTriesAtStart);
  if (!connected && connected.error() == Error::PermissionDenied) {
    log::warn(kScope, "Auto-connect to system DB refused: '%s' in %s is not an admin of the "
              "system database, and the workbench opens only for an admin login: connect with "
              "an admin's user id and key", creds->uid.c_str(), credentialsPath().c_str());
    return;
  }
  if (!connected) {
    log::warn(kScope, "Auto-connect to system DB failed: %s", log::errorText(connected.error()));
    return;
  }
  if (*connected == LoginRecovery::no_key) {
    log::warn(kScope, "Auto-connect to system DB failed: it refuses the key of '%s' in %s (data "
              "restored from a backup holds the key of the backup's time): connect with the key "
              "'%s' had then", creds->uid.c_str(), credentialsPath().c_str(), creds->uid.c_str());
    return;
  }
  if (!bringUpDeployedServices()) return;
  log::info(kScope, "Auto-connected to system DB");
}

bool AppServices::bringUpDeployedServices() {
  migrateServicesToApps();
  if (auto loaded = loadDeployedServices(); !loaded) {
    log::warn(kScope, "failed to load deployed services: %s", log::errorText(loaded.error()));
    return false;
  }
  ensureServicesRunning();
  return true;
}

void AppServices::reloadDeployedServices() {
  if (auto loaded = loadDeployedServices(); !loaded) {
    log::warn(kScope, "failed to reload deployed services: %s", log::errorText(loaded.error()));
  }
}

Result<void> AppServices::loadDeployedServices() {
  auto store = storage();
  if (!store) return {};
  std::vector<DbEntry> next;
  auto registerFrom = [&](const DbEntry& e, std::string_view rec) {
    auto uid = bsonGetString(rec, "admin_uid");
    auto key = bsonGetString(rec, "admin_key");
    if (!uid || !key) return;
    pool_->registerService(e.name, e.host, e.port, *uid, *key, false);
    pool_->setRole(e.name, "admin");
  };

  auto apps = store->list(Store::apps);
  if (!apps) return std::unexpected(apps.error());
  for (const storage::Document& app : *apps) {
    auto doc = BsonDocument::init(app.value);
    if (!doc) continue;
    auto name = doc->getString("name");
    if (!name) return std::unexpected(name.error());
    if (!*name) continue;
    auto field = doc->getField("services");
    if (!field) return std::unexpected(field.error());
    if (!*field) continue;
    const BsonArray* services = (*field)->getIf<BsonArray>();
    if (services == nullptr) return utils::fail(Error::TypeMismatch);
    bson::ElementReader r = services->elements();
    while (true) {
      auto e = r.next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      const BsonDocument* rec = (*e)->value.getIf<BsonDocument>();
      if (rec == nullptr) continue;
      auto entry = entryFromRecord(rec->data(), **name);
      if (!entry) continue;
      next.push_back(*entry);
      registerFrom(*entry, rec->data());
    }
  }

  // A failed read keeps the registry as it is: half of it would drop the
  // services (the system database among them) that only this store lists.
  auto legacy = store->list(Store::services);
  if (!legacy) return std::unexpected(legacy.error());
  {
    for (const storage::Document& rec : *legacy) {
      auto entry = entryFromRecord(rec.value, "");
      if (!entry) continue;
      bool listed = false;
      for (const DbEntry& e : next) listed = listed || e.name == entry->name;
      if (listed) continue;
      // The system database lives where the configuration says, whatever
      // its record holds.
      if (entry->name == kSystemDb && !bsonGetString(rec.value, "host")) {
        entry->host = config_.system_db.host;
        entry->label = entry->host + ":" + std::to_string(entry->port);
      }
      next.push_back(*entry);
      registerFrom(*entry, rec.value);
    }
  }
  setDatabases(std::move(next));
  return {};
}

std::optional<std::pair<std::string, int32_t>> AppServices::serviceState(std::string_view app,
                                                                         std::string_view name) {
  if (!service_manager_) return std::nullopt;
  auto st = service_manager_->status(app, name);
  if (!st) return std::nullopt;
  return std::make_pair(std::string(service_manager::stateName(st->state)), st->pid.value_or(0));
}

bool AppServices::createDefaultAppDir() {
  // Without a service manager there is nowhere to put the app.
  if (!service_manager_) return false;
  if (auto made = service_manager_->createAppDir("default"); !made) {
    log::warn(kScope, "failed to create the default app's folder: %s", log::errorText(made.error()));
    return false;
  }
  return true;
}

void AppServices::ensureServicesRunning() {
  auto store = storage();
  if (!service_manager_ || !store) return;
  const bool query_node = role() == "query";
  for (const DbEntry& e : *databases()) {
    // The workbench never starts its own system database.
    if (e.name == kSystemDb) continue;
    auto rec = store->findByField(Store::services, "name", e.name);
    std::optional<std::string> type;
    if (rec && *rec) {
      type = std::string(bsonGetString((*rec)->value, "service_type").value_or("standalone"));
    } else if (!e.app.empty()) {
      // A replica deployed into an app is recorded there, not in
      // "wbservices": its entry tells its type.
      if (auto app = store->getApp(e.app); app && *app) {
        forEachAppService((*app)->value, [&](std::string_view, std::string_view svc) {
          if (!type && bsonGetString(svc, "name") == e.name) {
            type = std::string(bsonGetString(svc, "service_type").value_or("standalone"));
          }
        });
      }
    }
    if (query_node && type != "query") {
      log::warn(kScope, "ensureServicesRunning: skipping '%s' (wrong service_type) on query node",
                e.name.c_str());
      continue;
    }
    if (!query_node && type == "query") {
      log::warn(kScope, "ensureServicesRunning: skipping '%s' (service_type=query) on command node",
                e.name.c_str());
      continue;
    }
    auto st = service_manager_->status(e.app, e.name);
    if (!st) {
      log::warn(kScope, "ensureServicesRunning: status check failed for '%s'", e.name.c_str());
      continue;
    }
    if (st->state == service_manager::ServiceState::running) {
      log::info(kScope, "ensureServicesRunning: '%s' already running (pid=%d)", e.name.c_str(),
                st->pid.value_or(0));
      continue;
    }
    // Stopped on request since this process started: a later login to the
    // system database does not undo that, as the watchdog does not.
    if (service_manager_->stopRequested(e.app, e.name)) {
      log::info(kScope, "ensureServicesRunning: '%s' was stopped on request, left stopped",
                e.name.c_str());
      continue;
    }
    // Judged as every start: one whose ports another service's records
    // hold stays down (said in the log and the services list) rather than
    // take them, whichever of the two comes first in the list.
    if (judgeStart(e.app, e.name, "started at connect")) continue;
    log::info(kScope, "ensureServicesRunning: spawning '%s' (app='%s')", e.name.c_str(),
              e.app.c_str());
    if (auto started = service_manager_->start(e.app, e.name); !started) {
      log::warn(kScope, "ensureServicesRunning: failed to start '%s': %s", e.name.c_str(),
                log::errorText(started.error()));
      continue;
    }
    if (!waitForPort(e.port, 10)) {
      log::warn(kScope, "ensureServicesRunning: '%s' not ready after timeout", e.name.c_str());
    }
  }
}

void AppServices::migrateServicesToApps() {
  auto store = storage();
  if (!store) return;
  auto records = store->list(Store::services);
  if (!records) return;
  std::vector<const storage::Document*> legacy;
  for (const storage::Document& rec : *records) {
    if (bsonGetString(rec.value, "name") == kSystemDb) continue;
    // A query node's replica deployed without an app is kept here on
    // purpose, its folder under DATA/services: filed under "default" it
    // would be looked for under that app's folder and never found again.
    if (bsonGetString(rec.value, "service_type") == "query") continue;
    legacy.push_back(&rec);
  }
  if (legacy.empty()) return;
  log::info(kScope, "Migrating %zu services from wbservices to wbapps (default app)",
            legacy.size());
  auto app = store->getApp("default");
  // An app record that could not be read is not a missing one: a second
  // "default" app would be made.
  if (!app) {
    log::warn(kScope, "migration: the default app could not be read: %s",
              log::errorText(app.error()));
    return;
  }
  if (!*app) {
    if (!createDefaultAppDir()) return;
    const std::string path = config_.getDataDir() + "/apps/default";
    if (!store->putApp("default", "Migrated services", path, 0)) return;
  }
  for (const storage::Document* rec : legacy) {
    auto name = bsonGetString(rec->value, "name");
    if (!name) continue;
    const std::string n(*name);
    // The reply's leading "key" element is the server's, not the record's.
    auto record = storage::withoutReplyKey(rec->value);
    auto added = record ? store->addServiceToApp("default", *record)
                        : Result<void>(std::unexpected(record.error()));
    if (!added) {
      log::warn(kScope, "migration: failed to add '%s' to default app: %s", n.c_str(),
                log::errorText(added.error()));
      continue;
    }
    if (auto removed = store->remove(Store::services, rec->key); !removed) {
      log::warn(kScope, "migration: the legacy record of '%s' stays: %s", n.c_str(),
                log::errorText(removed.error()));
      continue;
    }
    log::info(kScope, "migrated service '%s' to default app", n.c_str());
  }
  store->flush();
  log::info(kScope, "Migration complete");
}

void forEachAppService(std::string_view app_record,
                       const std::function<void(std::string_view, std::string_view)>& fn) {
  auto doc = BsonDocument::init(app_record);
  if (!doc) return;
  auto name = doc->getString("name");
  if (!name || !*name) return;
  auto field = doc->getField("services");
  if (!field || !*field) return;
  const BsonArray* services = (*field)->getIf<BsonArray>();
  if (services == nullptr) return;
  bson::ElementReader r = services->elements();
  while (true) {
    auto e = r.next();
    if (!e || !*e) return;
    const BsonDocument* rec = (*e)->value.getIf<BsonDocument>();
    if (rec != nullptr) fn(**name, rec->data());
  }
}

}  // namespace tasks::services
