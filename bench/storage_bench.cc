// Document-store benchmark: 1 KiB documents under 16-byte keys, driven the
// way the engine drives the store (log sequence number, write-ahead-log
// append, store write), in a fresh directory.
//
//   bench_storage_bench [--n N] [--dir DIR] [--no-peer]
//
// Phases:
//   insert       N single inserts, WAL synced at most every 1,000 ms
//   insert_sync  2,000 single inserts, every WAL append synced
//   get          N random point reads after closing and reopening
//   scan         one walk of the primary index reading every document
// then "RESULT rss_mb=N disk_mb=N" for the store's files, and:
//   backup_mib   a full backup of that store; one operation is one MiB of
//                backup file, so ops_per_s is MiB/s
//   restore_mib  its restore into an empty directory, MiB/s likewise
//   secidx_fill  creating an I64 secondary index over min(N, 100,000)
//                small BSON documents (documents indexed per second)
//   secidx_eq    equality lookups on it (about 1 document each)
//   secidx_range range lookups on it, 100 values wide (about 100 documents)
//   gc_mib       collecting the value logs of min(N, 10,000) documents of
//                which every second one was deleted; MiB of old log per s
//
// When the build found RocksDB, the same phases run against it in the same
// process (WAL on; sync off, or on for insert_sync), printed as
// rocksdb_<phase>, so that the ratios come from one run on one machine.

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/bench_report.h"
#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/durability/write_ahead_log.h"
#include "db/src/storage/backup.h"
#include "db/src/storage/db.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

#if defined(ORV_HAVE_ROCKSDB)
#include "bench/rocksdb_peer.h"
#endif

namespace {

namespace fs = std::filesystem;
using storage::db::Db;
using u128 = utils::coding::u128;

constexpr size_t kValueSize = 1024;
constexpr int kSyncInserts = 2000;

struct Args {
  uint64_t n = 200'000;
  std::string dir = fs::temp_directory_path().string();
  bool peer = true;
};

[[noreturn]] void die(const char* what, utils::Error e) {
  std::fprintf(stderr, "%s: %s\n", what, std::string(utils::errorName(e)).c_str());
  std::exit(1);
}

// The server's default settings with the given WAL flush interval.
::common::config::Config benchConfig(const std::string& base, int64_t interval_ms) {
  auto c = bench::serverDefaults(base);
  c.durability.flush_interval_in_ms = interval_ms;
  return c;
}

class Store {
 public:
  Store(const ::common::config::Config& config) : config_(config) {}

  void open() {
    durability::write_ahead_log::WalConfig w;
    w.dir_path = config_.paths.wal;
    w.max_file_size = config_.file_sizes.wal;
    w.max_buffer_size = config_.buffers.wal;
    w.flush_interval_in_ms = config_.durability.flush_interval_in_ms;
    auto wal = durability::write_ahead_log::WriteAheadLog::init(w, &metrics_);
    if (!wal) die("wal", wal.error());
    auto db = Db::open(config_, std::move(*wal), metrics_);
    if (!db) die("open", db.error());
    db_ = std::move(*db);
  }
  void close() {
    if (auto r = db_->shutdown(); !r) die("shutdown", r.error());
    db_.reset();
  }

  // A key as the engine makes them: store 101, document type 4, the
  // current value log, then a counter.
  u128 nextKey() {
    return u128{101} << 112 | u128{4} << 104 | u128{static_cast<uint8_t>(db_->currentVlogId())} << 96 |
           ++counter_;
  }

  void insert(u128 key, std::string_view value) {
    auto& wal = db_->wal();
    const uint64_t lsn = wal.incrementLSN();
    const int64_t ts = utils::time::nowMillis();
    if (auto a = wal.append({key, lsn, value, ts, ::common::common::OpKind::Insert}); !a) {
      die("append", a.error());
    }
    if (auto p = db_->post({key, lsn, value, ts, ::common::common::OpKind::Insert}); !p) {
      die("post", p.error());
    }
  }

  void remove(u128 key) {
    auto& wal = db_->wal();
    const uint64_t lsn = wal.incrementLSN();
    const int64_t ts = utils::time::nowMillis();
    if (auto a = wal.append({key, lsn, {}, ts, ::common::common::OpKind::Delete}); !a) {
      die("append", a.error());
    }
    if (auto d = db_->del(lsn, key, ts); !d) die("del", d.error());
  }

