// Engine benchmark: data operations through the dispatcher, as a session
// hands them over, with 1 KiB documents, in a fresh directory.
//
//   bench_engine_bench [--n N] [--dir DIR] [--no-peer]
//
// Phases (the server's default settings, bench_config.h):
//   insert        N Insert operations; latency per operation
//   insert_c16    N Insert operations from 16 threads at once (group
//                 commit and the background flush at work)
//   batch_insert  N documents in BatchInserts of 100; ops are documents,
//                 latency per batch
//   get           N Reads of random keys after a restart; latency per read
//   get_c16       N Reads of random keys from 16 threads at once
//   scan          Scans of 100 documents paging through the store; ops are
//                 documents, latency per Scan
//   backup_mb_s   a full backup of the engine (flush and copy under its
//                 locks); ops_per_s is MiB of backup file per second
//   restore_mb_s  its restore into an empty directory, MiB per second
//   gc_mb_s       collecting the value logs after every second document
//                 was deleted; MiB of old log per second
//
// When the build found RocksDB, the same work runs against it in the same
// process (WAL on, sync off; batches as one WriteBatch; an iterator for the
// scan), printed as rocksdb_<phase>, so that ratios come from one run.

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_config.h"
#include "bench/bench_report.h"
#include "db/src/common/config.h"
#include "db/src/engine/dispatch.h"
#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/engine/engine_gc.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"

#if defined(ORV_HAVE_ROCKSDB)
#include <rocksdb/write_batch.h>

#include "bench/rocksdb_peer.h"
#endif

namespace {

namespace fs = std::filesystem;
namespace op = proto::operation;
using engine::dispatch::Reply;
using engine::engine::Engine;
using Key = ::common::common::Key;

constexpr size_t kDocSize = 1024;
constexpr size_t kBatch = 100;
constexpr uint32_t kScanPage = 100;
constexpr std::string_view kStore = "bench";

struct Args {
  uint64_t n = 100'000;
  std::string dir = fs::temp_directory_path().string();
  bool peer = true;
};

[[noreturn]] void die(const char* what, utils::Error e) {
  std::fprintf(stderr, "%s: %s\n", what, std::string(utils::errorName(e)).c_str());
  std::exit(1);
}

// A BSON document of exactly kDocSize bytes with random text.
std::string makeDoc(std::mt19937_64& rng, uint64_t i) {
  bson::BsonDocument d;
  (void)d.putInt64("i", static_cast<int64_t>(i));
  // 4 + (1 + 2 + 8) + (1 + 5 + 4 + text + 1) + 1 bytes.
  std::string text(kDocSize - 27, 'a');
  for (size_t i = 0; i < text.size(); i += 8) {
    uint64_t x = rng();
    for (size_t j = i; j < std::min(i + 8, text.size()); ++j, x >>= 8) {
      text[j] = static_cast<char>('a' + (x & 0xff) % 26);
    }
  }
  (void)d.putString("body", text);
  return d.release();
}

// The key of 32 lowercase hexadecimal digits.
Key parseKeyHex(std::string_view hex) {
  Key k = 0;
  for (char c : hex) k = k << 4 | static_cast<Key>(c <= '9' ? c - '0' : c - 'a' + 10);
  return k;
}

// A phase whose operations each handle many items (a batch, a page): the
// rate counts items, the latencies are per operation.
void reportPerItem(const char* phase, std::vector<double>& lat, uint64_t items, double secs) {
  if (lat.empty()) lat.push_back(0);
  std::sort(lat.begin(), lat.end());
  std::printf("RESULT phase=%s ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n", phase,
              static_cast<double>(items) / secs, lat[lat.size() / 2],
              lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
}

Reply send(Engine& e, const op::Operation& o, const char* what) {
  auto r = engine::dispatch::dispatch(e, o, e.config().limits.max_message_size);
  if (!r) die(what, r.error());
  return std::move(*r);
}

std::unique_ptr<Engine> openEngine(const ::common::config::Config& config) {
  auto e = Engine::init(config);
  if (!e) die("engine", e.error());
  return std::move(*e);
}

void closeEngine(std::unique_ptr<Engine>& e) {
  if (auto r = e->shutdown(); !r) die("shutdown", r.error());
  e.reset();
}

std::string makeDir(const std::string& base, const char* name) {
  std::string tmpl = base + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// The summary document's size_bytes and backup_path.
std::pair<uint64_t, std::string> summaryOf(const std::string& bytes) {
  auto doc = bson::BsonDocument::init(bytes);
  if (!doc) die("summary", doc.error());
  auto size = doc->getInt64("size_bytes");
  auto path = doc->getString("backup_path");
  if (!size || !*size || !path || !*path) die("summary", utils::Error::InvalidData);
  return {static_cast<uint64_t>(**size), std::string(**path)};
}

// Backup, restore and value-log collection of the engine as the phases
// before left it.
void runMaintenance(Engine& engine, const ::common::config::Config& config,
                    const std::vector<Key>& keys) {
  auto start = bench::Clock::now();
  auto backup = engine::engine::createBackup(engine, "", config.backup_dir);
  if (!backup) die("backup", backup.error());
  const double backup_s = bench::microsSince(start) / 1e6;
  const auto [size, path] = summaryOf(*backup);
  bench::reportMiBPerSecond("backup_mb_s", size, backup_s);

  start = bench::Clock::now();
  auto restored = engine::engine::restoreFromBackup(engine, path, config.base_dir + "/restored");
  if (!restored) die("restore", restored.error());
  bench::reportMiBPerSecond("restore_mb_s", summaryOf(*restored).first,
                            bench::microsSince(start) / 1e6);
  std::error_code ec;
  fs::remove_all(config.backup_dir, ec);
  fs::remove_all(config.base_dir + "/restored", ec);

  for (size_t i = 0; i < keys.size(); i += 2) {
    if (auto r = engine.del(kStore, keys[i]); !r) die("delete", r.error());
  }
  if (auto r = engine.flush(); !r) die("flush", r.error());
  std::vector<uint16_t> ids;
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(config.paths.vlog)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".vlog") || name == "system.vlog") continue;
    ids.push_back(static_cast<uint16_t>(std::stoul(name)));
    bytes += entry.file_size();
  }
  start = bench::Clock::now();
  if (auto r = engine::engine::garbageCollect(engine, ids); !r) die("gc", r.error());
  bench::reportMiBPerSecond("gc_mb_s", bytes, bench::microsSince(start) / 1e6);
}

