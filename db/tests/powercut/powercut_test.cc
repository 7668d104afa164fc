// Power cuts at many points of a mixed workload lose no acknowledged
// change. The engine runs on a file system in memory that forgets whatever
// was not synced; each seed picks a workload and the changing file-system
// call after which the power fails, then the engine is reopened on what
// survived and checked against a model of the acknowledged operations.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/engine/engine_gc.h"
#include "db/src/storage/key_util.h"
#include "db/tests/powercut/engine_util.h"
#include "db/tests/powercut/mem_fs_util.h"

namespace powercut_test {
namespace {

using engine::engine::Engine;
using Key = ::common::common::Key;

constexpr const char* kBase = "/pc/data";
constexpr const char* kBackups = "/pc/backups";
const char* const kStores[] = {"alpha", "beta"};
constexpr const char* kSequence = "counter";
constexpr int kOps = 120;

::common::config::Config makeConfig(int64_t flush_interval_ms) {
  return smallEngineConfig(kBase, flush_interval_ms);
}

// One operation of the workload, as the model replays it.
struct Op {
  enum Kind { Write, Delete, Sequence, Flush, Index, Backup, Gc } kind = Write;
  int store = 0;
  Key key = 0;
  std::string value;  // Write
};

// The documents of every store and the sequence's value.
struct State {
  std::map<Key, std::pair<int, std::string>> docs;
  int64_t sequence = 0;
  bool operator==(const State&) const = default;
};

State replay(const std::vector<Op>& ops, size_t count) {
  State s;
  for (size_t i = 0; i < count; ++i) {
    const Op& op = ops[i];
    if (op.kind == Op::Write) s.docs[op.key] = {op.store, op.value};
    if (op.kind == Op::Delete) s.docs.erase(op.key);
    if (op.kind == Op::Sequence) ++s.sequence;
  }
  return s;
}

std::string describe(const State& s) {
  std::ostringstream out;
  out << s.docs.size() << " documents, sequence " << s.sequence;
  return out.str();
}

// How `got` differs from `model`: the operations of the keys concerned.
std::string differences(const State& model, const State& got, const std::vector<Op>& ops) {
  std::ostringstream out;
  auto history = [&](Key key) {
    std::string h;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].key != key || (ops[i].kind != Op::Write && ops[i].kind != Op::Delete)) continue;
      h += (ops[i].kind == Op::Write ? " w" : " d") + std::to_string(i);
    }
    return h;
  };
  int shown = 0;
  for (const auto& [key, doc] : model.docs) {
    auto it = got.docs.find(key);
    if (it != got.docs.end() && it->second.second == doc.second) continue;
    if (shown++ < 4) out << (it == got.docs.end() ? " lost:" : " stale:") << history(key) << ";";
  }
  for (const auto& [key, doc] : got.docs) {
    if (!model.docs.contains(key) && shown++ < 8) out << " extra:" << history(key) << ";";
  }
  if (model.sequence != got.sequence)
    out << " sequence " << got.sequence << " not " << model.sequence;
  std::string last;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == Op::Flush) last += " flush@" + std::to_string(i);
    if (ops[i].kind == Op::Backup) last += " backup@" + std::to_string(i);
    if (ops[i].kind == Op::Gc) last += " gc@" + std::to_string(i);
    if (ops[i].kind == Op::Index) last += " index@" + std::to_string(i);
  }
  out << " |" << last;
  return out.str();
}

// What one run did before the power failed.
struct Run {
  std::vector<Op> ops;
  // Operations that returned before the cut struck: acknowledged.
  size_t acked = 0;
  // Acknowledged operations that a completed flush (or backup) covers.
  size_t flushed = 0;
  bool index_acked = false;
  std::vector<std::string> backups;  // acknowledged backup files
  std::string failure;               // an operation that failed outright
};

