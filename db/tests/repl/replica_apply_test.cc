#include "db/src/replication/replica_apply.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/security/security.h"
#include "db/tests/db/db_test_util.h"
#include "db/tests/powercut/mem_fs_util.h"
#include "db/tests/repl/repl_util.h"
#include "db/tests/wal/temp_dir.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/bson/json_interop.h"
#include "lib/proto/operation.h"

namespace {

using engine::engine::Engine;
using engine::engine::Key;
using replication::replica_apply::applyLogRecord;
using repl_test::bsonDoc;
using repl_test::LogCapture;
namespace op = proto::operation;

using engine::engine::ShipKind;
constexpr ShipKind kInsert = ShipKind::insert, kUpdate = ShipKind::update, kDelete = ShipKind::del;
constexpr ShipKind kShipCreateIndex = ShipKind::create_index;
constexpr ShipKind kShipCreateStore = ShipKind::create_store;
constexpr ShipKind kShipCreateUser = ShipKind::create_user;
constexpr ShipKind kShipDropIndex = ShipKind::drop_index;
constexpr ShipKind kShipDropStore = ShipKind::drop_store;
constexpr ShipKind kShipDropUser = ShipKind::drop_user;
constexpr ShipKind kShipFlushMarker = ShipKind::flush_marker;

// Settings of a small engine under `base`, with a read cache.
common::config::Config engineConfig(const std::string& base) {
  auto c = storage::db::testing::smallConfig(base);
  c.buffers.memtable = 64 * 1024;
  c.cache.enabled = true;
  c.cache.capacity = 1000;
  return c;
}

// A query node's engine in a temporary folder.
struct QueryNode {
  orv_test::TempDir tmp;
  common::config::Config config = engineConfig(tmp.path());
  std::unique_ptr<Engine> engine;

  QueryNode() { reopen(); }
  // With a memtable of `memtable` bytes and log files of about `wal_file`.
  QueryNode(uint64_t memtable, uint64_t wal_file) {
    config.buffers.memtable = memtable;
    config.buffers.wal = wal_file / 2;
    config.file_sizes.wal = wal_file;
    reopen();
  }
  ~QueryNode() {
    if (engine) (void)engine->shutdown();
  }
  // Drops the engine without its final flush, as a killed process would,
  // and starts it again.
  void reopen() {
    engine.reset();
    auto e = Engine::init(config);
    ASSERT_TRUE(e.has_value());
    engine = std::move(*e);
  }
  // A key as the command node makes them: store id, document type 4, the
  // value log all nodes start with, a counter.
  Key key(uint16_t store, uint64_t n) const {
    return storage::db::testing::docKey(store, n, engine->db().currentVlogId() & 0xff);
  }
  utils::Result<void> apply(ShipKind kind, std::string_view ns, uint64_t lsn = 0, Key key = 0,
                            std::string_view data = {}) {
    return applyLogRecord(*engine, ns, lsn, key, 1700000000000 + static_cast<int64_t>(lsn), kind,
                          data);
  }
  std::string read(Key k) {
    auto v = engine->get(k);
    return v ? *v : "<" + std::string(utils::errorName(v.error())) + ">";
  }
};

TEST(ReplicaApply, DocumentChangesKeepTheCommandLsnsAndSurviveAKill) {
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  const Key a = q.key(9, 1), b = q.key(9, 2), c = q.key(9, 3);
  const std::string v1 = bsonDoc(1), v2 = bsonDoc(2), v3 = bsonDoc(3);
  ASSERT_TRUE(q.apply(kInsert, "s", 5001, a, v1).has_value());
  ASSERT_TRUE(q.apply(kInsert, "s", 5002, b, v2).has_value());
  ASSERT_TRUE(q.apply(kUpdate, "s", 5003, a, v3).has_value());
  ASSERT_TRUE(q.apply(kDelete, "s", 5004, b).has_value());
  // The node's own sequence follows the command node's, so its log files
  // are numbered as the records they hold.
  EXPECT_EQ(q.engine->db().wal().currentLSN(), 5004u);

  q.reopen();
  EXPECT_EQ(q.read(a), v3);
  EXPECT_EQ(q.read(b), "<NotFound>");
  auto id = q.engine->storeIdOf("s");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 9);

  // After a flush marker has checkpointed the log at LSN 5004, later
  // changes are still replayed after a kill.
  ASSERT_TRUE(q.apply(kShipFlushMarker, "").has_value());
  ASSERT_TRUE(q.apply(kInsert, "s", 5005, c, v1).has_value());
  q.reopen();
  EXPECT_EQ(q.read(a), v3);
  EXPECT_EQ(q.read(c), v1);
}

// The log sync that ends a delivered file makes every change applied
// before it durable by itself: a power cut right after it loses none, and
// it costs no memtable flush, checkpoint or new log file.
TEST(ReplicaApply, LogSyncMakesAppliedChangesSurviveAPowerCutWithoutAFlush) {
  powercut_test::MemFs fs;
  powercut_test::ScopedFileSystem installed(fs);
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  const Key a = q.key(9, 1), b = q.key(9, 2);
  const std::string v1 = bsonDoc(1), v2 = bsonDoc(2);
  ASSERT_TRUE(q.apply(kInsert, "s", 5001, a, v1).has_value());
  ASSERT_TRUE(q.apply(kInsert, "s", 5002, b, v2).has_value());
  ASSERT_TRUE(q.apply(kUpdate, "s", 5003, a, v2).has_value());
  const uint64_t log_file = q.engine->db().wal().currentSeq();
  ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
  EXPECT_EQ(q.engine->db().wal().currentSeq(), log_file);

  // The power fails at the next change to the disk: what the engine
  // writes while it goes (its log buffer) never becomes durable.
  fs.armCut(1);
  q.engine.reset();
  fs.powerCut();
  q.reopen();
  EXPECT_EQ(q.read(a), v2);
  EXPECT_EQ(q.read(b), v2);
}

