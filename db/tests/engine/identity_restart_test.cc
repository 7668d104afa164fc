// Identity across restarts: a document key or a store id that one server
// handed out is never handed out again, whatever its wall clock reads after
// the restart, whatever was deleted or dropped since, and after a restore.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/replication/replica_apply.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/engine/hooked_fs.h"

namespace engine_test {
namespace {

namespace fio = ::common::file_io;
using utils::Error;
using utils::Result;

// A wall clock that reads the same nanosecond until moved: the coarsest
// clock there is, and one set back by a restart as far as it can go.
constexpr int64_t kStuckClock = 1'700'000'000'000'000'000;

class KeyClockGuard {
 public:
  explicit KeyClockGuard(int64_t now) { restart(now); }
  ~KeyClockGuard() { ::common::keygen::resetClockForTesting({}); }
  // The clock of a fresh process that reads `now`.
  static void restart(int64_t now) {
    ::common::keygen::resetClockForTesting([now] { return now; });
  }
};

// Inserts `count` documents numbered from `first` in batches; key -> number.
void insertBatches(Engine& engine, int64_t first, int count, std::map<Key, int64_t>& written) {
  constexpr int kBatch = 100;
  for (int at = 0; at < count; at += kBatch) {
    std::vector<std::string> docs;
    for (int i = at; i < std::min(count, at + kBatch); ++i) docs.push_back(doc(first + i));
    std::vector<std::string_view> views(docs.begin(), docs.end());
    auto keys = engine.postBatch("orders", views);
    ASSERT_TRUE(keys) << utils::errorName(keys.error());
    for (size_t i = 0; i < keys->size(); ++i) {
      const bool fresh = written.emplace((*keys)[i], first + at + static_cast<int64_t>(i)).second;
      ASSERT_TRUE(fresh) << "a key was handed out twice";
    }
  }
}

// Every key of `written` reads back its own document, and the store holds
// nothing else.
void expectEachOnce(EngineHarness& h, const std::map<Key, int64_t>& written) {
  for (const auto& [key, n] : written) {
    auto got = h.engine().get(key);
    ASSERT_TRUE(got) << "document " << n;
    EXPECT_EQ(*got, doc(n)) << "document " << n << " was replaced";
  }
  auto scan = h.send(op::Scan{.store_ns = "orders", .limit = 100000});
  ASSERT_TRUE(scan);
  EXPECT_EQ(EngineHarness::replyKeys(*scan).size(), written.size());
}

// Two runs with the wall clock on the same reading: the second run's keys
// must sort after the first run's and repeat none of them, whether the
// first run's keys were flushed, only in the log at a kill, or deleted (and
// so no longer in any store) before the restart.
TEST(KeyIdentityTest, KeysOfARunAfterARestartWithTheClockSetBackRepeatNone) {
  struct Case {
    const char* name;
    bool flush_before;  // the first run's first 1,000 documents stored, not only logged
    bool clean_stop;    // a clean stop, or a kill
    int delete_newest;  // the first run's newest keys deleted before the stop
  };
  const Case cases[] = {
      {"flushed, clean stop", true, true, 0},
      {"only in the log, killed", false, false, 0},
      {"newest deleted and flushed, clean stop", true, true, 120},
      {"newest deleted in the log, killed", true, false, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyClockGuard clock(kStuckClock);
    EngineHarness h;
    ASSERT_TRUE(h.open());
    std::map<Key, int64_t> written;
    insertBatches(h.engine(), 0, 1000, written);
    if (c.flush_before) {
      ASSERT_TRUE(h.engine().flush());
    }
    // A few more that only the log holds at a kill: no checkpoint passed
    // them.
    insertBatches(h.engine(), 1000, 50, written);
    std::set<Key> deleted;
    for (auto it = written.rbegin(); deleted.size() < static_cast<size_t>(c.delete_newest); ++it) {
      deleted.insert(it->first);
    }
    for (Key k : deleted) {
      ASSERT_TRUE(h.engine().del("orders", k));
      written.erase(k);
    }
    if (c.clean_stop && c.delete_newest > 0) {
      ASSERT_TRUE(h.engine().flush());
    }
    const Key newest_before = std::max(written.rbegin()->first, deleted.empty() ? 0 : *deleted.rbegin());
    h.close(c.clean_stop);

    KeyClockGuard::restart(kStuckClock);
    ASSERT_TRUE(h.open());
    std::map<Key, int64_t> second;
    insertBatches(h.engine(), 2000, 1000, second);
    for (const auto& [key, n] : second) {
      ASSERT_GT(key, newest_before) << "document " << n << " sorts before a key already made";
      EXPECT_FALSE(deleted.contains(key)) << "a deleted document's key came back";
      ASSERT_TRUE(written.emplace(key, n).second) << "a key was handed out twice";
    }
    expectEachOnce(h, written);
    h.close();
  }
}

// The backup file `dir` holds.
std::string backupIn(const std::string& dir) {
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".orvane") file = e.path().string();
  }
  return file;
}

// The key clock also starts above keys this server never made: those a
// restored backup of another server brings back, made by a clock ahead of
// this one.
TEST(KeyIdentityTest, KeysAfterARestoreSortAfterTheRestoredKeys) {
  KeyClockGuard clock(kStuckClock + 3'600'000'000'000);  // an hour ahead
  EngineHarness ahead;
  ASSERT_TRUE(ahead.open());
  std::map<Key, int64_t> written;
  insertBatches(ahead.engine(), 0, 300, written);
  const std::string backups = ahead.dir() + "/backups_out";
  auto backup = engine::engine::createBackup(ahead.engine(), backups, "");
  ASSERT_TRUE(backup) << utils::errorName(backup.error());
  ahead.close();

  // Another server, whose clock is an hour behind, restores it into its
  // own folder; the restore takes effect at its next start.
  KeyClockGuard::restart(kStuckClock);
  EngineHarness h;
  ASSERT_TRUE(h.open());
  auto restored = engine::engine::restoreFromBackup(h.engine(), backupIn(backups),
                                                    h.config().base_dir);
  ASSERT_TRUE(restored) << utils::errorName(restored.error());
  h.close();
  KeyClockGuard::restart(kStuckClock);
  ASSERT_TRUE(h.open());
  std::map<Key, int64_t> after;
  insertBatches(h.engine(), 300, 300, after);
  for (const auto& [key, n] : after) {
    ASSERT_GT(key, written.rbegin()->first) << "document " << n;
    ASSERT_TRUE(written.emplace(key, n).second) << "a key was handed out twice";
  }
  expectEachOnce(h, written);
}

// A query node holds keys its command node made, and a delete that a flush
// drained leaves none of them in its stores; once the node makes keys of
// its own (made a command node while it runs, or after a restart), they
// still go above every key it was sent, the deleted ones included.
TEST(KeyIdentityTest, KeysAQueryNodeMakesStayAboveTheDeletedKeysItWasSent) {
  using engine::engine::ShipKind;
  using replication::replica_apply::applyLogRecord;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "made a command node while it runs");
    KeyClockGuard clock(kStuckClock);
    EngineHarness h;
    ASSERT_TRUE(h.open());
    h.engine().setStoresFromReplicationOnly(true);
    constexpr uint16_t kStore = 101;
    ASSERT_TRUE(applyLogRecord(h.engine(), "orders", 0, kStore, 1, ShipKind::create_store, ""));
    // Keys this node's own clock would make on the same reading.
    const ::common::keygen::KeyGen::KeyMetaData meta{
        .store_id = kStore,
        .vlog_id = static_cast<uint8_t>(h.engine().db().currentVlogId()),
        .doc_type = static_cast<uint8_t>(op::DocType::Document)};
    std::set<Key> sent;
    for (uint64_t n = 0; n < 20; ++n) {
      const Key key = ::common::keygen::KeyGen::compose(
          meta, (static_cast<Key>(kStuckClock) << 16) | n);
      ASSERT_TRUE(applyLogRecord(h.engine(), "orders", 100 + n, key, 1, ShipKind::insert, doc(n)));
      sent.insert(key);
    }
    for (uint64_t n = 0; n < 20; ++n) {
      ASSERT_TRUE(applyLogRecord(h.engine(), "orders", 200 + n,
                                 ::common::keygen::KeyGen::compose(
                                     meta, (static_cast<Key>(kStuckClock) << 16) | n),
                                 1, ShipKind::del, ""));
    }
    ASSERT_TRUE(h.engine().flush());
    if (restart) {
      h.close();
      KeyClockGuard::restart(kStuckClock);
      ASSERT_TRUE(h.open());
    }
    h.engine().setStoresFromReplicationOnly(true);
    h.engine().setStoresFromReplicationOnly(false);
    std::map<Key, int64_t> own;
    insertBatches(h.engine(), 0, 100, own);
    for (const auto& [key, n] : own) {
      EXPECT_FALSE(sent.contains(key)) << "document " << n << " took a key the node was sent";
      EXPECT_GT(key, *sent.rbegin()) << "document " << n;
    }
    expectEachOnce(h, own);
  }
}

