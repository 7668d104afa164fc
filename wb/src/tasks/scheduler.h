#pragma once
// The workbench's background task. Every tick (start-up sets one minute
// between the end of a tick and the start of the next) it
//  1. walks the watched database services (the watchdog): a service that
//     is not running is restarted after a growing pause (1, 2, 4, 8, 16 s;
//     given up after the sixth tick in a row that finds it down); a running
//     one gets a sample of its CPU use and resident memory, and a
//     statistics snapshot (stored in "wbstats") is queued for it;
//  2. samples the system database ("systemdb") the same way while the
//     workbench runs its process, but never restarts it;
//  3. removes the statistics snapshots older than kStatsRetentionMs, at the
//     first tick and then once every kStatsPruneIntervalMs (in batches of
//     kStatsPruneBatch, at most kStatsPruneBatchesPerTick batches a tick: a
//     pass cut short goes on at the next tick);
//  4. queues the cron schedules of "wbschedules" that are due.
//
// Queued work runs on a pool of kTaskWorkers threads, one piece at a time
// per service: the tasks and statistics of one service run one after
// another, those of different services side by side, so a slow or stopped
// service holds up only its own work (and one worker). A schedule or a
// service's statistics is queued at most once at a time, and at most
// kMaxQueuedJobs pieces wait.
//
// Immediately before a scheduled task starts, under the schedules' lock
// (WbStorage::lockSchedules), its stored record is read again: the task
// runs only when the record is still the one the tick listed (so still
// enabled, not deleted, not changed) and its service is still deployed in
// the app it was in then. In the same step the record is marked started
// (last_run_at, its next run, last_run_status "running"), so a disable,
// delete, undeploy or redeploy answered after that finds the run recorded,
// and one answered before it is never followed by the run. When the task
// ends its outcome is written into the record as it then stands (keeping a
// user's change made meanwhile) if it still carries that mark; a deleted
// schedule stays deleted and the outcome is logged.
//
// A service stopped on request (ServiceManager::stopRequested) is left
// alone by the watchdog until it is started again; an undeployed one is no
// longer watched (unwatchService), and the watchdog acts on a service in
// the app it was last deployed in. A schedule without a
// next run gets one computed from its cron expression; a schedule whose
// cron expression does not parse, or never matches, is skipped with a
// warning and never run.
//
// Every exchange with a service goes over an admin connection of the
// scheduler's own. A statistics exchange is bounded by
// kStatsOperationTimeoutMs; a task's exchanges (a backup, an export...)
// are followed to their end up to kTaskOperationTimeoutMs, because the
// server finishes what it started even when the workbench stops waiting.
// The statistics connections are kept open between ticks (reconnecting
// one that broke), so a tick does not log in to every service again.
// Stopping the workbench (stop(), which SIGTERM and SIGINT run, or the
// scheduler's destruction) interrupts every exchange in progress on these
// connections (they share one interrupt group) before it waits for the
// workers, so a task blocked on a stopped service ends at once: its outcome
// is "failed" with the error kInterruptedByStop, and the service may still
// finish what it was asked. A process killed outright leaves its runs
// marked "running": the first tick with a records store writes that same
// outcome into every such run that is not one of its own.
//
// Log lines go to the scope "scheduler".
//
// Thread-safety: every public method may be called from any thread. The
// watchdog list, the metrics and the store reference are guarded by one
// lock, the queue by another; neither is held across process or network
// work, and the schedules' lock is held only for a record's check and
// write, never while a task runs. Ticks are serialised (a tick that finds
// another one running returns at once).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/orvane_client/client.h"
#include "lib/orvane_client/timeout_config.h"
#include "lib/utils/error.h"
#include "wb/src/tasks/storage.h"

namespace tasks::admin_client {
class AdminClient;
}
namespace tasks::service_manager {
class ServiceManager;
}
namespace tasks::services {
class AppServices;
}

