// Power cuts anywhere in the drop of a store: a store whose drop was
// acknowledged never comes back, one whose drop had not begun keeps every
// document, and none is ever found half removed, also once every index is
// rebuilt from the value logs. The drop runs in small steps, so that the
// cuts fall between and inside many of them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/src/engine/engine.h"
#include "db/tests/powercut/engine_util.h"
#include "db/tests/powercut/mem_fs_util.h"

namespace powercut_test {
namespace drop_cut {
namespace {

using engine::engine::Engine;
using Key = ::common::common::Key;

constexpr const char* kBase = "/pc/drop";

// What one run did before the power failed.
struct DropRun {
  std::vector<Key> dropped;     // the documents of the store dropped
  std::vector<Key> kept;        // acknowledged documents of the other store
  std::vector<Key> renewed;     // acknowledged documents of the store made again
  uint16_t dropped_id = 0;
  bool drop_acked = false;
  std::string failure;
};

// The store "gone" filled (a flush in the middle, so that some documents
// are stored and some still in the memtable), dropped in steps of a few
// documents, then made again; writes into "kept" before and after.
DropRun runDrop(MemFs& fs, const ::common::config::Config& config, uint64_t seed) {
  DropRun run;
  HeldFlushes held;
  std::mt19937_64 rng(seed);
  auto engine_or = Engine::init(config);
  if (!engine_or) {
    run.failure = "init: " + std::string(utils::errorName(engine_or.error()));
    return run;
  }
  Engine& e = **engine_or;
  e.setStoreDropStepForTesting(4 + rng() % 8, std::chrono::milliseconds(1000));
  auto write = [&](const char* ns, int n, std::vector<Key>* acked) {
    auto key = e.post(ns, makeDoc(n, 20 + rng() % 200), true);
    if (fs.cutHappened()) return false;
    if (!key) {
      run.failure = std::string("write into ") + ns + ": " + std::string(utils::errorName(key.error()));
      return false;
    }
    acked->push_back(*key);
    return true;
  };
  auto ok = [&](utils::Result<void> r, const char* what) {
    if (fs.cutHappened()) return false;
    if (!r) run.failure = std::string(what) + ": " + std::string(utils::errorName(r.error()));
    return r.has_value();
  };
  const int count = 30 + static_cast<int>(rng() % 30);
  for (int i = 0; i < count; ++i) {
    if (!write("gone", i, &run.dropped)) return run;
    if (i == 0) run.dropped_id = *e.storeIdOf("gone");
    if (i % 4 == 0 && !write("kept", i, &run.kept)) return run;
    if (i == count / 2 && !ok(e.flush(), "flush")) return run;
  }
  if (!ok(e.dropStoreWithLocks("gone"), "drop")) return run;
  run.drop_acked = true;
  for (int i = 0; i < 3; ++i) {
    if (!write("gone", 100 + i, &run.renewed)) return run;
    if (!write("kept", 100 + i, &run.kept)) return run;
  }
  return run;
}

// What the reopened engine holds, checked against the run.
std::string check(Engine& e, const DropRun& run) {
  std::ostringstream out;
  size_t found = 0;
  for (Key k : run.dropped) {
    auto got = e.get(k);
    if (got) {
      ++found;
    } else if (got.error() != utils::Error::NotFound) {
      out << "read: " << utils::errorName(got.error()) << "; ";
    }
  }
  const auto* store = e.catalog().getStore("gone");
  const bool old_store = store != nullptr && store->store_id == run.dropped_id;
  if (old_store && store->status != proto::operation::StoreStatus::active) {
    out << "the store is still being dropped; ";
  }
  if (old_store && found != run.dropped.size()) {
    out << "the store is back with " << found << " of its " << run.dropped.size()
        << " documents; ";
  }
  if (!old_store && found > 0) out << found << " documents of the dropped store are back; ";
  if (old_store && run.drop_acked) out << "an acknowledged drop is undone; ";
  for (Key k : run.kept) {
    if (!e.get(k)) out << "a document of the other store is lost; ";
  }
  if (!old_store) {
    for (Key k : run.renewed) {
      if (!e.get(k)) out << "a document of the store made again is lost; ";
    }
    auto docs = e.queryDocs("gone", "{}");
    if (docs && docs->size() < run.renewed.size()) out << "the store made again lost documents; ";
    if (docs && docs->size() > run.renewed.size() + 1) {
      out << "the store made again holds " << docs->size() << " documents; ";
    }
  }
  return out.str();
}

std::string checkSeed(uint64_t seed, bool torn, uint64_t max_cut) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  const auto config = smallEngineConfig(kBase, 0);
  std::mt19937_64 rng(seed * 7919 + 3);
  const uint64_t cut = 1 + rng() % max_cut;
  fs.armCut(cut);
  DropRun run = runDrop(fs, config, seed);
  const std::string where = "seed " + std::to_string(seed) + " cut after " + std::to_string(cut) +
                            (torn ? " (torn)" : "") + ": ";
  if (!run.failure.empty()) return where + run.failure;
  fs.powerCut(torn ? MemFs::Survival::Torn : MemFs::Survival::None, &rng);
  const std::string f =
      checkBothStarts(config, [&](Engine& e, bool) { return check(e, run); });
  return f.empty() ? f : where + f;
}

class DropPowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(DropPowerCut, ADroppedStoreNeverComesBackNorHalfOfOne) {
  const bool torn = GetParam();
  uint64_t whole = 0;
  {
    MemFs fs;
    ScopedFileSystem installed(fs);
    DropRun run = runDrop(fs, smallEngineConfig(kBase, 0), 1);
    ASSERT_EQ(run.failure, "");
    ASSERT_TRUE(run.drop_acked);
    whole = fs.changes();
  }
  ASSERT_GT(whole, 0u);
  std::vector<std::string> failures;
  for (uint64_t seed : sweepSeeds(80).seeds) {
    std::string f = checkSeed(seed, torn, whole + whole / 5);
    if (!f.empty()) failures.push_back(f);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Survival, DropPowerCut, ::testing::Values(false, true));

}  // namespace
}  // namespace drop_cut
}  // namespace powercut_test