// Changes logged under LSNs far above the node's own, each run of them
// ended by a log sync, with kills right after some syncs: the memtable
// fills and drains in the background, checkpoints come and go, and every
// change a log sync answered must be there after each restart.
TEST(ReplicaApply, ChangesALogSyncAnsweredSurviveKillsUnderTheCommandNodesLsns) {
  constexpr int kSeeds = 12;
  constexpr int kChanges = 400;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    QueryNode q(8 * 1024, 16 * 1024);
    ASSERT_TRUE(q.apply(kShipCreateStore, "s", 999'999, 9).has_value());
    std::map<Key, std::string> model;  // what the last log sync answered for
    std::vector<Key> keys;  // the live documents
    uint64_t made = 0;
    uint64_t lsn = 1'000'000;
    int kills = 0;
    auto check = [&] {
      for (const auto& [k, v] : model) {
        ASSERT_TRUE(q.read(k) == v) << "seed " << seed << ", key " << static_cast<uint64_t>(k)
                                    << ", after " << kills << " kills";
      }
    };
    std::map<Key, std::string> pending = model;
    for (int i = 0; i < kChanges; ++i) {
      const uint64_t dice = rng() % 100;
      if (dice < 50 || keys.empty()) {
        const Key k = q.key(9, ++made);
        keys.push_back(k);
        pending[k] = bsonDoc(i, 150 + rng() % 200);
        ASSERT_TRUE(q.apply(kInsert, "s", ++lsn, k, pending[k]).has_value());
      } else if (dice < 85) {
        const Key k = keys[rng() % keys.size()];
        pending[k] = bsonDoc(i, 150 + rng() % 200);
        ASSERT_TRUE(q.apply(kUpdate, "s", ++lsn, k, pending[k]).has_value());
      } else {
        // The command node ships no change of a deleted document.
        const size_t at = rng() % keys.size();
        const Key k = keys[at];
        keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(at));
        pending[k] = "<NotFound>";
        ASSERT_TRUE(q.apply(kDelete, "s", ++lsn, k).has_value());
      }
      if (rng() % 6 != 0) continue;
      ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
      model = pending;
      if (rng() % 5 != 0) continue;
      q.reopen();
      ++kills;
      check();
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
    model = pending;
    q.reopen();
    check();
    if (HasFatalFailure()) return;
  }
}

TEST(ReplicaApply, RepeatedAndCachedDocumentsEndInTheLatestState) {
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  const Key k = q.key(9, 1);
  const std::string v1 = bsonDoc(1), v2 = bsonDoc(2, 40);
  // A file delivered twice repeats its insert.
  ASSERT_TRUE(q.apply(kInsert, "s", 10, k, v1).has_value());
  ASSERT_TRUE(q.apply(kInsert, "s", 10, k, v1).has_value());
  EXPECT_EQ(q.read(k), v1);  // now cached
  ASSERT_TRUE(q.apply(kUpdate, "s", 11, k, v2).has_value());
  EXPECT_EQ(q.read(k), v2);
  ASSERT_TRUE(q.apply(kDelete, "s", 12, k).has_value());
  EXPECT_EQ(q.read(k), "<NotFound>");
}

// A file delivered again after a flush stored it (its answer was lost)
// repeats changes the node holds: however far the repeat gets before a
// flush and a kill, no document goes back to an older version, neither in
// reads nor in what the node keeps (the replay passes over records the
// checkpoint counts as stored, so an older version stored would stay).
TEST(ReplicaApply, AFileDeliveredAgainNeverTakesDocumentsBack) {
  const std::string v1 = bsonDoc(1), v2 = bsonDoc(2), v3 = bsonDoc(3);
  for (size_t repeated = 1; repeated <= 4; ++repeated) {
    SCOPED_TRACE(testing::Message() << repeated << " changes delivered again");
    QueryNode q;
    ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
    const Key a = q.key(9, 1), b = q.key(9, 2);
    const struct {
      ShipKind kind;
      uint64_t lsn;
      Key key;
      const std::string* value;
    } file[] = {{kInsert, 101, a, &v1}, {kInsert, 102, b, &v2},
                {kUpdate, 103, a, &v3}, {kDelete, 104, b, nullptr}};
    auto deliver = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const auto& c = file[i];
        ASSERT_TRUE(q.apply(c.kind, "s", c.lsn, c.key, c.value ? *c.value : "").has_value());
      }
    };
    auto expectLatest = [&](const char* when) {
      EXPECT_EQ(q.read(a), v3) << when;
      EXPECT_EQ(q.read(b), "<NotFound>") << when;
    };
    deliver(4);
    ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
    ASSERT_TRUE(q.apply(kShipFlushMarker, "").has_value());
    deliver(repeated);
    expectLatest("delivered again");
    ASSERT_TRUE(q.engine->flush().has_value());
    q.reopen();
    expectLatest("flushed and killed");
    // Changes after the file still apply.
    ASSERT_TRUE(q.apply(kUpdate, "s", 105, a, v1).has_value());
    EXPECT_EQ(q.read(a), v1);
  }
}

