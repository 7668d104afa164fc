// Building a secondary index in steps: what the index holds once built,
// what it answers meanwhile, and how a build ends when something else
// happens to it (a drop, another request, a client gone, a crash).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/src/common/cancel.h"
#include "db/tests/engine/engine_util.h"
#include "lib/bson/document.h"

namespace engine_test {
namespace {

using engine::engine::ShipKind;
using engine::engine::ShipRecord;
using utils::Error;

constexpr const char* kIndex = "people.by_n";

// {"n": "<text>"}: a value an I64 index cannot hold.
std::string textDoc(std::string_view text) {
  bson::BsonDocument d;
  (void)d.putString("n", text);
  return d.release();
}

class IndexBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.open(shipTo())); }

  engine::engine::ShipFn shipTo() {
    return [this](const ShipRecord& r) {
      if (r.op_kind == ShipKind::create_index || r.op_kind == ShipKind::drop_index) {
        shipped_.emplace_back(r.op_kind, std::string(r.store_ns));
      }
    };
  }
  std::vector<Key> fill(std::string_view ns, int count) {
    return postMany(h_.engine(), ns, count);
  }
  utils::Result<void> create(std::string* why = nullptr) {
    return h_.engine().createIndex(kIndex, "n", op::FieldType::I64, [why](std::string_view w) {
      if (why != nullptr) *why = w;
    });
  }
  // The status of the only index as listed ("building", "ready"), or ""
  // when none is listed.
  std::string listedStatus() {
    auto listed = h_.engine().listCatalog(op::DocType::Index, std::nullopt);
    if (!listed) return "list failed";
    for (const char* status : {"building", "ready"}) {
      if (listed->find(status) != std::string::npos) return status;
    }
    return "";
  }
  // The values of "n" the sorted walk of the index answers, or the error.
  utils::Result<std::vector<int64_t>> sortedByIndex() {
    auto docs = h_.engine().queryDocs("people", R"({"sort":{"n":1}})");
    if (!docs) return utils::fail(docs.error());
    std::vector<int64_t> out;
    for (const auto& d : *docs) {
      out.push_back(bson::BsonDocument::init(d.value)->getInt64("n").value().value_or(-1));
    }
    return out;
  }
  bool indexFileExists() {
    return std::filesystem::exists(h_.config().paths.index + "/" + kIndex + ".idx") ||
           std::filesystem::exists(h_.config().paths.index + "/" + kIndex + ".idx.dirty");
  }

  EngineHarness h_;
  std::vector<std::pair<ShipKind, std::string>> shipped_;
};

