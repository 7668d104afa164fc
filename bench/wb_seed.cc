// Seeds a workbench data directory for bench/wb_bench.sh: deploys COUNT
// database services of the app "bench" through the service manager, records
// them (with their admin credentials) in the system database, stops them
// again and writes ".credentials", so that the next workbench start
// reconnects and starts all COUNT services itself.
//
// Usage: bench_wb_seed SYSDB_PORT ADMIN_KEY DATA_DIR ORVANE_BIN COUNT BASE_PORT

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/bson/document.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace {

std::string serviceConfig(const std::string& dir, int port, const std::string& key) {
  return "address: \"127.0.0.1\"\nport: " + std::to_string(port) +
         "\nmax_sessions: 64\nbase_dir: \"" + dir +
         "\"\ntls:\n  enabled: false\nsession:\n  idle_timeout_ms: 0\nbuffers:\n"
         "  memtable: 4194304\n  vlog: 1048576\n  wal: 1048576\ndurability:\n  enabled: true\n"
         "  flush_interval_in_ms: 100\n  log_archive:\n    enabled: false\n    dest_path: \"" +
         dir + "/archive\"\n    retain_logs_days: 7\nfile_sizes:\n  vlog: 268435456\n"
         "  wal: 67108864\nindex:\n  primary:\n    pool_size: 1024\n  secondary:\n"
         "    pool_size: 256\nlogging:\n  level: \"info\"\ngc:\n  dead_ratio: 50\n"
         "security:\n  admin_default_key: \"" + key + "\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::printf("bench_wb_seed: run through bench/wb_bench.sh (usage: %s SYSDB_PORT ADMIN_KEY "
                "DATA_DIR ORVANE_BIN COUNT BASE_PORT)\n", argv[0]);
    return 0;
  }
  const std::string sysdb_port = argv[1];
  const std::string key = argv[2];
  const std::string data_dir = argv[3];
  const std::string bin = argv[4];
  const int count = std::atoi(argv[5]);
  const int base_port = std::atoi(argv[6]);

  auto store = tasks::storage::WbStorage::init("127.0.0.1:" + sysdb_port + ";uid=admin;key=" + key);
  if (!store) {
    std::fprintf(stderr, "bench_wb_seed: cannot reach the system database\n");
    return 1;
  }
  if (!(*store)->putApp("bench", "Benchmark services", data_dir + "/apps/bench", 0)) return 1;
  tasks::service_manager::ServiceManager manager(data_dir, bin);
  for (int i = 0; i < count; ++i) {
    const std::string name = "svc" + std::to_string(i) + ".db.command";
    const int port = base_port + 2 * i;
    const std::string dir = data_dir + "/apps/bench/services/" + name;
    if (auto d = manager.deploy("bench", name, serviceConfig(dir, port, key)); !d) {
      std::fprintf(stderr, "bench_wb_seed: deploy of %s failed: %s\n", name.c_str(),
                   std::string(utils::errorName(d.error())).c_str());
      return 1;
    }
    // The server creates its admin user at its first start: wait for it.
    if (!tasks::services::AppServices::waitForPort(static_cast<uint16_t>(port), 30)) return 1;
    bson::BsonDocument rec;
    (void)rec.putString("name", name);
    (void)rec.putString("admin_uid", "admin");
    (void)rec.putString("admin_key", key);
    (void)rec.putInt32("port", port);
    (void)rec.putString("status", "running");
    if (!(*store)->addServiceToApp("bench", rec.data())) return 1;
    (void)manager.stop("bench", name);
  }
  std::ofstream(data_dir + "/.credentials") << "admin\n" << key << "\n";
  return 0;
}
