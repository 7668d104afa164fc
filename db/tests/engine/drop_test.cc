// Dropping stores and indexes through the dispatcher.

// Operations are written with designated initializers naming only the
// fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/tests/engine/engine_util.h"
#include "lib/bson/encoder.h"

namespace engine_test {
namespace {

using utils::Error;

// The Create payload of an index on `field`.
std::string indexRecord(std::string_view field, op::FieldType type) {
  op::Index record;
  record.field = std::string(field);
  record.field_type = type;
  bson::encoder::Encoder encoder;
  return encoder.encode(record).value();
}

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.open()); }

  void createIndex(std::string_view ns, std::string_view field, op::FieldType type) {
    const std::string payload = indexRecord(field, type);
    auto r = h_.send(op::Create{.doc_type = op::DocType::Index, .ns = ns, .payload = payload});
    ASSERT_TRUE(r) << utils::errorName(r.error());
    ASSERT_EQ(r->status(), op::Status::ok);
  }
  std::vector<Key> scan(std::string_view ns) {
    auto r = h_.send(op::Scan{.store_ns = ns, .limit = 100000});
    EXPECT_TRUE(r);
    return r ? EngineHarness::replyKeys(*r) : std::vector<Key>{};
  }
  std::string indexFile(std::string_view ns) {
    return h_.config().paths.index + "/" + std::string(ns) + ".idx";
  }
  std::vector<Key> fill(std::string_view ns, int count) {
    return postMany(h_.engine(), ns, count);
  }

  EngineHarness h_;
};