// A file with stores created and dropped in it, applied as far as a kill
// let it (the drop's catalog record stored, the answer never sent), then
// delivered again whole after the restart, ends as one application does:
// no document of a dropped store comes back under its id (nor under a
// store that took the id later), no store is dropped or created twice.
TEST(ReplicaApply, AFileDeliveredAgainAfterARestartEndsAsOneApplication) {
  const std::string v1 = bsonDoc(1), v2 = bsonDoc(2), v3 = bsonDoc(3);
  const Key a = storage::db::testing::docKey(23, 1, 0), b = storage::db::testing::docKey(23, 2, 0);
  const Key c = storage::db::testing::docKey(24, 3, 0), d = storage::db::testing::docKey(25, 4, 0);
  const Key e = storage::db::testing::docKey(23, 5, 0);
  const struct {
    ShipKind kind;
    const char* ns;
    uint64_t lsn;
    Key key;
    const std::string* value;
  } file[] = {
      {kShipCreateStore, "x", 300, 23, nullptr}, {kInsert, "x", 301, a, &v1},
      {kInsert, "x", 302, b, &v2},               {kShipCreateStore, "y", 303, 24, nullptr},
      {kInsert, "y", 304, c, &v1},               {kShipDropStore, "x", 305, 0, nullptr},
      {kUpdate, "y", 306, c, &v3},               {kShipCreateStore, "x", 307, 25, nullptr},
      {kInsert, "x", 308, d, &v2},               {kShipDropStore, "y", 309, 0, nullptr},
      // The id of the store dropped first, handed out again.
      {kShipCreateStore, "z", 310, 23, nullptr}, {kInsert, "z", 311, e, &v3},
  };
  const size_t size = std::size(file);
  auto deliver = [&](QueryNode& q, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const auto& ch = file[i];
      ASSERT_TRUE(q.apply(ch.kind, ch.ns, ch.lsn, ch.key, ch.value ? *ch.value : "").has_value()) << i;
    }
  };
  auto expectOneApplication = [&](QueryNode& q, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(q.engine->catalog().getStore("y"), nullptr);
    for (const auto& [ns, id] : {std::pair{"x", 25}, std::pair{"z", 23}}) {
      auto held = q.engine->storeIdOf(ns);
      ASSERT_TRUE(held.has_value()) << ns;
      EXPECT_EQ(*held, id) << ns;
    }
    EXPECT_EQ(q.read(a), "<NotFound>");
    EXPECT_EQ(q.read(b), "<NotFound>");
    EXPECT_EQ(q.read(c), "<NotFound>");
    EXPECT_EQ(q.read(d), v2);
    EXPECT_EQ(q.read(e), v3);
  };
  for (size_t applied = 0; applied <= size; ++applied) {
    for (const bool synced : {false, true}) {
      SCOPED_TRACE(testing::Message() << applied << " changes applied before the kill"
                                      << (synced ? ", their log synced" : ""));
      QueryNode q;
      deliver(q, applied);
      if (synced) {
        ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
      }
      q.reopen();
      deliver(q, size);
      ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
      expectOneApplication(q, "delivered again");
      // Once more without a restart (its answer lost again), and a kill.
      deliver(q, size);
      ASSERT_TRUE(q.apply(ShipKind::log_sync, "").has_value());
      expectOneApplication(q, "delivered a third time");
      q.reopen();
      expectOneApplication(q, "killed after");
      if (HasFatalFailure()) return;
    }
  }
}

// The pairing check counts the documents a node holds, whoever numbered
// them, wherever they are (memtable, the log replayed after a kill, the
// value logs after a flush), and nothing else: a catalog change the node
// numbered itself raises its log's LSN but holds no document.
TEST(ReplicaApply, PairingCheckCountsTheDocumentsTheNodeHoldsThroughRestarts) {
  using replication::replica_apply::checkDocuments;
  using replication::replica_apply::checkPosition;
  enum class State { memtable, killed, flushed_and_killed };
  for (const State state : {State::memtable, State::killed, State::flushed_and_killed}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto settle = [&](QueryNode& q) {
      if (state == State::flushed_and_killed) {
        ASSERT_TRUE(q.engine->flush().has_value());
      }
      if (state != State::memtable) q.reopen();
    };
    {
      // Only what a command node sent, then a store it created: the node
      // numbers the store's catalog record itself, above the documents.
      QueryNode q;
      ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
      for (uint64_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(q.apply(kInsert, "s", 5000 + n, q.key(9, n), bsonDoc(n)).has_value());
      }
      ASSERT_TRUE(q.apply(kShipCreateStore, "t", 0, 10).has_value());
      ASSERT_NO_FATAL_FAILURE(settle(q));
      uint64_t held = 0;
      EXPECT_TRUE(checkDocuments(*q.engine, 5003, &held).has_value());
      EXPECT_EQ(held, 5003u);
      EXPECT_FALSE(checkPosition(*q.engine, 5003).has_value());  // the stricter one
      EXPECT_FALSE(checkDocuments(*q.engine, 5002).has_value());
    }
    {
      // Documents written on the node itself, as a standalone.
      QueryNode q;
      uint64_t own = 0;
      for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(q.engine->post("own", bsonDoc(n), /*auto_create=*/true).has_value());
        own = q.engine->db().wal().currentLSN();
      }
      ASSERT_NO_FATAL_FAILURE(settle(q));
      uint64_t held = 0;
      EXPECT_FALSE(checkDocuments(*q.engine, own - 1, &held).has_value());
      EXPECT_EQ(held, own);
      EXPECT_TRUE(checkDocuments(*q.engine, own).has_value());
    }
  }
}

// Where a node restored from a backup of its command node goes on: from
// what the command node delivered, while its log still holds every change
// after that up to the backup's end; never once the delivered changes
// passed the backup's end before the node took it up (those left the log),
// nor when the backup ends past the command node's newest change.
TEST(ReplicaApply, RestoredDataPairsOnlyWhereTheCommandNodesLogHoldsWhatFollows) {
  using replication::replica_apply::pairRestored;
  using replication::replica_apply::RestoredData;
  using enum replication::replica_apply::RestoredPairing;
  struct Case {
    const char* what;
    uint64_t restored;
    bool taken_up;
    uint64_t delivered;
    uint64_t newest;
    replication::replica_apply::RestoredPairing want;
  };
  const Case cases[] = {
      {"holds exactly what was delivered", 100, false, 100, 150, take_up},
      {"ends after what was delivered", 100, false, 60, 150, go_on},
      {"ends at the newest change", 100, false, 60, 100, go_on},
      {"a new replica, nothing delivered yet", 100, false, 0, 150, go_on},
      {"older than what was delivered", 100, false, 120, 150, behind},
      {"past the command node's newest change", 100, false, 60, 99, beyond},
      {"taken up, a restart before the end", 100, true, 60, 150, go_on},
      {"taken up, delivered up to the end", 100, true, 100, 150, take_up},
      {"taken up, delivered past the end", 100, true, 140, 150, take_up},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairRestored(RestoredData{.lsn = c.restored, .taken_up = c.taken_up}, c.delivered,
                           c.newest),
              c.want)
        << c.what;
  }
}

