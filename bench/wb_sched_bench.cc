// One scheduler tick over 50 deployed database services: the watchdog's
// status check, CPU/memory sample and statistics snapshot of every service,
// then the schedule scan with a few due schedules. Real `orvane` processes
// (the program built next to this benchmark), a real system database.
//
// Prints
//   RESULT phase=first_tick services=50 ms=N   (logs in to every service)
//   RESULT phase=tick services=50 ms=N         (median of the later ticks)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace {

std::string binaryDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace

// The test helpers find the server program through ORV_BINARY_DIR.
#define ORV_BINARY_DIR binaryDir()
#include "db/tests/wire/server_process_util.cc"
#include "wb/tests/sched/sched_util.cc"

namespace {

using bson::document::BsonDocument;
using tasks::storage::Store;

constexpr int kServices = 50;
constexpr int kTicks = 5;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int run() {
  utils::log::setMinLevel(utils::log::Level::error);
  sched_test::SystemDb sysdb;
  if (!sysdb.start()) {
    std::fprintf(stderr, "system database did not start\n");
    return 1;
  }
  auto store_or = tasks::storage::WbStorage::init(sysdb.connStr());
  if (!store_or) return 1;
  std::shared_ptr<tasks::storage::WbStorage> store(std::move(*store_or));
  sched_test::TempDir data;
  tasks::service_manager::ServiceManager sm(data.path(), sched_test::orvaneBin());
  auto scheduler = tasks::scheduler::Scheduler::init(store, &sm, 60'000);

  std::vector<std::string> names;
  for (int i = 0; i < kServices; ++i) {
    const std::string name = "svc" + std::to_string(i);
    const std::string dir = data.path() + "/services/" + name;
    if (!sm.deploy("", name, sched_test::serverConfig(dir))) return 1;
    names.push_back(name);
  }
  for (const auto& name : names) {
    const uint16_t port = sched_test::waitListening(data.path() + "/services/" + name);
    if (port == 0) {
      std::fprintf(stderr, "%s did not start\n", name.c_str());
      return 1;
    }
    BsonDocument rec;
    if (!rec.putString("name", name) || !rec.putString("admin_uid", sched_test::kAdminUid) ||
        !rec.putString("admin_key", sched_test::adminKey()) || !rec.putInt32("port", port) ||
        !store->put(Store::services, rec.data())) {
      return 1;
    }
    scheduler->watchServiceWithApp("", name);
  }
  // A few schedules: one due at the first tick (then due again next minute),
  // the others not yet.
  for (int i = 0; i < 5; ++i) {
    BsonDocument d;
    (void)(d.putString("name", "sched" + std::to_string(i)) && d.putString("service", names[i]) &&
           d.putString("task_type", i == 0 ? "stats" : "backup") &&
           d.putString("cron_expr", i == 0 ? "* * * * *" : "0 3 * * *") &&
           d.putBool("enabled", true) && d.putInt64("next_run_at", i == 0 ? 1 : 4'000'000'000'000) &&
           d.putString("backup_path", data.path() + "/backups") &&
           store->put(Store::schedules, d.data()));
  }

  auto t0 = std::chrono::steady_clock::now();
  scheduler->tick();
  std::printf("RESULT phase=first_tick services=%d ms=%.0f\n", kServices, msSince(t0));
  std::vector<double> times;
  for (int i = 0; i < kTicks; ++i) {
    t0 = std::chrono::steady_clock::now();
    scheduler->tick();
    times.push_back(msSince(t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("RESULT phase=tick services=%d ms=%.0f\n", kServices, times[times.size() / 2]);
  std::fflush(stdout);
  // Every tick stored one statistics record per service.
  auto stored = store->list(Store::stats);
  std::fprintf(stderr, "statistics records stored: %zu (expected %d)\n",
               stored ? stored->size() : 0, kServices * (kTicks + 1) + 1);

  scheduler.reset();
  for (const auto& name : names) {
    auto st = sm.status("", name);
    if (st && st->pid) ::kill(*st->pid, SIGKILL);
  }
  for (const auto& name : names) (void)sm.status("", name);
  return 0;
}

}  // namespace

int main() { return run(); }
