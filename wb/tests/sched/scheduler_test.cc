#include "wb/src/tasks/scheduler.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/orvane_client/orql/builder.h"
#include "lib/utils/time.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/schedules.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/snapshot.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/sched/sched_util.h"

namespace {

namespace fs = std::filesystem;
using bson::document::BsonDocument;
using tasks::scheduler::Scheduler;
using tasks::service_manager::ServiceManager;
using tasks::service_manager::ServiceState;
using tasks::storage::Store;
using utils::Error;
namespace sch = tasks::scheduler;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// A system database, one deployed service "svc" with its record, and a
// scheduler whose pauses are recorded instead of slept.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sysdb_.start());
    auto store = tasks::storage::WbStorage::init(sysdb_.connStr());
    ASSERT_TRUE(store) << utils::errorName(store.error());
    store_ = std::shared_ptr<tasks::storage::WbStorage>(std::move(*store));
    svc_dir_ = data_.path() + "/services/svc";
    ASSERT_TRUE(sm_.deploy("", "svc", sched_test::serverConfig(svc_dir_)));
    port_ = sched_test::waitListening(svc_dir_);
    ASSERT_NE(port_, 0);
    BsonDocument rec;
    ASSERT_TRUE(rec.putString("name", "svc") && rec.putString("admin_uid", sched_test::kAdminUid) &&
                rec.putString("admin_key", sched_test::adminKey()) && rec.putInt32("port", port_));
    ASSERT_TRUE(store_->put(Store::services, rec.data()));
    scheduler_ = Scheduler::init(store_, &sm_, 60'000);
    scheduler_->setSleepForTesting([this](int64_t ms) {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.push_back(ms);
      return true;
    });
  }
  void TearDown() override {
    scheduler_.reset();
    (void)sm_.stop("", "svc");
    for (const auto& [app, name] : more_) (void)sm_.stop(app, name);
  }

  // Deploys one more service in `dir` and stores its record; stopped at the
  // end. Its port, 0 when it did not come up.
  uint16_t deployRecorded(const std::string& app, const std::string& name,
                          const std::string& dir) {
    more_.emplace_back(app, name);
    if (!sm_.deploy(app, name, sched_test::serverConfig(dir))) return 0;
    const uint16_t port = sched_test::waitListening(dir);
    BsonDocument rec;
    const bool stored = rec.putString("name", name) &&
                        rec.putString("admin_uid", sched_test::kAdminUid) &&
                        rec.putString("admin_key", sched_test::adminKey()) &&
                        rec.putInt32("port", port) && store_->put(Store::services, rec.data());
    return stored ? port : 0;
  }

  // A registry of the one service `name` at `port` in `app`, set as the
  // scheduler's.
  auto registryOf(std::string_view name, uint16_t port, std::string_view app = "") {
    auto registry = tasks::services::AppServices::init(config_);
    tasks::services::DbEntry entry;
    entry.name = std::string(name);
    entry.host = "127.0.0.1";
    entry.app = std::string(app);
    entry.port = port;
    registry->setDatabases({entry});
    scheduler_->setAppServices(registry.get());
    return registry;
  }

  // One tick, then the end of the work it queued.
  void tickAndWait() {
    scheduler_->tick();
    scheduler_->waitForTasks();
  }
  std::vector<int64_t> takeSleeps() {
    std::lock_guard lock(sleeps_mu_);
    return std::exchange(sleeps_, {});
  }
  int32_t pid() {
    auto st = sm_.status("", "svc");
    return st && st->pid ? *st->pid : 0;
  }
  // Restarts after a kill log their new port; the record must follow.
  void waitRestarted(size_t log_offset) {
    const uint16_t port = sched_test::waitListening(svc_dir_, log_offset);
    ASSERT_NE(port, 0);
    recordPort("svc", port);
    port_ = port;
  }
  void recordPort(std::string_view name, uint16_t port) {
    auto rec = store_->findByField(Store::services, "name", name);
    ASSERT_TRUE(rec && *rec);
    BsonDocument doc;
    ASSERT_TRUE(doc.putString("name", name) && doc.putString("admin_uid", sched_test::kAdminUid) &&
                doc.putString("admin_key", sched_test::adminKey()) && doc.putInt32("port", port));
    ASSERT_TRUE(store_->update(Store::services, (*rec)->key, doc.data()));
  }
  std::optional<tasks::storage::Document> schedule(std::string_view name) {
    auto found = store_->findByField(Store::schedules, "name", name);
    if (!found || !*found) return std::nullopt;
    return **found;
  }
  // Stores a schedule record; next_run_at 0 leaves the field out.
  void addSchedule(std::string_view name, std::string_view type, std::string_view cron,
                   int64_t next_run_at,
                   std::vector<std::pair<std::string_view, std::string_view>> extra = {},
                   std::string_view service = "svc") {
    BsonDocument d;
    ASSERT_TRUE(d.putString("name", name) && d.putString("service", service) &&
                d.putString("task_type", type) && d.putString("cron_expr", cron) &&
                d.putBool("enabled", true) && d.putInt64("created_at", 7) &&
                d.putString("owner", "dropped at the first run"));
    if (next_run_at != 0) {
      ASSERT_TRUE(d.putInt64("next_run_at", next_run_at));
    }
    for (auto [k, v] : extra) ASSERT_TRUE(d.putString(k, v));
    ASSERT_TRUE(store_->put(Store::schedules, d.data()));
  }
  std::unique_ptr<orvane_client::OrvaneClient> dataClient() {
    auto c = std::make_unique<orvane_client::OrvaneClient>();
    auto ok = c->connect("127.0.0.1:" + std::to_string(port_) + ";uid=admin;key=" +
                         std::string(sched_test::adminKey()));
    EXPECT_TRUE(ok);
    return c;
  }
  void insertItem(orvane_client::OrvaneClient& c, std::string_view store, std::string_view tag,
                  int32_t n) {
    BsonDocument d;
    ASSERT_TRUE(d.putString("tag", tag) && d.putInt32("n", n));
    orvane_client::orql::builder::Query q(c);
    q.store(store).mutation({orvane_client::orql::ast::MutationKind::insert, std::string(d.data())});
    auto r = q.run();
    ASSERT_TRUE(r && r->success);
  }
  std::string allDocs(orvane_client::OrvaneClient& c, std::string_view store) {
    orvane_client::orql::builder::Query q(c);
    q.store(store);
    auto r = q.run();
    return r && r->data ? *r->data : std::string();
  }
  // Writes "alpha", backs the service at port_ up through a schedule into
  // `backups`, then writes "beta"; the backup file's path.
  std::string backupBetweenWrites(std::string_view service, const std::string& backups) {
    auto client = dataClient();
    insertItem(*client, "items", "alpha", 1);
    EXPECT_TRUE(client->doOperation(operation::Operation{operation::Flush{}}));
    fs::create_directories(backups);
    addSchedule("b", "backup", "0 3 * * *", 1, {{"backup_path", backups}}, service);
    tickAndWait();
    auto files = filesIn(backups);
    EXPECT_EQ(files.size(), 1u);
    insertItem(*client, "items", "beta", 2);
    EXPECT_TRUE(client->doOperation(operation::Operation{operation::Flush{}}));
    return files.empty() ? std::string() : backups + "/" + files[0];
  }
  // After a restore of that backup: "alpha" is back, "beta" gone, and the
  // service is online (takes writes).
  void expectRestored() {
    auto client = dataClient();
    const std::string docs = allDocs(*client, "items");
    EXPECT_NE(docs.find("alpha"), std::string::npos);
    EXPECT_EQ(docs.find("beta"), std::string::npos) << "the backup's state is back";
    insertItem(*client, "items", "gamma", 3);
  }

  sched_test::SystemDb sysdb_;
  sched_test::TempDir data_;
  tasks::config::WbConfig config_ = [this] {
    auto c = tasks::config::WbConfig::parse("");
    c.data_dir = data_.path();
    return c;
  }();
  ServiceManager sm_{data_.path(), sched_test::orvaneBin()};
  std::shared_ptr<tasks::storage::WbStorage> store_;
  std::unique_ptr<Scheduler> scheduler_;
  std::string svc_dir_;
  uint16_t port_ = 0;
  std::mutex sleeps_mu_;
  std::vector<int64_t> sleeps_;
  std::vector<std::pair<std::string, std::string>> more_;
};