// Documents are taken round-robin from a pool made before the phases, so
// that the phases time the engine rather than the making of documents.
constexpr size_t kPoolSize = 1024;

// Threads of the *_c16 phases.
constexpr int kThreads = 16;

// Runs `n` operations split over kThreads threads, `op(thread, i)` each,
// and reports the phase with every operation's latency.
template <typename Op>
void runConcurrent(const char* phase, uint64_t n, Op&& op) {
  std::vector<std::vector<double>> lat(kThreads);
  std::vector<std::thread> threads;
  const auto start = bench::Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = t; i < n; i += kThreads) {
        const auto begin = bench::Clock::now();
        op(t, i);
        lat[t].push_back(bench::microsSince(begin));
      }
    });
  }
  for (auto& th : threads) th.join();
  const double secs = bench::microsSince(start) / 1e6;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  bench::reportPhase(phase, all, secs);
}

void runEngine(const Args& args) {
  const std::string dir = makeDir(args.dir, "orv-engine-bench");
  const auto config = bench::serverDefaults(dir);
  std::mt19937_64 rng(42);
  std::vector<std::string> pool;
  for (size_t i = 0; i < kPoolSize; ++i) pool.push_back(makeDoc(rng, i));
  std::vector<Key> keys;
  keys.reserve(args.n);

  auto engine = openEngine(config);
  {
    std::vector<double> lat;
    lat.reserve(args.n);
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < args.n; ++i) {
      const std::string& d = pool[i % kPoolSize];
      const auto t = bench::Clock::now();
      Reply r = send(*engine, op::Insert{.store_ns = kStore, .payload = d, .auto_create = true},
                     "insert");
      lat.push_back(bench::microsSince(t));
      keys.push_back(parseKeyHex(r.data()->substr(8, 32)));
    }
    bench::reportPhase("insert", lat, bench::microsSince(start) / 1e6);
  }
  runConcurrent("insert_c16", args.n, [&](int, uint64_t i) {
    (void)send(*engine,
               op::Insert{.store_ns = "bench_c16", .payload = pool[i % kPoolSize],
                          .auto_create = true},
               "insert_c16");
  });
  {
    std::vector<double> lat;
    std::vector<std::string_view> views(kBatch);
    const uint64_t batches = (args.n + kBatch - 1) / kBatch;
    const auto start = bench::Clock::now();
    for (uint64_t b = 0; b < batches; ++b) {
      for (size_t i = 0; i < kBatch; ++i) views[i] = pool[(b * kBatch + i) % kPoolSize];
      const auto t = bench::Clock::now();
      Reply r = send(*engine, op::BatchInsert{.store_ns = "bench_batch", .values = views},
                     "batch_insert");
      lat.push_back(bench::microsSince(t));
      if (r.results().size() != kBatch) die("batch_insert", utils::Error::InvalidData);
    }
    reportPerItem("batch_insert", lat, batches * kBatch, bench::microsSince(start) / 1e6);
  }
  closeEngine(engine);

  engine = openEngine(config);
  {
    std::vector<double> lat;
    lat.reserve(args.n);
    std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < args.n; ++i) {
      const Key key = keys[pick(rng)];
      const auto t = bench::Clock::now();
      Reply r = send(*engine, op::Read{.store_ns = kStore, .id = key}, "get");
      lat.push_back(bench::microsSince(t));
      if (!r.data() || r.data()->size() != kDocSize + 42) die("get", utils::Error::InvalidData);
    }
    bench::reportPhase("get", lat, bench::microsSince(start) / 1e6);
  }
  {
    std::vector<std::mt19937_64> rngs;
    for (int t = 0; t < kThreads; ++t) rngs.emplace_back(1000 + t);
    runConcurrent("get_c16", args.n, [&](int t, uint64_t) {
      const Key key = keys[rngs[t]() % keys.size()];
      Reply r = send(*engine, op::Read{.store_ns = kStore, .id = key}, "get_c16");
      if (!r.data() || r.data()->size() != kDocSize + 42) die("get_c16", utils::Error::InvalidData);
    });
  }
  {
    std::vector<double> lat;
    uint64_t docs = 0;
    std::optional<Key> from;
    const auto start = bench::Clock::now();
    while (true) {
      const auto t = bench::Clock::now();
      Reply r = send(*engine, op::Scan{.store_ns = kStore, .start_key = from, .limit = kScanPage},
                     "scan");
      lat.push_back(bench::microsSince(t));
      if (!r.data()) break;
      // Walk the page to its last key; the next page starts after it.
      std::string_view rest = *r.data();
      Key last = 0;
      while (!rest.empty()) {
        const auto len =
            utils::coding::decodeFixed<int32_t>(reinterpret_cast<const uint8_t*>(rest.data()));
        last = parseKeyHex(rest.substr(13, 32));
        ++docs;
        rest.remove_prefix(static_cast<size_t>(len));
      }
      from = last + 1;
    }
    if (docs != keys.size()) die("scan count", utils::Error::InvalidData);
    reportPerItem("scan", lat, docs, bench::microsSince(start) / 1e6);
  }
  runMaintenance(*engine, config, keys);
  closeEngine(engine);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

