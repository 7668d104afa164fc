// Power cuts on the two sides of replication. A query node must keep every
// change it answered a log sync for; a command node's replication log must,
// once the engine has started again, hold exactly the changes the engine
// kept, whatever the cut left at its end (half a record, zeros, pages
// written back out of order).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "db/src/engine/engine.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/replication/replica_apply.h"
#include "db/src/replication/replication.h"
#include "db/tests/powercut/engine_util.h"
#include "db/tests/powercut/mem_fs_util.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"

namespace replication_powercut_test {
namespace {

using engine::engine::Engine;
using powercut_test::MemFs;
using powercut_test::ScopedFileSystem;
using Key = ::common::common::Key;
using ::common::common::ShipKind;
namespace repl_wal = ::replication::repl_wal;

constexpr const char* kBase = "/rc/data";

// Background flushes and checkpoints come between the log syncs.
::common::config::Config makeConfig() { return powercut_test::smallEngineConfig(kBase, 5); }

using powercut_test::makeDoc;

using Docs = std::map<Key, std::string>;

std::optional<std::string> read(Engine& e, Key key, std::string& problem) {
  auto got = e.get(key);
  if (got) return *got;
  if (got.error() != utils::Error::NotFound) problem = utils::errorName(got.error());
  return std::nullopt;
}

MemFs::Survival survivalOf(int mode) {
  return mode == 0 ? MemFs::Survival::None
                   : mode == 1 ? MemFs::Survival::Writeback : MemFs::Survival::Torn;
}

const char* const kSurvivalNames[] = {"", " (writeback)", " (torn)"};

// ---- the query node's log syncs ---------------------------------------------

// One change a command node shipped.
struct Change {
  ShipKind kind;
  Key key;
  std::string value;  // insert and update
};

Docs replayChanges(const std::vector<Change>& changes, size_t count) {
  Docs docs;
  for (size_t i = 0; i < count; ++i) {
    if (changes[i].kind == ShipKind::del) {
      docs.erase(changes[i].key);
    } else {
      docs[changes[i].key] = changes[i].value;
    }
  }
  return docs;
}

// What one run of the query node did before the power failed.
struct QueryRun {
  std::vector<Change> changes;  // applied, in order
  size_t acked = 0;             // changes a log sync answered for
  std::string failure;
};

// Applies changes under LSNs from 1,000,000, a log sync after every few,
// until the armed cut strikes (or to the end). With `drop_at` above 0 a
// command node numbered far below what this node holds (its data restored
// to LSN 1,000, or another node altogether) asks to pair before that
// change: the node must refuse, and so never takes (or answers for) a
// change numbered below its own. With `drop_at` -1, half the files are
// delivered again once a flush marker has stored them.
QueryRun runQuery(std::mt19937_64& rng, MemFs& fs, int drop_at = 0) {
  QueryRun run;
  const auto config = makeConfig();  // the engine keeps a reference
  powercut_test::HeldFlushes held;
  auto e = Engine::init(config);
  if (!e) {
    run.failure = "init failed";
    return run;
  }
  // After every change, the flush task's flush a frozen list asked for
  // runs or waits, as the seed decides: between any two changes, and
  // between a change and its log sync.
  auto apply = [&](ShipKind kind, uint64_t lsn, Key key, std::string_view data) {
    auto applied = replication::replica_apply::applyLogRecord(
        **e, "s", lsn, key, 1'700'000'000'000 + static_cast<int64_t>(lsn), kind, data);
    if (applied && rng() % 3 == 0) {
      if (auto flushed = (*e)->db().runOneHeldFlushForTesting(); !flushed) {
        return utils::Result<void>(utils::fail(flushed.error()));
      }
    }
    return applied;
  };
  if (!apply(ShipKind::create_store, 999'999, 9, {})) {
    run.failure = "create_store failed";
    return run;
  }
  std::vector<Key> live;
  uint64_t lsn = 1'000'000, made = 0;
  for (int i = 0; i < 150 && !fs.cutHappened(); ++i) {
    if (drop_at > 0 && i == drop_at) {
      // Both checks: the one after a restore, and the one at every login
      // (the documents held here, numbered above what the other sent).
      if (replication::replica_apply::checkPosition(**e, 1'000) ||
          replication::replica_apply::checkDocuments(**e, 1'000)) {
        run.failure = "paired with a command node numbered below it";
      }
      return run;
    }
    Change c;
    const uint64_t dice = rng() % 100;
    if (dice < 55 || live.empty()) {
      c = {ShipKind::insert, Key{9} << 112 | Key{4} << 104 | ++made, makeDoc(i, 100 + rng() % 300)};
      live.push_back(c.key);
    } else if (dice < 85) {
      c = {ShipKind::update, live[rng() % live.size()], makeDoc(i, 100 + rng() % 300)};
    } else {
      const size_t at = rng() % live.size();
      c = {ShipKind::del, live[at], {}};
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    run.changes.push_back(c);
    if (!apply(c.kind, ++lsn, c.key, c.value)) {
      run.failure = "apply failed";
      return run;
    }
    if (rng() % 5 != 0) continue;
    auto synced = apply(ShipKind::log_sync, 0, 0, {});
    // Whatever returned after the power failed is not answered.
    if (fs.cutHappened()) break;
    if (!synced) {
      run.failure = "log sync failed";
      return run;
    }
    const size_t batch_from = run.acked;
    run.acked = run.changes.size();
    if (drop_at >= 0 || rng() % 2 != 0) continue;
    // The file delivered again (its answer was lost), after a flush stored
    // its changes: the same changes under the same numbers, and a log sync.
    if (!apply(ShipKind::flush_marker, 0, 0, {}) && !fs.cutHappened()) {
      run.failure = "flush failed";
      return run;
    }
    for (size_t n = batch_from; n < run.changes.size() && !fs.cutHappened(); ++n) {
      const Change& again = run.changes[n];
      if (!apply(again.kind, 1'000'000 + n + 1, again.key, again.value) && !fs.cutHappened()) {
        run.failure = "apply again failed";
        return run;
      }
    }
    if (fs.cutHappened()) break;
    if (!apply(ShipKind::log_sync, 0, 0, {}) && !fs.cutHappened()) {
      run.failure = "log sync failed";
      return run;
    }
  }
  // Whatever the engine does from here on is lost with the power.
  return run;
}

// One seed: run, cut, reopen, and check that the node holds the changes up
// to some point at or after the last log sync answered.
std::string checkQuerySeed(uint64_t seed, int mode, uint64_t max_cut, int drop_at) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  std::mt19937_64 rng(seed);
  const uint64_t cut = 1 + rng() % max_cut;
  fs.armCut(cut);
  QueryRun run = runQuery(rng, fs, drop_at);
  std::ostringstream where;
  where << "seed " << seed << kSurvivalNames[mode] << ", cut after " << cut << " changes, "
        << run.changes.size() << " applied, " << run.acked << " answered: ";
  if (!run.failure.empty()) return where.str() + run.failure;
  fs.powerCut(survivalOf(mode), &rng);
  const auto config = makeConfig();
  auto e = Engine::init(config);
  if (!e) return where.str() + "reopen failed: " + std::string(utils::errorName(e.error()));
  Docs got;
  std::string problem;
  for (const Change& c : run.changes) {
    if (auto v = read(**e, c.key, problem)) got[c.key] = *v;
  }
  if (!problem.empty()) return where.str() + "read failed: " + problem;
  // What the cut left still counts: a node holding any of its documents
  // refuses a pairing numbered below them.
  if (drop_at > 0 && !got.empty() && replication::replica_apply::checkDocuments(**e, 1'000)) {
    return where.str() + "pairs below its own documents after the cut";
  }
  for (size_t n = run.acked; n <= run.changes.size(); ++n) {
    if (replayChanges(run.changes, n) == got) return {};
  }
  return where.str() + "no state from the answered changes on matches the node's " +
         std::to_string(got.size()) + " documents";
}

// Survival mode, and the change from which the incoming LSNs fall far
// below the node's own (0: they never do; -1: they never do, but files are
// delivered again after a flush stored them, as when an answer was lost).
class QueryPowerCut : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(QueryPowerCut, ChangesALogSyncAnsweredSurvive) {
  const auto [mode, drop_at] = GetParam();
  uint64_t whole = 0;
  {
    MemFs fs;
    ScopedFileSystem installed(fs);
    std::mt19937_64 rng(1);
    ASSERT_EQ(runQuery(rng, fs, drop_at).failure, "");
    whole = fs.changes();
  }
  ASSERT_GT(whole, 0u);
  std::vector<std::string> failures;
  // Seeds that once failed, with a file delivered again and torn writes.
  constexpr uint64_t kOnceFailed[] = {677, 699};
  for (uint64_t seed : powercut_test::sweepSeeds(40, kOnceFailed).seeds) {
    std::string f = checkQuerySeed(seed, mode, whole + whole / 5, drop_at);
    if (!f.empty()) failures.push_back(f);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Survival, QueryPowerCut,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(0, 40, -1)));

// ---- files delivered again, with stores created and dropped in them ---------

// A store as the model of one command node's history knows it.
struct Model {
  std::map<std::string, uint16_t> stores;  // name -> id
  Docs docs;
};

// One change of such a history, with its LSN and, for a schema change, the
// store's name.
struct Shipped {
  ShipKind kind;
  uint64_t lsn;
  std::string ns;
  Key key;  // a document's key, or a created store's id
  std::string value;
};

void applyToModel(Model& m, const Shipped& c) {
  switch (c.kind) {
    case ShipKind::create_store: m.stores.emplace(c.ns, static_cast<uint16_t>(c.key)); break;
    case ShipKind::drop_store: {
      const uint16_t id = m.stores.at(c.ns);
      m.stores.erase(c.ns);
      std::erase_if(m.docs, [id](const auto& d) { return static_cast<uint16_t>(d.first >> 112) == id; });
      break;
    }
    case ShipKind::del: m.docs.erase(c.key); break;
    default: m.docs[c.key] = c.value; break;
  }
}

// A command node's history: stores created and dropped between document
// changes, each change under the next LSN. Store ids are handed out
// rising, once each, as the command node does: a name created again after
// its drop comes under a new id.
std::vector<Shipped> makeHistory(std::mt19937_64& rng) {
  std::vector<Shipped> out;
  Model m;
  uint16_t next_id = 101;
  uint64_t lsn = 2'000'000, made = 0;
  const std::string names[] = {"s0", "s1", "s2"};
  for (int i = 0; i < 160; ++i) {
    const uint64_t dice = rng() % 100;
    Shipped c{ShipKind::insert, ++lsn, {}, 0, {}};
    std::vector<std::string> absent;
    for (const auto& n : names) {
      if (!m.stores.contains(n)) absent.push_back(n);
    }
    if (m.stores.empty() || (dice < 8 && !absent.empty())) {
      if (absent.empty()) continue;
      c.kind = ShipKind::create_store;
      c.ns = absent[rng() % absent.size()];
      c.key = next_id++;
    } else if (dice < 14) {
      auto it = std::next(m.stores.begin(), static_cast<std::ptrdiff_t>(rng() % m.stores.size()));
      c.kind = ShipKind::drop_store;
      c.ns = it->first;
    } else {
      std::vector<Key> live;
      for (const auto& [k, v] : m.docs) live.push_back(k);
      if (dice < 60 || live.empty()) {
        auto it = std::next(m.stores.begin(), static_cast<std::ptrdiff_t>(rng() % m.stores.size()));
        c.ns = it->first;
        c.key = Key{it->second} << 112 | Key{4} << 104 | ++made;
        c.value = makeDoc(i, 100 + rng() % 300);
      } else {
        c.key = live[rng() % live.size()];
        c.kind = dice < 85 ? ShipKind::update : ShipKind::del;
        if (c.kind == ShipKind::update) c.value = makeDoc(i, 100 + rng() % 300);
      }
    }
    applyToModel(m, c);
    out.push_back(std::move(c));
  }
  return out;
}

// What a query node holds of the stores and documents `history` names.
std::string stateOf(Engine& e, const std::vector<Shipped>& history, Model& got) {
  std::string problem;
  for (const Shipped& c : history) {
    if (c.kind == ShipKind::create_store) {
      if (auto id = e.storeIdOf(c.ns)) got.stores[c.ns] = *id;
    } else if (c.kind != ShipKind::drop_store) {
      if (auto v = read(e, c.key, problem)) got.docs[c.key] = *v;
    }
  }
  return problem;
}

// Delivers `history` in files of a few changes, each ended by a log sync,
// until the armed cut strikes; some files are delivered again after their
// answer (it was lost), some after a flush stored them. Returns how many
// changes a log sync answered for, or nothing when a change failed before
// the cut (`failure` says which).
std::optional<size_t> deliverHistory(std::mt19937_64& rng, MemFs& fs, Engine& e,
                                     const std::vector<Shipped>& history, std::string& failure) {
  auto apply = [&](const Shipped& c) {
    auto applied = replication::replica_apply::applyLogRecord(
        e, c.ns, c.lsn, c.key, 1'700'000'000'000 + static_cast<int64_t>(c.lsn), c.kind, c.value);
    if (applied && rng() % 3 == 0) {
      if (auto flushed = e.db().runOneHeldFlushForTesting(); !flushed) {
        return utils::Result<void>(utils::fail(flushed.error()));
      }
    }
    return applied;
  };
  auto control = [&](ShipKind kind) { return apply(Shipped{kind, 0, {}, 0, {}}); };
  size_t acked = 0;
  while (acked < history.size() && !fs.cutHappened()) {
    const size_t end = std::min(history.size(), acked + 1 + rng() % 12);
    const int times = rng() % 3 == 0 ? 2 : 1;
    for (int t = 0; t < times && !fs.cutHappened(); ++t) {
      if (t > 0 && rng() % 2 == 0 && !control(ShipKind::flush_marker) && !fs.cutHappened()) {
        failure = "flush failed";
        return std::nullopt;
      }
      for (size_t n = acked; n < end && !fs.cutHappened(); ++n) {
        if (!apply(history[n]) && !fs.cutHappened()) {
          failure = "apply failed at change " + std::to_string(n);
          return std::nullopt;
        }
      }
      if (!control(ShipKind::log_sync) && !fs.cutHappened()) {
        failure = "log sync failed";
        return std::nullopt;
      }
    }
    // Whatever returned after the power failed is not answered.
    if (!fs.cutHappened()) acked = end;
  }
  return acked;
}

// One seed: deliver until the cut, reopen on what survived, deliver again
// everything from the first change not answered for (as the command node
// does), and compare with the history applied once; once more after a
// kill.
std::string checkFileAgainSeed(uint64_t seed, int mode, uint64_t max_cut, uint64_t* whole) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  std::mt19937_64 rng(seed);
  const std::vector<Shipped> history = makeHistory(rng);
  Model want;
  for (const Shipped& c : history) applyToModel(want, c);
  const uint64_t cut = whole != nullptr ? 0 : 1 + rng() % max_cut;
  fs.armCut(cut);
  const auto config = makeConfig();  // the engine keeps a reference
  std::ostringstream where;
  where << "seed " << seed << kSurvivalNames[mode] << ", cut after " << cut << " changes";
  size_t acked = 0;
  {
    powercut_test::HeldFlushes held;
    auto e = Engine::init(config);
    if (!e) return where.str() + ": init failed";
    std::string failure;
    auto done = deliverHistory(rng, fs, **e, history, failure);
    if (!done) return where.str() + ": " + failure;
    acked = *done;
  }
  if (whole != nullptr) {
    *whole = fs.changes();
    return {};
  }
  where << ", " << acked << " of " << history.size() << " answered: ";
  fs.powerCut(survivalOf(mode), &rng);
  for (int round = 0; round < 2; ++round) {
    auto e = Engine::init(config);
    if (!e) return where.str() + "reopen failed: " + std::string(utils::errorName(e.error()));
    if (round == 0) {
      for (size_t n = acked; n < history.size(); ++n) {
        const Shipped& c = history[n];
        if (!replication::replica_apply::applyLogRecord(**e, c.ns, c.lsn, c.key,
                                                        1'700'000'000'000 + static_cast<int64_t>(c.lsn),
                                                        c.kind, c.value)) {
          return where.str() + "delivered again, change " + std::to_string(n) + " failed";
        }
      }
      if (!replication::replica_apply::applyLogRecord(**e, "", 0, 0, 0, ShipKind::log_sync, {})) {
        return where.str() + "the log sync after the delivery failed";
      }
    }
    Model got;
    if (auto problem = stateOf(**e, history, got); !problem.empty()) {
      return where.str() + "read failed: " + problem;
    }
    const char* when = round == 0 ? "delivered again" : "delivered again, then killed";
    if (got.stores != want.stores) return where.str() + when + ": the stores differ";
    if (got.docs != want.docs) {
      return where.str() + when + ": the node holds " + std::to_string(got.docs.size()) +
             " documents, one delivery gives " + std::to_string(want.docs.size());
    }
    // The engine goes without its final flush, as a killed process does.
  }
  return {};
}

class FileAgainPowerCut : public ::testing::TestWithParam<int> {};

TEST_P(FileAgainPowerCut, AFileDeliveredAgainEndsAsOneDelivery) {
  uint64_t whole = 0;
  ASSERT_EQ(checkFileAgainSeed(1, 0, 0, &whole), "");
  ASSERT_GT(whole, 0u);
  std::vector<std::string> failures;
  for (uint64_t seed : powercut_test::sweepSeeds(40).seeds) {
    std::string f = checkFileAgainSeed(seed, GetParam(), whole + whole / 5, nullptr);
    if (!f.empty()) failures.push_back(f);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Survival, FileAgainPowerCut, ::testing::Values(0, 1, 2));

// ---- the command node's replication log -------------------------------------

// The replication log as the replication manager keeps it, in the engine's
// thread: each change handed over is appended (a file closes when full), a
// sync writes and syncs the buffer, resume runs at start-up.
class CommandLog {
 public:
  static constexpr const char* kDir = "/rc/data/wals/repl";

  // False (with `failure` set) when the log does not open.
  bool open() {
    repl_wal::ReplWalConfig c;
    c.dir_path = kDir;
    c.max_file_size = 8 * 1024;
    c.sync_interval_ms = uint64_t{1} << 40;
    c.buffer_size = 4 * 1024;
    auto w = repl_wal::ReplWal::open(c);
    if (!w) failure = "open failed";
    if (w) wal_ = std::move(*w);
    return w.has_value();
  }
  engine::engine::ShipFn ship() {
    return [this](const ::common::common::ShipRecord& r) {
      std::lock_guard lock(mu_);
      auto bytes = replication::replication::encodeShipWal(r, buf_);
      if (!bytes) {
        failure = "encode failed";
        return;
      }
      // Failures after the cut are the power going: no change fails for
      // them, as none fails for replication.
      if (auto a = wal_->append(*bytes); !a) {
        failure = std::string("append failed: ") + std::string(utils::errorName(a.error()));
        return;
      }
      if (!wal_->shouldRotate()) return;
      if (auto f = wal_->flush(); !f) {
        failure = std::string("flush failed: ") + std::string(utils::errorName(f.error()));
        return;
      }
      (void)wal_->rotate();
    };
  }
  engine::engine::ReplicationLog log() {
    return {.resume = [this](uint64_t lsn) {
              std::lock_guard lock(mu_);
              return wal_->resume(lsn);
            },
            .sync = [this]() -> utils::Result<void> {
              std::lock_guard lock(mu_);
              return wal_->flush();
            },
            .opened = [this](uint64_t lsn) {
              std::lock_guard lock(mu_);
              return wal_->raiseStart(lsn);
            }};
  }

  std::string failure;

 private:
  std::mutex mu_;
  std::unique_ptr<repl_wal::ReplWal> wal_;
  utils::buffer::Buffer buf_{64 * 1024};
};

// The documents the replication log's changes give, applied in order, or a
// problem: a file that does not read whole to its end, a packet that is not
// one.
std::string replayLog(MemFs& fs, Docs& docs) {
  auto files = repl_wal::listFileNumbers(CommandLog::kDir);
  if (!files) return "cannot list the log";
  for (uint64_t seq : *files) {
    std::string bytes;
    if (!fs.readFile(std::string(CommandLog::kDir) + "/" + repl_wal::fileName(seq), bytes)) {
      return "cannot read " + repl_wal::fileName(seq);
    }
    const auto scan = repl_wal::scanRecords(bytes);
    if (scan.end != bytes.size()) return repl_wal::fileName(seq) + " does not read to its end";
    for (std::string_view p : scan.packets) {
      if (p.size() < repl_wal::kMinPacketSize) return "a packet too short";
      const auto* b = reinterpret_cast<const uint8_t*>(p.data());
      const uint32_t n = utils::coding::decodeFixed<uint32_t>(b + 26);
      const auto kind = static_cast<ShipKind>(b[25]);
      const Key key = Key{utils::coding::decodeFixed<uint64_t>(b + 46 + n)} << 64 |
                      utils::coding::decodeFixed<uint64_t>(b + 38 + n);
      if (kind == ShipKind::insert || kind == ShipKind::update) {
        docs[key] = std::string(p.substr(66 + n));
      } else if (kind == ShipKind::del) {
        docs.erase(key);
      }
    }
  }
  return {};
}

// Writes, updates, deletes and flushes on a command node until the armed
// cut strikes; reopens it on what survived and compares the documents it
// holds with those its replication log gives.
std::string checkCommandSeed(uint64_t seed, int mode, uint64_t max_cut, uint64_t* whole) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  std::mt19937_64 rng(seed);
  const uint64_t cut = whole != nullptr ? 0 : 1 + rng() % max_cut;
  fs.armCut(cut);
  // Every change durable in the write-ahead log before it is handed over,
  // as the replication manager's closing of files waits for.
  auto config = makeConfig();
  config.durability.flush_interval_in_ms = 0;
  std::vector<Key> touched;
  {
    powercut_test::HeldFlushes held;
    CommandLog log;
    if (!log.open()) return log.failure;
    auto e = Engine::init(config, log.ship(), log.log());
    if (!e) return "init failed";
    std::vector<Key> live;
    for (int i = 0; i < 150 && !fs.cutHappened(); ++i) {
      const uint64_t dice = rng() % 100;
      if (dice < 50 || live.empty()) {
        auto k = (*e)->post("docs", makeDoc(i, 50 + rng() % 300), /*auto_create=*/true);
        if (k) live.push_back(*k);
        if (k) touched.push_back(*k);
      } else if (dice < 80) {
        (void)(*e)->put("docs", live[rng() % live.size()], makeDoc(i, 50 + rng() % 300));
      } else if (dice < 95) {
        const size_t at = rng() % live.size();
        (void)(*e)->del("docs", live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        (void)(*e)->flush();
      }
      if (rng() % 3 == 0) (void)(*e)->db().runOneHeldFlushForTesting();
    }
    if (!log.failure.empty()) return log.failure;
  }
  if (whole != nullptr) {
    *whole = fs.changes();
    return {};
  }
  std::ostringstream where;
  where << "seed " << seed << kSurvivalNames[mode] << ", cut after " << cut << " changes: ";
  fs.powerCut(survivalOf(mode), &rng);
  CommandLog log;
  if (!log.open()) return where.str() + log.failure;
  auto e = Engine::init(config, log.ship(), log.log());
  if (!e) return where.str() + "reopen failed: " + std::string(utils::errorName(e.error()));
  Docs held;
  std::string problem;
  for (Key k : touched) {
    if (auto v = read(**e, k, problem)) held[k] = *v;
  }
  if (!problem.empty()) return where.str() + "read failed: " + problem;
  // What the start handed over again is on disk once the log syncs.
  if (auto synced = log.log().sync(); !synced) return where.str() + "the log does not sync";
  Docs shipped;
  if (auto p = replayLog(fs, shipped); !p.empty()) return where.str() + p;
  if (shipped != held) {
    return where.str() + "the replication log gives " + std::to_string(shipped.size()) +
           " documents, the node holds " + std::to_string(held.size());
  }
  return {};
}

class CommandLogPowerCut : public ::testing::TestWithParam<int> {};

TEST_P(CommandLogPowerCut, ReplicationLogHoldsWhatTheEngineKept) {
  uint64_t whole = 0;
  ASSERT_EQ(checkCommandSeed(1, 0, 0, &whole), "");
  ASSERT_GT(whole, 0u);
  std::vector<std::string> failures;
  // A cut between a flush's write and its sync is rare among the cut
  // points: enough seeds that some leave a tail of zeros.
  for (uint64_t seed : powercut_test::sweepSeeds(100).seeds) {
    std::string f = checkCommandSeed(seed, GetParam(), whole + whole / 5, nullptr);
    if (!f.empty()) failures.push_back(f);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Survival, CommandLogPowerCut, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace replication_powercut_test