TEST_F(DropTest, StoreWithTwoIndexesLeavesNothingAndSparesItsNeighbour) {
  ASSERT_TRUE(h_.send(op::Create{.doc_type = op::DocType::Store, .ns = "orders"}));
  ASSERT_TRUE(h_.send(op::Create{.doc_type = op::DocType::Store, .ns = "orders2"}));
  const uint16_t id = *h_.engine().storeIdOf("orders");
  ASSERT_EQ(*h_.engine().storeIdOf("orders2"), id + 1);
  createIndex("orders.by_n", "n", op::FieldType::I64);
  createIndex("orders.by_pad", "pad", op::FieldType::String);
  ASSERT_TRUE(std::filesystem::exists(indexFile("orders.by_n")));

  // Flushed documents, cached ones, and documents only in the memtable.
  std::vector<Key> dropped, kept;
  for (int i = 0; i < 40; ++i) dropped.push_back(h_.insert("orders", doc(i, 20)));
  for (int i = 0; i < 10; ++i) kept.push_back(h_.insert("orders2", doc(i)));
  ASSERT_TRUE(h_.engine().flush());
  for (Key k : dropped) ASSERT_TRUE(h_.engine().get(k));
  for (int i = 40; i < 60; ++i) dropped.push_back(h_.insert("orders", doc(i, 20)));
  ASSERT_TRUE(h_.send(op::Update{.store_ns = "orders", .id = dropped[3], .payload = doc(-3)}));

  LogCapture log;
  auto r = h_.send(op::Drop{.doc_type = op::DocType::Store, .name = "orders"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), op::Status::ok);

  const auto lines = log.lines();
  const std::vector<std::string> expected = {
      "dropIndex: removed index 'orders.by_",
      "dropIndex: removed index 'orders.by_",
      "removeStoreEntries: removed 60 entries for store_id=" + std::to_string(id),
      "[ INFO][engine] dropStore: removed store 'orders'",
  };
  size_t at = 0;
  for (const auto& line : lines) {
    if (at < expected.size() && line.find(expected[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, expected.size()) << "log order";

  EXPECT_FALSE(std::filesystem::exists(indexFile("orders.by_n")));
  EXPECT_FALSE(std::filesystem::exists(indexFile("orders.by_pad")));
  EXPECT_EQ(h_.engine().catalog().getIndex("orders.by_n"), nullptr);
  EXPECT_EQ(h_.engine().catalog().getIndex("orders.by_pad"), nullptr);
  EXPECT_EQ(h_.engine().storeIdOf("orders").error(), Error::StoreNotFound);
  for (Key k : dropped) EXPECT_EQ(h_.engine().get(k).error(), Error::NotFound);
  EXPECT_EQ(scan("orders2"), kept);

  // Nothing comes back with a restart, nor in a new store of that name.
  h_.close(/*clean=*/false);
  ASSERT_TRUE(h_.open());
  for (Key k : dropped) EXPECT_EQ(h_.engine().get(k).error(), Error::NotFound);
  ASSERT_TRUE(h_.send(op::Create{.doc_type = op::DocType::Store, .ns = "orders"}));
  EXPECT_NE(*h_.engine().storeIdOf("orders"), id);
  EXPECT_TRUE(scan("orders").empty());
  EXPECT_EQ(scan("orders2"), kept);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(*h_.engine().get(kept[i]), doc(i));

  auto again = h_.send(op::Drop{.doc_type = op::DocType::Store, .name = "orders2"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), op::Status::ok);
  auto twice = h_.send(op::Drop{.doc_type = op::DocType::Store, .name = "orders2"});
  EXPECT_EQ(twice->status(), op::Status::err);
}

TEST_F(DropTest, EmptyStoreAndIndexWhoseFileIsGone) {
  ASSERT_TRUE(h_.send(op::Create{.doc_type = op::DocType::Store, .ns = "empty"}));
  createIndex("empty.by_n", "n", op::FieldType::I64);
  std::filesystem::remove(indexFile("empty.by_n"));

  LogCapture log;
  auto r = h_.send(op::Drop{.doc_type = op::DocType::Index, .name = "empty.by_n"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), op::Status::ok);
  EXPECT_EQ(log.matching("[ WARN][engine] dropIndex: failed to delete index file '").size(), 1u);
  EXPECT_EQ(log.matching("dropIndex: deleted index file").size(), 0u);

  auto s = h_.send(op::Drop{.doc_type = op::DocType::Store, .name = "empty"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), op::Status::ok);
  EXPECT_EQ(log.matching("removeStoreEntries: removed").size(), 0u);
  EXPECT_EQ(log.matching("dropStore: removed store 'empty'").size(), 1u);
}

// A request never names an index after the engine's own files; an index an
// earlier build recorded under such a name is set aside at start-up, and
// dropping it removes its record but not the file its name would give.
TEST_F(DropTest, IndexNamedAfterAnEngineFileIsRefusedOrSetAsideAndItsDropKeepsTheFile) {
  std::vector<Key> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(h_.insert("orders", doc(i)));
  ASSERT_TRUE(h_.send(op::Create{.doc_type = op::DocType::Store, .ns = "primary"}));
  const std::string payload = indexRecord("x", op::FieldType::U32);
  auto refused = h_.send(op::Create{.doc_type = op::DocType::Index, .ns = "primary",
                                    .payload = payload});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), op::Status::invalid_request);
  EXPECT_EQ(refused->data(),
            R"({"code":1301,"error":"invalid_namespace","message":"index name 'primary' is )"
            R"(refused: its file would be the engine's own primary.idx"})");
  auto two_dots = h_.send(op::Create{.doc_type = op::DocType::Index, .ns = "a.b.c",
                                     .payload = payload});
  ASSERT_TRUE(two_dots);
  EXPECT_NE(two_dots->data()->find("index name 'a.b.c' is refused: "), std::string::npos);

  // What an earlier build recorded.
  {
    Engine& e = h_.engine();
    utils::sync::MutexLock wal(e.walMutex());
    utils::sync::WriterLock catalog(e.catalogMutex());
    const op::Store* store = e.catalog().getStore("primary");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(e.catalog().createIndexForStore(store->store_id, "primary", "x",
                                                op::FieldType::U32, false, indexFile("primary")));
  }
  h_.close();
  LogCapture log;
  ASSERT_TRUE(h_.open());
  EXPECT_EQ(log.matching("secondary index set aside: index name 'primary' is refused").size(), 1u);
  auto dropped = h_.send(op::Drop{.doc_type = op::DocType::Index, .name = "primary"});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status(), op::Status::ok);
  EXPECT_EQ(log.matching("dropIndex: index 'primary' was not open; no file deleted").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(indexFile("primary")));
  EXPECT_EQ(h_.engine().catalog().getIndex("primary"), nullptr);

  h_.close(/*clean=*/false);
  ASSERT_TRUE(h_.open());
  EXPECT_EQ(scan("orders"), kept);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(*h_.engine().get(kept[i]), doc(i));
}