// While the steps run, writes of every kind reach the index, whether they
// land before or after the step that passes their key, stored by a flush
// meanwhile or still in the memtable when it ends; a value the index could
// not hold is refused as it is once the index stands; and the index serves
// no query (a sort on its field is refused) until it is built, then serves
// them all, also after a restart.
TEST_F(IndexBuildTest, WritesMadeDuringTheStepsAreInTheIndexWhichServesOnlyOnceBuilt) {
  std::vector<Key> keys = fill("people", 600);
  std::map<Key, int64_t> model;
  for (size_t i = 0; i < keys.size(); ++i) model[keys[i]] = static_cast<int64_t>(i);
  Engine& e = h_.engine();

  int steps = 0;
  std::vector<std::string> seen;
  e.setIndexBuildStepForTesting(50, std::chrono::milliseconds(1000), [&] {
    ++steps;
    seen.push_back(listedStatus());
    auto sorted = sortedByIndex();
    if (sorted || sorted.error() != Error::NoIndexOnField) seen.push_back("sort served");
    // A query node learning the schema now is not told of it either.
    e.visitSchema([&](const ShipRecord& r) {
      if (r.op_kind == ShipKind::create_index) seen.push_back("in the schema");
    });
    const int k = steps;
    // A key the steps passed, one still ahead of them, one deleted, one new.
    const Key passed = keys[static_cast<size_t>(k)];
    const Key ahead = keys[keys.size() - 1 - static_cast<size_t>(k)];
    ASSERT_TRUE(e.put("people", passed, doc(1000 + k)));
    model[passed] = 1000 + k;
    ASSERT_TRUE(e.put("people", ahead, doc(2000 + k)));
    model[ahead] = 2000 + k;
    ASSERT_TRUE(e.del("people", keys[300 + static_cast<size_t>(k)]));
    model.erase(keys[300 + static_cast<size_t>(k)]);
    auto fresh = e.post("people", doc(3000 + k), false);
    ASSERT_TRUE(fresh);
    model[*fresh] = 3000 + k;
    EXPECT_EQ(e.post("people", textDoc("x"), false).error(), Error::TypeMismatch);
    if (k % 2 == 0) {
      ASSERT_TRUE(e.flush());
    }
  });
  ASSERT_TRUE(create());
  EXPECT_GE(steps, 5);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "building"), steps) << "listed otherwise";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sort served"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "in the schema"), 0);
  EXPECT_EQ(listedStatus(), "ready");
  const std::vector<std::pair<ShipKind, std::string>> want = {{ShipKind::create_index, kIndex}};
  EXPECT_EQ(shipped_, want);
  int in_schema = 0;
  e.visitSchema([&](const ShipRecord& r) { in_schema += r.op_kind == ShipKind::create_index; });
  EXPECT_EQ(in_schema, 1);

  std::vector<int64_t> expected;
  for (const auto& [key, n] : model) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto sorted = sortedByIndex();
    ASSERT_TRUE(sorted) << utils::errorName(sorted.error());
    EXPECT_EQ(*sorted, expected);
    auto high = h_.engine().countDocs("people", R"({"filter":{"n":{"$gte":1000}}})");
    ASSERT_TRUE(high);
    EXPECT_EQ(*high, static_cast<uint64_t>(std::count_if(
                         expected.begin(), expected.end(), [](int64_t n) { return n >= 1000; })));
  };
  check("built");
  h_.close(/*clean=*/false);
  ASSERT_TRUE(h_.open());
  check("after a restart");
  EXPECT_EQ(listedStatus(), "ready");
}

// What happens to a build, and to the request that asked for it, when
// something else happens between two of its steps: it ends cleanly,
// leaving no record, file or shipped change behind, and the name can be
// built again.
TEST_F(IndexBuildTest, ABuildEndsCleanlyWhenItsIndexOrStoreGoesOrNobodyWaits) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> between;  // run at the first pause
    std::vector<Error> answers;            // what the build may end with
    std::string refusal;                   // part of what it tells, if anything
  };
  std::atomic<bool> stop{false};
  const Case cases[] = {
      {"index dropped",
       [](Engine& e) { ASSERT_TRUE(e.dropIndexWithLocks(kIndex)); },
       {Error::IndexNotFound},
       "was dropped while it was being built"},
      {"store dropped",
       [](Engine& e) { ASSERT_TRUE(e.dropStoreWithLocks("people")); },
       {Error::StoreNotFound, Error::StoreDeleteInProgress},
       ""},
      {"nobody waits", [&](Engine&) { stop = true; }, {Error::Canceled}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill("people", 300);
    Engine& e = h_.engine();
    shipped_.clear();
    stop = false;
    bool ran = false;
    // Small steps: the stop is looked for by the clock, at most every
    // common::cancel::kCheckIntervalMs, and each step pauses at least 1 ms.
    e.setIndexBuildStepForTesting(5, std::chrono::milliseconds(1000), [&] {
      if (!ran) c.between(e);
      ran = true;
    });
    std::string why;
    utils::Result<void> built;
    {
      ::common::cancel::Scope scope([&] { return stop.load(); });
      built = create(&why);
    }
    ASSERT_FALSE(built);
    EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), built.error()), c.answers.end())
        << utils::errorName(built.error());
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    EXPECT_EQ(e.catalog().getIndex(kIndex), nullptr);
    EXPECT_FALSE(indexFileExists());
    EXPECT_TRUE(shipped_.empty());
    // The store takes any value again, and the name builds anew.
    e.setIndexBuildStepForTesting(20, std::chrono::milliseconds(1000));
    ASSERT_TRUE(e.post("people", textDoc("x"), true));
    EXPECT_EQ(create(&why).error(), Error::TypeMismatch);
    EXPECT_NE(why.find("1 stored document cannot be indexed"), std::string::npos) << why;
    EXPECT_FALSE(indexFileExists());
    ASSERT_TRUE(e.dropStoreWithLocks("people"));
  }
}