// Runs the workload of `seed` on a fresh engine until the armed cut strikes
// (or to the end).
Run runWorkload(uint64_t seed, const ::common::config::Config& config, MemFs& fs) {
  Run run;
  std::mt19937_64 rng(seed);
  auto engine_or = Engine::init(config);
  if (!engine_or) {
    run.failure = "init: " + std::string(utils::errorName(engine_or.error()));
    return run;
  }
  std::unique_ptr<Engine> engine = std::move(*engine_or);
  std::vector<Key> live;
  std::map<Key, int> store_of;
  bool index_created = false;
  for (int i = 0; i < kOps && !fs.cutHappened(); ++i) {
    Op op;
    const uint64_t pick = rng() % 100;
    utils::Result<void> r;
    if (pick < 40 || live.empty()) {
      op.kind = Op::Write;
      op.store = static_cast<int>(rng() % 2);
      op.value = makeDoc(i, 20 + rng() % 400);
      auto key = engine->post(kStores[op.store], op.value, true);
      if (key) op.key = *key;
      r = key ? utils::Result<void>() : utils::fail(key.error());
    } else if (pick < 60) {
      op.kind = Op::Write;
      op.key = live[rng() % live.size()];
      op.store = store_of[op.key];
      op.value = makeDoc(i, 20 + rng() % 400);
      r = engine->put(kStores[op.store], op.key, op.value);
    } else if (pick < 72) {
      op.kind = Op::Delete;
      const size_t at = rng() % live.size();
      op.key = live[at];
      op.store = store_of[op.key];
      r = engine->del(kStores[op.store], op.key);
    } else if (pick < 82) {
      op.kind = Op::Sequence;
      auto v = engine->nextSequence(kSequence);
      r = v ? utils::Result<void>() : utils::fail(v.error());
    } else if (pick < 88) {
      op.kind = Op::Flush;
      r = engine->flush();
    } else if (pick < 92) {
      op.kind = Op::Index;
      if (!index_created) {
        (void)engine->createStore(kStores[0], std::nullopt);
        r = engine->createIndex(std::string(kStores[0]) + ".by_n", "n",
                                proto::operation::FieldType::I64);
        index_created = true;
      }
    } else if (pick < 96) {
      op.kind = Op::Backup;
      auto b = engine::engine::createBackup(*engine, kBackups, "");
      r = b ? utils::Result<void>() : utils::fail(b.error());
    } else {
      op.kind = Op::Gc;
      std::vector<uint16_t> ids{storage::key_util::vlogIdOf(live[rng() % live.size()])};
      auto g = engine::engine::garbageCollect(*engine, ids);
      r = g ? utils::Result<void>() : utils::fail(g.error());
    }
    run.ops.push_back(op);
    // Whatever returned after the power failed is not acknowledged.
    if (fs.cutHappened()) break;
    if (!r) {
      run.failure =
          "operation " + std::to_string(i) + ": " + std::string(utils::errorName(r.error()));
      break;
    }
    run.acked = run.ops.size();
    if (op.kind == Op::Write && std::find(live.begin(), live.end(), op.key) == live.end()) {
      live.push_back(op.key);
      store_of[op.key] = op.store;
    }
    if (op.kind == Op::Delete) std::erase(live, op.key);
    if (op.kind == Op::Flush || op.kind == Op::Backup || op.kind == Op::Gc) run.flushed = run.acked;
    if (op.kind == Op::Index && index_created) run.index_acked = true;
  }
  // Whatever the engine does from here on is lost with the power.
  engine.reset();
  return run;
}

// The documents and sequence the reopened engine holds for the keys the
// workload touched, plus every document a scan of each store finds.
utils::Result<State> recoveredState(Engine& e, const std::vector<Op>& ops, std::string& problem) {
  State s;
  std::set<Key> touched;
  for (const Op& op : ops) {
    if (op.kind == Op::Write || op.kind == Op::Delete) touched.insert(op.key);
  }
  for (Key key : touched) {
    auto got = e.get(key);
    if (got) {
      s.docs[key] = {0, *got};
    } else if (got.error() != utils::Error::NotFound) {
      return utils::fail(got.error());
    }
  }
  for (int store = 0; store < 2; ++store) {
    auto docs = e.queryDocs(kStores[store], "{}");
    if (!docs) {
      if (docs.error() == utils::Error::StoreNotFound) continue;
      return utils::fail(docs.error());
    }
    for (const auto& d : *docs) {
      auto it = s.docs.find(d.key);
      if (it == s.docs.end()) {
        problem += "scan found an unknown document; ";
        s.docs[d.key] = {store, d.value};
      } else {
        it->second.first = store;
        if (it->second.second != d.value) problem += "scan and read disagree; ";
      }
    }
  }
  s.sequence = e.sequenceValue(kSequence).value_or(0);
  return s;
}