namespace tasks::scheduler {

// How long statistics snapshots are kept, by their "ts": a day of the
// watchdog's samples (one a minute for each running service), which is
// also all that the monitor and the statistics routes read.
inline constexpr int64_t kStatsRetentionMs = 86'400'000;
inline constexpr int64_t kStatsPruneIntervalMs = 3'600'000;
inline constexpr uint32_t kStatsPruneBatch = 1'000;
inline constexpr uint32_t kStatsPruneBatchesPerTick = 100;

// Watchdog limits.
inline constexpr uint32_t kMaxRestartAttempts = 5;
inline constexpr int64_t kFirstBackoffMs = 1'000;
inline constexpr int64_t kMaxBackoffMs = 60'000;

// The task pool: worker threads, and how many pieces of work may wait.
inline constexpr size_t kTaskWorkers = 8;
inline constexpr size_t kMaxQueuedJobs = 256;
// Time limits of one exchange with a service: statistics are small and
// quick, so a service that does not answer them in time is taken as hung;
// a task (a backup or export of a large store) may take long, and the
// server puts its files in place when it finishes, so it is waited for.
inline constexpr uint32_t kStatsOperationTimeoutMs = 10'000;
inline constexpr uint32_t kTaskOperationTimeoutMs = 4 * 3'600'000;

// The outcome's error of a task that the workbench's stop interrupted.
inline constexpr std::string_view kInterruptedByStop =
    "Canceled: interrupted by the workbench's stop";

// The task types executeTask runs, in the order it tries them. A schedule
// of any other type would be stored and then do nothing at each run.
inline constexpr std::string_view kTaskTypes[] = {"backup", "restore", "snapshot", "stats",
                                                  "gc",     "truncate", "export", "import"};

struct WatchdogEntry {
  std::string name;
  std::string app;
  // The pause before the latest restart attempt; 0 while healthy.
  int64_t backoff_ms = 0;
  // Ticks in a row that found the service down.
  uint32_t consecutive_failures = 0;
  // Given up; skipped until the service is watched afresh (undeployed and
  // deployed again) or the process ends.
  bool failed = false;
};

struct ServiceMetrics {
  uint64_t rss_bytes = 0;
  // CPU use between the two latest samples, in percent of one CPU.
  double cpu_percent = 0;
  uint64_t prev_cpu_time_us = 0;
  // utils::time::monotonicMillis of the latest sample.
  int64_t prev_tick_ms = 0;
};

// Top-level field readers of one BSON document: the value of the first
// element of that name and of the accepted type (string; int32; int64 or
// datetime; boolean), or nullopt. A malformed document gives nullopt.
std::optional<std::string_view> bsonGetString(std::string_view doc, std::string_view field);
std::optional<int32_t> bsonGetInt32(std::string_view doc, std::string_view field);
std::optional<int64_t> bsonGetInt64(std::string_view doc, std::string_view field);
std::optional<bool> bsonGetBool(std::string_view doc, std::string_view field);

// The ids of a value-log listing (BSON documents back to back, each with
// an int32 "vlog_id"), one byte per id as Collect takes them; ids above 255
// cannot be named and are left out.
std::string vlogSelection(std::string_view listing);

// Replaces every "${today}", "${yesterday}", "${tomorrow}", "${now}",
// "${week_ago}" and "${month_ago}" by its time in milliseconds (today is
// `now_ms` rounded down to midnight UTC).
std::string resolveTemplateVars(int64_t now_ms, std::string_view text);

// The value of a top-level "key: value" line (not indented, no space before
// the colon), trimmed, with one pair of surrounding double quotes removed;
// nullopt when there is none or it is empty.
std::optional<std::string> extractYamlField(std::string_view text, std::string_view key);

// Applies one CPU/memory sample taken at `now_ms` to `m`.
void applySample(ServiceMetrics& m, uint64_t rss_bytes, uint64_t cpu_time_us, int64_t now_ms);

// How a schedule's run ended, kept in its record ("last_run_status" "ok"
// or "failed", and for a failure "last_run_error"), so a failing schedule
// does not look like a working one. Records written before this was kept
// have neither field.
struct RunOutcome {
  bool ok = true;
  // Why the run failed: the error's name, then the server's message when
  // it gave one.
  std::string error;
};

class Scheduler {
 public:
  // Pauses of the scheduler; returns false when the scheduler is being
  // torn down (the caller then stops what it is doing).
  using SleepFn = std::function<bool(int64_t ms)>;

  // No task runs until startTasks. `service_manager` may be null (the
  // watchdog then does nothing) and must outlive the scheduler.
  static std::unique_ptr<Scheduler> init(std::shared_ptr<storage::WbStorage> storage,
                                         service_manager::ServiceManager* service_manager,
                                         int64_t check_interval_ms);
  // Stops the task: interrupts every exchange with a service in progress,
  // then waits for a tick in progress to reach a pause or finish and for
  // the workers to end (each writes the outcome of the run it had). Once
  // stopped nothing runs again; a second call waits for the first to end.
  void stop();
  // stop(), then releases everything.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The records store; null while the system database is not connected.
  void setStorage(std::shared_ptr<storage::WbStorage> storage);
  std::shared_ptr<storage::WbStorage> storage() const;
  // The registry, used by the snapshot task; not owned.
  void setAppServices(services::AppServices* registry);