TEST_F(SchedulerTest, WatchdogSamplesRestartsWithGrowingBackoffAndGivesUp) {
  scheduler_->watchServiceWithApp("", "svc");
  scheduler_->watchServiceWithApp("", "svc");  // watched already: nothing added
  ASSERT_EQ(scheduler_->watchdogEntries().size(), 1u);
  EXPECT_EQ(scheduler_->appForService("svc"), "");

  tickAndWait();
  auto m = scheduler_->getServiceMetrics("svc");
  ASSERT_TRUE(m);
  EXPECT_GT(m->rss_bytes, 0u);
  EXPECT_GT(m->prev_tick_ms, 0);
  auto stats = store_->list(Store::stats);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ(sch::bsonGetString((*stats)[0].value, "service"), "svc");
  auto rec = BsonDocument::init((*stats)[0].value);
  auto data = rec->getField("data");
  ASSERT_TRUE(data && *data);
  const auto* bin = (*data)->getIf<bson::types::Binary>();
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->subtype, bson::types::BinarySubtype::generic);
  EXPECT_TRUE(BsonDocument::init(bin->data));

  // Killed: restarted after 1 s; the next tick sees it recovered.
  size_t offset = sched_test::logSize(svc_dir_);
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return pid() == 0; }));
  tickAndWait();
  EXPECT_EQ(takeSleeps(), std::vector<int64_t>{1000});
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 1u);
  waitRestarted(offset);
  tickAndWait();
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 0u);
  EXPECT_EQ(scheduler_->watchdogEntries()[0].backoff_ms, 0);

  // A restart that cannot work: 1, 2, 4, 8, 16 s, then given up for good.
  ::unlink((svc_dir_ + "/config.yaml").c_str());
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return pid() == 0; }));
  for (int i = 0; i < 7; ++i) scheduler_->tick();
  EXPECT_EQ(takeSleeps(), (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_TRUE(scheduler_->watchdogEntries()[0].failed);
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 6u);
}

// The watchdog acts on the service deployed under a name now: a watch of
// the name in a new app replaces the earlier service's (whose folder and
// program are still on disk), and an undeployed service is left alone,
// also when it is undeployed during the pause before its restart.
TEST_F(SchedulerTest, WatchdogActsOnlyOnTheServiceDeployedNow) {
  const std::string earlier_dir = data_.path() + "/apps/old/services/svc";
  more_.emplace_back("old", "svc");
  ASSERT_TRUE(sm_.deploy("old", "svc", sched_test::serverConfig(earlier_dir)));
  ASSERT_NE(sched_test::waitListening(earlier_dir), 0);
  ASSERT_TRUE(sm_.stop("old", "svc"));
  // Undeployed before the workbench learnt it (the state a restart of the
  // workbench does not keep): only a stale watch remains.
  auto earlier = [&] { return sm_.status("old", "svc")->state; };
  scheduler_->watchServiceWithApp("old", "svc");
  tickAndWait();
  EXPECT_EQ(earlier(), ServiceState::stopped);
  scheduler_->watchServiceWithApp("", "svc");
  ASSERT_EQ(scheduler_->watchdogEntries().size(), 1u);
  EXPECT_EQ(scheduler_->watchdogEntries()[0].app, "");
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 0u);

  size_t offset = sched_test::logSize(svc_dir_);
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return pid() == 0; }));
  tickAndWait();
  waitRestarted(offset);
  EXPECT_EQ(earlier(), ServiceState::stopped) << "the earlier service's program never runs";
  tickAndWait();
  EXPECT_TRUE(scheduler_->getServiceMetrics("svc"));

  // Undeployed while its restart waits: not started after the pause.
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return pid() == 0; }));
  scheduler_->setSleepForTesting([this](int64_t) {
    scheduler_->unwatchService("svc");
    return true;
  });
  tickAndWait();
  EXPECT_EQ(sm_.status("", "svc")->state, ServiceState::stopped);
  EXPECT_TRUE(scheduler_->watchdogEntries().empty());
  EXPECT_FALSE(scheduler_->getServiceMetrics("svc"));
  tickAndWait();
  EXPECT_EQ(sm_.status("", "svc")->state, ServiceState::stopped);
  EXPECT_EQ(earlier(), ServiceState::stopped);
}

// A schedule deleted or changed while its task runs stays as it was left:
// the run's outcome is not written over it. Garbage collection pauses
// while it runs, which is when the change is made here.
TEST_F(SchedulerTest, ARunWritesNothingOverADeleteOrChangeMadeMeanwhile) {
  enum class Meanwhile { nothing, deleted, disabled };
  for (Meanwhile meanwhile : {Meanwhile::deleted, Meanwhile::disabled, Meanwhile::nothing}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    addSchedule("g", "gc", "0 4 * * 0", 1);
    std::atomic<int> pauses{0};
    scheduler_->setSleepForTesting([&](int64_t) {
      if (pauses++ > 0) return true;
      auto held = store_->lockSchedules();
      auto rec = store_->findByField(Store::schedules, "name", "g");
      EXPECT_TRUE(rec && *rec);
      if (!rec || !*rec) return true;
      if (meanwhile == Meanwhile::deleted) {
        EXPECT_TRUE(store_->remove(Store::schedules, (*rec)->key));
      } else if (meanwhile == Meanwhile::disabled) {
        BsonDocument d;
        EXPECT_TRUE(d.putString("name", "g") && d.putString("service", "svc") &&
                    d.putString("task_type", "gc") && d.putString("cron_expr", "0 4 * * 0") &&
                    d.putBool("enabled", false) && d.putInt64("next_run_at", 1));
        EXPECT_TRUE(store_->update(Store::schedules, (*rec)->key, d.data()));
      }
      return true;
    });
    tickAndWait();
    EXPECT_GT(pauses.load(), 0) << "the task ran";
    auto after = schedule("g");
    switch (meanwhile) {
      case Meanwhile::deleted:
        EXPECT_FALSE(after) << "a deleted schedule does not come back";
        break;
      case Meanwhile::disabled:
        ASSERT_TRUE(after);
        EXPECT_EQ(sch::bsonGetBool(after->value, "enabled"), false);
        EXPECT_FALSE(sch::bsonGetString(after->value, "last_run_status"));
        EXPECT_EQ(sch::bsonGetInt64(after->value, "next_run_at"), 1);
        break;
      case Meanwhile::nothing:
        ASSERT_TRUE(after);
        EXPECT_EQ(sch::bsonGetString(after->value, "last_run_status"), "ok");
        EXPECT_GT(sch::bsonGetInt64(after->value, "next_run_at").value_or(0), 1);
        break;
    }
    // The next tick leaves a deleted or disabled schedule alone.
    tickAndWait();
    if (meanwhile == Meanwhile::deleted) {
      EXPECT_FALSE(schedule("g"));
    }
    if (auto left = schedule("g")) {
      ASSERT_TRUE(store_->remove(Store::schedules, left->key));
    }
  }
}

// The system database is never watched, but while the workbench runs its
// process (in its service folder) it is sampled like a watched service; the
// scheduler never starts it.
TEST_F(SchedulerTest, SystemDatabaseIsSampledButNeverRestarted) {
  ASSERT_NE(deployRecorded("", "systemdb", data_.path() + "/services/systemdb"), 0);

  tickAndWait();
  auto m = scheduler_->getServiceMetrics("systemdb");
  ASSERT_TRUE(m);
  EXPECT_GT(m->rss_bytes, 0u);
  auto stats = store_->list(Store::stats);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ(sch::bsonGetString((*stats)[0].value, "service"), "systemdb");
  EXPECT_TRUE(scheduler_->watchdogEntries().empty());

  const auto st = sm_.status("", "systemdb");
  ASSERT_TRUE(st && st->pid);
  ::kill(*st->pid, SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return !sm_.status("", "systemdb")->pid; }));
  tickAndWait();
  tickAndWait();
  EXPECT_TRUE(takeSleeps().empty());
  EXPECT_EQ(sm_.status("", "systemdb")->state, ServiceState::stopped);
  EXPECT_EQ(store_->list(Store::stats)->size(), 1u);
}

TEST_F(SchedulerTest, ServiceStoppedOnRequestIsNotRestarted) {
  scheduler_->watchServiceWithApp("", "svc");
  ASSERT_TRUE(sm_.stop("", "svc"));
  tickAndWait();
  tickAndWait();
  EXPECT_TRUE(takeSleeps().empty());
  EXPECT_EQ(sm_.status("", "svc")->state, ServiceState::stopped);
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 0u);
  // Started again by a user: watched again.
  ASSERT_TRUE(sm_.start("", "svc"));
  waitRestarted(0);
  tickAndWait();
  EXPECT_TRUE(scheduler_->getServiceMetrics("svc"));
}