// How many documents (and the sequence) differ between a model state and
// the recovered one.
size_t distance(const State& model, const State& got) {
  size_t d = model.sequence != got.sequence ? 1 : 0;
  for (const auto& [key, doc] : model.docs) {
    auto it = got.docs.find(key);
    d += it == got.docs.end() || it->second != doc ? 1 : 0;
  }
  for (const auto& [key, doc] : got.docs) d += model.docs.contains(key) ? 0 : 1;
  return d;
}

struct Outcome {
  bool ok = true;
  std::string detail;
};

// Makes the next start rebuild every index from the files it is built
// from, as after an interrupted change: the rebuild reads every value log
// whole, so damage the first start let through cannot hide.
utils::Result<void> markIndexesInterrupted(const ::common::config::Config& config) {
  auto listing = ::common::file_io::listDir(config.paths.index);
  if (!listing) return utils::fail(listing.error());
  for (const auto& entry : *listing) {
    if (!entry.regular_file || !entry.name.ends_with(".idx")) continue;
    auto marker = ::common::file_io::File::open(config.paths.index + "/" + entry.name + ".dirty",
                                                ::common::file_io::OpenMode::CreateReadWrite);
    if (!marker) return utils::fail(marker.error());
    ORV_TRY(marker->close());
  }
  return ::common::file_io::syncDir(config.paths.index);
}

// What survives of the writes in flight at the cut.
struct Setting {
  int64_t interval;  // flush_interval_in_ms
  bool torn;         // every file's writes in flight survive in 4 KiB pieces
  // Half the seeds keep some unsynced pages of every file whole, as when
  // the kernel wrote them back before the cut (ORV_POWERCUT_WRITEBACK turns
  // it on for the other settings too).
  bool writeback;
  // Seeds that once failed, run beside the sweep: a value log's unsynced
  // tail torn or written back out of order during a flush, a collection or
  // a backup.
  std::vector<uint64_t> regression = {};
};