  // Watches a service unless it is watched already. A name watched under
  // another app is taken as a new service of that name (names are unique
  // across apps): its entry starts afresh in this app, and the earlier
  // one's samples and statistics connection go.
  void watchServiceWithApp(std::string_view app, std::string_view name);
  // Stops watching the service of that name (undeployed): the watchdog no
  // longer looks at it, nor restarts it, also when its back-off pause is
  // running; its samples and statistics connection go.
  void unwatchService(std::string_view name);
  // Logs the start and runs tick, pause, tick... on the scheduler's thread.
  void startTasks();
  // One pass: the watchdog, the statistics clean-up when due, then the
  // schedule scan; what it queues runs on the task workers. Returns at once
  // when another tick is running.
  void tick();
  // Waits until no work is queued or running (each task bounded by its
  // time limits).
  void waitForTasks();

  // The latest metrics of a watched service that has been seen running.
  std::optional<ServiceMetrics> getServiceMetrics(std::string_view name) const;
  // The app the service of that name is watched in.
  std::optional<std::string> appForService(std::string_view name) const;
  // A copy of the watchdog list, in the order services were added.
  std::vector<WatchdogEntry> watchdogEntries() const;

  // An admin client of its own, logged in to the service with the
  // credentials and port of its record ("wbservices", else the services
  // arrays of "wbapps"). Errors: ServiceNotFound (also without a store),
  // MissingCredentials, MissingPort, InvalidName (a ';' in the credentials),
  // the store's error when the record cannot be read, or the client's
  // connect error.
  [[nodiscard]] utils::Result<std::unique_ptr<admin_client::AdminClient>> connectToService(
      std::string_view name);
  // Takes the service's statistics and stores them in "wbstats" as
  // {service, ts, data (binary)}; flushes the store unless `flush` is
  // false. Errors: connectToService's, the client's, the store's.
  [[nodiscard]] utils::Result<void> executeStats(std::string_view name, bool flush = true);
  // Runs the task of one schedule record. An unknown task type is logged
  // and counts as done.
  [[nodiscard]] utils::Result<void> executeTask(std::string_view record);
  // Rewrites the schedule record `key` (`record` as it was read) with its
  // next run after `now_ms`; with `ran`, last_run_at becomes now_ms and the
  // outcome is written (else the old time and outcome stay). True when
  // written; false, writing nothing, when the stored record is no longer
  // `record` (deleted or changed since it was read). Takes the schedules'
  // lock.
  // Errors: MissingCronExpr, InvalidCronExpr, CronComputeFailed, the
  // store's (and ServiceNotFound without a store).
  [[nodiscard]] utils::Result<bool> updateNextRun(storage::Key key, std::string_view record,
                                                  int64_t now_ms, const RunOutcome* ran);

  // Test-only: replaces the scheduler's pauses (watchdog back-off and the
  // waits inside tasks).
  void setSleepForTesting(SleepFn fn);
  // Test-only: the time limits of the scheduler's admin connections, for
  // tasks and (unless given apart) for statistics.
  void setTimeoutsForTesting(const orvane_client::TimeoutConfig& config,
                             std::optional<orvane_client::TimeoutConfig> stats = std::nullopt);

 private:
  Scheduler(std::shared_ptr<storage::WbStorage> storage,
            service_manager::ServiceManager* service_manager, int64_t check_interval_ms);

  // A piece of work for the task workers.
  struct Job {
    // Queued at most once at a time: "schedule:KEY" or "stats:SERVICE".
    std::string id;
    std::string service;
    // A scheduled task: the record as the tick listed it, and the app its
    // service was deployed in then; else the service's statistics.
    bool scheduled = false;
    storage::Key key = 0;
    std::string record;
    std::string app;
  };
  // Queues `job` unless one of that id is queued or running, or the queue
  // is full (logged); starts the workers at first use.
  void enqueue(Job job);
  // Queues a statistics snapshot of `service`.
  void enqueueStats(const std::string& service);
  void workerLoop();
  void runScheduled(const Job& job);
  // Under the schedules' lock: when the stored record is still `job`'s and
  // its service is in the same app, marks it started at `now_ms` and
  // returns the marked record (nullopt: not run).
  utils::Result<std::optional<std::string>> markStarted(const Job& job, int64_t now_ms);
  // Under the schedules' lock: writes the outcome into the stored record
  // when it still carries the mark of the run started at `started_ms`.
  // True when written.
  utils::Result<bool> recordOutcome(const Job& job, int64_t started_ms, const RunOutcome& ran);
  [[nodiscard]] utils::Result<void> executeTask(std::string_view record, std::string_view app);
  [[nodiscard]] utils::Result<std::unique_ptr<admin_client::AdminClient>> connectToService(
      std::string_view name, bool for_stats);