// The watchdog's restart is judged as every start: killed, a service whose
// configuration now puts its module front on another service's wire port
// stays down (a failed attempt, said in the log and kept for the services
// list) and never takes the port; with its own ports again, the next
// restart brings it back.
TEST_F(SchedulerTest, WatchdogRestartJudgesThePortsAsEveryStart) {
  const uint16_t other_port = deployRecorded("", "other", data_.path() + "/services/other");
  ASSERT_NE(other_port, 0);
  auto registry = tasks::services::AppServices::init(config_);
  std::vector<tasks::services::DbEntry> known(2);
  known[0].name = "svc";
  known[0].port = port_;
  known[1].name = "other";
  known[1].port = other_port;
  registry->setDatabases(known);
  scheduler_->setAppServices(registry.get());
  scheduler_->watchServiceWithApp("", "svc");

  const std::string config = svc_dir_ + "/config.yaml";
  const std::string own = sched_test::readFile(config);
  sched_test::writeFile(config, own + "wasm: {enabled: true, http: {port: " +
                                    std::to_string(other_port) + "}}\n");
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return pid() == 0; }));
  const std::string why = "its module's HTTP front (wasm.http.port) is refused: port " +
                          std::to_string(other_port) + " is service 'other''s wire port";
  const std::string log = sched_test::logOf([&] { tickAndWait(); });
  EXPECT_NE(log.find("'svc' not restarted by the watchdog: " + why), std::string::npos) << log;
  EXPECT_EQ(takeSleeps(), std::vector<int64_t>{1000});
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 1u);
  EXPECT_EQ(sm_.status("", "svc")->state, ServiceState::stopped);
  EXPECT_EQ(registry->startRefused("svc"), "not restarted by the watchdog: " + why);
  EXPECT_EQ(sm_.status("", "other")->state, ServiceState::running);

  const size_t offset = sched_test::logSize(svc_dir_);
  sched_test::writeFile(config, own);
  tickAndWait();
  waitRestarted(offset);
  EXPECT_EQ(registry->startRefused("svc"), "");
  tickAndWait();
  EXPECT_EQ(scheduler_->watchdogEntries()[0].consecutive_failures, 0u);
}

// A snapshot copies every document and the admin key: its folder and files
// are the owner's alone. One that fails after the server's backup leaves
// neither a copy nor the server's record of it behind.
TEST_F(SchedulerTest, SnapshotsArePrivateAndAFailedOneLeavesNothing) {
  const std::string snaps = data_.path() + "/snaps";
  const std::string failed = data_.path() + "/failed-snaps";
  auto registry = tasks::services::AppServices::init(config_);
  scheduler_->setAppServices(registry.get());
  addSchedule("s", "snapshot", "0 3 * * *", 1, {{"backup_path", snaps}});
  tickAndWait();
  const auto made = filesIn(snaps);
  ASSERT_EQ(made.size(), 1u);
  const std::string snap = snaps + "/" + made[0];
  EXPECT_EQ(sched_test::fileMode(snap), 0700);
  for (const char* name : {"data.orvane", "service.yaml", "manifest.json"}) {
    EXPECT_EQ(sched_test::fileMode(snap + "/" + name), 0600) << name;
  }

  // Without the service's configuration the snapshot cannot be completed.
  const std::string config = svc_dir_ + "/config.yaml";
  fs::rename(config, config + ".aside");
  addSchedule("f", "snapshot", "0 3 * * *", 1, {{"backup_path", failed}});
  tickAndWait();
  fs::rename(config + ".aside", config);
  EXPECT_TRUE(filesIn(failed).empty()) << filesIn(failed)[0];
  auto backups = dataClient()->list(operation::DocType::Backup);
  ASSERT_TRUE(backups);
  EXPECT_EQ(backups->find(failed), std::string::npos);
}

TEST_F(SchedulerTest, ScheduledTasksAgainstARealService) {
  auto client = dataClient();
  insertItem(*client, "items", "alpha", 1);
  insertItem(*client, "items", "beta", 2);
  insertItem(*client, "items", "gamma", 3);
  ASSERT_TRUE(client->doOperation(operation::Operation{operation::Flush{}}));
  const std::string backups = data_.path() + "/sched-backups";
  const std::string exports = data_.path() + "/exports";
  const std::string snaps = data_.path() + "/snaps";
  fs::create_directories(backups);
  fs::create_directories(exports);
  const std::string export_manifest = "store: items\nformat: json\noutput_dir: " + exports +
                                      "\nquery: \"items.filter(n >= ${now}).count()\"\n";
  const int64_t past = 1;
  addSchedule("b", "backup", "0 3 * * *", past, {{"backup_path", backups}});
  addSchedule("e", "export", "0 3 * * *", past,
              {{"manifest", "store: items\nformat: json\noutput_dir: " + exports +
                                "\nquery: items.filter(n >= 2)\n"}});
  // Two bounds of one kind on one field are both kept.
  const std::string exports2 = data_.path() + "/exports2";
  fs::create_directories(exports2);
  addSchedule("e2", "export", "0 3 * * *", past,
              {{"manifest", "store: items\nformat: json\noutput_dir: " + exports2 +
                                "\nquery: items.filter(n >= 1 and n >= 2 and n < 4 and n < 3)\n"}});
  addSchedule("s", "snapshot", "0 3 * * *", past, {{"backup_path", snaps}});
  addSchedule("st", "stats", "*/5 * * * *", past);
  addSchedule("g", "gc", "0 4 * * 0", past);
  addSchedule("u", "Backup", "0 3 * * *", past);
  addSchedule("bad-cron", "backup", "61 * * * *", past, {{"backup_path", backups + "/never"}});
  addSchedule("fresh", "backup", "0 3 * * *", 0, {{"backup_path", backups + "/fresh"}});
  (void)export_manifest;
  auto registry = tasks::services::AppServices::init(config_);
  scheduler_->setAppServices(registry.get());

  const int64_t before = utils::time::nowMillis();
  tickAndWait();

  EXPECT_FALSE(filesIn(backups).empty());
  const std::string exported = sched_test::readFile(exports + "/export.json");
  EXPECT_NE(exported.find("beta"), std::string::npos) << exported;
  EXPECT_NE(exported.find("gamma"), std::string::npos);
  EXPECT_EQ(exported.find("alpha"), std::string::npos) << "the query line filters the export";
  const std::string bounded = sched_test::readFile(exports2 + "/export.json");
  EXPECT_NE(bounded.find("beta"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find("alpha"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find("gamma"), std::string::npos) << bounded;
  auto snap_dirs = filesIn(snaps);
  ASSERT_EQ(snap_dirs.size(), 1u);
  EXPECT_EQ(snap_dirs[0].rfind("svc-", 0), 0u);
  auto manifest = tasks::snapshot::readManifest(snaps + "/" + snap_dirs[0]);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->service.name, "svc");
  EXPECT_EQ(manifest->wasm.present, false);
  EXPECT_TRUE(tasks::snapshot::verifyIntegrity(snaps + "/" + snap_dirs[0], *manifest));
  EXPECT_EQ(sched_test::readFile(snaps + "/" + snap_dirs[0] + "/service.yaml"),
            sched_test::readFile(svc_dir_ + "/config.yaml"));
  auto stats = store_->list(Store::stats);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->size(), 1u);
  // GC set the service online again: it takes writes.
  insertItem(*client, "items", "delta", 4);

  for (const char* name : {"b", "e", "e2", "s", "st", "g", "u"}) {
    auto rec = schedule(name);
    ASSERT_TRUE(rec) << name;
    EXPECT_GE(sch::bsonGetInt64(rec->value, "last_run_at").value_or(0), before) << name;
    EXPECT_GT(sch::bsonGetInt64(rec->value, "next_run_at").value_or(0), before) << name;
    EXPECT_EQ(sch::bsonGetInt64(rec->value, "created_at"), 7) << name;
    EXPECT_FALSE(sch::bsonGetString(rec->value, "owner")) << name;
  }
  // A cron that never gives a next run is skipped, not run every tick.
  auto bad = schedule("bad-cron");
  EXPECT_EQ(sch::bsonGetInt64(bad->value, "next_run_at"), past);
  EXPECT_FALSE(fs::exists(backups + "/never"));
  // A schedule created without a next run gets one, and has not run yet.
  auto fresh = schedule("fresh");
  EXPECT_GT(sch::bsonGetInt64(fresh->value, "next_run_at").value_or(0), before);
  EXPECT_EQ(sch::bsonGetInt64(fresh->value, "last_run_at"), 0);
  EXPECT_FALSE(fs::exists(backups + "/fresh"));
}