// One seed: run, cut, reopen, check; then reopen once more with every index
// rebuilt and check that nothing changed.
Outcome checkSeed(uint64_t seed, const Setting& setting, uint64_t max_cut) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  const int64_t flush_interval_ms = setting.interval;
  const auto config = makeConfig(flush_interval_ms);
  std::mt19937_64 rng(seed * 7919 + 17);
  const uint64_t cut = 1 + rng() % max_cut;
  auto survival = MemFs::Survival::None;
  if (setting.torn) {
    survival = MemFs::Survival::Torn;
  } else if ((setting.writeback || std::getenv("ORV_POWERCUT_WRITEBACK") != nullptr) &&
             rng() % 2 == 0) {
    survival = MemFs::Survival::Writeback;
  }
  fs.armCut(cut);
  Run run = runWorkload(seed, config, fs);
  std::ostringstream where;
  where << "seed " << seed << " cut after " << cut << " changes"
        << (survival == MemFs::Survival::Torn        ? " (torn)"
            : survival == MemFs::Survival::Writeback ? " (writeback)"
                                                     : "")
        << ", " << run.ops.size() << " operations issued, " << run.acked << " acknowledged: ";
  if (!run.failure.empty()) return {false, where.str() + run.failure};
  fs.powerCut(survival, &rng);

  auto reopened = Engine::init(config);
  if (!reopened) {
    return {false,
            where.str() + "reopen failed: " + std::string(utils::errorName(reopened.error()))};
  }
  Engine& e = **reopened;
  std::string problem;
  auto got = recoveredState(e, run.ops, problem);
  if (!got)
    return {false, where.str() + "read failed: " + std::string(utils::errorName(got.error()))};
  if (!problem.empty()) return {false, where.str() + problem};

  // Acknowledged operations are all there when every append is synced;
  // with a sync interval, at least those a flush covered. Either way the
  // state is the model after some prefix of the issued operations.
  const size_t lowest = flush_interval_ms == 0 ? run.acked : run.flushed;
  size_t nearest = lowest;
  size_t nearest_distance = SIZE_MAX;
  for (size_t n = lowest; n <= run.ops.size() && nearest_distance > 0; ++n) {
    const size_t d = distance(replay(run.ops, n), *got);
    if (d < nearest_distance) {
      nearest_distance = d;
      nearest = n;
    }
  }
  if (nearest_distance > 0) {
    const State expected = replay(run.ops, nearest);
    where << "nearest prefix " << nearest << " (" << lowest << " must survive): ";
    return {false, where.str() + "recovered " + describe(*got) + ", the prefix holds " +
                       describe(expected) + ";" + differences(expected, *got, run.ops)};
  }

  // An acknowledged index exists and answers like a scan of the store.
  if (run.index_acked) {
    if (e.catalog().listIndexes().empty()) return {false, where.str() + "the index is lost"};
    auto indexed = e.queryDocs(kStores[0], R"({"filter":{"n":{"$gte":0}}})");
    if (!indexed) return {false, where.str() + "index query failed"};
    size_t expected = 0;
    for (const auto& [key, doc] : got->docs) expected += doc.first == 0 ? 1 : 0;
    if (indexed->size() != expected) {
      return {false, where.str() + "index query found " + std::to_string(indexed->size()) +
                         " documents, the store holds " + std::to_string(expected)};
    }
  }
  // Every acknowledged backup file is whole: it restores.
  auto listing = ::common::file_io::listDir(kBackups);
  size_t backups_acked = 0;
  for (size_t i = 0; i < run.acked; ++i) backups_acked += run.ops[i].kind == Op::Backup ? 1 : 0;
  if (backups_acked > 0) {
    if (!listing) return {false, where.str() + "backup directory lost"};
    size_t restored = 0;
    for (const auto& entry : *listing) {
      if (!entry.name.starts_with("backup_") || !entry.name.ends_with(".orvane")) continue;
      const std::string target = "/pc/restore" + std::to_string(restored);
      auto r =
          engine::engine::restoreFromBackup(e, std::string(kBackups) + "/" + entry.name, target);
      if (!r) {
        return {false, where.str() + "backup " + entry.name +
                           " does not restore: " + std::string(utils::errorName(r.error()))};
      }
      ++restored;
    }
    if (restored < backups_acked) return {false, where.str() + "an acknowledged backup is lost"};
  }
  reopened->reset();

  if (auto marked = markIndexesInterrupted(config); !marked) {
    return {false, where.str() + "marking the indexes failed: " +
                       std::string(utils::errorName(marked.error()))};
  }
  auto rebuilt = Engine::init(config);
  if (!rebuilt) {
    return {false, where.str() + "reopen with the indexes rebuilt failed: " +
                       std::string(utils::errorName(rebuilt.error()))};
  }
  std::string rebuilt_problem;
  auto again = recoveredState(**rebuilt, run.ops, rebuilt_problem);
  if (!again) {
    return {false, where.str() + "read after the rebuild failed: " +
                       std::string(utils::errorName(again.error()))};
  }
  if (!rebuilt_problem.empty()) return {false, where.str() + "after the rebuild: " + rebuilt_problem};
  if (!(*again == *got)) {
    return {false, where.str() + "the rebuild changed the state: " + describe(*again) +
                       " instead of " + describe(*got) + ";" + differences(*got, *again, run.ops)};
  }
  return {};
}

// The number of changing calls a whole run makes, so cut points cover it.
uint64_t changesOfWholeRun(uint64_t seed, int64_t flush_interval_ms) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  Run run = runWorkload(seed, makeConfig(flush_interval_ms), fs);
  EXPECT_TRUE(run.failure.empty()) << run.failure;
  return fs.changes();
}

class PowerCut : public ::testing::TestWithParam<Setting> {};