// Taken up from an earlier point, a restored node passes over the changes
// its data holds (numbered up to its end) and only those, after a restart
// too; before it is taken up, or once the marker goes, nothing is passed
// over.
TEST(ReplicaApply, ChangesTheRestoredDataHoldsArePassedOverOnceTakenUp) {
  namespace ra = replication::replica_apply;
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(q.apply(kInsert, "s", 5000 + n, q.key(9, n), bsonDoc(n)).has_value());
  }
  const uint64_t end = q.engine->db().wal().currentLSN();
  const std::string dir = q.config.paths.wal + "/repl";
  ASSERT_TRUE(common::file_io::makePath(dir).has_value());
  ASSERT_TRUE(replication::repl_wal::markRestored(dir).has_value());
  ASSERT_TRUE(replication::repl_wal::saveRestoreMark(dir, end).has_value());
  auto held = [&](uint64_t lsn) {
    auto r = ra::heldByRestore(*q.engine, lsn);
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  };
  EXPECT_FALSE(held(5002));  // restored, not taken up yet

  ASSERT_TRUE(ra::markTakenUp(*q.engine, end).has_value());
  ASSERT_NO_FATAL_FAILURE(q.reopen());
  auto restored = ra::restoredData(*q.engine);
  ASSERT_TRUE(restored.has_value() && restored->has_value());
  EXPECT_EQ((*restored)->lsn, end);
  EXPECT_TRUE((*restored)->taken_up);
  EXPECT_TRUE(held(5001));
  EXPECT_TRUE(held(end));
  EXPECT_FALSE(held(end + 1));

  ASSERT_TRUE(ra::clearRestoredPosition(*q.engine).has_value());
  EXPECT_FALSE(held(5001));
  restored = ra::restoredData(*q.engine);
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->has_value());
}

// A document nested deeper than any node stores, or not well-formed, is
// refused, as the command node refuses it, whether it comes as an insert or
// as an update; one at the limit is stored.
TEST(ReplicaApply, DocumentsNestedTooDeepAreRefused) {
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  std::string text = R"({"leaf":1})";
  for (size_t level = 2; level <= bson::document::kMaxNestingDepth; ++level) {
    text = R"({"a":)" + text + "}";
  }
  const std::string deep = bson::json_interop::fromJson(text).value_or("");
  ASSERT_FALSE(deep.empty());
  bson::BsonDocument deeper;
  ASSERT_TRUE(deeper.putDocument("a", *bson::BsonDocument::init(deep)));
  const Key a = q.key(9, 1), b = q.key(9, 2);
  ASSERT_TRUE(q.apply(kInsert, "s", 6001, a, deep).has_value());
  EXPECT_EQ(q.read(a), deep);
  for (auto [kind, key] : {std::pair{kUpdate, a}, {kInsert, b}}) {
    auto r = q.apply(kind, "s", 6002, key, deeper.data());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), utils::Error::NestingTooDeep);
  }
  EXPECT_EQ(q.read(a), deep);
  EXPECT_EQ(q.read(b), "<NotFound>");

  // So is a document that is not well-formed: an older element kind, a
  // string without its 0 byte.
  for (const std::string& bad :
       {std::string("\x0E\x00\x00\x00\x0Ex\x00\x01\x00\x00\x00\x00\x00", 14),
        std::string("\x0F\x00\x00\x00\x02s\x00\x02\x00\x00\x00xy\x00", 15)}) {
    for (auto [kind, key] : {std::pair{kUpdate, a}, {kInsert, b}}) {
      auto r = q.apply(kind, "s", 6003, key, bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), bson::document::findFault(bad)->error);
    }
  }
  EXPECT_EQ(q.read(a), deep);
  EXPECT_EQ(q.read(b), "<NotFound>");
}

// A name held twice is the command node's to refuse: what it took (stored
// before it refused such documents) is applied as it came, as an insert
// and as an update, or the replica would stop at it for good.
TEST(ReplicaApply, DocumentsHoldingANameTwiceAreAppliedAsTheyCame) {
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  bson::BsonDocument twice;
  ASSERT_TRUE(twice.putInt32("n", 1));
  ASSERT_TRUE(twice.putInt32("a", 1));
  ASSERT_TRUE(twice.putInt32("a", 2));
  ASSERT_EQ(bson::document::checkWellFormed(twice.data()).error(), utils::Error::DuplicateField);
  const Key a = q.key(9, 1), b = q.key(9, 2);
  ASSERT_TRUE(q.apply(kInsert, "s", 7001, a, bsonDoc(1)).has_value());
  ASSERT_TRUE(q.apply(kUpdate, "s", 7002, a, twice.data()).has_value());
  ASSERT_TRUE(q.apply(kInsert, "s", 7003, b, twice.data()).has_value());
  EXPECT_EQ(q.read(a), twice.data());
  EXPECT_EQ(q.read(b), twice.data());
}