  void flush() {
    if (auto f = db_->flushOnDemand(); !f) die("flush", f.error());
  }

  Db& db() { return *db_; }

 private:
  ::common::config::Config config_;
  ::common::metrics::EngineMetrics metrics_;
  std::unique_ptr<Db> db_;
  uint64_t counter_ = 0;
};

std::string makeValue(std::mt19937_64& rng) {
  std::string v(kValueSize, '\0');
  for (size_t i = 0; i < v.size(); i += 8) {
    const uint64_t x = rng();
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, v.size() - i));
  }
  return v;
}

uint64_t diskBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

double rssMb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string makeDir(const std::string& base, const char* name) {
  std::string tmpl = base + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// Backs up the closed store's files (nothing of it is in memory any more).
void runBackup(const std::string& dir, const ::common::config::Config& config) {
  auto manager = storage::backup::BackupManager::init(dir + "/backups");
  if (!manager) die("backup dir", manager.error());
  auto start = bench::Clock::now();
  auto meta = manager->createFullBackup(config.paths.vlog, config.paths.index, {});
  if (!meta) die("backup", meta.error());
  bench::reportMiBPerSecond("backup_mib", meta->size_bytes, bench::microsSince(start) / 1e6);
  start = bench::Clock::now();
  auto restored = manager->restoreFromBackup(meta->backup_path, dir + "/restored");
  if (!restored) die("restore", restored.error());
  bench::reportMiBPerSecond("restore_mib", restored->size_bytes, bench::microsSince(start) / 1e6);
  std::error_code ec;
  fs::remove_all(dir + "/backups", ec);
  fs::remove_all(dir + "/restored", ec);
}

std::string numberDoc(int64_t n, std::mt19937_64& rng) {
  bson::BsonDocument d;
  if (!d.putInt64("n", n) || !d.putString("pad", std::string(100 + rng() % 100, 'p'))) {
    die("document", utils::Error::InvalidData);
  }
  return d.release();
}

void runSecondary(const std::string& dir, uint64_t n, std::mt19937_64& rng) {
  constexpr std::string_view kIndex = "bench.by_n";
  constexpr int kLookups = 10'000;
  constexpr int64_t kWidth = 100;
  const auto config = benchConfig(dir, 1000);
  Store store(config);
  store.open();
  for (uint64_t i = 0; i < n; ++i) {
    store.insert(store.nextKey(), numberDoc(static_cast<int64_t>(rng() % n), rng));
  }
  store.flush();
  auto start = bench::Clock::now();
  if (auto c = store.db().createSecondaryIndex(101, kIndex, "n",
                                               proto::operation::FieldType::I64);
      !c) {
    die("create index", c.error());
  }
  const double fill_s = bench::microsSince(start) / 1e6;
  std::vector<double> per_doc(n, fill_s * 1e6 / static_cast<double>(n));
  bench::reportPhase("secidx_fill", per_doc, fill_s);

  using storage::field_extractor::FieldValue;
  for (const bool range : {false, true}) {
    std::vector<double> lat;
    lat.reserve(kLookups);
    uint64_t found = 0;
    start = bench::Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      const int64_t lo = static_cast<int64_t>(rng() % n);
      const auto t = bench::Clock::now();
      auto keys = range ? store.db().findBySecondaryIndexRange(kIndex, FieldValue(lo),
                                                               FieldValue(lo + kWidth), true, false)
                        : store.db().findBySecondaryIndex(kIndex, FieldValue(lo));
      lat.push_back(bench::microsSince(t));
      if (!keys) die("lookup", keys.error());
      found += keys->size();
    }
    if (found == 0) die("lookups found nothing", utils::Error::InvalidData);
    bench::reportPhase(range ? "secidx_range" : "secidx_eq", lat,
                       bench::microsSince(start) / 1e6);
  }
  store.close();
}