Result<uint16_t> createStore(EngineHarness& h, std::string_view ns) {
  auto r = h.send(op::Create{.doc_type = op::DocType::Store, .ns = ns});
  if (!r) return utils::fail(r.error());
  if (r->status() != op::Status::ok) return utils::fail(Error::InvalidRequest);
  return h.engine().storeIdOf(ns);
}

// A dropped store's id is never given to a new store: not after a flush and
// a restart (clean or killed), not after several restarts without a new
// store between, not after a restore of a backup taken before the dropped
// store was made.
TEST(StoreIdentityTest, ADroppedStoresIdIsNeverGivenOutAgain) {
  enum class Then { clean_restart, kill, two_restarts, restore_older_backup };
  const struct {
    const char* name;
    Then then;
  } cases[] = {{"clean restart", Then::clean_restart},
               {"kill", Then::kill},
               {"two restarts", Then::two_restarts},
               {"restore of an older backup", Then::restore_older_backup}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    ASSERT_TRUE(h.open());
    auto keep = createStore(h, "keep");
    ASSERT_TRUE(keep);
    ASSERT_TRUE(h.send(op::Insert{.store_ns = "keep", .payload = doc(1)}));
    const std::string backups = h.dir() + "/backups_out";
    if (c.then == Then::restore_older_backup) {
      ASSERT_TRUE(engine::engine::createBackup(h.engine(), backups, ""));
    }
    auto x = createStore(h, "x");
    ASSERT_TRUE(x);
    ASSERT_TRUE(h.send(op::Insert{.store_ns = "x", .payload = doc(2)}));
    auto dropped = h.send(op::Drop{.doc_type = op::DocType::Store, .name = "x"});
    ASSERT_TRUE(dropped && dropped->status() == op::Status::ok);
    ASSERT_TRUE(h.engine().flush());
    if (c.then == Then::restore_older_backup) {
      ASSERT_TRUE(
          engine::engine::restoreFromBackup(h.engine(), backupIn(backups), h.config().base_dir));
    }
    h.close(c.then != Then::kill);
    ASSERT_TRUE(h.open());
    if (c.then == Then::two_restarts) {
      h.close();
      ASSERT_TRUE(h.open());
    }
    auto y = createStore(h, "y");
    ASSERT_TRUE(y);
    EXPECT_NE(*y, *x);
    EXPECT_GT(*y, *x);
    EXPECT_EQ(*h.engine().storeIdOf("keep"), *keep);
    EXPECT_TRUE(h.send(op::Insert{.store_ns = "y", .payload = doc(3)}));
  }
}