// The write-ahead log takes a record of any size, but a document larger
// than the value log's buffer could never be stored by a flush (every
// flush after it would fail, and a restart's replay would pass it over):
// it is refused before anything is logged, and the changes after it apply
// and outlive a kill.
TEST(ReplicaApply, DocumentsTheValueLogCannotStoreAreRefusedBeforeAnythingIsLogged) {
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  const size_t most = q.engine->db().maxValueSize();
  const std::string fits = wire_test::makeDoc("f", 1, most);
  const std::string over = wire_test::makeDoc("o", 2, most + 1);
  ASSERT_EQ(over.size(), most + 1);
  const Key a = q.key(9, 1), b = q.key(9, 2), c = q.key(9, 3);
  ASSERT_TRUE(q.apply(kInsert, "s", 8001, a, fits).has_value());
  for (auto [kind, key] : {std::pair{kUpdate, a}, {kInsert, b}}) {
    auto r = q.apply(kind, "s", 8002, key, over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), utils::Error::DocumentSizeExceedsAllowedLength);
  }
  EXPECT_EQ(q.engine->db().wal().currentLSN(), 8001u);
  ASSERT_TRUE(q.apply(kInsert, "s", 8003, c, bsonDoc(3)).has_value());
  LogCapture log;
  ASSERT_TRUE(q.apply(kShipFlushMarker, "").has_value());
  EXPECT_TRUE(log.matching("flush failed").empty());
  ASSERT_TRUE(q.apply(kInsert, "s", 8004, b, bsonDoc(4)).has_value());
  q.reopen();
  EXPECT_EQ(q.read(a), fits);
  EXPECT_EQ(q.read(b), bsonDoc(4));
  EXPECT_EQ(q.read(c), bsonDoc(3));
}

// A command node refuses a value an index cannot hold; one that comes from a
// command node of an earlier build, which stored it, is stored here alike
// (both nodes keep the same documents) and named at error level.
TEST(ReplicaApply, ValuesAnIndexCannotHoldAreStoredAndNamed) {
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  ASSERT_TRUE(q.engine->createIndex("s.v", "v", op::FieldType::I64).has_value());
  bson::BsonDocument odd;
  ASSERT_TRUE(odd.putDouble("v", 5.5));
  const Key a = q.key(9, 1);
  LogCapture log;
  ASSERT_TRUE(q.apply(kInsert, "s", 7001, a, odd.data()).has_value());
  EXPECT_EQ(q.read(a), odd.data());
  EXPECT_EQ(log.matching("[ERROR][engine] applyLogRecord: replicated document").size(), 1u);
  EXPECT_EQ(log.matching("field 'v' holds a double that index 's.v' of type I64 cannot hold")
                .size(),
            1u);
}

TEST(ReplicaApply, SchemaChangesApplyAndTheirFailuresAreOnlyLogged) {
  LogCapture log;
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 7, "people").has_value());
  EXPECT_EQ(log.matching("[ INFO][engine] applyLogRecord: created store 's' with id=7").size(), 1u);
  const op::Store* store = q.engine->catalog().getStore("s");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->store_id, 7);
  // Delivered again: no error for the sender.
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 7, "people").has_value());

  const Key k = q.key(7, 1);
  ASSERT_TRUE(q.apply(kInsert, "s", 20, k, bsonDoc(42)).has_value());
  op::Index index;
  index.store_id = 7;
  index.ns = "s.by_n";
  index.field = "n";
  index.field_type = op::FieldType::I64;
  bson::encoder::Encoder enc;
  auto index_doc = enc.encode(index);
  ASSERT_TRUE(index_doc.has_value());
  ASSERT_TRUE(q.apply(kShipCreateIndex, "s.by_n", 0, 7, *index_doc).has_value());
  const op::Index* made = q.engine->catalog().getIndex("s.by_n");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->field, "n");
  EXPECT_EQ(made->store_id, 7);
  ASSERT_TRUE(q.apply(kShipCreateIndex, "s.by_n", 0, 7, *index_doc).has_value());

  auto bad = q.apply(kShipCreateIndex, "s.bad", 0, 7, "not bson");
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(q.engine->catalog().getIndex("s.bad"), nullptr);
  EXPECT_EQ(log.matching("[ERROR][engine] applyLogRecord: failed to decode index payload for s.bad: ")
                .size(),
            1u);

  ASSERT_TRUE(q.apply(kShipDropIndex, "s.by_n").has_value());
  EXPECT_EQ(q.engine->catalog().getIndex("s.by_n"), nullptr);
  ASSERT_TRUE(q.apply(kShipDropStore, "s").has_value());
  EXPECT_EQ(q.engine->catalog().getStore("s"), nullptr);
  EXPECT_EQ(q.read(k), "<NotFound>");

  ASSERT_TRUE(q.apply(kShipDropStore, "nope").has_value());
  EXPECT_EQ(
      log.matching("[ WARN][engine] applyLogRecord: dropStore(nope) failed: error.StoreNotFound")
          .size(),
      1u);
  ASSERT_TRUE(q.apply(kShipDropIndex, "nope.idx").has_value());
  EXPECT_EQ(log.matching("applyLogRecord: dropIndex(nope.idx) failed: ").size(), 1u);
  EXPECT_TRUE(q.apply(kShipFlushMarker, "").has_value());  // empty memtable
}

// What a command node sends at each login (its stores and indexes, LSN 0)
// passes over what is in place without a word, and refuses (logged) a
// store whose name another id holds here. A schema change takes the
// command node's number when this node holds nothing beyond it, whatever
// numbers the command node's log skipped. A document of a store this node
// does not hold is passed over with one warning per run of them.
TEST(ReplicaApply, StoresSentAtLoginAndSchemaChangesKeepThePositionsInStep) {
  LogCapture log;
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 10, 7).has_value());
  ASSERT_TRUE(q.apply(kInsert, "s", 11, q.key(7, 1), bsonDoc(1)).has_value());
  // LSNs 12 and 13 were sequence steps of the command node.
  ASSERT_TRUE(q.apply(kShipCreateStore, "t", 14, 8).has_value());
  EXPECT_EQ(q.engine->db().wal().currentLSN(), 14u);
  op::Index index;
  index.store_id = 7;
  index.ns = "s.by_n";
  index.field = "n";
  index.field_type = op::FieldType::I64;
  bson::encoder::Encoder enc;
  auto index_doc = enc.encode(index);
  ASSERT_TRUE(index_doc.has_value());
  ASSERT_TRUE(q.apply(kShipCreateIndex, "s.by_n", 20, 7, *index_doc).has_value());
  EXPECT_EQ(q.engine->db().wal().currentLSN(), 20u);

  const size_t created = log.matching("created store").size();
  for (int login = 0; login < 2; ++login) {
    ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 7).has_value());
    ASSERT_TRUE(q.apply(kShipCreateStore, "t", 0, 8).has_value());
    ASSERT_TRUE(q.apply(kShipCreateIndex, "s.by_n", 0, 7, *index_doc).has_value());
  }
  EXPECT_EQ(log.matching("created store").size(), created);
  EXPECT_TRUE(log.matching("applyLogRecord:").size() == created) << "nothing but the creations";
  EXPECT_EQ(q.engine->db().wal().currentLSN(), 20u);

  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 9).has_value());
  EXPECT_EQ(q.engine->catalog().getStoreById(9), nullptr);
  EXPECT_EQ(log.matching("store 's' not created with id=9: it has id=7 here").size(), 1u);

  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(q.apply(kInsert, "gone", 20 + n, q.key(12, n), bsonDoc(2)).has_value());
  }
  EXPECT_EQ(q.read(q.key(12, 1)), "<NotFound>");
  EXPECT_EQ(log.matching("document of store id=12 (LSN 21) passed over").size(), 1u);
  EXPECT_EQ(log.matching("passed over").size(), 1u);
}