void runGc(const std::string& dir, uint64_t n, std::mt19937_64& rng) {
  Store store(benchConfig(dir, 1000));
  store.open();
  std::vector<u128> keys;
  for (uint64_t i = 0; i < n; ++i) {
    keys.push_back(store.nextKey());
    store.insert(keys.back(), makeValue(rng));
  }
  store.flush();
  for (uint64_t i = 0; i < n; i += 2) store.remove(keys[i]);
  store.flush();
  std::vector<uint16_t> ids;
  uint64_t bytes = 0;
  for (const auto& [id, log] : store.db().vlogs()) {
    ids.push_back(id);
    bytes += log->offset();
  }
  const auto start = bench::Clock::now();
  if (auto g = store.db().garbageCollect(ids); !g) die("gc", g.error());
  bench::reportMiBPerSecond("gc_mib", bytes, bench::microsSince(start) / 1e6);
  store.close();
}

void runStore(const Args& args) {
  const std::string dir = makeDir(args.dir, "orv-storage-bench");
  std::mt19937_64 rng(42);
  std::vector<u128> keys;
  keys.reserve(args.n);

  Store store(benchConfig(dir + "/main", 1000));
  store.open();
  {
    std::vector<double> lat;
    lat.reserve(args.n);
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < args.n; ++i) {
      const std::string value = makeValue(rng);
      const u128 key = store.nextKey();
      const auto t = bench::Clock::now();
      store.insert(key, value);
      lat.push_back(bench::microsSince(t));
      keys.push_back(key);
    }
    bench::reportPhase("insert", lat, bench::microsSince(start) / 1e6);
  }
  store.close();

  {
    Store sync_store(benchConfig(dir + "/sync", 0));
    sync_store.open();
    std::vector<double> lat;
    const auto start = bench::Clock::now();
    for (int i = 0; i < kSyncInserts; ++i) {
      const std::string value = makeValue(rng);
      const u128 key = sync_store.nextKey();
      const auto t = bench::Clock::now();
      sync_store.insert(key, value);
      lat.push_back(bench::microsSince(t));
    }
    bench::reportPhase("insert_sync", lat, bench::microsSince(start) / 1e6);
    sync_store.close();
  }

  store.open();
  {
    std::vector<double> lat;
    lat.reserve(args.n);
    std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < args.n; ++i) {
      const u128 key = keys[pick(rng)];
      const auto t = bench::Clock::now();
      auto doc = store.db().get(key);
      lat.push_back(bench::microsSince(t));
      if (!doc || doc->size() != kValueSize) die("get", doc ? utils::Error::InvalidData : doc.error());
    }
    bench::reportPhase("get", lat, bench::microsSince(start) / 1e6);
  }
  {
    std::vector<double> lat;
    lat.reserve(args.n);
    const auto start = bench::Clock::now();
    auto it = store.db().primaryIndex().prefetchIterator();
    if (!it) die("scan", it.error());
    while (true) {
      const auto t = bench::Clock::now();
      auto cell = it->next();
      if (!cell) die("scan", cell.error());
      if (!*cell) break;
      auto kv = storage::db::PrimaryIndex::decodeCell(**cell);
      auto doc = store.db().getByOffset(kv->first, kv->second);
      if (!doc) die("scan read", doc.error());
      lat.push_back(bench::microsSince(t));
    }
    if (lat.size() != keys.size()) die("scan count", utils::Error::InvalidData);
    bench::reportPhase("scan", lat, bench::microsSince(start) / 1e6);
  }
  store.close();
  std::printf("RESULT rss_mb=%.0f disk_mb=%.0f\n", rssMb(),
              static_cast<double>(diskBytes(dir + "/main")) / (1 << 20));
  runBackup(dir, benchConfig(dir + "/main", 1000));
  runSecondary(dir + "/secidx", std::min<uint64_t>(args.n, 100'000), rng);
  runGc(dir + "/gc", std::min<uint64_t>(args.n, 10'000), rng);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--n" && i + 1 < argc) args.n = std::strtoull(argv[++i], nullptr, 10);
    else if (flag == "--dir" && i + 1 < argc) args.dir = argv[++i];
    else if (flag == "--no-peer") args.peer = false;
    else {
      std::fprintf(stderr, "usage: %s [--n N] [--dir DIR] [--no-peer]\n", argv[0]);
      return 2;
    }
  }
  if (args.n == 0) args.n = 1;
  utils::log::setMinLevel(utils::log::Level::warning);
  runStore(args);
#if defined(ORV_HAVE_ROCKSDB)
  if (args.peer) {
    const std::string dir = makeDir(args.dir, "orv-rocksdb-bench");
    rocksdb_peer::run(dir, args.n, kSyncInserts, kValueSize);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
#endif
  return 0;
}
