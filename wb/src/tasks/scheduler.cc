#include "wb/src/tasks/scheduler.h"

#include <algorithm>
#include <chrono>

#include "lib/bson/document.h"
#include "lib/orvane_client/orql/parser.h"
#include "lib/utils/cron.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/process_util.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/snapshot.h"

namespace tasks::scheduler {

using bson::document::BsonDocument;
using storage::Store;
using utils::Error;
namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "scheduler";
constexpr std::string_view kSystemDb = "systemdb";
constexpr int64_t kMsPerDay = 86'400'000;
// Pauses inside tasks: the server needs a moment to settle after a mode
// change.
constexpr int64_t kGcSettleMs = 2'000;
constexpr int kOnlineAttempts = 3;
constexpr int64_t kOnlineRetryMs = 1'000;
constexpr int kLoginAgainAttempts = 30;

int len(std::string_view s) { return static_cast<int>(s.size()); }

// The server's message of the refusal that ended the task this thread
// runs (each task runs on one worker thread from start to end).
thread_local std::string t_refusal;

// A record key as text, for the queue's ids.
std::string keyText(storage::Key key) {
  std::string out;
  for (int shift = 124; shift >= 0; shift -= 4) {
    out.push_back("0123456789abcdef"[static_cast<unsigned>(key >> shift) & 0xf]);
  }
  return out;
}

// Marks of a run in a schedule record.
constexpr std::string_view kRunning = "running";

// `record` without its fields named in `drop` (the server's reply key is
// dropped too), then the elements of `add` appended.
utils::Result<std::string> withFields(std::string_view record,
                                      std::initializer_list<std::string_view> drop,
                                      const BsonDocument& add) {
  auto body = storage::withoutReplyKey(record);
  if (!body) return std::unexpected(body.error());
  auto src = BsonDocument::init(*body);
  if (!src) return std::unexpected(src.error());
  BsonDocument out;
  bson::document::ElementReader reader = src->elements();
  while (true) {
    auto el = reader.next();
    if (!el) return std::unexpected(el.error());
    if (!*el) break;
    if (std::ranges::find(drop, (*el)->name) != drop.end()) continue;
    ORV_TRY(out.put((*el)->name, (*el)->value));
  }
  auto more = BsonDocument::init(add.data());
  if (!more) return std::unexpected(more.error());
  bson::document::ElementReader extra = more->elements();
  while (true) {
    auto el = extra.next();
    if (!el) return std::unexpected(el.error());
    if (!*el) break;
    ORV_TRY(out.put((*el)->name, (*el)->value));
  }
  return std::string(out.data());
}

// The run fields a rewrite sets: the status and, for a failure, why.
struct RunMark {
  std::string_view status;
  std::string_view error;
};

// The schedule record `record` as the scheduler writes it: the fields it
// knows, updated at `now_ms`, next run at `next_ms`; with `run`, a run
// at `now_ms` with that status (else the earlier run's time and outcome).
utils::Result<std::string> rewritten(std::string_view record, int64_t now_ms, int64_t next_ms,
                                     const std::optional<RunMark>& run) {
  BsonDocument d;
  for (std::string_view f : {"name", "service", "task_type", "cron_expr"}) {
    if (auto v = bsonGetString(record, f)) ORV_TRY(d.putString(f, *v));
  }
  ORV_TRY(d.putBool("enabled", bsonGetBool(record, "enabled").value_or(true)));
  for (std::string_view f : {"backup_path", "target_path", "manifest", "description"}) {
    if (auto v = bsonGetString(record, f)) ORV_TRY(d.putString(f, *v));
  }
  ORV_TRY(d.putInt64("created_at", bsonGetInt64(record, "created_at").value_or(0)));
  ORV_TRY(d.putInt64("updated_at", now_ms));
  ORV_TRY(d.putInt64("last_run_at",
                     run ? now_ms : bsonGetInt64(record, "last_run_at").value_or(0)));
  ORV_TRY(d.putInt64("next_run_at", next_ms));
  if (run) {
    ORV_TRY(d.putString("last_run_status", run->status));
    if (!run->error.empty()) ORV_TRY(d.putString("last_run_error", run->error));
  } else {
    for (std::string_view f : {"last_run_status", "last_run_error"}) {
      if (auto v = bsonGetString(record, f)) ORV_TRY(d.putString(f, *v));
    }
  }
  return std::string(d.data());
}

// The stored schedule record `key` of the record `listed` (among those of
// its name, else among all), or nullopt when it is gone. REQUIRES: the
// schedules' lock held.
utils::Result<std::optional<storage::Document>> storedSchedule(storage::WbStorage& store,
                                                               storage::Key key,
                                                               std::string_view listed) {
  // The routes reach no record without a name, but a stored one runs.
  auto name = bsonGetString(listed, "name");
  auto found = name ? store.listWhere(Store::schedules, "name", *name)
                    : store.list(Store::schedules);
  if (!found) return std::unexpected(found.error());
  for (auto& doc : *found) {
    if (doc.key == key) return std::optional(std::move(doc));
  }
  return std::nullopt;
}

// The value of the first top-level element `field` of one of the types,
// or nothing (also for a malformed document).
std::optional<bson::document::Value> firstOfKind(std::string_view doc, std::string_view field,
                                                 std::initializer_list<bson::document::ValueKind> kinds) {
  auto d = BsonDocument::init(doc);
  if (!d) return std::nullopt;
  bson::document::ElementReader reader = d->elements();
  while (true) {
    auto el = reader.next();
    if (!el || !*el) return std::nullopt;
    if ((*el)->name != field) continue;
    for (auto k : kinds) {
      if ((*el)->value.kind() == k) return (*el)->value;
    }
  }
}

// What the server's error text says: the "message" of its error object
// ({"code","error","message"}), else the whole text; empty for no text.
// With `bare_name_says_nothing`, also empty for a message that only
// repeats the object's "error" name, as a refused login's mostly does:
// the error the run names says as much.
std::string serverMessage(const std::optional<std::string>& text,
                          bool bare_name_says_nothing = false) {
  if (!text || text->empty()) return {};
  auto parsed = utils::json::parse(*text);
  if (!parsed || !parsed->isObject()) return *text;
  const auto* m = parsed->find("message");
  if (m == nullptr || !m->isString() || m->asString().empty()) return *text;
  const auto* name = parsed->find("error");
  if (bare_name_says_nothing && name != nullptr && name->isString() &&
      name->asString() == m->asString()) {
    return {};
  }
  return m->asString();
}

}  // namespace