// A store's documents go in bounded steps with the locks let go between
// them: a writer of another store keeps going while a big store is
// dropped, instead of waiting for the whole drop.
TEST_F(DropTest, WritersOfAnotherStoreGoOnWhileABigStoreIsDropped) {
  const std::vector<Key> dropped = fill("big", 3000);
  ASSERT_EQ(dropped.size(), 3000u);
  const Key kept = h_.insert("small", doc(-1));
  // Small steps, so that a small store needs many of them.
  h_.engine().setStoreDropStepForTesting(50, std::chrono::milliseconds(1000));

  std::atomic<bool> done{false};
  std::optional<utils::Result<Reply>> reply;
  LogCapture log;
  std::thread dropper([&] {
    reply = h_.send(op::Drop{.doc_type = op::DocType::Store, .name = "big"});
    done.store(true);
  });
  // Judged by progress, not by the clock: a write counts as made during
  // the drop when the store is still marked as being dropped right after
  // it. A drop that held the locks from its mark to its end lets no write
  // in while the mark stands.
  std::vector<Key> written;
  size_t during = 0;
  while (!done.load()) {
    auto key = h_.engine().post("small", doc(static_cast<int64_t>(written.size())), true);
    ASSERT_TRUE(key) << utils::errorName(key.error());
    written.push_back(*key);
    auto big = h_.engine().storeIdOf("big");
    if (!big && big.error() == Error::StoreDeleteInProgress) ++during;
  }
  dropper.join();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->status(), op::Status::ok);
  EXPECT_GE(during, 10u) << "writes completed while the drop went on";
  EXPECT_EQ(log.matching("removeStoreEntries: removed 3000 entries for store_id=").size(), 1u);

  auto check = [&] {
    for (Key k : dropped) ASSERT_EQ(h_.engine().get(k).error(), Error::NotFound);
    EXPECT_EQ(*h_.engine().get(kept), doc(-1));
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(*h_.engine().get(written[i]), doc(static_cast<int64_t>(i)));
    }
  };
  EXPECT_EQ(h_.engine().storeIdOf("big").error(), Error::StoreNotFound);
  check();
  // The name is free at once, for a store that holds none of the old
  // documents; nothing comes back with a restart.
  ASSERT_TRUE(h_.send(op::Create{.doc_type = op::DocType::Store, .ns = "big"}));
  EXPECT_TRUE(scan("big").empty());
  h_.close(/*clean=*/false);
  ASSERT_TRUE(h_.open());
  check();
  EXPECT_TRUE(scan("big").empty());
}

// A drop cut short by a crash (or a failure) after the store was marked is
// finished at the next start, and shipped to the query node then; while
// marked, the store takes no write, no index and no new store of its name.
TEST_F(DropTest, ADropCutShortEndsAtTheNextStart) {
  const std::vector<Key> dropped = fill("half", 300);
  const Key kept = h_.insert("other", doc(7));
  Engine& e = h_.engine();
  uint16_t id = 0;
  {
    utils::sync::MutexLock wal(e.walMutex());
    utils::sync::WriterLock db(e.dbMutex());
    utils::sync::WriterLock catalog(e.catalogMutex());
    auto begun = e.beginStoreDrop("half");
    ASSERT_TRUE(begun);
    id = *begun;
    // One step of the removal, then the crash.
    auto step = e.db().removeStoreEntries(id, ::common::keygen::KeyGen::storeKeyRange(id).min, 100,
                                          std::chrono::steady_clock::time_point::max());
    ASSERT_TRUE(step);
    EXPECT_EQ(step->removed, 100u);
    ASSERT_TRUE(step->next);
  }
  EXPECT_EQ(e.post("half", doc(1), true).error(), Error::StoreDeleteInProgress);
  EXPECT_EQ(e.createStore("half", std::nullopt).error(), Error::StoreDeleteInProgress);
  EXPECT_EQ(e.createIndex("half.by_n", "n", op::FieldType::I64).error(),
            Error::StoreDeleteInProgress);
  auto listed = h_.send(op::List{.doc_type = op::DocType::Store});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->data());
  EXPECT_NE(listed->data()->find("deleting"), std::string::npos);

  h_.close(/*clean=*/false);
  std::vector<std::pair<engine::engine::ShipKind, std::string>> shipped;
  LogCapture log;
  ASSERT_TRUE(h_.open([&](const engine::engine::ShipRecord& r) {
    shipped.emplace_back(r.op_kind, std::string(r.store_ns));
  }));
  EXPECT_EQ(log.matching("dropStore: finishing the drop of store 'half'").size(), 1u);
  EXPECT_EQ(log.matching("removeStoreEntries: removed 200 entries for store_id=" +
                         std::to_string(id)).size(),
            1u);
  const std::vector<std::pair<engine::engine::ShipKind, std::string>> want = {
      {engine::engine::ShipKind::drop_store, "half"}};
  EXPECT_EQ(shipped, want);
  EXPECT_EQ(h_.engine().storeIdOf("half").error(), Error::StoreNotFound);
  for (Key k : dropped) ASSERT_EQ(h_.engine().get(k).error(), Error::NotFound);
  EXPECT_EQ(*h_.engine().get(kept), doc(7));

  // Gone for good, also from an index rebuilt from the value logs.
  h_.close(/*clean=*/false);
  std::ofstream(h_.config().paths.index + "/primary.idx.dirty").close();
  ASSERT_TRUE(h_.open());
  EXPECT_EQ(h_.engine().storeIdOf("half").error(), Error::StoreNotFound);
  for (Key k : dropped) ASSERT_EQ(h_.engine().get(k).error(), Error::NotFound);
  EXPECT_EQ(*h_.engine().get(kept), doc(7));
}

}  // namespace
}  // namespace engine_test
