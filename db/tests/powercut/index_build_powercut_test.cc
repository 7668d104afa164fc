// Power cuts anywhere in the build of an index run in small steps, with
// writes and flushes between the steps: after the start an index is either
// gone with its file, or built and finding exactly the documents the store
// holds (also once every index is rebuilt from the value logs); never
// still building, never missing a document. A build acknowledged is never
// undone, and every acknowledged write is there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/src/storage/index_rebuild.h"
#include "db/tests/powercut/engine_util.h"
#include "db/tests/powercut/mem_fs_util.h"

namespace powercut_test {
namespace build_cut {
namespace {

using engine::engine::Engine;
using Key = ::common::common::Key;

constexpr const char* kBase = "/pc/build";
constexpr const char* kIndex = "people.by_n";

// What one run did before the power failed.
struct BuildRun {
  // The value of "n" of every document whose last write was acknowledged.
  std::map<Key, int64_t> acked;
  // The value of the rewrite the cut fell into, which may have landed.
  std::map<Key, int64_t> maybe;
  bool build_acked = false;
  // Pauses between steps the build reached.
  int pauses = 0;
  std::string failure;
};

// The store filled (a flush in the middle, so that some documents are
// stored and some still in the memtable), then its index built a few keys
// at a time; between the steps a document is added, one the steps passed
// and one still ahead of them are rewritten, and every third pause
// flushes. A few writes follow the build.
BuildRun runBuild(MemFs& fs, const ::common::config::Config& config, uint64_t seed) {
  BuildRun run;
  HeldFlushes held;
  std::mt19937_64 rng(seed);
  auto engine_or = Engine::init(config);
  if (!engine_or) {
    run.failure = "init: " + std::string(utils::errorName(engine_or.error()));
    return run;
  }
  Engine& e = **engine_or;
  std::vector<Key> keys;
  bool stopped = false;
  auto ok = [&](auto r, const char* what) {
    if (stopped || fs.cutHappened()) {
      stopped = true;
      return false;
    }
    if (!r) {
      run.failure = std::string(what) + ": " + std::string(utils::errorName(r.error()));
      stopped = true;
    }
    return r.has_value();
  };
  auto insert = [&](int64_t n) {
    auto key = e.post("people", makeDoc(n, 20 + rng() % 200), true);
    if (!ok(key, "insert")) return;
    keys.push_back(*key);
    run.acked[*key] = n;
  };
  auto rewrite = [&](Key key, int64_t n) {
    if (stopped) return;
    if (ok(e.put("people", key, makeDoc(n, 20 + rng() % 200)), "update")) {
      run.acked[key] = n;
    } else {
      run.maybe[key] = n;
    }
  };
  const int count = 40 + static_cast<int>(rng() % 30);
  for (int i = 0; i < count && !stopped; ++i) {
    insert(i);
    if (i == count / 2) ok(e.flush(), "flush");
  }
  int& pauses = run.pauses;
  e.setIndexBuildStepForTesting(3 + rng() % 5, std::chrono::milliseconds(1000), [&] {
    if (stopped) return;
    ++pauses;
    insert(1000 + pauses);
    rewrite(keys[static_cast<size_t>(pauses) % keys.size()], 2000 + pauses);
    rewrite(keys[keys.size() - 1 - static_cast<size_t>(pauses) % keys.size()], 3000 + pauses);
    if (pauses % 3 == 0) ok(e.flush(), "flush between steps");
  });
  if (stopped) return run;
  auto built = e.createIndex(kIndex, "n", proto::operation::FieldType::I64);
  if (!ok(built, "build")) return run;
  run.build_acked = true;
  for (int i = 0; i < 3; ++i) insert(4000 + i);
  return run;
}

// What the reopened engine holds, checked against the run.
std::string check(Engine& e, const ::common::config::Config& config, const BuildRun& run) {
  std::ostringstream out;
  auto store_id = e.storeIdOf("people");
  // Its creation may have been cut short.
  if (!store_id) return run.acked.empty() ? "" : "the store is gone; ";
  const auto range = ::common::keygen::KeyGen::storeKeyRange(*store_id);
  auto stored = e.scanDocs(range.min, range.max, 100000, 0);
  if (!stored) return "scan: " + std::string(utils::errorName(stored.error())) + "; ";
  std::map<Key, int64_t> held;
  for (const auto& d : *stored) {
    held[d.key] = bson::BsonDocument::init(d.value)->getInt64("n").value().value_or(-1);
  }
  for (const auto& [key, n] : run.acked) {
    const auto it = held.find(key);
    if (it == held.end()) {
      out << "an acknowledged document is lost; ";
    } else if (it->second != n && !(run.maybe.contains(key) && run.maybe.at(key) == it->second)) {
      out << "a document holds " << it->second << " instead of " << n << "; ";
    }
  }

  const proto::operation::Index* index = e.catalog().getIndex(kIndex);
  if (index == nullptr) {
    if (run.build_acked) out << "an acknowledged index is gone; ";
    for (const char* suffix : {".idx", ".idx.dirty"}) {
      auto file = storage::index_rebuild::fileExists(config.paths.index + "/" + kIndex + suffix);
      if (!file || *file) out << "a file of an index not built is left (" << suffix << "); ";
    }
    return out.str();
  }
  if (index->status != proto::operation::IndexStatus::ready) {
    out << "the index is still marked building; ";
    return out.str();
  }
  std::vector<int64_t> want;
  for (const auto& [key, n] : held) want.push_back(n);
  std::sort(want.begin(), want.end());
  auto sorted = e.queryDocs("people", R"({"sort":{"n":1}})");
  if (!sorted) return out.str() + "sorted query: " + std::string(utils::errorName(sorted.error()));
  std::vector<int64_t> got;
  for (const auto& d : *sorted) {
    got.push_back(bson::BsonDocument::init(d.value)->getInt64("n").value().value_or(-1));
  }
  if (got != want) {
    out << "the index finds " << got.size() << " documents where the store holds "
        << want.size() << "; ";
  }
  return out.str();
}

// Seeds whose cut fell between two steps of the build, and those after
// which the index was found built.
struct Reached {
  int cut_between_steps = 0;
  int found_built = 0;
};

std::string checkSeed(uint64_t seed, bool torn, uint64_t max_cut, Reached& reached) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  const auto config = smallEngineConfig(kBase, 0);
  std::mt19937_64 rng(seed * 7919 + 5);
  const uint64_t cut = 1 + rng() % max_cut;
  fs.armCut(cut);
  BuildRun run = runBuild(fs, config, seed);
  const std::string where = "seed " + std::to_string(seed) + " cut after " + std::to_string(cut) +
                            (torn ? " (torn)" : "") + ": ";
  if (!run.failure.empty()) return where + run.failure;
  if (run.pauses > 0 && !run.build_acked) ++reached.cut_between_steps;
  fs.powerCut(torn ? MemFs::Survival::Torn : MemFs::Survival::None, &rng);
  const std::string f = checkBothStarts(config, [&](Engine& e, bool rebuilt) {
    std::string fault = check(e, config, run);
    if (fault.empty() && !rebuilt && e.catalog().getIndex(kIndex) != nullptr) ++reached.found_built;
    return fault;
  });
  return f.empty() ? f : where + f;
}

class BuildPowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(BuildPowerCut, AnIndexIsGoneOrWholeAfterAnyCutOfItsBuild) {
  const bool torn = GetParam();
  uint64_t whole = 0;
  {
    MemFs fs;
    ScopedFileSystem installed(fs);
    BuildRun run = runBuild(fs, smallEngineConfig(kBase, 0), 1);
    ASSERT_EQ(run.failure, "");
    ASSERT_TRUE(run.build_acked);
    whole = fs.changes();
  }
  ASSERT_GT(whole, 0u);
  std::vector<std::string> failures;
  Reached reached;
  // Seeds that once failed: cut after the log took the mark that the
  // build finished, before the catalog's files did.
  constexpr uint64_t kOnceFailed[] = {300157, 300266};
  const SweepSeeds sweep = sweepSeeds(80, kOnceFailed);
  for (uint64_t seed : sweep.seeds) {
    std::string f = checkSeed(seed, torn, whole + whole / 5, reached);
    if (!f.empty()) failures.push_back(f);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  if (sweep.covers_default) {
    EXPECT_GT(reached.cut_between_steps, 10);
    EXPECT_GE(reached.found_built, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Survival, BuildPowerCut, ::testing::Values(false, true));

}  // namespace
}  // namespace build_cut
}  // namespace powercut_test