// ---- free helpers -------------------------------------------------------------

std::optional<std::string_view> bsonGetString(std::string_view doc, std::string_view field) {
  auto v = firstOfKind(doc, field, {bson::document::ValueKind::string});
  if (!v) return std::nullopt;
  return *v->getIf<std::string_view>();
}

std::optional<int32_t> bsonGetInt32(std::string_view doc, std::string_view field) {
  auto v = firstOfKind(doc, field, {bson::document::ValueKind::int32});
  if (!v) return std::nullopt;
  return *v->getIf<int32_t>();
}

std::optional<int64_t> bsonGetInt64(std::string_view doc, std::string_view field) {
  auto v = firstOfKind(doc, field,
                       {bson::document::ValueKind::int64, bson::document::ValueKind::datetime});
  if (!v) return std::nullopt;
  if (auto* i = v->getIf<int64_t>()) return *i;
  return v->getIf<bson::types::DateTime>()->ms;
}

std::optional<bool> bsonGetBool(std::string_view doc, std::string_view field) {
  auto v = firstOfKind(doc, field, {bson::document::ValueKind::boolean});
  if (!v) return std::nullopt;
  return *v->getIf<bool>();
}

std::string vlogSelection(std::string_view listing) {
  std::string ids;
  size_t pos = 0;
  while (pos + 5 <= listing.size()) {
    auto doc = BsonDocument::init(listing.substr(pos));
    if (!doc) break;
    const size_t size = doc->data().size();
    if (auto id = bsonGetInt32(doc->data(), "vlog_id"); id && *id >= 0 && *id <= 255) {
      ids.push_back(static_cast<char>(*id));
    }
    pos += size;
  }
  return ids;
}

std::string resolveTemplateVars(int64_t now_ms, std::string_view text) {
  const int64_t today = (now_ms >= 0 ? now_ms / kMsPerDay : (now_ms - kMsPerDay + 1) / kMsPerDay) *
                        kMsPerDay;
  const std::pair<std::string_view, int64_t> vars[] = {
      {"${today}", today},
      {"${yesterday}", today - kMsPerDay},
      {"${tomorrow}", today + kMsPerDay},
      {"${now}", now_ms},
      {"${week_ago}", now_ms - 604'800'000},
      {"${month_ago}", now_ms - 2'592'000'000},
  };
  std::string out(text);
  for (const auto& [name, value] : vars) {
    const std::string number = std::to_string(value);
    // Values hold no "${", so searching from the start always ends.
    for (size_t at = out.find(name); at != std::string::npos; at = out.find(name)) {
      out.replace(at, name.size(), number);
    }
  }
  return out;
}

std::optional<std::string> extractYamlField(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    if (line.size() < key.size() + 2) continue;
    if (!line.starts_with(key) || line[key.size()] != ':') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

void applySample(ServiceMetrics& m, uint64_t rss_bytes, uint64_t cpu_time_us, int64_t now_ms) {
  m.rss_bytes = rss_bytes;
  if (m.prev_tick_ms > 0 && m.prev_cpu_time_us != 0 && now_ms - m.prev_tick_ms > 0) {
    // A lower CPU time than before means the process was restarted.
    const uint64_t used = cpu_time_us >= m.prev_cpu_time_us ? cpu_time_us - m.prev_cpu_time_us : 0;
    const int64_t elapsed_us = (now_ms - m.prev_tick_ms) * 1000;
    m.cpu_percent = static_cast<double>(used) / static_cast<double>(elapsed_us) * 100.0;
  }
  m.prev_cpu_time_us = cpu_time_us;
  m.prev_tick_ms = now_ms;
}

// ---- life cycle -------------------------------------------------------------------

Scheduler::Scheduler(std::shared_ptr<storage::WbStorage> storage,
                     service_manager::ServiceManager* service_manager, int64_t check_interval_ms)
    : service_manager_(service_manager),
      check_interval_ms_(check_interval_ms),
      storage_(std::move(storage)) {
  timeouts_.connect_timeout_ms = 5'000;
  timeouts_.operation_timeout_ms = kTaskOperationTimeoutMs;
  stats_timeouts_.connect_timeout_ms = 5'000;
  stats_timeouts_.operation_timeout_ms = kStatsOperationTimeoutMs;
}

std::unique_ptr<Scheduler> Scheduler::init(std::shared_ptr<storage::WbStorage> storage,
                                           service_manager::ServiceManager* service_manager,
                                           int64_t check_interval_ms) {
  return std::unique_ptr<Scheduler>(
      new Scheduler(std::move(storage), service_manager, check_interval_ms));
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    // A task or statistics exchange blocked on a service that does not
    // answer would otherwise hold the stop up to its time limit. No lock of
    // the scheduler is held here, and the group's lock only for the sweep.
    interrupts_->interruptAll();
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> workers;
    {
      // Queued work is dropped; running tasks end at their next pause or
      // exchange, which the interruption fails at once.
      std::lock_guard lock(jobs_mu_);
      jobs_stopping_ = true;
      workers = std::move(workers_);
    }
    jobs_cv_.notify_all();
    for (auto& w : workers) w.join();
  });
}

void Scheduler::setStorage(std::shared_ptr<storage::WbStorage> storage) {
  std::shared_ptr<storage::WbStorage> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(storage_);
    storage_ = std::move(storage);
  }
}

std::shared_ptr<storage::WbStorage> Scheduler::storage() const {
  std::lock_guard lock(mu_);
  return storage_;
}

void Scheduler::setAppServices(services::AppServices* registry) {
  std::lock_guard lock(mu_);
  app_services_ = registry;
}