  void runLoop();
  bool pause(int64_t ms);
  // Writes "failed" with kInterruptedByStop into every schedule still
  // marked running by a run that is not this scheduler's (a process killed
  // mid-run left it). False when the schedules could not be read.
  bool recordLeftRuns(storage::WbStorage& store);
  void watchdogPass();
  void sampleSystemDb();
  void sampleMetrics(const std::string& name, int32_t pid);
  // Writes the state of `entry` back to the entry of that name and app.
  void updateEntry(const WatchdogEntry& entry);
  // True while the service of that name is watched in that app.
  bool watching(std::string_view app, std::string_view name) const;
  // Drops the samples and the statistics connection of `name`.
  void forgetSamples(std::string_view name);
  void scanSchedules(storage::WbStorage& store);
  // Removes the statistics snapshots older than the retention when a
  // clean-up is due. REQUIRES: tick_mu_ held.
  void pruneStats(storage::WbStorage& store, int64_t now_ms);
  // A client bounded by the statistics' or the tasks' time limits.
  std::unique_ptr<admin_client::AdminClient> newClient(bool for_stats) const;
  // The app of a service: its registry entry's (the service deployed now),
  // else its watchdog entry's, else empty.
  std::string serviceApp(std::string_view name) const;

  [[nodiscard]] utils::Result<void> executeBackup(std::string_view record, std::string_view svc);
  [[nodiscard]] utils::Result<void> executeRestore(std::string_view record, std::string_view svc,
                                                   std::string_view app);
  [[nodiscard]] utils::Result<void> executeSnapshot(std::string_view record,
                                                    std::string_view svc);
  [[nodiscard]] utils::Result<void> executeGc(std::string_view svc);
  [[nodiscard]] utils::Result<void> executeTruncate(std::string_view svc);
  [[nodiscard]] utils::Result<void> executeExport(std::string_view record, std::string_view svc);
  [[nodiscard]] utils::Result<void> executeImport(std::string_view record, std::string_view svc);
  // Keeps the server's message of the refusal `admin` last got, for the
  // run's outcome, and returns `error`.
  std::unexpected<utils::Error> refused(const admin_client::AdminClient& admin,
                                        utils::Error error);
  // Keeps `why` for the run's outcome and returns `error`.
  std::unexpected<utils::Error> refusedWith(std::string why, utils::Error error);
  // setMode(online) with a few retries; the last error when all fail.
  [[nodiscard]] utils::Result<void> setOnline(admin_client::AdminClient& admin,
                                              std::string_view svc);

  service_manager::ServiceManager* const service_manager_;
  const int64_t check_interval_ms_;

  // Guards everything below up to the thread.
  mutable std::mutex mu_;
  std::shared_ptr<storage::WbStorage> storage_;
  services::AppServices* app_services_ = nullptr;
  std::vector<WatchdogEntry> entries_;
  std::unordered_map<std::string, ServiceMetrics> metrics_;
  SleepFn sleep_fn_;
  orvane_client::TimeoutConfig timeouts_;
  orvane_client::TimeoutConfig stats_timeouts_;
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  // Every admin connection of the scheduler is in it; interrupted once,
  // when the scheduler stops.
  const std::shared_ptr<orvane_client::InterruptGroup> interrupts_ =
      std::make_shared<orvane_client::InterruptGroup>();

  // Held for a whole tick.
  std::mutex tick_mu_;
  // When the latest finished statistics clean-up started (0: none yet);
  // guarded by tick_mu_.
  int64_t stats_pruned_at_ms_ = 0;
  // The store whose runs left by another process were recorded; guarded
  // by tick_mu_.
  std::weak_ptr<storage::WbStorage> left_runs_recorded_in_;
  std::once_flag stop_once_;
  // The watchdog's statistics connections, kept between ticks.
  std::mutex stats_mu_;
  std::unordered_map<std::string, std::unique_ptr<admin_client::AdminClient>> stats_clients_;
  // Counts forgotten connections: one taken out for an exchange before a
  // change is not put back.
  uint64_t stats_epoch_ = 0;

  std::thread thread_;

  // The task pool; jobs_mu_ guards everything below.
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  // Ids of the jobs queued or running.
  std::unordered_set<std::string> job_ids_;
  // Services with a job running.
  std::unordered_set<std::string> busy_services_;
  bool jobs_stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tasks::scheduler