// A second request for an index being built is refused with its reason
// rather than answered before the index serves; the first one goes on.
TEST_F(IndexBuildTest, AnIndexBeingBuiltIsNotAskedForTwice) {
  fill("people", 300);
  Engine& e = h_.engine();
  std::string second_why;
  utils::Result<void> second;
  e.setIndexBuildStepForTesting(20, std::chrono::milliseconds(1000), [&] {
    if (!second_why.empty()) return;
    second = create(&second_why);
  });
  ASSERT_TRUE(create());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::InvalidRequest);
  EXPECT_NE(second_why.find("is being built by another request"), std::string::npos)
      << second_why;
  EXPECT_EQ(listedStatus(), "ready");
  // Asked for once built, it is there.
  EXPECT_TRUE(create());
  EXPECT_EQ(shipped_.size(), 1u);
}

// A crash between the steps leaves the index marked building; the next
// start drops it (record and file), ships nothing, and the store takes
// every value and the index again.
TEST_F(IndexBuildTest, ABuildCutShortIsDroppedAtTheNextStart) {
  fill("people", 300);
  Engine& e = h_.engine();
  const uint16_t store_id = *e.storeIdOf("people");
  {
    utils::sync::MutexLock wal(e.walMutex());
    utils::sync::WriterLock db(e.dbMutex());
    utils::sync::WriterLock catalog(e.catalogMutex());
    auto begun = e.db().beginSecondaryIndex(store_id, kIndex, "n", op::FieldType::I64);
    ASSERT_TRUE(begun);
    storage::db::Db::IndexFill fill;
    ASSERT_TRUE(e.db().fillSecondaryIndex(kIndex, *begun, 100,
                                          std::chrono::steady_clock::time_point::max(), fill));
    ASSERT_TRUE(fill.next);
  }
  EXPECT_EQ(listedStatus(), "building");
  EXPECT_EQ(e.post("people", textDoc("x"), false).error(), Error::TypeMismatch);
  h_.close(/*clean=*/false);

  LogCapture log;
  ASSERT_TRUE(h_.open(shipTo()));
  EXPECT_EQ(log.matching("whose build was cut short, is dropped").size(), 1u);
  EXPECT_EQ(h_.engine().catalog().getIndex(kIndex), nullptr);
  EXPECT_FALSE(indexFileExists());
  EXPECT_TRUE(shipped_.empty());
  ASSERT_TRUE(h_.engine().post("people", doc(7), false));
  ASSERT_TRUE(create());
  auto sorted = sortedByIndex();
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->size(), 301u);
}

// Judged by progress, not by the clock: writes and queries of the admin
// made while the index is listed as building complete between the build's
// steps. A build that held the locks from its start to its end would let
// none in while it is listed so.
TEST_F(IndexBuildTest, WritesAndQueriesGoOnWhileABigIndexIsBuilt) {
  fill("people", 3000);
  Engine& e = h_.engine();
  e.setIndexBuildStepForTesting(50, std::chrono::milliseconds(1000));
  std::atomic<bool> done{false};
  utils::Result<void> built;
  std::thread builder([&] {
    built = create();
    done.store(true);
  });
  size_t writes_during = 0, queries_during = 0, written = 0;
  while (!done.load()) {
    auto own = e.post("admin_log", doc(static_cast<int64_t>(written)), true);
    ASSERT_TRUE(own) << utils::errorName(own.error());
    auto same = e.post("people", doc(5000 + static_cast<int64_t>(written)), false);
    ASSERT_TRUE(same) << utils::errorName(same.error());
    ++written;
    // A field's conditions need a built index, as before the build began.
    auto counted = e.countDocs("admin_log", "{}");
    ASSERT_TRUE(counted) << utils::errorName(counted.error());
    EXPECT_EQ(*counted, written);
    if (listedStatus() == "building") {
      ++writes_during;
      ++queries_during;
    }
  }
  builder.join();
  ASSERT_TRUE(built) << utils::errorName(built.error());
  EXPECT_GE(writes_during, 10u) << "writes completed while the build went on";
  EXPECT_GE(queries_during, 10u) << "queries completed while the build went on";
  auto sorted = sortedByIndex();
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->size(), 3000 + written);
}

}  // namespace
}  // namespace engine_test