void Scheduler::setSleepForTesting(SleepFn fn) {
  std::lock_guard lock(mu_);
  sleep_fn_ = std::move(fn);
}

void Scheduler::setTimeoutsForTesting(const orvane_client::TimeoutConfig& config,
                                      std::optional<orvane_client::TimeoutConfig> stats) {
  std::lock_guard lock(mu_);
  timeouts_ = config;
  stats_timeouts_ = stats.value_or(config);
}

void Scheduler::watchServiceWithApp(std::string_view app, std::string_view name) {
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(entries_, name, &WatchdogEntry::name);
    if (it != entries_.end() && it->app == app) return;
    if (it == entries_.end()) {
      WatchdogEntry e;
      e.name = std::string(name);
      e.app = std::string(app);
      entries_.push_back(std::move(e));
      return;
    }
    // Names are unique across apps, so the name now belongs to a service
    // deployed in another app: the earlier one's failures and samples are
    // not this one's.
    *it = WatchdogEntry{};
    it->name = std::string(name);
    it->app = std::string(app);
  }
  forgetSamples(name);
}

void Scheduler::unwatchService(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const WatchdogEntry& e) { return e.name == name; });
  }
  forgetSamples(name);
}

void Scheduler::forgetSamples(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    metrics_.erase(std::string(name));
  }
  // Not under mu_: statistics take stats_mu_ first, then mu_.
  std::lock_guard lock(stats_mu_);
  stats_clients_.erase(std::string(name));
  ++stats_epoch_;
}

bool Scheduler::watching(std::string_view app, std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(entries_,
                             [&](const WatchdogEntry& e) { return e.name == name && e.app == app; });
}

std::optional<ServiceMetrics> Scheduler::getServiceMetrics(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = metrics_.find(std::string(name));
  if (it == metrics_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Scheduler::appForService(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.name == name) return e.app;
  }
  return std::nullopt;
}

std::string Scheduler::serviceApp(std::string_view name) const {
  services::AppServices* registry;
  {
    std::lock_guard lock(mu_);
    registry = app_services_;
  }
  // The registry holds the services deployed now (services loaded by a
  // connection made after start-up are not watched, yet it knows them).
  if (registry != nullptr) {
    for (const services::DbEntry& e : *registry->databases()) {
      if (e.name == name) return e.app;
    }
  }
  if (auto watched = appForService(name)) return *watched;
  return "";
}

std::vector<WatchdogEntry> Scheduler::watchdogEntries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void Scheduler::startTasks() {
  log::info(kScope, "scheduler started (interval: %lldms)",
            static_cast<long long>(check_interval_ms_));
  thread_ = std::thread([this] { runLoop(); });
}

bool Scheduler::pause(int64_t ms) {
  SleepFn fn;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    fn = sleep_fn_;
  }
  if (fn) return fn(ms);
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Scheduler::runLoop() {
  while (true) {
    tick();
    std::unique_lock lock(mu_);
    if (stop_cv_.wait_for(lock, std::chrono::milliseconds(check_interval_ms_),
                          [this] { return stopping_; })) {
      return;
    }
  }
}

void Scheduler::tick() {
  std::unique_lock tick_lock(tick_mu_, std::try_to_lock);
  if (!tick_lock.owns_lock()) {
    log::info(kScope, "tick: previous tick still running, skipping");
    return;
  }
  if (service_manager_ != nullptr) {
    watchdogPass();
    sampleSystemDb();
  }
  auto store = storage();
  if (!store) {
    log::warn(kScope, "tick: storage is null, skipping schedule scan");
    return;
  }
  if (left_runs_recorded_in_.lock() != store && recordLeftRuns(*store)) {
    left_runs_recorded_in_ = store;
  }
  pruneStats(*store, utils::time::nowMillis());
  scanSchedules(*store);
}

bool Scheduler::recordLeftRuns(storage::WbStorage& store) {
  auto marked = store.listWhere(Store::schedules, "last_run_status", kRunning);
  if (!marked) {
    log::warn(kScope, "runs left marked running could not be read (tried again at the next "
              "tick): %s", log::errorText(marked.error()));
    return false;
  }
  BsonDocument outcome;
  if (!outcome.putString("last_run_status", "failed") ||
      !outcome.putString("last_run_error", kInterruptedByStop)) {
    return false;
  }
  for (const storage::Document& rec : *marked) {
    const std::string name(bsonGetString(rec.value, "name").value_or("?"));
    auto held = store.lockSchedules();
    auto stored = storedSchedule(store, rec.key, rec.value);
    // Changed since it was listed: a run of this process ended or started.
    if (!stored || !*stored || (*stored)->value != rec.value) continue;
    {
      // A run of this scheduler keeps its job until its outcome is written.
      std::lock_guard lock(jobs_mu_);
      if (job_ids_.contains("schedule:" + keyText(rec.key))) continue;
    }
    auto doc = withFields(rec.value, {"last_run_status", "last_run_error"}, outcome);
    auto written = doc ? store.update(Store::schedules, rec.key, *doc)
                       : utils::Result<void>(std::unexpected(doc.error()));
    if (!written) {
      log::error(kScope, "failed to record the interrupted run of '%s': %s", name.c_str(),
                 log::errorText(written.error()));
      continue;
    }
    store.flush();
    log::warn(kScope, "schedule '%s': its run was left unfinished by an earlier stop of the "
              "workbench; recorded failed", name.c_str());
  }
  return true;
}

void Scheduler::pruneStats(storage::WbStorage& store, int64_t now_ms) {
  if (stats_pruned_at_ms_ != 0 && now_ms - stats_pruned_at_ms_ < kStatsPruneIntervalMs &&
      now_ms >= stats_pruned_at_ms_) {
    return;
  }
  const int64_t cutoff = now_ms - kStatsRetentionMs;
  uint64_t removed = 0;
  for (uint32_t batch = 0; batch < kStatsPruneBatchesPerTick; ++batch) {
    auto n = store.removeBelow(Store::stats, "ts", cutoff, kStatsPruneBatch);
    if (!n) {
      // Tried again at the next tick.
      log::warn(kScope, "statistics clean-up failed after %llu snapshots: %s",
                static_cast<unsigned long long>(removed), log::errorText(n.error()));
      break;
    }
    removed += *n;
    if (*n < kStatsPruneBatch) {
      stats_pruned_at_ms_ = now_ms;
      break;
    }
  }
  if (removed > 0) {
    store.flush();
    log::info(kScope, "removed %llu statistics snapshots older than %lld ms",
              static_cast<unsigned long long>(removed), static_cast<long long>(kStatsRetentionMs));
  }
}