// Once the log refuses writes after a failed sync, inserts that would
// create their store are refused without taking a store id, however many
// there are: the server still has its ids after the restart.
TEST(StoreIdentityTest, CreationsRefusedByTheLogTakeNoStoreId) {
  FailingLogSyncFs fs;
  fio::setFileSystem(&fs);
  {
    EngineHarness h;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(createStore(h, "first"));
    fs.failing = true;
    // A store whose record reached the log before its sync failed keeps
    // its id; the log refuses every write from then on.
    EXPECT_FALSE(h.send(op::Insert{.store_ns = "synced", .payload = doc(0), .auto_create = true}));
    const uint32_t next = h.engine().catalog().nextStoreId();
    for (int i = 0; i < 300; ++i) {
      const std::string ns = "refused" + std::to_string(i);
      auto r = h.send(op::Insert{.store_ns = ns, .payload = doc(i), .auto_create = true});
      ASSERT_FALSE(r && r->status() == op::Status::ok) << ns;
      EXPECT_EQ(h.engine().storeIdOf(ns).error(), Error::StoreNotFound);
    }
    EXPECT_EQ(h.engine().catalog().nextStoreId(), next);
    fs.failing = false;
    h.close(/*clean=*/false);
    ASSERT_TRUE(h.open());
    auto later = createStore(h, "later");
    ASSERT_TRUE(later);
    EXPECT_LE(*later, next + 1);
    h.close();
  }
  fio::setFileSystem(nullptr);
}

}  // namespace
}  // namespace engine_test