// A command node that let an index be named after one of the engine's own
// files (an earlier build did) ships it: the query node refuses it and
// keeps its documents and catalog across a restart.
TEST(ReplicaApply, IndexNamedAfterAnEngineFileIsRefused) {
  LogCapture log;
  QueryNode q;
  ASSERT_TRUE(q.apply(kShipCreateStore, "s", 0, 7).has_value());
  const Key k = q.key(7, 1);
  ASSERT_TRUE(q.apply(kInsert, "s", 20, k, bsonDoc(42)).has_value());
  const struct {
    std::string_view store;
    uint16_t id;
    std::string_view index;
  } cases[] = {{"primary", 8, "primary"}, {"system", 9, "system.catalog"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(q.apply(kShipCreateStore, c.store, 0, c.id).has_value());
    op::Index index;
    index.store_id = c.id;
    index.ns = std::string(c.index);
    index.field = "x";
    index.field_type = op::FieldType::U32;
    bson::encoder::Encoder enc;
    auto doc = enc.encode(index);
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(q.apply(kShipCreateIndex, c.index, 0, c.id, *doc).has_value());
    EXPECT_EQ(q.engine->catalog().getIndex(c.index), nullptr) << c.index;
    EXPECT_EQ(log.matching("createSecondaryIndex: index name '" + std::string(c.index) +
                           "' is refused: its file would be the engine's own " +
                           std::string(c.index) + ".idx")
                  .size(),
              1u);
  }
  ASSERT_TRUE(q.apply(kShipFlushMarker, "").has_value());
  q.reopen();
  EXPECT_EQ(q.read(k), bsonDoc(42));
  EXPECT_EQ(*q.engine->storeIdOf("s"), 7);
  EXPECT_EQ(*q.engine->storeIdOf("system"), 9);
  EXPECT_TRUE(log.matching("set aside").empty());
}

TEST(ReplicaApply, UserKindsAndUnknownKinds) {
  QueryNode q;
  const struct {
    ShipKind kind;
    bool ok;
  } cases[] = {{kShipDropUser, true},
               {kShipCreateUser, false},
               {ShipKind::log_sync, true},
               {static_cast<ShipKind>(99), false},  // bytes no sender writes
               {static_cast<ShipKind>(252), false}};
  for (const auto& c : cases) {
    auto r = q.apply(c.kind, "someone");
    EXPECT_EQ(r.has_value(), c.ok) << static_cast<int>(c.kind);
    if (!c.ok) {
      EXPECT_EQ(r.error(), utils::Error::UnknownOpKind);
    }
  }
}

// One change a command node's engine handed to replication (owned copies).
struct Owned {
  Key doc_id;
  std::string ns;
  uint64_t lsn;
  int64_t ts;
  std::string data;
  ShipKind kind;
};

// A replication hand-off that keeps every change in `shipped`.
engine::engine::ShipFn keepIn(std::vector<Owned>& shipped) {
  return [&shipped](const engine::engine::ShipRecord& r) {
    shipped.push_back({r.doc_id, std::string(r.store_ns), r.lsn, r.timestamp, std::string(r.data),
                       r.op_kind});
  };
}

// What a command node's engine hands to replication, applied to a query
// node's engine, gives the same stores, ids and documents.
TEST(ReplicaApply, CommandEngineChangesRepeatOnAQueryEngine) {
  std::vector<Owned> shipped;
  orv_test::TempDir tmp;
  const auto config = engineConfig(tmp.path());
  auto command = Engine::init(config, keepIn(shipped));
  ASSERT_TRUE(command.has_value());
  Engine& c = **command;
  QueryNode q;

  ASSERT_TRUE(c.postLocal("own", bsonDoc(0)).has_value());  // the server's own: not shipped
  EXPECT_TRUE(shipped.empty());
  auto k1 = c.post("auto", bsonDoc(1), /*auto_create=*/true);
  ASSERT_TRUE(k1.has_value());
  ASSERT_TRUE(c.createStore("described", std::string_view("about")).has_value());
  ASSERT_TRUE(c.createStore("described", std::nullopt).has_value());  // exists: nothing new
  ASSERT_TRUE(c.createIndex("auto.by_n", "n", op::FieldType::I64).has_value());
  const std::string batch_docs[] = {bsonDoc(2), bsonDoc(3)};
  const std::string_view batch[] = {batch_docs[0], batch_docs[1]};
  auto keys = c.postBatch("auto", batch);
  ASSERT_TRUE(keys.has_value());
  ASSERT_TRUE(c.put("auto", *k1, bsonDoc(11)).has_value());
  ASSERT_TRUE(c.del("auto", (*keys)[0]).has_value());
  ASSERT_TRUE(c.flush().has_value());
  ASSERT_TRUE(c.dropIndexWithLocks("auto.by_n").has_value());
  ASSERT_TRUE(c.dropStoreWithLocks("described").has_value());

  // Every storage flush adds a marker (index creation and store removal
  // flush too); the other changes come in call order.
  std::vector<ShipKind> kinds;
  size_t markers = 0;
  for (const Owned& r : shipped) {
    if (r.kind == kShipFlushMarker) {
      ++markers;
    } else {
      kinds.push_back(r.kind);
    }
  }
  EXPECT_EQ(kinds, (std::vector<ShipKind>{kShipCreateStore, kInsert, kShipCreateStore, kShipCreateIndex,
                                          kInsert, kInsert, kUpdate, kDelete, kShipDropIndex,
                                          kShipDropStore}));
  EXPECT_GE(markers, 1u);
  for (const Owned& r : shipped) {
    ASSERT_TRUE(applyLogRecord(*q.engine, r.ns, r.lsn, r.doc_id, r.ts, r.kind, r.data).has_value())
        << static_cast<int>(r.kind);
  }
  EXPECT_EQ(*q.engine->storeIdOf("auto"), *c.storeIdOf("auto"));
  EXPECT_EQ(q.engine->catalog().getStore("described"), nullptr);
  EXPECT_EQ(q.engine->catalog().getIndex("auto.by_n"), nullptr);
  for (Key k : {*k1, (*keys)[0], (*keys)[1]}) EXPECT_EQ(q.read(k), [&] {
      auto v = c.get(k);
      return v ? *v : "<" + std::string(utils::errorName(v.error())) + ">";
    }());
  (void)c.shutdown();
}

// Writes an index refuses on the command node reach no query node, so the
// query node's indexed answers equal its scans and the command node's, at
// every flush state.
TEST(ReplicaApply, QueryNodeIndexedAnswersAgreeWithScans) {
  std::vector<Owned> shipped;
  orv_test::TempDir tmp;
  const auto config = engineConfig(tmp.path());
  auto command = Engine::init(config, keepIn(shipped));
  ASSERT_TRUE(command.has_value());
  Engine& c = **command;
  QueryNode q;
  ASSERT_TRUE(c.createStore("ix", std::nullopt).has_value());
  ASSERT_TRUE(c.createStore("px", std::nullopt).has_value());
  ASSERT_TRUE(c.createIndex("ix.by_p", "p", op::FieldType::I64).has_value());
  size_t applied = 0;
  auto replicate = [&] {
    for (; applied < shipped.size(); ++applied) {
      const Owned& r = shipped[applied];
      ASSERT_TRUE(applyLogRecord(*q.engine, r.ns, r.lsn, r.doc_id, r.ts, r.kind, r.data));
    }
  };
  auto write = [&](auto put) {
    bson::BsonDocument d;
    ASSERT_TRUE(put(d));
    if (c.post("ix", d.data(), false)) {
      ASSERT_TRUE(c.post("px", d.data(), false));
    }
  };
  write([](bson::BsonDocument& d) { return d.putInt32("p", 3); });
  write([](bson::BsonDocument& d) { return d.putDouble("p", 3.0); });
  write([](bson::BsonDocument& d) { return d.putDouble("p", 3.5); });
  write([](bson::BsonDocument& d) { return d.putString("p", "3"); });
  write([](bson::BsonDocument& d) { return d.putInt64("p", int64_t{1} << 40); });
  const std::string pair[] = {bsonDoc(1), [] {
                                bson::BsonDocument d;
                                (void)d.putDouble("p", 0.5);
                                return std::string(d.data());
                              }()};
  const std::string_view batch[] = {pair[0], pair[1]};
  EXPECT_EQ(c.postBatch("ix", batch).error(), utils::Error::TypeMismatch);
  replicate();
  const char* filters[] = {R"({"filter":{"p":3})", R"({"filter":{"p":{"$gte":3}})",
                           R"({"filter":{"p":{"$lt":3.5}})", R"({"filter":{"p":{"$in":[3,"3"]}})"};
  for (const char* stage : {"unflushed", "flushed", "restarted"}) {
    if (std::string_view(stage) == "flushed") {
      ASSERT_TRUE(c.flush());
      replicate();
    }
    if (std::string_view(stage) == "restarted") q.reopen();
    for (const char* filter : filters) {
      const std::string text = std::string(filter) + "}";
      const size_t want = c.queryDocs("px", text).value().size();
      EXPECT_EQ(q.engine->queryDocs("ix", text).value().size(), want) << stage << " " << text;
      EXPECT_EQ(q.engine->countDocs("ix", std::string(filter) + R"(,"count":true})").value_or(99),
                want)
          << stage << " " << text;
      EXPECT_EQ(c.queryDocs("ix", text).value().size(), want) << stage << " " << text;
    }
  }
  (void)c.shutdown();
}

// A command node that rotated its value logs ships keys naming logs the
// query node never opened: the query node stores those documents, its
// flushes keep working, and a restart finds them.
TEST(ReplicaApply, KeysNamingValueLogsTheQueryNodeNeverOpenedAreStored) {
  std::vector<Owned> shipped;
  orv_test::TempDir tmp;
  auto config = engineConfig(tmp.path());
  // One document fills a value log, so the next flush rotates.
  config.file_sizes.vlog = 4096;
  auto command = Engine::init(config, keepIn(shipped));
  ASSERT_TRUE(command.has_value());
  Engine& c = **command;
  std::vector<Key> keys;
  for (int i = 0; i < 6; ++i) {
    auto k = c.post("s", bsonDoc(i, 5000), /*auto_create=*/true);
    ASSERT_TRUE(k.has_value());
    keys.push_back(*k);
    ASSERT_TRUE(c.flush().has_value());
  }
  ASSERT_TRUE(c.put("s", keys[4], bsonDoc(44, 300)).has_value());
  ASSERT_TRUE(c.del("s", keys[5]).has_value());
  const uint8_t newest = common::keygen::KeyGen::extractMetadata(keys[4]).vlog_id;
  ASSERT_GE(newest, 2u);  // the command node rotated more than once

  QueryNode q;
  ASSERT_EQ(q.engine->db().vlog(newest), nullptr);
  for (const Owned& r : shipped) {
    ASSERT_TRUE(applyLogRecord(*q.engine, r.ns, r.lsn, r.doc_id, r.ts, r.kind, r.data).has_value())
        << static_cast<int>(r.kind);
  }
  ASSERT_TRUE(q.engine->flush().has_value());
  const storage::vlog::ValueLog* stored = q.engine->db().vlog(newest);
  ASSERT_NE(stored, nullptr);
  EXPECT_GT(stored->header().count, 0u);  // written by the flush, not waiting in the memtable

  auto readCommand = [&](Key k) {
    auto v = c.get(k);
    return v ? *v : "<" + std::string(utils::errorName(v.error())) + ">";
  };
  auto expectSameDocuments = [&] {
    for (Key k : keys) EXPECT_EQ(q.read(k), readCommand(k));
  };
  expectSameDocuments();
  EXPECT_EQ(q.read(keys[5]), "<NotFound>");

  // A kill right after the flush: everything must come from the value logs.
  q.reopen();
  ASSERT_NE(q.engine->db().vlog(newest), nullptr);
  expectSameDocuments();
  ASSERT_TRUE(q.engine->flush().has_value());
  (void)c.shutdown();
}

// A user created on a command node is registered on the query node from
// the stored "hash:salt" text alone, and the command node's key logs in.
TEST(ReplicatedUser, StoredHashTextIsEnoughToLogInWithTheSameKey) {
  using security::security::Role;
  using security::security::SecurityManager;
  SecurityManager command(security::security::ThrottleConfig{});
  SecurityManager query(security::security::ThrottleConfig{});
  auto created = command.createUser("reader", Role::read_only);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(query.addUserWithHash("reader", Role::read_only, created->password_hash).has_value());

  auto login = query.authenticate("reader", created->key_b64);
  ASSERT_TRUE(login.has_value());
  EXPECT_TRUE(login->permissions.can_read);
  EXPECT_FALSE(login->permissions.can_write);
  EXPECT_FALSE(query.authenticate("reader", "AAAA").has_value());

  EXPECT_EQ(query.addUserWithHash("reader", Role::admin, created->password_hash).error(),
            utils::Error::UserAlreadyExists);
  const std::string_view stored = created->password_hash;
  for (std::string_view bad : {std::string_view(), std::string_view("abc"),
                               std::string_view("00:11"), stored.substr(1)}) {
    EXPECT_EQ(query.addUserWithHash("other", Role::admin, bad).error(),
              utils::Error::InvalidCredentials)
        << bad;
  }
}


// A command engine killed after its changes were shipped but before its
// replication log held them all: at the restart it hands over again, in
// log order, every change its write-ahead log kept above what the
// replication log holds, and makes them durable there before the
// recovery's checkpoint.
TEST(ReplicaApply, RestartedCommandEngineHandsOverWhatTheReplicationLogLost) {
  const struct {
    const char* what;
    size_t held;  // changes of the first run the replication log kept
  } cases[] = {{"all but the last three", 3}, {"none", 0}, {"all", 6}};
  for (const auto& c : cases) {
    orv_test::TempDir tmp;
    auto config = engineConfig(tmp.path());
    config.durability.flush_interval_in_ms = 0;
    std::vector<Owned> shipped;
    auto collect = [&](const engine::engine::ShipRecord& r) {
      if (r.op_kind == kShipFlushMarker) return;
      shipped.push_back({r.doc_id, std::string(r.store_ns), r.lsn, r.timestamp,
                         std::string(r.data), r.op_kind});
    };
    uint64_t held_lsn = 0;
    size_t syncs = 0;
    engine::engine::ReplicationLog log{
        .resume = [&](uint64_t wal_lsn) -> utils::Result<uint64_t> {
          return held_lsn == 0 ? wal_lsn : held_lsn;
        },
        .sync = [&]() -> utils::Result<void> {
          ++syncs;
          return {};
        },
        .opened = {}};
    {
      auto e = Engine::init(config, collect, log);
      ASSERT_TRUE(e.has_value());
      auto k1 = (*e)->post("docs", bsonDoc(1), /*auto_create=*/true);
      auto k2 = (*e)->post("docs", bsonDoc(2), true);
      ASSERT_TRUE(k1 && k2 && (*e)->post("docs", bsonDoc(3), true).has_value());
      ASSERT_TRUE((*e)->put("docs", *k1, bsonDoc(11)).has_value());
      ASSERT_TRUE((*e)->del("docs", *k2).has_value());
      // Killed: no final flush.
    }
    // The store's creation, three inserts, an update, a delete.
    const std::vector<Owned> first = std::move(shipped);
    ASSERT_EQ(first.size(), 6u);
    shipped.clear();
    held_lsn = c.held == 0 ? 1 : first[c.held - 1].lsn;
    syncs = 0;
    auto e = Engine::init(config, collect, log);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(shipped.size(), first.size() - c.held) << c.what;
    for (size_t i = 0; i < shipped.size(); ++i) {
      const Owned& want = first[c.held + i];
      EXPECT_EQ(shipped[i].kind, want.kind) << c.what << " " << i;
      EXPECT_TRUE(shipped[i].doc_id == want.doc_id) << c.what << " " << i;
      EXPECT_EQ(shipped[i].ns, want.ns) << c.what << " " << i;
      EXPECT_EQ(shipped[i].data, want.data) << c.what << " " << i;
      if (want.kind != kShipCreateStore) {
        EXPECT_EQ(shipped[i].lsn, want.lsn) << c.what << " " << i;
      }
    }
    // The recovery's checkpoint waited for the replication log.
    EXPECT_GE(syncs, 1u) << c.what;
    (void)(*e)->shutdown();
  }
}

}  // namespace