// ---- watchdog ------------------------------------------------------------------

void Scheduler::updateEntry(const WatchdogEntry& entry) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    // An entry replaced meanwhile (the name deployed in another app) keeps
    // its own state.
    if (e.name == entry.name && e.app == entry.app) {
      e.backoff_ms = entry.backoff_ms;
      e.consecutive_failures = entry.consecutive_failures;
      e.failed = entry.failed;
      return;
    }
  }
}

void Scheduler::sampleMetrics(const std::string& name, int32_t pid) {
  const auto sample = process_util::getProcessMetrics(pid);
  const int64_t now = utils::time::monotonicMillis();
  std::lock_guard lock(mu_);
  applySample(metrics_[name], sample.rss_bytes, sample.cpu_time_us, now);
}

void Scheduler::watchdogPass() {
  const std::vector<WatchdogEntry> entries = watchdogEntries();
  for (WatchdogEntry entry : entries) {
    if (entry.failed) continue;
    const std::string& name = entry.name;
    // A service a user stopped stays stopped until a user starts it.
    if (service_manager_->stopRequested(entry.app, name)) continue;
    auto status = service_manager_->status(entry.app, name);
    if (!status) {
      log::warn(kScope, "watchdog: status check failed for '%s'", name.c_str());
      continue;
    }
    if (status->state == service_manager::ServiceState::running) {
      if (entry.consecutive_failures > 0) {
        log::info(kScope, "watchdog: '%s' recovered after %u restart attempts", name.c_str(),
                  entry.consecutive_failures);
        entry.consecutive_failures = 0;
        entry.backoff_ms = 0;
        updateEntry(entry);
      }
      if (status->pid) sampleMetrics(name, *status->pid);
      // On the service's lane: a service slow to answer holds up no other.
      enqueueStats(name);
      continue;
    }
    ++entry.consecutive_failures;
    if (entry.consecutive_failures > kMaxRestartAttempts) {
      log::error(kScope, "watchdog: '%s' failed %u consecutive times, giving up", name.c_str(),
                 entry.consecutive_failures);
      entry.failed = true;
      updateEntry(entry);
      continue;
    }
    entry.backoff_ms =
        entry.backoff_ms == 0 ? kFirstBackoffMs : std::min(entry.backoff_ms * 2, kMaxBackoffMs);
    updateEntry(entry);
    log::info(kScope, "watchdog: '%s' is down (attempt %u/%u), restarting in %lldms",
              name.c_str(), entry.consecutive_failures, kMaxRestartAttempts,
              static_cast<long long>(entry.backoff_ms));
    if (!pause(entry.backoff_ms)) return;
    // The user may have stopped it during the pause, or undeployed it (and
    // maybe deployed another service of that name).
    if (service_manager_->stopRequested(entry.app, name) || !watching(entry.app, name)) continue;
    // Judged as every start (the registry logs and keeps a refusal): a
    // service whose ports another service's records hold stays down and
    // counts as a failed attempt, rather than take them.
    services::AppServices* registry;
    {
      std::lock_guard lock(mu_);
      registry = app_services_;
    }
    if (registry != nullptr && registry->judgeStart(entry.app, name, "restarted by the watchdog")) {
      continue;
    }
    auto started = service_manager_->start(entry.app, name);
    if (!started && started.error() != Error::AlreadyRunning) {
      log::error(kScope, "watchdog: failed to restart '%s': %s", name.c_str(),
                 log::errorText(started.error()));
    }
  }
}

void Scheduler::sampleSystemDb() {
  // Its statistics go into itself: nothing to do before it is connected.
  if (!storage() || appForService(kSystemDb)) return;
  // The workbench's records live there, so it is never restarted from
  // here; it is only looked at while the workbench runs its process.
  auto status = service_manager_->status("", kSystemDb);
  if (!status || status->state != service_manager::ServiceState::running || !status->pid) return;
  sampleMetrics(std::string(kSystemDb), *status->pid);
  enqueueStats(std::string(kSystemDb));
}

// ---- service connections and statistics -------------------------------------------

std::unique_ptr<admin_client::AdminClient> Scheduler::newClient(bool for_stats) const {
  auto client = admin_client::AdminClient::initDirect();
  client->setInterruptGroup(interrupts_);
  std::lock_guard lock(mu_);
  client->setTimeoutConfig(for_stats ? stats_timeouts_ : timeouts_);
  return client;
}

utils::Result<std::unique_ptr<admin_client::AdminClient>> Scheduler::connectToService(
    std::string_view name) {
  return connectToService(name, /*for_stats=*/false);
}