#if defined(ORV_HAVE_ROCKSDB)
void runRocksDb(const Args& args) {
  const std::string dir = makeDir(args.dir, "orv-engine-rocksdb");
  std::mt19937_64 rng(42);
  rocksdb_peer::insertPhase("rocksdb_insert", dir + "/db", args.n, false, kDocSize, rng);
  auto db = rocksdb_peer::openDb(dir + "/db");
  {
    std::vector<double> lat;
    const uint64_t batches = (args.n + kBatch - 1) / kBatch;
    const auto start = bench::Clock::now();
    for (uint64_t b = 0; b < batches; ++b) {
      rocksdb::WriteBatch batch;
      std::vector<std::string> values;
      for (size_t i = 0; i < kBatch; ++i) values.push_back(rocksdb_peer::value(rng, kDocSize));
      const auto t = bench::Clock::now();
      for (size_t i = 0; i < kBatch; ++i) {
        batch.Put(rocksdb_peer::keyOf(args.n + 1 + b * kBatch + i), values[i]);
      }
      rocksdb_peer::check(db->Write(rocksdb::WriteOptions(), &batch), "batch");
      lat.push_back(bench::microsSince(t));
    }
    reportPerItem("rocksdb_batch_insert", lat, batches * kBatch,
                  bench::microsSince(start) / 1e6);
  }
  db.reset();
  db = rocksdb_peer::openDb(dir + "/db");
  {
    std::vector<double> lat;
    lat.reserve(args.n);
    std::uniform_int_distribution<uint64_t> pick(1, args.n);
    std::string out;
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < args.n; ++i) {
      const std::string k = rocksdb_peer::keyOf(pick(rng));
      const auto t = bench::Clock::now();
      rocksdb_peer::check(db->Get(rocksdb::ReadOptions(), k, &out), "get");
      lat.push_back(bench::microsSince(t));
    }
    bench::reportPhase("rocksdb_get", lat, bench::microsSince(start) / 1e6);
  }
  {
    std::vector<double> lat;
    uint64_t docs = 0;
    const auto start = bench::Clock::now();
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    it->SeekToFirst();
    while (it->Valid()) {
      const auto t = bench::Clock::now();
      for (uint32_t i = 0; i < kScanPage && it->Valid(); ++i, it->Next()) {
        std::string v = it->value().ToString();
        ++docs;
      }
      lat.push_back(bench::microsSince(t));
    }
    rocksdb_peer::check(it->status(), "scan");
    reportPerItem("rocksdb_scan", lat, docs, bench::microsSince(start) / 1e6);
  }
  db.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--n" && i + 1 < argc) {
      args.n = std::strtoull(argv[++i], nullptr, 10);
    } else if (flag == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else if (flag == "--no-peer") {
      args.peer = false;
    } else {
      std::fprintf(stderr, "usage: %s [--n N] [--dir DIR] [--no-peer]\n", argv[0]);
      return 2;
    }
  }
  if (args.n == 0) args.n = 1;
  utils::log::setMinLevel(utils::log::Level::warning);
  runEngine(args);
#if defined(ORV_HAVE_ROCKSDB)
  if (args.peer) runRocksDb(args);
#endif
  return 0;
}