TEST_F(SchedulerTest, ImportAndTemplateVariables) {
  auto client = dataClient();
  insertItem(*client, "items", "alpha", 1);
  ASSERT_TRUE(client->doOperation(operation::Operation{operation::Flush{}}));
  const std::string exports = data_.path() + "/exports";
  fs::create_directories(exports);
  addSchedule("e", "export", "0 3 * * *", 1,
              {{"manifest", "store: items\nformat: json\noutput_dir: " + exports + "\n"}});
  tickAndWait();
  ASSERT_TRUE(fs::exists(exports + "/export.json"));
  addSchedule("i", "import", "0 3 * * *", 1,
              {{"manifest", "store: copied\nformat: json\noutput_dir: " + exports + "\n"}});
  tickAndWait();
  EXPECT_NE(allDocs(*client, "copied").find("alpha"), std::string::npos);

  const int64_t now = 1'700'000'123'456;
  const int64_t today = now / 86'400'000 * 86'400'000;
  EXPECT_EQ(sch::resolveTemplateVars(now, "a ${today} b ${today} ${TODAY} ${week_ago}"),
            "a " + std::to_string(today) + " b " + std::to_string(today) + " ${TODAY} " +
                std::to_string(now - 604'800'000));
  EXPECT_EQ(sch::extractYamlField("store: x\nquery: \"a.filter(n > 1)\"\r\n", "query"),
            "a.filter(n > 1)");
  EXPECT_FALSE(sch::extractYamlField("  query: x\nquery : y\nquery:\n", "query"));
}

// A nightly export writes the same files every night: each run replaces
// the files of the run before.
TEST_F(SchedulerTest, AScheduledExportRunsAgainIntoItsFolder) {
  auto client = dataClient();
  insertItem(*client, "items", "alpha", 1);
  const std::string exports = data_.path() + "/exports";
  fs::create_directories(exports);
  const std::string manifest = "store: items\nformat: json\noutput_dir: " + exports + "\n";
  addSchedule("night-1", "export", "0 3 * * *", 1, {{"manifest", manifest}});
  tickAndWait();
  ASSERT_NE(sched_test::readFile(exports + "/export.json").find("alpha"), std::string::npos);
  insertItem(*client, "items", "beta", 2);
  addSchedule("night-2", "export", "0 3 * * *", 1, {{"manifest", manifest}});
  tickAndWait();
  const std::string second = sched_test::readFile(exports + "/export.json");
  EXPECT_NE(second.find("alpha"), std::string::npos) << second;
  EXPECT_NE(second.find("beta"), std::string::npos) << second;
}

// A failing schedule must not look like a working one: each run's outcome
// and, for a failure, its reason stay in the record (and stay there while
// the record is rewritten without a run).
TEST_F(SchedulerTest, EachRunsOutcomeIsKeptInTheRecord) {
  auto client = dataClient();
  insertItem(*client, "items", "alpha", 1);
  const std::string exports = data_.path() + "/exports";
  fs::create_directories(exports);
  addSchedule("works", "export", "0 3 * * *", 1,
              {{"manifest", "store: items\nformat: json\noutput_dir: " + exports + "\n"}});
  addSchedule("no-store", "export", "0 3 * * *", 1,
              {{"manifest", "store: nosuch\nformat: json\noutput_dir: " + exports + "\n"}});
  tickAndWait();

  auto works = schedule("works");
  ASSERT_TRUE(works);
  EXPECT_EQ(sch::bsonGetString(works->value, "last_run_status"), "ok");
  EXPECT_FALSE(sch::bsonGetString(works->value, "last_run_error"));
  auto failed = schedule("no-store");
  ASSERT_TRUE(failed);
  EXPECT_GT(sch::bsonGetInt64(failed->value, "last_run_at").value_or(0), 0);
  EXPECT_EQ(sch::bsonGetString(failed->value, "last_run_status"), "failed");
  const std::string why(sch::bsonGetString(failed->value, "last_run_error").value_or(""));
  // The error's name, then what the server said.
  EXPECT_TRUE(why.starts_with("ServerError: ")) << why;
  EXPECT_GT(why.size(), std::string_view("ServerError: ").size()) << why;

  // A rewrite that sets only the next run keeps the outcome.
  ASSERT_TRUE(scheduler_->updateNextRun(failed->key, failed->value, 5, nullptr));
  auto kept = schedule("no-store");
  ASSERT_TRUE(kept);
  EXPECT_EQ(sch::bsonGetString(kept->value, "last_run_status"), "failed");
  EXPECT_EQ(sch::bsonGetString(kept->value, "last_run_error"), why);
}

// A run whose login the service refuses says so, naming the service and
// the user whose key it refused, not only that it could not connect: here
// the key was replaced after the record was written, as a tick sees that
// reads the record just before a key change is stored. Once refused, the
// key is not sent again (each try counts towards a lock-out), and the run
// says that too.
TEST_F(SchedulerTest, ARefusedLoginSaysWhy) {
  auto admin = tasks::admin_client::AdminClient::initDirect();
  ASSERT_TRUE(admin->connect("127.0.0.1:" + std::to_string(port_) + ";uid=admin;key=" +
                             std::string(sched_test::adminKey())));
  ASSERT_TRUE(admin->regenerateKey(sched_test::kAdminUid));
  auto registry = tasks::services::AppServices::init(config_);
  registry->pool().registerService("svc", "127.0.0.1", port_, sched_test::kAdminUid,
                                   sched_test::adminKey(), false);
  scheduler_->setAppServices(registry.get());
  const std::string refused = "InvalidCredentials: 'svc' refused the key kept for 'admin'";
  for (const std::string& why : {refused, refused + " before; it is not sent again until it is "
                                                    "changed"}) {
    addSchedule("stale", "stats", "* * * * *", 1);
    tickAndWait();
    auto ran = schedule("stale");
    ASSERT_TRUE(ran);
    EXPECT_EQ(sch::bsonGetString(ran->value, "last_run_status"), "failed");
    EXPECT_EQ(sch::bsonGetString(ran->value, "last_run_error"), why);
    ASSERT_TRUE(store_->remove(Store::schedules, ran->key));
  }
  scheduler_->setAppServices(nullptr);
}