utils::Result<std::unique_ptr<admin_client::AdminClient>> Scheduler::connectToService(
    std::string_view name, bool for_stats) {
  auto store = storage();
  if (!store) return utils::fail(Error::ServiceNotFound);
  auto found = services::findServiceRecord(*store, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return utils::fail(Error::ServiceNotFound);
  const std::string& record = **found;
  auto uid = bsonGetString(record, "admin_uid");
  auto key = bsonGetString(record, "admin_key");
  if (!uid || !key) return utils::fail(Error::MissingCredentials);
  auto port = bsonGetInt32(record, "port");
  if (!port) return utils::fail(Error::MissingPort);
  auto conn = connection_pool::ConnectionPool::connectionString(
      "127.0.0.1", static_cast<uint16_t>(*port), *uid, *key, false);
  if (!conn) return utils::fail(conn.error());
  // A key the service refused is not sent again (each try counts towards
  // its lock-out of the workbench's address): the pool keeps that verdict.
  services::AppServices* registry;
  {
    std::lock_guard lock(mu_);
    registry = app_services_;
  }
  // Appended, not `"'" + std::string(...)`: g++ 12 warns falsely on that form.
  std::string login_of = "'";
  login_of.append(name).append("' refused the key kept for '").append(*uid).push_back('\'');
  if (registry != nullptr && registry->pool().isKeyRefused(name, *uid, *key)) {
    return refusedWith(login_of + " before; it is not sent again until it is changed",
                       Error::InvalidCredentials);
  }
  auto client = newClient(for_stats);
  auto login = client->connect(*conn);
  if (!login) {
    // The reason goes with the run's outcome: a refused key may also be
    // one replaced just after this tick read it.
    std::string why = serverMessage(client->lastError(), /*bare_name_says_nothing=*/true);
    if (login.error() == Error::InvalidCredentials) {
      if (registry != nullptr) registry->pool().markKeyRefused(name, *uid, *key);
      why = why.empty() ? login_of : login_of + ": " + why;
    }
    return refusedWith(std::move(why), login.error());
  }
  return client;
}

utils::Result<void> Scheduler::executeStats(std::string_view name, bool flush) {
  auto store = storage();
  if (!store) return utils::fail(Error::ServiceNotFound);
  const std::string key(name);
  // The kept connection is taken out for the exchange, so a service slow
  // to answer holds no lock others wait on.
  std::unique_ptr<admin_client::AdminClient> kept;
  uint64_t epoch;
  {
    std::lock_guard lock(stats_mu_);
    epoch = stats_epoch_;
    if (auto it = stats_clients_.find(key); it != stats_clients_.end()) {
      kept = std::move(it->second);
      stats_clients_.erase(it);
    }
  }
  utils::Result<std::string> got = utils::fail(Error::ConnectionFailed);
  if (kept) {
    got = kept->stats();
    // A kept connection that broke (service restarted, key changed) is
    // replaced once by a fresh login from the records.
    if (!got) kept.reset();
  }
  if (!got) {
    auto client = connectToService(name, /*for_stats=*/true);
    if (!client) return utils::fail(client.error());
    got = (*client)->stats();
    if (!got) return utils::fail(got.error());
    kept = std::move(*client);
  }
  std::string stats = std::move(*got);
  {
    std::lock_guard lock(stats_mu_);
    // Not kept when the service was forgotten or restored meanwhile.
    if (epoch == stats_epoch_) stats_clients_[key] = std::move(kept);
  }
  BsonDocument record;
  bson::types::Binary data{stats, bson::types::BinarySubtype::generic};
  ORV_TRY(record.putString("service", name));
  ORV_TRY(record.putInt64("ts", utils::time::nowMillis()));
  ORV_TRY(record.put("data", bson::document::Value(data)));
  ORV_TRY(store->saveStats(Store::stats, record.data()));
  if (flush) store->flush();
  log::info(kScope, "stats snapshot stored for '%.*s'", len(name), name.data());
  return {};
}

// ---- schedules --------------------------------------------------------------------

void Scheduler::scanSchedules(storage::WbStorage& store) {
  const int64_t now = utils::time::nowMillis();
  auto records = store.list(Store::schedules);
  if (!records) {
    log::error(kScope, "failed to list schedules: %s", log::errorText(records.error()));
    return;
  }
  log::info(kScope, "tick: found %zu schedule docs, now_ms=%lld", records->size(),
            static_cast<long long>(now));
  for (const storage::Document& rec : *records) {
    const std::string_view doc = rec.value;
    if (bsonGetBool(doc, "enabled") != std::optional<bool>(true)) continue;
    const int64_t next_run = bsonGetInt64(doc, "next_run_at").value_or(0);
    const std::string name(bsonGetString(doc, "name").value_or("?"));
    auto service = bsonGetString(doc, "service");
    auto task_type = bsonGetString(doc, "task_type");
    if (!service || !task_type) continue;
    // A cron expression that cannot give a next run would make the schedule
    // due on every tick: it is never run.
    const auto cron_text = bsonGetString(doc, "cron_expr");
    auto cron = cron_text ? utils::cron::Cron::parse(*cron_text)
                          : utils::Result<utils::cron::Cron>(utils::fail(Error::MissingCronExpr));
    if (!cron || !cron->nextRunAfter(now)) {
      log::warn(kScope, "tick: schedule '%s' has no usable cron expression ('%.*s'), skipped",
                name.c_str(), len(cron_text.value_or("")), cron_text.value_or("").data());
      continue;
    }
    if (next_run == 0) {
      // Created without a first run (the schedule routes store none).
      auto first = updateNextRun(rec.key, doc, now, nullptr);
      if (!first) {
        log::error(kScope, "failed to set the first run of '%s': %s", name.c_str(),
                   log::errorText(first.error()));
      } else if (*first) {
        log::info(kScope, "tick: schedule '%s' gets its first run", name.c_str());
      }
      continue;
    }
    if (next_run > now) {
      log::info(kScope, "tick: schedule '%s' not due yet (next_run=%lld, now=%lld)", name.c_str(),
                static_cast<long long>(next_run), static_cast<long long>(now));
      continue;
    }
    Job job;
    job.id = "schedule:" + keyText(rec.key);
    job.service = std::string(*service);
    job.scheduled = true;
    job.key = rec.key;
    job.record = std::string(doc);
    job.app = serviceApp(job.service);
    enqueue(std::move(job));
  }
}

// ---- task workers -----------------------------------------------------------------

void Scheduler::enqueue(Job job) {
  {
    std::lock_guard lock(jobs_mu_);
    if (jobs_stopping_ || job_ids_.contains(job.id)) return;
    if (jobs_.size() >= kMaxQueuedJobs) {
      log::warn(kScope, "task queue full (%zu waiting): '%s' waits for a later tick",
                jobs_.size(), job.id.c_str());
      return;
    }
    if (workers_.empty()) {
      for (size_t i = 0; i < kTaskWorkers; ++i) workers_.emplace_back([this] { workerLoop(); });
    }
    job_ids_.insert(job.id);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_all();
}

void Scheduler::enqueueStats(const std::string& service) {
  Job job;
  job.id = "stats:" + service;
  job.service = service;
  enqueue(std::move(job));
}

void Scheduler::workerLoop() {
  std::unique_lock lock(jobs_mu_);
  while (true) {
    // The oldest job whose service has nothing running.
    auto next = jobs_.end();
    jobs_cv_.wait(lock, [&] {
      if (jobs_stopping_) return true;
      next = std::ranges::find_if(jobs_, [&](const Job& j) {
        return !busy_services_.contains(j.service);
      });
      return next != jobs_.end();
    });
    if (jobs_stopping_) return;
    Job job = std::move(*next);
    jobs_.erase(next);
    busy_services_.insert(job.service);
    lock.unlock();
    // A statistics sample is not flushed per service: the system database
    // writes it out on its own interval, and one lost to a crash is only a
    // point missing from a chart.
    if (job.scheduled) {
      runScheduled(job);
    } else if (auto stats = executeStats(job.service, /*flush=*/false); !stats) {
      log::warn(kScope, "auto-stats for '%s' failed: %s", job.service.c_str(),
                log::errorText(stats.error()));
    }
    lock.lock();
    busy_services_.erase(job.service);
    job_ids_.erase(job.id);
    jobs_cv_.notify_all();
  }
}

void Scheduler::waitForTasks() {
  std::unique_lock lock(jobs_mu_);
  jobs_cv_.wait(lock, [&] { return job_ids_.empty() || jobs_stopping_; });
}

void Scheduler::runScheduled(const Job& job) {
  const std::string name(bsonGetString(job.record, "name").value_or("?"));
  const int64_t started = utils::time::nowMillis();
  auto marked = markStarted(job, started);
  if (!marked) {
    // Not run: nothing tells whether it still should.
    log::error(kScope, "schedule '%s' not run: its record could not be checked: %s",
               name.c_str(), log::errorText(marked.error()));
    return;
  }
  if (!*marked) {
    log::info(kScope, "schedule '%s' not run: disabled, changed or deleted, or its service "
              "undeployed or redeployed, since the tick listed it", name.c_str());
    return;
  }
  const std::string_view type = bsonGetString(job.record, "task_type").value_or("");
  log::info(kScope, "executing schedule '%s' (type: %.*s, service: %s)", name.c_str(), len(type),
            type.data(), job.service.c_str());
  t_refusal.clear();
  auto result = executeTask(job.record, job.app);
  RunOutcome ran;
  if (!result && interrupts_->interrupted()) {
    // Not the service's failure: the workbench stopped waiting for it.
    ran = RunOutcome{false, std::string(kInterruptedByStop)};
    log::warn(kScope, "schedule '%s' interrupted by the workbench's stop (%s); the service "
              "may still finish it", name.c_str(), log::errorText(result.error()));
  } else if (!result) {
    ran = RunOutcome{false, std::string(utils::errorName(result.error()))};
    if (!t_refusal.empty()) ran.error += ": " + t_refusal;
    log::error(kScope, "schedule '%s' failed: %s", name.c_str(), ran.error.c_str());
  }
  auto written = recordOutcome(job, started, ran);
  if (!written) {
    log::error(kScope, "failed to record the outcome of '%s': %s", name.c_str(),
               log::errorText(written.error()));
  } else if (!*written) {
    log::info(kScope, "schedule '%s' was deleted or rewritten while it ran: its outcome (%s) "
              "is not written over that", name.c_str(), ran.ok ? "ok" : "failed");
  }
}

utils::Result<std::optional<std::string>> Scheduler::markStarted(const Job& job,
                                                                 int64_t now_ms) {
  auto store = storage();
  if (!store) return utils::fail(Error::ServiceNotFound);
  auto cron_text = bsonGetString(job.record, "cron_expr");
  if (!cron_text) return utils::fail(Error::MissingCronExpr);
  auto cron = utils::cron::Cron::parse(*cron_text);
  if (!cron) return utils::fail(Error::InvalidCronExpr);
  auto next = cron->nextRunAfter(now_ms);
  if (!next) return utils::fail(Error::CronComputeFailed);
  auto marked = rewritten(job.record, now_ms, *next, RunMark{kRunning, ""});
  if (!marked) return std::unexpected(marked.error());

  auto held = store->lockSchedules();
  auto stored = storedSchedule(*store, job.key, job.record);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || (*stored)->value != job.record) return std::nullopt;
  // Undeploy and a redeploy disable the schedules, but a service replaced
  // in another app before that is not the one the schedule was listed for.
  if (serviceApp(job.service) != job.app) return std::nullopt;
  ORV_TRY(store->update(Store::schedules, job.key, *marked));
  store->flush();
  return std::move(*marked);
}

utils::Result<bool> Scheduler::recordOutcome(const Job& job, int64_t started_ms,
                                             const RunOutcome& ran) {
  auto store = storage();
  if (!store) return utils::fail(Error::ServiceNotFound);
  BsonDocument outcome;
  ORV_TRY(outcome.putString("last_run_status", ran.ok ? "ok" : "failed"));
  if (!ran.ok) ORV_TRY(outcome.putString("last_run_error", ran.error));
  auto held = store->lockSchedules();
  auto stored = storedSchedule(*store, job.key, job.record);
  if (!stored) return std::unexpected(stored.error());
  // A record written since without this run's mark (deleted, replaced
  // whole) stays as it is; one changed by the routes keeps the mark, and
  // the user's change stands beside the outcome.
  if (!*stored || bsonGetInt64((*stored)->value, "last_run_at") != started_ms ||
      bsonGetString((*stored)->value, "last_run_status") != std::optional(kRunning)) {
    return false;
  }
  auto doc = withFields((*stored)->value, {"last_run_status", "last_run_error"}, outcome);
  if (!doc) return std::unexpected(doc.error());
  ORV_TRY(store->update(Store::schedules, job.key, *doc));
  store->flush();
  return true;
}

std::unexpected<Error> Scheduler::refused(const admin_client::AdminClient& admin, Error error) {
  return refusedWith(serverMessage(admin.lastError()), error);
}

std::unexpected<Error> Scheduler::refusedWith(std::string why, Error error) {
  t_refusal = std::move(why);
  return utils::fail(error);
}

utils::Result<bool> Scheduler::updateNextRun(storage::Key key, std::string_view record,
                                             int64_t now_ms, const RunOutcome* ran) {
  auto store = storage();
  if (!store) return utils::fail(Error::ServiceNotFound);
  auto cron_text = bsonGetString(record, "cron_expr");
  if (!cron_text) return utils::fail(Error::MissingCronExpr);
  auto cron = utils::cron::Cron::parse(*cron_text);
  if (!cron) return utils::fail(Error::InvalidCronExpr);
  auto next = cron->nextRunAfter(now_ms);
  if (!next) return utils::fail(Error::CronComputeFailed);

  std::optional<RunMark> mark;
  if (ran != nullptr) mark = RunMark{ran->ok ? "ok" : "failed", ran->ok ? "" : ran->error};
  auto d = rewritten(record, now_ms, *next, mark);
  if (!d) return std::unexpected(d.error());
  // The record is written only as the one that was read: a delete or a
  // change made through the routes (or by undeploy) while the task ran
  // stands. The check and the write share the lock those writers take.
  auto held = store->lockSchedules();
  auto now_stored = storedSchedule(*store, key, record);
  if (!now_stored) return std::unexpected(now_stored.error());
  if (!*now_stored || (*now_stored)->value != record) return false;
  ORV_TRY(store->update(Store::schedules, key, *d));
  store->flush();
  return true;
}

utils::Result<void> Scheduler::executeTask(std::string_view record) {
  return executeTask(record, serviceApp(bsonGetString(record, "service").value_or("")));
}

utils::Result<void> Scheduler::executeTask(std::string_view record, std::string_view app) {
  const std::string_view type = bsonGetString(record, "task_type").value_or("");
  const std::string_view svc = bsonGetString(record, "service").value_or("");
  if (type == "backup") return executeBackup(record, svc);
  if (type == "restore") return executeRestore(record, svc, app);
  if (type == "snapshot") return executeSnapshot(record, svc);
  if (type == "stats") return executeStats(svc);
  if (type == "gc") return executeGc(svc);
  if (type == "truncate") return executeTruncate(svc);
  if (type == "export") return executeExport(record, svc);
  if (type == "import") return executeImport(record, svc);
  log::warn(kScope, "unknown task_type: %.*s", len(type), type.data());
  return {};
}

utils::Result<void> Scheduler::executeBackup(std::string_view record, std::string_view svc) {
  auto path = bsonGetString(record, "backup_path");
  if (!path) {
    log::error(kScope, "backup schedule for '%.*s' missing backup_path", len(svc), svc.data());
    return utils::fail(Error::MissingBackupPath);
  }
  auto client = connectToService(svc);
  if (!client) return utils::fail(client.error());
  auto summary = (*client)->backup(*path);
  if (!summary) return refused(**client, summary.error());
  log::info(kScope, "backup completed for '%.*s' to %.*s", len(svc), svc.data(), len(*path),
            path->data());
  return {};
}

utils::Result<void> Scheduler::executeRestore(std::string_view record, std::string_view svc,
                                              std::string_view app) {
  auto backup_path = bsonGetString(record, "backup_path");
  if (!backup_path) return utils::fail(Error::MissingBackupPath);
  auto target_path = bsonGetString(record, "target_path");
  if (!target_path) return utils::fail(Error::MissingTargetPath);
  if (service_manager_ == nullptr) return utils::fail(Error::NoServiceManager);
  // The system database's restored files count only once it runs on them,
  // which needs a process the workbench runs (and can restart).
  const bool system_db = svc == kSystemDb;
  if (system_db) {
    auto status = service_manager_->status(app, svc);
    if (!status || !status->pid) {
      log::error(kScope, "restore of the system database refused: the workbench does not run "
                 "it, so it could not restart it on the restored files");
      return utils::fail(Error::NoServiceManager);
    }
  }

  // The server restores only while it runs and is offline; it then has to
  // be restarted to open the restored files.
  auto client = connectToService(svc);
  if (!client) {
    log::error(kScope, "cannot connect to '%.*s' for restore: %s", len(svc), svc.data(),
               log::errorText(client.error()));
    return utils::fail(client.error());
  }
  auto offline = (*client)->setMode(false);
  if (!offline) {
    log::error(kScope, "cannot set '%.*s' offline for restore: %s", len(svc), svc.data(),
               log::errorText(offline.error()));
    return utils::fail(offline.error());
  }
  auto restored = (*client)->restore(*backup_path, *target_path);
  if (!restored) {
    log::error(kScope, "restore failed for '%.*s': %s", len(svc), svc.data(),
               log::errorText(restored.error()));
    // Keeps the server's reason for the run's outcome.
    (void)refused(**client, restored.error());
    // Back online with the old data; the restore's error is the one to
    // report, and setOnline logs its own failure.
    (void)setOnline(**client, svc);
    return utils::fail(restored.error());
  }
  client->reset();
  {
    // The kept statistics connection is about to break.
    std::lock_guard lock(stats_mu_);
    stats_clients_.erase(std::string(svc));
    ++stats_epoch_;
  }
  auto restarted = service_manager_->restart(app, svc);
  if (!restarted) {
    log::error(kScope, "CRITICAL: failed to restart '%.*s' after restore: %s", len(svc),
               svc.data(), log::errorText(restarted.error()));
    return restarted;
  }
  // The restored data holds the keys of its time, which may be older than
  // the workbench's; for the system database the records store's
  // connection also ended with the old process.
  services::AppServices* registry;
  {
    std::lock_guard lock(mu_);
    registry = app_services_;
  }
  if (system_db || (registry != nullptr && registry->pool().isRegistered(svc))) {
    utils::Result<services::LoginRecovery> again = utils::fail(Error::SchedulerNotWired);
    // The restarted server takes a moment to open its port and load.
    if (auto port = registry != nullptr ? registry->getPortForService(svc) : std::nullopt) {
      (void)services::AppServices::waitForPort(*port, kLoginAgainAttempts);
    }
    // A new process counts no failed logins, and the restored data may
    // take a key back that the old one refused.
    if (system_db && registry != nullptr) registry->systemDbRestarted();
    for (int attempt = 0; registry != nullptr && attempt < kLoginAgainAttempts; ++attempt) {
      if (attempt > 0 && !pause(kOnlineRetryMs)) break;
      again = registry->recoverLogin(svc, services::AppServices::kEarlierKeyTriesByDefault);
      if (again || again.error() == Error::AccountLockedOut) break;
    }
    if (!again) {
      log::error(kScope, "restored '%.*s', but could not log in to it again: %s", len(svc),
                 svc.data(), log::errorText(again.error()));
      return utils::fail(again.error());
    }
    if (*again == services::LoginRecovery::no_key) {
      log::error(kScope, "restored '%.*s', but it refuses the workbench's key and the earlier "
                 "keys it kept: connect to it with the key it had when the backup was made",
                 len(svc), svc.data());
      return utils::fail(Error::InvalidCredentials);
    }
  }
  log::info(kScope, "restore completed for '%.*s'", len(svc), svc.data());
  return {};
}

utils::Result<void> Scheduler::executeSnapshot(std::string_view record, std::string_view svc) {
  services::AppServices* registry;
  {
    std::lock_guard lock(mu_);
    registry = app_services_;
  }
  if (registry == nullptr) {
    log::error(kScope, "snapshot schedule for '%.*s' has no AppServices reference", len(svc),
               svc.data());
    return utils::fail(Error::SchedulerNotWired);
  }
  auto client = connectToService(svc);
  if (!client) return utils::fail(client.error());
  snapshot::RunOptions options;
  options.root_override = std::string(bsonGetString(record, "backup_path").value_or(""));
  auto result = snapshot::runServiceSnapshot(*registry, **client, options, svc);
  if (!result) {
    log::error(kScope, "snapshot schedule for '%.*s' failed: %s", len(svc), svc.data(),
               log::errorText(result.error()));
    return utils::fail(result.error());
  }
  log::info(kScope, "snapshot completed for '%.*s' \u2192 %s", len(svc), svc.data(),
            result->snapshot_dir.c_str());
  return {};
}

utils::Result<void> Scheduler::setOnline(admin_client::AdminClient& admin, std::string_view svc) {
  utils::Result<std::string> online = utils::fail(Error::ConnectionFailed);
  for (int attempt = 0; attempt < kOnlineAttempts; ++attempt) {
    if (attempt > 0 && !pause(kOnlineRetryMs)) break;
    online = admin.setMode(true);
    if (online) return {};
  }
  log::error(kScope, "CRITICAL: failed to restore online mode for '%.*s': %s", len(svc),
             svc.data(), log::errorText(online.error()));
  return utils::fail(online.error());
}

utils::Result<void> Scheduler::executeGc(std::string_view svc) {
  auto client = connectToService(svc);
  if (!client) return utils::fail(client.error());
  auto& admin = **client;
  auto offline = admin.setMode(false);
  if (!offline) return utils::fail(offline.error());
  // Writes that were in flight when the mode changed finish first.
  (void)pause(kGcSettleMs);
  auto vlogs = admin.listVlogs();
  utils::Result<std::string> collected = utils::fail(Error::ConnectionFailed);
  // The listing describes each value log; Collect takes their ids.
  if (vlogs) collected = admin.collect(vlogSelection(*vlogs));
  auto online = setOnline(admin, svc);
  if (!vlogs) return utils::fail(vlogs.error());
  if (!collected) return utils::fail(collected.error());
  if (!online) return online;
  log::info(kScope, "gc completed for '%.*s'", len(svc), svc.data());
  return {};
}

utils::Result<void> Scheduler::executeTruncate(std::string_view svc) {
  auto client = connectToService(svc);
  if (!client) return utils::fail(client.error());
  ORV_TRY((*client)->truncate());
  log::info(kScope, "wal truncate completed for '%.*s'", len(svc), svc.data());
  return {};
}

utils::Result<void> Scheduler::executeExport(std::string_view record, std::string_view svc) {
  auto manifest = bsonGetString(record, "manifest");
  if (!manifest) {
    log::error(kScope, "export schedule for '%.*s' missing manifest", len(svc), svc.data());
    return utils::fail(Error::MissingManifest);
  }
  auto client = connectToService(svc);
  if (!client) return utils::fail(client.error());
  const std::string resolved = resolveTemplateVars(utils::time::nowMillis(), *manifest);
  std::optional<std::string> query_json;
  if (auto query = extractYamlField(resolved, "query")) {
    auto parsed = orql::parse(*query);
    if (!parsed) {
      log::error(kScope, "export schedule for '%.*s': failed to parse ORQL query", len(svc),
                 svc.data());
      return utils::fail(Error::InvalidQuery);
    }
    auto json = parsed->toJson();
    if (!json) {
      const std::string why = parsed->refusal().value_or("");
      log::error(kScope, "export schedule for '%.*s': %s", len(svc), svc.data(), why.c_str());
      return utils::fail(json.error());
    }
    query_json = std::move(*json);
  }
  auto result = query_json ? (*client)->exportManifest(resolved, *query_json)
                           : (*client)->exportManifest(resolved);
  if (!result) return refused(**client, result.error());
  log::info(kScope, "export completed for '%.*s': %.*s", len(svc), svc.data(), len(*result),
            result->data());
  return {};
}

utils::Result<void> Scheduler::executeImport(std::string_view record, std::string_view svc) {
  auto manifest = bsonGetString(record, "manifest");
  if (!manifest) {
    log::error(kScope, "import schedule for '%.*s' missing manifest", len(svc), svc.data());
    return utils::fail(Error::MissingManifest);
  }
  auto client = connectToService(svc);
  if (!client) return utils::fail(client.error());
  auto result = (*client)->importManifest(*manifest);
  if (!result) return refused(**client, result.error());
  log::info(kScope, "import completed for '%.*s': %.*s", len(svc), svc.data(), len(*result),
            result->data());
  return {};
}

}  // namespace tasks::scheduler