TEST_P(PowerCut, AcknowledgedChangesSurvive) {
  const Setting setting = GetParam();
  const uint64_t whole = changesOfWholeRun(1, setting.interval);
  ASSERT_GT(whole, 0u);
  // A fixed number of seeds, not a time budget: a loaded machine runs the
  // same cuts, only slower.
  std::vector<std::string> failures;
  for (uint64_t seed : sweepSeeds(120, setting.regression).seeds) {
    Outcome o = checkSeed(seed, setting, whole + whole / 5);
    if (!o.ok) failures.push_back(o.detail);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Every append synced, and appends synced at most every 5 ms; unsynced
// writes lost whole, torn, or written back in any pages.
INSTANTIATE_TEST_SUITE_P(SyncIntervals, PowerCut,
                         ::testing::Values(Setting{0, false, false}, Setting{5, false, false},
                                           Setting{0, true, false, {116, 1101, 1845, 2191, 2541, 2958}},
                                           Setting{5, true, false}, Setting{0, false, true, {1046}},
                                           Setting{5, false, true}));

// Waits until every record the log took is durable, polling; false when
// that has not happened long after the interval (a log nothing syncs).
bool awaitDurableLog(Engine& e) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    {
      utils::sync::MutexLock wal(e.walMutex());
      if (e.db().wal().allDurable()) return true;
    }
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A burst of acknowledged changes, then quiet, then a cut: with an interval
// (the default one), no later write comes to sync them, so the log flusher
// must. Each case runs `before` changes and a flush (durable whatever the
// log does), then the burst, waits for the log to be durable and cuts.
TEST(QuietLog, AcknowledgedBurstSurvivesACutAfterTheInterval) {
  struct Case {
    const char* name;
    int before;     // inserts flushed before the burst
    int inserts;    // one by one
    int batch;      // inserts of one batch
    int updates;    // of documents inserted before
    int deletes;    // of documents inserted before
    int sequences;  // steps of one sequence
  };
  const Case cases[] = {
      {"inserts", 0, 20, 0, 0, 0, 0},
      {"one_batch", 0, 0, 20, 0, 0, 0},
      {"updates_deletes_and_sequence_steps", 10, 0, 0, 4, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    ScopedFileSystem installed(fs);
    const auto config = makeConfig(100);
    auto opened = Engine::init(config);
    ASSERT_TRUE(opened.has_value());
    std::unique_ptr<Engine> engine = std::move(*opened);
    ASSERT_NE(engine->logFlusher(), nullptr);
    std::vector<Op> ops;
    auto insert = [&](int n) {
      Op op{.kind = Op::Write, .store = 0, .value = makeDoc(n, 40)};
      auto key = engine->post(kStores[0], op.value, true);
      ASSERT_TRUE(key.has_value());
      op.key = *key;
      ops.push_back(op);
    };
    for (int i = 0; i < c.before; ++i) insert(i);
    ASSERT_TRUE(engine->flush().has_value());
    const std::vector<Op> earlier = ops;

    for (int i = 0; i < c.inserts; ++i) insert(100 + i);
    if (c.batch > 0) {
      std::vector<std::string> docs;
      for (int i = 0; i < c.batch; ++i) docs.push_back(makeDoc(200 + i, 40));
      const std::vector<std::string_view> views(docs.begin(), docs.end());
      auto keys = engine->postBatch(kStores[0], views);
      ASSERT_TRUE(keys.has_value());
      for (size_t i = 0; i < keys->size(); ++i) {
        ops.push_back(Op{.kind = Op::Write, .store = 0, .key = (*keys)[i], .value = docs[i]});
      }
    }
    for (int i = 0; i < c.updates; ++i) {
      Op op{.kind = Op::Write, .store = 0, .key = earlier[i].key, .value = makeDoc(300 + i, 40)};
      ASSERT_TRUE(engine->put(kStores[0], op.key, op.value).has_value());
      ops.push_back(op);
    }
    for (int i = 0; i < c.deletes; ++i) {
      Op op{.kind = Op::Delete, .store = 0, .key = earlier[c.updates + i].key, .value = {}};
      ASSERT_TRUE(engine->del(kStores[0], op.key).has_value());
      ops.push_back(op);
    }
    for (int i = 0; i < c.sequences; ++i) {
      ASSERT_TRUE(engine->nextSequence(kSequence).has_value());
      ops.push_back(Op{.kind = Op::Sequence, .store = 0, .key = 0, .value = {}});
    }

    ASSERT_TRUE(awaitDurableLog(*engine)) << "the log still holds unsynced records";
    EXPECT_GT(engine->logFlusher()->rounds(), 0u);
    // Killed here: nothing the engine does from now on reaches the disk.
    fs.cutNow();
    engine.reset();
    fs.powerCut();

    auto reopened = Engine::init(config);
    ASSERT_TRUE(reopened.has_value());
    std::string problem;
    auto got = recoveredState(**reopened, ops, problem);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(problem, "");
    const State expected = replay(ops, ops.size());
    EXPECT_EQ(distance(expected, *got), 0u)
        << "recovered " << describe(*got) << ", acknowledged " << describe(expected) << ";"
        << differences(expected, *got, ops);
  }
}

}  // namespace
}  // namespace powercut_test