TEST_F(SchedulerTest, OverlappingTicksDoNotRunAScheduleTwice) {
  // The first tick is held inside the watchdog's back-off pause while a
  // second tick is attempted.
  scheduler_->watchServiceWithApp("", "svc");
  ::unlink((svc_dir_ + "/config.yaml").c_str());
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(sched_test::waitFor([&] { return pid() == 0; }));
  std::atomic<bool> in_pause{false};
  std::atomic<bool> release{false};
  scheduler_->setSleepForTesting([&](int64_t) {
    in_pause = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  const std::string backups = data_.path() + "/b";
  fs::create_directories(backups);
  addSchedule("b", "stats", "0 3 * * *", 1);
  std::thread first([&] { tickAndWait(); });
  ASSERT_TRUE(sched_test::waitFor([&] { return in_pause.load(); }));
  scheduler_->tick();  // returns at once, queuing nothing
  release = true;
  first.join();
  // The scheduled statistics ran once (the service is down, so the
  // watchdog stored none).
  EXPECT_EQ(store_->list(Store::stats)->size(), 0u);
  auto rec = schedule("b");
  EXPECT_GT(sch::bsonGetInt64(rec->value, "last_run_at").value_or(0), 0);
}

TEST(SchedulerUnit, CpuPercentSamples) {
  sch::ServiceMetrics m;
  sch::applySample(m, 4096, 1'000'000, 60'000);
  EXPECT_EQ(m.cpu_percent, 0);
  EXPECT_EQ(m.rss_bytes, 4096u);
  sch::applySample(m, 8192, 31'000'000, 120'000);  // 30 s of CPU in 60 s
  EXPECT_DOUBLE_EQ(m.cpu_percent, 50);
  sch::applySample(m, 8192, 32'000'000, 120'000);  // same millisecond
  EXPECT_DOUBLE_EQ(m.cpu_percent, 50);
  sch::applySample(m, 8192, 500, 180'000);  // restarted: lower CPU time
  EXPECT_DOUBLE_EQ(m.cpu_percent, 0);
}

TEST(SchedulerUnit, NoStoreMeansNoServiceAndNoScan) {
  auto s = Scheduler::init(nullptr, nullptr, 60'000);
  EXPECT_EQ(s->connectToService("x").error(), Error::ServiceNotFound);
  EXPECT_EQ(s->executeStats("x").error(), Error::ServiceNotFound);
  s->tick();
  // Many callers at once: watching and reading metrics beside ticks.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        s->watchServiceWithApp("", "svc" + std::to_string(i % 7 + t));
        (void)s->getServiceMetrics("svc1");
        if (i % 10 == 0) s->tick();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->watchdogEntries().size(), 10u);
}

TEST(SchedulerUnit, BsonReaders) {
  BsonDocument d;
  ASSERT_TRUE(d.putInt64("port", 5) && d.putString("name", "n") && d.putInt32("port", 7) &&
              d.putBool("enabled", true) && d.put("t", bson::document::Value(bson::types::DateTime{9})));
  EXPECT_EQ(sch::bsonGetInt32(d.data(), "port"), 7);  // first of the right type
  EXPECT_EQ(sch::bsonGetInt64(d.data(), "port"), 5);
  EXPECT_EQ(sch::bsonGetInt64(d.data(), "t"), 9);
  EXPECT_EQ(sch::bsonGetBool(d.data(), "enabled"), true);
  EXPECT_FALSE(sch::bsonGetString(d.data(), "port"));
  EXPECT_FALSE(sch::bsonGetString("\x04\x00\x00\x00", "x"));
}

}  // namespace

namespace {

TEST_F(SchedulerTest, RestoreGoesThroughTheRunningServiceAndRestartsIt) {
  const std::string backup = backupBetweenWrites("svc", data_.path() + "/rb");
  ASSERT_FALSE(backup.empty());
  const int32_t old_pid = pid();
  const size_t offset = sched_test::logSize(svc_dir_);
  addSchedule("r", "restore", "0 3 * * *", 1, {{"backup_path", backup}, {"target_path", svc_dir_}});
  tickAndWait();
  waitRestarted(offset);
  EXPECT_NE(pid(), old_pid);
  expectRestored();
}

// A scheduled restore of the system database the workbench runs restarts
// it and logs the workbench in to it again; one it does not run is refused
// before anything changes.
TEST_F(SchedulerTest, RestoreOfTheSystemDatabaseLogsInAgainOrIsRefused) {
  const std::string dir = data_.path() + "/services/systemdb";
  const uint16_t port = deployRecorded("", "systemdb", dir);
  ASSERT_NE(port, 0);
  // A system database keeps its port across restarts.
  std::string yaml = sched_test::readFile(dir + "/config.yaml");
  const size_t at = yaml.find("port: 0\n");
  ASSERT_NE(at, std::string::npos);
  sched_test::writeFile(dir + "/config.yaml",
                        yaml.replace(at, 8, "port: " + std::to_string(port) + "\n"));
  tasks::config::WbConfig config = config_;
  config.system_db.port = port;
  auto registry = tasks::services::AppServices::init(config);
  registry->setScheduler(scheduler_.get());
  scheduler_->setAppServices(registry.get());
  ASSERT_TRUE(registry->connectSystemDb(sched_test::kAdminUid, sched_test::adminKey()));
  ASSERT_EQ(scheduler_->storage(), registry->storage());
  // The restarted server needs real time to come up.
  scheduler_->setSleepForTesting([](int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  });
  // The stored schedules' names, sorted.
  auto names = [&] {
    auto listed = registry->storage()->list(Store::schedules);
    if (!listed) return std::string("(list failed)");
    std::set<std::string> sorted;
    for (const auto& d : *listed) sorted.emplace(sch::bsonGetString(d.value, "name").value_or(""));
    std::string out;
    for (const auto& n : sorted) out += n + ";";
    return out;
  };

  const std::string backups = data_.path() + "/sysdb-backups";
  BsonDocument b;
  ASSERT_TRUE(b.putString("backup_path", backups) && b.putString("service", "systemdb") &&
              b.putString("task_type", "backup"));
  ASSERT_TRUE(scheduler_->executeTask(b.data()));
  const auto files = filesIn(backups);
  ASSERT_EQ(files.size(), 1u);
  BsonDocument later;
  ASSERT_TRUE(later.putString("name", "later"));
  ASSERT_TRUE(registry->storage()->put(Store::schedules, later.data()));
  ASSERT_EQ(names(), "later;systemdb-backup;");

  const int32_t before = sm_.status("", "systemdb")->pid.value_or(0);
  BsonDocument r;
  ASSERT_TRUE(r.putString("backup_path", backups + "/" + files[0]) &&
              r.putString("target_path", dir) && r.putString("service", "systemdb") &&
              r.putString("task_type", "restore"));
  auto restored = scheduler_->executeTask(r.data());
  ASSERT_TRUE(restored) << utils::errorName(restored.error());
  EXPECT_NE(sm_.status("", "systemdb")->pid.value_or(0), before);
  EXPECT_EQ(names(), "systemdb-backup;") << "logged in to the restored records";
  EXPECT_EQ(scheduler_->storage(), registry->storage());

  // Not run by the workbench: nothing is sent to it.
  ASSERT_TRUE(sm_.stop("", "systemdb"));
  auto refused = scheduler_->executeTask(r.data());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::NoServiceManager);
  EXPECT_EQ(sm_.status("", "systemdb")->state, ServiceState::stopped);
  registry->setScheduler(nullptr);
  scheduler_->setAppServices(nullptr);
}

// A scheduled restore restarts the service in the app the registry has it
// deployed in: one loaded by a connection after start-up (not watched),
// and one whose name was watched in the app of an earlier service of that
// name, whose folder and program are still on disk and must stay stopped.
TEST_F(SchedulerTest, RestoreRestartsTheServiceInTheAppItIsDeployedIn) {
  const std::string dir = data_.path() + "/apps/shop/services/shopsvc";
  const uint16_t port = deployRecorded("shop", "shopsvc", dir);
  ASSERT_NE(port, 0);
  auto registry = registryOf("shopsvc", port, "shop");
  const std::string earlier_dir = data_.path() + "/apps/old/services/shopsvc";
  more_.emplace_back("old", "shopsvc");
  ASSERT_TRUE(sm_.deploy("old", "shopsvc", sched_test::serverConfig(earlier_dir)));
  ASSERT_NE(sched_test::waitListening(earlier_dir), 0);
  ASSERT_TRUE(sm_.stop("old", "shopsvc"));

  port_ = port;
  for (const bool stale_watch : {false, true}) {
    SCOPED_TRACE(stale_watch ? "watched in the earlier app" : "not watched");
    if (stale_watch) scheduler_->watchServiceWithApp("old", "shopsvc");
    const std::string backup =
        backupBetweenWrites("shopsvc", data_.path() + "/shop-backups-" + (stale_watch ? "1" : "0"));
    ASSERT_FALSE(backup.empty());
    const auto before = sm_.status("shop", "shopsvc");
    ASSERT_TRUE(before && before->pid);
    const size_t offset = sched_test::logSize(dir);
    addSchedule(stale_watch ? "r1" : "r0", "restore", "0 3 * * *", 1,
                {{"backup_path", backup}, {"target_path", dir}}, "shopsvc");
    tickAndWait();
    port_ = sched_test::waitListening(dir, offset);
    ASSERT_NE(port_, 0) << "restarted in its own directory";
    recordPort("shopsvc", port_);
    const auto after = sm_.status("shop", "shopsvc");
    ASSERT_TRUE(after && after->pid);
    EXPECT_NE(*after->pid, *before->pid);
    EXPECT_EQ(sm_.status("old", "shopsvc")->state, ServiceState::stopped);
    expectRestored();
    auto ran = schedule(stale_watch ? "r1" : "r0");
    ASSERT_TRUE(ran);
    EXPECT_EQ(sch::bsonGetString(ran->value, "last_run_status"), "ok");
  }
  scheduler_->setAppServices(nullptr);
}

}  // namespace

namespace {

// Runs under ThreadSanitizer with `make test`: ticks of a watched, running
// service beside the calls API handlers make (deploy adds a watch, the
// monitor reads metrics and the list) and a store replaced by a reconnect.
class WbConcurrencyScheduler : public SchedulerTest {};

TEST_F(WbConcurrencyScheduler, TicksBesideApiCalls) {
  scheduler_->watchServiceWithApp("", "svc");
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (int i = 0; i < 5; ++i) scheduler_->tick();
    done = true;
  });
  std::vector<std::thread> api;
  for (int t = 0; t < 3; ++t) {
    api.emplace_back([&, t] {
      int i = 0;
      // At least once per name, however quick the ticks.
      while (!done || i < 5) {
        scheduler_->watchServiceWithApp("app", "other" + std::to_string(t * 1000 + i++ % 5));
        (void)scheduler_->getServiceMetrics("svc");
        (void)scheduler_->watchdogEntries();
        (void)scheduler_->appForService("svc");
        if (t == 0) scheduler_->setStorage(store_);
        (void)sm_.status("", "svc");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ticker.join();
  for (auto& th : api) th.join();
  auto m = scheduler_->getServiceMetrics("svc");
  ASSERT_TRUE(m);
  EXPECT_GT(m->rss_bytes, 0u);
  EXPECT_EQ(scheduler_->watchdogEntries().size(), 16u);
}

}  // namespace

namespace {

TEST_F(SchedulerTest, HungServiceIsBoundedByTheTimeOut) {
  // A "service" whose port accepts connections (the kernel completes them
  // into the backlog) but never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  BsonDocument rec;
  ASSERT_TRUE(rec.putString("name", "hung") && rec.putString("admin_uid", "admin") &&
              rec.putString("admin_key", "k") && rec.putInt32("port", ntohs(sa.sin_port)));
  ASSERT_TRUE(store_->put(Store::services, rec.data()));
  orvane_client::TimeoutConfig limits;
  limits.connect_timeout_ms = 500;
  limits.operation_timeout_ms = 500;
  scheduler_->setTimeoutsForTesting(limits);

  const auto t0 = std::chrono::steady_clock::now();
  auto stats = scheduler_->executeStats("hung");
  EXPECT_FALSE(stats);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The schedule of a working service behind it still runs. Its login is
  // an Argon2 hash, which takes seconds on a loaded machine under the
  // sanitizers, so the limit grows for this part; the hung one still ends.
  limits.connect_timeout_ms = 5000;
  limits.operation_timeout_ms = 5000;
  scheduler_->setTimeoutsForTesting(limits);
  addSchedule("h", "stats", "0 3 * * *", 1, {}, "hung");
  addSchedule("ok", "stats", "0 3 * * *", 1);
  tickAndWait();
  EXPECT_GT(sch::bsonGetInt64(schedule("ok")->value, "last_run_at").value_or(0), 0);
  EXPECT_EQ(store_->list(Store::stats)->size(), 1u);
  ::close(fd);
}

}  // namespace

namespace {

TEST_F(SchedulerTest, ServiceRecordsFromAppsAndTheirFaults) {
  // Known only through an app's services array.
  BsonDocument in_app;
  ASSERT_TRUE(in_app.putString("name", "appsvc") && in_app.putString("admin_uid", "admin") &&
              in_app.putString("admin_key", sched_test::adminKey()) && in_app.putInt32("port", port_));
  ASSERT_TRUE(store_->putApp("shop", "", "", 0));
  ASSERT_TRUE(store_->addServiceToApp("shop", in_app.data()));
  EXPECT_TRUE(scheduler_->connectToService("appsvc"));

  BsonDocument wide_port;  // port written as int64
  ASSERT_TRUE(wide_port.putString("name", "wide") && wide_port.putString("admin_uid", "admin") &&
              wide_port.putString("admin_key", "k") && wide_port.putInt64("port", port_));
  ASSERT_TRUE(store_->put(Store::services, wide_port.data()));
  EXPECT_EQ(scheduler_->connectToService("wide").error(), Error::MissingPort);
  BsonDocument no_key;
  ASSERT_TRUE(no_key.putString("name", "nokey") && no_key.putString("admin_uid", "admin") &&
              no_key.putInt32("admin_key", 5) && no_key.putInt32("port", port_));
  ASSERT_TRUE(store_->put(Store::services, no_key.data()));
  EXPECT_EQ(scheduler_->connectToService("nokey").error(), Error::MissingCredentials);
  BsonDocument injected;  // a key that would add settings to the connection string
  ASSERT_TRUE(injected.putString("name", "inj") && injected.putString("admin_uid", "admin") &&
              injected.putString("admin_key", "k;tls=true") && injected.putInt32("port", port_));
  ASSERT_TRUE(store_->put(Store::services, injected.data()));
  EXPECT_EQ(scheduler_->connectToService("inj").error(), Error::InvalidName);
  EXPECT_EQ(scheduler_->connectToService("nowhere").error(), Error::ServiceNotFound);

  // A record that cannot be read is not a missing one: the read's error
  // comes through, from either place the record may be.
  auto admin = tasks::admin_client::AdminClient::initDirect();
  ASSERT_TRUE(admin->connect(sysdb_.connStr()));
  ASSERT_TRUE(admin->drop(operation::DocType::Store, "wbapps"));
  EXPECT_EQ(scheduler_->connectToService("appsvc").error(), Error::StoreNotFound);
  ASSERT_TRUE(admin->drop(operation::DocType::Store, "wbservices"));
  EXPECT_EQ(scheduler_->connectToService("svc").error(), Error::StoreNotFound);
}

}  // namespace

namespace {

// Holds a process stopped (SIGSTOP) until resume() or the end of the scope,
// so no failed check leaves the scheduler's workers waiting on it.
class Paused {
 public:
  explicit Paused(int32_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  int32_t pid_;
};

// Limits long enough that only a resumed service ends an exchange.
orvane_client::TimeoutConfig untilResumed() {
  orvane_client::TimeoutConfig limits;
  limits.connect_timeout_ms = 600'000;
  limits.operation_timeout_ms = 600'000;
  return limits;
}

std::optional<std::string> runStatus(const std::optional<tasks::storage::Document>& rec) {
  if (!rec) return std::nullopt;
  auto s = sch::bsonGetString(rec->value, "last_run_status");
  return s ? std::optional(std::string(*s)) : std::nullopt;
}

// Two every-minute schedules of a stopped service: the first has started
// and hangs, the second waits behind it. The second is disabled, deleted,
// its service undeployed (all its schedules disabled) or replaced by one in
// another app while it waits: it never runs once the service goes on, and
// the first's run is recorded however its record was changed.
TEST_F(SchedulerTest, AScheduleStoppedWhileItWaitsNeverRuns) {
  enum class Meanwhile { disabled, deleted, undeployed, moved };
  scheduler_->setTimeoutsForTesting(untilResumed());
  auto registry = tasks::services::AppServices::init(config_);
  tasks::services::DbEntry entry;
  entry.name = "svc";
  entry.host = "127.0.0.1";
  entry.port = port_;
  scheduler_->setAppServices(registry.get());
  int round = 0;
  for (Meanwhile meanwhile :
       {Meanwhile::disabled, Meanwhile::deleted, Meanwhile::undeployed, Meanwhile::moved}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    entry.app = "";
    registry->setDatabases({entry});
    const std::string first = data_.path() + "/first" + std::to_string(round);
    const std::string second = data_.path() + "/second" + std::to_string(round++);
    fs::create_directories(first);
    fs::create_directories(second);
    addSchedule("first", "backup", "* * * * *", 1, {{"backup_path", first}});
    addSchedule("second", "backup", "* * * * *", 1, {{"backup_path", second}});
    {
      Paused paused(pid());
      scheduler_->tick();
      ASSERT_TRUE(sched_test::waitFor([&] { return runStatus(schedule("first")) == "running"; }));
      EXPECT_GT(sch::bsonGetInt64(schedule("first")->value, "next_run_at").value_or(0), 1);
      switch (meanwhile) {
        case Meanwhile::disabled: {
          auto held = store_->lockSchedules();
          auto rec = schedule("second");
          ASSERT_TRUE(rec);
          BsonDocument d;
          ASSERT_TRUE(d.putString("name", "second") && d.putString("service", "svc") &&
                      d.putString("task_type", "backup") && d.putString("cron_expr", "* * * * *") &&
                      d.putBool("enabled", false) && d.putString("backup_path", second) &&
                      d.putInt64("next_run_at", 1));
          ASSERT_TRUE(store_->update(Store::schedules, rec->key, d.data()));
          break;
        }
        case Meanwhile::deleted: {
          auto held = store_->lockSchedules();
          ASSERT_TRUE(store_->remove(Store::schedules, schedule("second")->key));
          break;
        }
        case Meanwhile::undeployed:
          ASSERT_EQ(api::deploy::disableSchedulesOf(*store_, "svc", "test").value_or(0), 2u);
          break;
        case Meanwhile::moved:
          entry.app = "elsewhere";
          registry->setDatabases({entry});
          break;
      }
    }
    scheduler_->waitForTasks();
    EXPECT_TRUE(filesIn(second).empty()) << "the stopped schedule never ran";
    if (auto rec = schedule("second")) {
      EXPECT_EQ(sch::bsonGetInt64(rec->value, "last_run_at").value_or(0), 0);
      EXPECT_FALSE(sch::bsonGetString(rec->value, "last_run_status"));
    }
    EXPECT_EQ(filesIn(first).size(), 1u);
    auto ran = schedule("first");
    ASSERT_TRUE(ran);
    EXPECT_EQ(runStatus(ran), "ok");
    EXPECT_EQ(sch::bsonGetBool(ran->value, "enabled"), meanwhile != Meanwhile::undeployed);
    for (std::string_view name : {"first", "second"}) {
      if (auto left = schedule(name)) {
        ASSERT_TRUE(store_->remove(Store::schedules, left->key));
      }
    }
  }
  scheduler_->setAppServices(nullptr);
}

// A stopped service holds up only its own work: another service's schedule
// and statistics go on while the tick that queued them is long over, and
// the stopped one's task runs once it goes on.
// A name deployed again gets its daily backup schedule back as a new
// service's: the user's edits stay, but the run the old service missed
// while undeployed does not start at the next tick, and the old runs'
// outcome is not shown as the new service's.
TEST_F(SchedulerTest, ABackupScheduleOfANameDeployedAgainStartsFromNow) {
  auto registry = registryOf("svc", port_);
  const std::string backups = data_.path() + "/kept-backups";
  fs::create_directories(backups);
  addSchedule("svc-backup", "backup", "30 3 * * *", 1,
              {{"backup_path", backups}, {"last_run_status", "failed"}});
  ASSERT_EQ(api::deploy::disableSchedulesOf(*store_, "svc", "test").value_or(0), 1u);

  const int64_t before = utils::time::nowMillis();
  ASSERT_TRUE(api::deploy::ensureBackupSchedule(*store_, *registry, "svc", 2, "test"));
  auto back = schedule("svc-backup");
  ASSERT_TRUE(back);
  EXPECT_EQ(sch::bsonGetBool(back->value, "enabled"), std::optional<bool>(true));
  EXPECT_EQ(sch::bsonGetString(back->value, "cron_expr").value_or(""), "30 3 * * *");
  EXPECT_EQ(sch::bsonGetString(back->value, "backup_path").value_or(""), backups);
  EXPECT_FALSE(sch::bsonGetString(back->value, "last_run_status"));

  tickAndWait();
  EXPECT_TRUE(filesIn(backups).empty()) << "the old service's missed run started";
  back = schedule("svc-backup");
  ASSERT_TRUE(back);
  EXPECT_GT(sch::bsonGetInt64(back->value, "next_run_at").value_or(0), before);
  EXPECT_FALSE(sch::bsonGetString(back->value, "last_run_status"));
  scheduler_->setAppServices(nullptr);
}

// A deploy's nightly backup is the backup schedule of that service it
// made (by service and task, not by name alone): a user's schedule under
// the name stays as its user left it, and the backup is made beside it.
TEST_F(SchedulerTest, ANightlyBackupLeavesAUsersScheduleOfItsNameAlone) {
  ASSERT_NE(deployRecorded("", "other", data_.path() + "/services/other"), 0);
  auto registry = registryOf("svc", port_);
  struct Case {
    const char* what;
    // The schedule of the name "svc-backup" a user made before: service
    // and task; empty: none.
    const char* service;
    const char* task;
    // Where the nightly backup is afterwards, and what the result says.
    const char* backup;
    const char* notice;
  };
  const Case cases[] = {
      {"none", "", "", "svc-backup", ""},
      {"another service's gc", "other", "gc", "svc-backup-2",
       "schedule 'svc-backup' (task 'gc' of service 'other') is another's and was left as it is; "
       "the nightly backup is 'svc-backup-2'"},
      {"the service's own stats", "svc", "stats", "svc-backup-2",
       "schedule 'svc-backup' (task 'stats' of service 'svc') is another's and was left as it "
       "is; the nightly backup is 'svc-backup-2'"},
      {"a backup of the service (the deploy's own)", "svc", "backup", "svc-backup", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto all = store_->list(Store::schedules);
    ASSERT_TRUE(all);
    for (const auto& d : *all) ASSERT_TRUE(store_->remove(Store::schedules, d.key));
    if (*c.service != '\0') {
      BsonDocument d;
      ASSERT_TRUE(d.putString("name", "svc-backup") && d.putString("service", c.service) &&
                  d.putString("task_type", c.task) && d.putString("cron_expr", "* * * * *") &&
                  d.putBool("enabled", false) && d.putString("backup_path", "/mine"));
      ASSERT_TRUE(store_->put(Store::schedules, d.data()));
    }
    auto before = schedule("svc-backup");
    // A second deploy finds the first one's backup and makes no other.
    for (int deploy = 0; deploy < 2; ++deploy) {
      auto made = api::deploy::ensureBackupSchedule(*store_, *registry, "svc", 2, "test");
      ASSERT_TRUE(made);
      EXPECT_EQ(*made, deploy == 0 ? c.notice : "");
      ASSERT_TRUE(api::deploy::disableSchedulesOf(*store_, "svc", "test"));
    }
    ASSERT_TRUE(api::deploy::ensureBackupSchedule(*store_, *registry, "svc", 2, "test"));
    auto backup = schedule(c.backup);
    ASSERT_TRUE(backup);
    EXPECT_EQ(sch::bsonGetString(backup->value, "service"), std::optional<std::string_view>("svc"));
    EXPECT_EQ(sch::bsonGetString(backup->value, "task_type"),
              std::optional<std::string_view>("backup"));
    EXPECT_EQ(sch::bsonGetBool(backup->value, "enabled"), std::optional<bool>(true));
    if (std::string_view(c.backup) != "svc-backup") {
      auto kept = schedule("svc-backup");
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->value, before->value) << "the user's schedule was changed";
    }
    const bool one = !before || std::string_view(c.task) == "backup";
    EXPECT_EQ(store_->list(Store::schedules)->size(), one ? 1u : 2u);
  }
  scheduler_->setAppServices(nullptr);
}

// An edit whose path its service must judge, while that service is paused,
// waits alone: another edit and a toggle of the same schedule are answered,
// the other service's schedule runs, and the edit is written once the
// service answers, keeping what was changed meanwhile. A path the service
// refuses changes nothing; one of a service that cannot be asked is stored
// with a notice saying so.
TEST_F(WbConcurrencyScheduler, AnEditWaitingOnAPausedServiceHoldsUpNoOtherWork) {
  const uint16_t other_port = deployRecorded("", "other", data_.path() + "/services/other");
  ASSERT_NE(other_port, 0);
  tasks::config::WbConfig config = config_;
  config.system_db.port = sysdb_.port();
  auto registry = tasks::services::AppServices::init(config);
  ASSERT_TRUE(registry->connectSystemDb(sched_test::kAdminUid, sched_test::adminKey()));
  std::vector<tasks::services::DbEntry> entries(2);
  entries[0].name = "svc";
  entries[0].port = port_;
  entries[1].name = "other";
  entries[1].port = other_port;
  registry->setDatabases(entries);
  // "other" is not in the pool: its folders cannot be asked for.
  registry->pool().registerService("svc", "127.0.0.1", port_, sched_test::kAdminUid,
                                   sched_test::adminKey(), false);
  // The routes and the scheduler share one store, and its schedules' lock.
  scheduler_->setStorage(registry->storage());
  scheduler_->setAppServices(registry.get());
  const int64_t tomorrow = utils::time::nowMillis() + 86'400'000;
  const std::string folder = svc_dir_ + "/backups";
  addSchedule("held", "backup", "0 3 * * *", tomorrow, {{"backup_path", folder + "/a"}});
  addSchedule("beside", "stats", "* * * * *", 1, {}, "other");
  api::schedule::ScheduleActionHandler handler{registry.get()};
  using Request = api::schedule::ScheduleActionHandler::Request;
  // A request of `action` on the schedule `name`; `set` fills in fields.
  auto post = [&](std::string action, std::string name,
                  const std::function<void(Request&)>& set = {}) {
    Request r;
    r.action = std::move(action);
    r.name = std::move(name);
    if (set) set(r);
    return std::async(std::launch::async, [&handler, r] { return handler.handle(r); });
  };
  auto body = [](std::future<utils::Result<api::schedule::Reply>>& f) {
    auto r = f.get();
    return r ? r->body : std::string("failed: ") + std::string(utils::errorName(r.error()));
  };

  Paused paused(pid());
  auto waiting = post("update", "held", [&](Request& r) { r.backup_path = folder + "/b"; });
  // True when `f` is answered while the edit still waits for the paused
  // service. Judged by which comes first, not by a time: work held up by
  // the edit goes on only once the pool gave up on the service and the
  // edit failed, however slowly a loaded machine runs.
  auto answeredBesideTheEdit = [&](const auto& f) {
    auto ready = [](const auto& g) {
      return g.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    (void)utils_test::waitFor([&] { return ready(f) || ready(waiting); });
    return ready(f) && !ready(waiting);
  };
  auto toggled = post("toggle", "held");
  ASSERT_TRUE(answeredBesideTheEdit(toggled)) << "a toggle waited for the paused service";
  EXPECT_EQ(body(toggled), R"({"success":true})");
  auto recron = post("update", "held", [](Request& r) { r.cron_expr = "0 4 * * *"; });
  ASSERT_TRUE(answeredBesideTheEdit(recron)) << "an edit of no path waited";
  EXPECT_EQ(body(recron), R"({"success":true})");
  auto ticked = std::async(std::launch::async, [&] { tickAndWait(); });
  ASSERT_TRUE(answeredBesideTheEdit(ticked)) << "the tick waited for the paused service";
  EXPECT_EQ(runStatus(schedule("beside")), "ok");
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the edit did not ask the paused service";
  paused.resume();
  EXPECT_EQ(body(waiting), R"({"success":true})");
  auto held = schedule("held");
  ASSERT_TRUE(held);
  EXPECT_EQ(sch::bsonGetString(held->value, "backup_path"),
            std::optional<std::string_view>(folder + "/b"));
  EXPECT_EQ(sch::bsonGetString(held->value, "cron_expr"),
            std::optional<std::string_view>("0 4 * * *"));
  EXPECT_EQ(sch::bsonGetBool(held->value, "enabled"), std::optional<bool>(false));

  auto refused = post("update", "held", [](Request& r) {
    r.task_type = "snapshot";
    r.backup_path = "../up";
  });
  auto reply = refused.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, bramb::http::Status::bad_request);
  EXPECT_NE(reply->body.find("'../up' is refused"), std::string::npos) << reply->body;
  EXPECT_EQ(schedule("held")->value, held->value);

  auto unchecked = post("update", "beside", [](Request& r) {
    r.task_type = "backup";
    r.backup_path = "/anywhere";
  });
  EXPECT_NE(body(unchecked).find(R"("success":true,"message":"Stored without checking its )"
                                 R"(paths: service 'other' could not be asked)"),
            std::string::npos);
  EXPECT_EQ(sch::bsonGetString(schedule("beside")->value, "backup_path"),
            std::optional<std::string_view>("/anywhere"));
  scheduler_->setAppServices(nullptr);
}

TEST_F(SchedulerTest, AStoppedServiceHoldsUpNoOtherServicesWork) {
  ASSERT_NE(deployRecorded("", "other", data_.path() + "/services/other"), 0);
  scheduler_->watchServiceWithApp("", "svc");
  scheduler_->watchServiceWithApp("", "other");
  scheduler_->setTimeoutsForTesting(untilResumed());
  const std::string held = data_.path() + "/held";
  const std::string beside = data_.path() + "/beside";
  fs::create_directories(held);
  fs::create_directories(beside);
  addSchedule("held", "backup", "* * * * *", 1, {{"backup_path", held}});
  addSchedule("beside", "backup", "* * * * *", 1, {{"backup_path", beside}}, "other");
  Paused paused(pid());
  std::thread ticker([&] { scheduler_->tick(); });
  auto statsOf = [&](std::string_view service) {
    auto all = store_->list(Store::stats);
    return all ? std::ranges::count_if(*all, [&](const tasks::storage::Document& d) {
      return sch::bsonGetString(d.value, "service") == service;
    }) : 0;
  };
  EXPECT_TRUE(sched_test::waitFor([&] {
    return runStatus(schedule("beside")) == "ok" && statsOf("other") == 1;
  })) << "the other service's work waited for the stopped one";
  EXPECT_EQ(filesIn(beside).size(), 1u);
  EXPECT_TRUE(filesIn(held).empty());
  EXPECT_EQ(statsOf("svc"), 0);
  paused.resume();
  ticker.join();
  scheduler_->waitForTasks();
  EXPECT_EQ(runStatus(schedule("held")), "ok");
  EXPECT_EQ(filesIn(held).size(), 1u);
  EXPECT_EQ(statsOf("svc"), 1);
}

// A task outlasting a statistics exchange's limit (here a service that
// answers only once it goes on) is followed to its end: its outcome is what
// the server did, and its files are in place when it says "ok".
TEST_F(SchedulerTest, ALongExportIsFollowedToItsEnd) {
  auto client = dataClient();
  insertItem(*client, "items", "alpha", 1);
  ASSERT_TRUE(client->doOperation(operation::Operation{operation::Flush{}}));
  client.reset();
  const std::string exports = data_.path() + "/exports";
  fs::create_directories(exports);
  addSchedule("long", "export", "* * * * *", 1,
              {{"manifest", "store: items\nformat: json\noutput_dir: " + exports + "\n"}});
  orvane_client::TimeoutConfig quick;
  quick.connect_timeout_ms = 300;
  quick.operation_timeout_ms = 300;
  scheduler_->setTimeoutsForTesting(untilResumed(), quick);
  Paused paused(pid());
  scheduler_->tick();
  ASSERT_TRUE(sched_test::waitFor([&] { return runStatus(schedule("long")) == "running"; }));
  // A statistics exchange with the same service gives up meanwhile.
  EXPECT_FALSE(scheduler_->executeStats("svc"));
  EXPECT_EQ(runStatus(schedule("long")), "running");
  paused.resume();
  scheduler_->waitForTasks();
  EXPECT_EQ(runStatus(schedule("long")), "ok");
  EXPECT_NE(sched_test::readFile(exports + "/export.json").find("alpha"), std::string::npos);
}

}  // namespace

namespace {

// The workbench stops while a task waits on a stopped service (its time
// limit hours away): the stop interrupts the task's exchange instead of
// waiting for it, and the schedule's outcome says the stop ended it, not
// the service.
TEST_F(WbConcurrencyScheduler, StopInterruptsATaskOnAStoppedService) {
  const std::string backups = data_.path() + "/interrupted";
  fs::create_directories(backups);
  addSchedule("held", "backup", "* * * * *", 1, {{"backup_path", backups}});
  Paused paused(pid());
  scheduler_->tick();
  ASSERT_TRUE(sched_test::waitFor([&] { return runStatus(schedule("held")) == "running"; }));
  auto stopped = std::async(std::launch::async, [&] { scheduler_.reset(); });
  const bool ended = utils_test::waitForReady(stopped);
  paused.resume();  // else a stop that waits for the service would never end
  ASSERT_TRUE(ended) << "the stop waited for the stopped service";
  auto rec = schedule("held");
  ASSERT_TRUE(rec);
  EXPECT_EQ(runStatus(rec), "failed");
  EXPECT_EQ(sch::bsonGetString(rec->value, "last_run_error"), sch::kInterruptedByStop);
}

}  // namespace

namespace {

// A run left marked running by a workbench killed mid-run is recorded
// failed, interrupted, at the first tick with the records store; a run of
// this scheduler going on meanwhile (here one on a paused service, seen by
// a tick with a store connected afresh) is left to end as it does.
TEST_F(SchedulerTest, RunsLeftRunningByAnEarlierProcessAreRecordedInterrupted) {
  const int64_t tomorrow = utils::time::nowMillis() + 86'400'000;
  addSchedule("left", "stats", "0 3 * * *", tomorrow, {{"last_run_status", "running"}});
  addSchedule("done", "stats", "0 3 * * *", tomorrow, {{"last_run_status", "ok"}});
  const std::string backups = data_.path() + "/mine";
  fs::create_directories(backups);
  addSchedule("mine", "backup", "* * * * *", 1, {{"backup_path", backups}});
  scheduler_->setTimeoutsForTesting(untilResumed());
  Paused paused(pid());
  scheduler_->tick();
  ASSERT_TRUE(sched_test::waitFor([&] { return runStatus(schedule("mine")) == "running"; }));
  auto left = schedule("left");
  ASSERT_TRUE(left);
  EXPECT_EQ(runStatus(left), "failed");
  EXPECT_EQ(sch::bsonGetString(left->value, "last_run_error"), sch::kInterruptedByStop);
  EXPECT_EQ(runStatus(schedule("done")), "ok");

  auto again = tasks::storage::WbStorage::init(sysdb_.connStr());
  ASSERT_TRUE(again);
  scheduler_->setStorage(std::shared_ptr<tasks::storage::WbStorage>(std::move(*again)));
  scheduler_->tick();
  EXPECT_EQ(runStatus(schedule("mine")), "running");
  paused.resume();
  scheduler_->waitForTasks();
  EXPECT_EQ(runStatus(schedule("mine")), "ok");
  EXPECT_EQ(filesIn(backups).size(), 1u);
}

}  // namespace
