#include "db/src/storage/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "db/src/common/keygen.h"
#include "db/src/durability/checkpoint.h"
#include "db/tests/db/db_test_util.h"
#include "lib/utils/tests/wait.h"
#include "lib/bson/document.h"

namespace storage::db::testing {
namespace {

namespace fs = std::filesystem;
using utils::Error;

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A value whose bytes depend on `seed`, `len` bytes long.
std::string valueOf(uint64_t seed, size_t len = 100) {
  std::string v(len, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return v;
}

std::optional<uint64_t> indexed(Db& db, u128 key) {
  auto found = db.primaryIndex().search(key);
  EXPECT_TRUE(found.has_value());
  return found ? *found : std::nullopt;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<StoreHarness>(smallConfig(dir_.path()));
    ASSERT_TRUE(store_->open());
  }
  Db& db() { return store_->db(); }

  TempDir dir_;
  std::unique_ptr<StoreHarness> store_;
};

TEST_F(DbTest, FreshDirectoryHoldsOnlyTheSystemUsersStore) {
  auto& cat = db().catalog();
  EXPECT_EQ(cat.storeCount(), 1u);
  const auto* sys = cat.getStore("sysusers");
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->store_id, 2);
  EXPECT_EQ(sys->id, 0);
  EXPECT_EQ(sys->description, "System user accounts");
  EXPECT_EQ(sys->status, operation::StoreStatus::active);
  EXPECT_EQ(cat.userCount() + cat.indexCount() + cat.backupCount(), 0u);

  // The system index names exactly the store record.
  auto it = db().systemIndex().iterator();
  ASSERT_TRUE(it);
  std::vector<u128> keys;
  while (true) {
    auto cell = it->next();
    ASSERT_TRUE(cell);
    if (!*cell) break;
    keys.push_back(PrimaryIndex::decodeCell(**cell)->first);
  }
  EXPECT_EQ(keys, std::vector<u128>{catalog::catalogKey(operation::DocType::Store, "sysusers")});

  EXPECT_EQ(namesIn(dir_.path() + "/logs"), (std::set<std::string>{"0.vlog", "system.vlog"}));
  EXPECT_EQ(namesIn(dir_.path() + "/indexes"),
            (std::set<std::string>{"primary.idx", "system.catalog.idx"}));

  auto created = cat.createStore("orders", std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->store_id, 101);
  EXPECT_EQ((*created)->id, 1);
}

TEST_F(DbTest, ReadsSeeMemtableBeforeIndexAndPendingDeletesHide) {
  const u128 flushed = docKey(101, 1), fresh = docKey(101, 2), never = docKey(101, 3);
  ASSERT_TRUE(store_->insert(flushed, "stored"));
  ASSERT_TRUE(db().flushOnDemand());
  ASSERT_TRUE(store_->insert(fresh, "buffered"));

  EXPECT_EQ(db().get(fresh).value(), "buffered");
  EXPECT_EQ(db().get(flushed).value(), "stored");
  const auto offset = indexed(db(), flushed);
  ASSERT_TRUE(offset);
  EXPECT_EQ(db().getByOffset(flushed, *offset).value(), "stored");

  // A delete of a stored document carries the document, and hides it from
  // both read paths until the flush removes it.
  ASSERT_TRUE(store_->remove(flushed));
  EXPECT_EQ(db().memtable().active().get(flushed)->value, "stored");
  EXPECT_EQ(db().get(flushed).error(), Error::NotFound);
  EXPECT_EQ(db().getByOffset(flushed, *offset).error(), Error::NotFound);

  // Deleting twice, or a key never written, changes nothing.
  const uint64_t first_delete_lsn = db().memtable().active().get(flushed)->lsn;
  ASSERT_TRUE(store_->remove(flushed));
  EXPECT_EQ(db().memtable().active().get(flushed)->lsn, first_delete_lsn);
  ASSERT_TRUE(store_->remove(never));
  EXPECT_EQ(db().memtable().active().get(never), nullptr);

  // A delete of an unflushed document carries the memtable's value.
  ASSERT_TRUE(store_->remove(fresh));
  EXPECT_EQ(db().memtable().active().get(fresh)->value, "buffered");

  ASSERT_TRUE(db().flushOnDemand());
  EXPECT_FALSE(indexed(db(), flushed));
  EXPECT_FALSE(indexed(db(), fresh));
  EXPECT_EQ(db().get(flushed).error(), Error::NotFound);

  // A key naming a value log that is not open reads as absent.
  EXPECT_EQ(db().get(docKey(101, 4, 7)).error(), Error::NotFound);
}

// Frozen lists are applied in the order they were frozen: a delete older
// than an upsert of the same key must not undo it, and vice versa.
TEST_F(DbTest, FlushAppliesListsInLogOrder) {
  struct Case {
    const char* name;
    bool delete_first;
  };
  for (const Case& c : {Case{"delete then update", true}, Case{"update then delete", false}}) {
    SCOPED_TRACE(c.name);
    const u128 key = docKey(101, c.delete_first ? 10 : 11);
    ASSERT_TRUE(store_->insert(key, "v1"));
    ASSERT_TRUE(db().flushOnDemand());
    if (c.delete_first) {
      ASSERT_TRUE(store_->remove(key));
      ASSERT_TRUE(db().memtable().switchActive());
      ASSERT_TRUE(store_->update(key, "v2"));
    } else {
      ASSERT_TRUE(store_->update(key, "v2"));
      ASSERT_TRUE(db().memtable().switchActive());
      ASSERT_TRUE(store_->remove(key));
    }
    ASSERT_TRUE(db().flushOnDemand());
    if (c.delete_first) {
      EXPECT_EQ(db().get(key).value(), "v2");
    } else {
      EXPECT_EQ(db().get(key).error(), Error::NotFound);
      EXPECT_FALSE(indexed(db(), key));
    }
  }
}

TEST_F(DbTest, FlushKeepsValueLogStatistics) {
  const u128 a = docKey(101, 1), b = docKey(101, 2), c = docKey(101, 3);
  ASSERT_TRUE(store_->insert(b, std::string(10, 'b')));
  ASSERT_TRUE(store_->insert(c, std::string(20, 'c')));
  ASSERT_TRUE(db().flushOnDemand());
  const auto before = db().vlog(0)->header();

  ASSERT_TRUE(store_->insert(a, std::string(5, 'a')));
  ASSERT_TRUE(store_->update(b, std::string(30, 'B')));
  ASSERT_TRUE(store_->remove(c));
  ASSERT_TRUE(db().flushOnDemand());
  const auto after = db().vlog(0)->header();

  EXPECT_EQ(after.count, before.count + 1 + 1 - 1);
  EXPECT_EQ(after.deleted, before.deleted + 1);
  EXPECT_EQ(after.dead_bytes, before.dead_bytes + (10 + 49) + (20 + 49));
  EXPECT_EQ(after.total_bytes, before.total_bytes + (5 + 49) + (30 + 49));
  EXPECT_EQ(db().get(a).value(), std::string(5, 'a'));
  EXPECT_EQ(db().get(b).value(), std::string(30, 'B'));
  EXPECT_FALSE(indexed(db(), c));
}

// An entry that cannot be stored stops the flush: the checkpoint stays where
// it was, the lists stay queued and everything stays readable; redoing the
// flush does not store the already-entered documents twice.
TEST_F(DbTest, FailedFlushKeepsCheckpointAndReadability) {
  ASSERT_TRUE(db().flushOnDemand());
  auto cp_before = durability::checkpoint::CheckpointRecord::load(store_->config().paths.wal);
  ASSERT_TRUE(cp_before);

  std::vector<u128> good;
  for (uint64_t i = 0; i < 5; ++i) {
    good.push_back(docKey(101, i));
    ASSERT_TRUE(store_->insert(good.back(), valueOf(i)));
  }
  // Value log 9 does not exist; its key sorts after the others.
  const u128 orphan = docKey(101, 99, 9);
  ASSERT_TRUE(store_->insert(orphan, "nowhere"));

  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(db().flushOnDemand().error(), Error::VlogNotFound);
    EXPECT_EQ(durability::checkpoint::CheckpointRecord::load(store_->config().paths.wal).value(),
              *cp_before);
    EXPECT_EQ(db().memtable().lists().len(), 1u);
    for (uint64_t i = 0; i < good.size(); ++i) EXPECT_EQ(db().get(good[i]).value(), valueOf(i));
    EXPECT_EQ(db().get(orphan).value(), "nowhere");
  }
  // The second attempt found the first copies and retired its own.
  EXPECT_EQ(db().vlog(0)->header().deleted, good.size());

  // The log still holds every write; the restart stores what it can.
  ASSERT_TRUE(store_->reopen());
  for (uint64_t i = 0; i < good.size(); ++i) EXPECT_EQ(db().get(good[i]).value(), valueOf(i));
}

TEST_F(DbTest, FlushRotatesTheCurrentValueLog) {
  store_->config().file_sizes.vlog = 4096;
  ASSERT_TRUE(store_->reopen());
  const u128 old_key = docKey(101, 1, 0);
  for (uint64_t i = 1; i <= 40; ++i) ASSERT_TRUE(store_->insert(docKey(101, i, 0), valueOf(i)));
  ASSERT_TRUE(db().flushOnDemand());
  EXPECT_EQ(db().currentVlogId(), 0);
  ASSERT_TRUE(db().flushOnDemand());  // the current log is full now
  EXPECT_EQ(db().currentVlogId(), 1);
  EXPECT_EQ(db().tailVlogId(), 1);
  ASSERT_NE(db().vlog(1), nullptr);

  // Updates of older keys still go to the log their key names.
  const uint64_t size0 = db().vlog(0)->offset();
  ASSERT_TRUE(store_->update(old_key, "moved?"));
  ASSERT_TRUE(store_->insert(docKey(101, 500, 1), "new log"));
  ASSERT_TRUE(db().flushOnDemand());
  EXPECT_GT(db().vlog(0)->offset(), size0);
  EXPECT_EQ(db().get(old_key).value(), "moved?");
  EXPECT_EQ(db().get(docKey(101, 500, 1)).value(), "new log");

  ASSERT_TRUE(store_->reopen());
  EXPECT_EQ(db().currentVlogId(), 1);
  EXPECT_EQ(db().get(old_key).value(), "moved?");
}

// Dropping a store retires its documents, flushed or not, and nothing of it
// comes back after a restart or shows up in a store made later.
TEST_F(DbTest, RemovedStoreEntriesNeverReturn) {
  auto store = db().catalog().createStore("doomed", std::nullopt);
  ASSERT_TRUE(store);
  const uint16_t sid = (*store)->store_id;
  std::vector<u128> doomed;
  for (uint64_t i = 0; i < 20; ++i) {
    doomed.push_back(docKey(sid, i));
    ASSERT_TRUE(store_->insert(doomed.back(), valueOf(i)));
    if (i == 9) {
      ASSERT_TRUE(db().flushOnDemand());
    }
  }
  const u128 below = docKey(sid - 1, 1), above = docKey(sid + 1, 1);
  ASSERT_TRUE(store_->insert(below, "below"));
  ASSERT_TRUE(store_->insert(above, "above"));
  ASSERT_GT(db().memtable().active().count(), 0u);

  ASSERT_TRUE(db().removeStoreEntries(sid));
  ASSERT_TRUE(db().catalog().dropStore("doomed"));
  for (u128 k : doomed) EXPECT_EQ(db().get(k).error(), Error::NotFound);
  EXPECT_EQ(db().get(below).value(), "below");
  EXPECT_EQ(db().get(above).value(), "above");
  ASSERT_TRUE(db().removeStoreEntries(sid));  // nothing left: no change

  ASSERT_TRUE(store_->reopen());
  auto next = db().catalog().createStore("fresh", std::nullopt);
  ASSERT_TRUE(next);
  for (u128 k : doomed) EXPECT_EQ(db().get(k).error(), Error::NotFound);
  const auto range = ::common::keygen::KeyGen::storeKeyRange((*next)->store_id);
  auto it = db().primaryIndex().rangeScan(range.min, range.max);
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->next().value().has_value());
  EXPECT_EQ(db().get(above).value(), "above");
}

// Store ids of documents that outlived their store record are not handed
// out again after a restart.
TEST_F(DbTest, NewStoreIdsStartAboveStoredDocuments) {
  ASSERT_TRUE(store_->insert(docKey(230, 1), "left over"));
  ASSERT_TRUE(db().flushOnDemand());
  ASSERT_TRUE(store_->reopen());
  auto s = db().catalog().createStore("next", std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->store_id, 231);
}

TEST_F(DbTest, RestartReplaysUnflushedChanges) {
  const u128 kept = docKey(101, 1), changed = docKey(101, 2), gone = docKey(101, 3);
  const u128 orphan = docKey(101, 4, 9);
  ASSERT_TRUE(store_->insert(kept, "kept"));
  ASSERT_TRUE(store_->insert(changed, "first"));
  ASSERT_TRUE(store_->insert(gone, "gone"));
  ASSERT_TRUE(db().flushOnDemand());
  ASSERT_TRUE(store_->update(changed, "second"));
  ASSERT_TRUE(store_->remove(gone));
  ASSERT_TRUE(store_->insert(orphan, "no log 9"));
  ASSERT_TRUE(store_->logSequence("orders", 5));
  ASSERT_TRUE(store_->logSequence("orders", 3));
  const uint64_t last_lsn = db().wal().currentLSN();

  ASSERT_TRUE(store_->reopen());
  EXPECT_EQ(db().get(kept).value(), "kept");
  EXPECT_EQ(db().get(changed).value(), "second");
  EXPECT_EQ(db().get(gone).error(), Error::NotFound);
  EXPECT_EQ(db().get(orphan).error(), Error::NotFound);
  EXPECT_EQ(db().recoveredSequences().at("orders"), 5);
  EXPECT_GT(db().wal().incrementLSN(), last_lsn);

  // The replay was checkpointed: a second restart has nothing to apply and
  // still reads the same.
  ASSERT_TRUE(store_->reopen());
  EXPECT_EQ(db().get(changed).value(), "second");
  EXPECT_EQ(db().get(gone).error(), Error::NotFound);
}

// A crash while the primary index was being changed leaves its marker: the
// index is rebuilt from the value logs, and a torn tail of a value log is
// cut off.
TEST_F(DbTest, InterruptedIndexChangeIsRebuiltFromValueLogs) {
  std::vector<u128> keys;
  for (uint64_t i = 0; i < 200; ++i) {
    keys.push_back(docKey(101, i));
    ASSERT_TRUE(store_->insert(keys.back(), valueOf(i)));
  }
  ASSERT_TRUE(db().flushOnDemand());
  ASSERT_TRUE(store_->update(keys[0], "updated"));
  ASSERT_TRUE(store_->remove(keys[1]));
  ASSERT_TRUE(db().flushOnDemand());
  store_->close();

  const std::string idx = dir_.path() + "/indexes/primary.idx";
  { std::ofstream(idx + ".dirty"); }
  {
    std::fstream f(idx, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    const std::string junk(70000, '\x5a');
    f.write(junk.data(), junk.size());
  }
  const std::string vlog0 = dir_.path() + "/logs/0.vlog";
  const auto vlog_size = fs::file_size(vlog0);
  {
    std::ofstream f(vlog0, std::ios::app | std::ios::binary);
    f << std::string(30, '\x01');  // the start of an entry that never finished
  }

  ASSERT_TRUE(store_->open());
  EXPECT_TRUE(db().primaryIndexRebuilt());
  EXPECT_FALSE(fs::exists(idx + ".dirty"));
  EXPECT_EQ(fs::file_size(vlog0), vlog_size);
  EXPECT_EQ(db().get(keys[0]).value(), "updated");
  EXPECT_EQ(db().get(keys[1]).error(), Error::NotFound);
  for (uint64_t i = 2; i < keys.size(); ++i) EXPECT_EQ(db().get(keys[i]).value(), valueOf(i));

  // The same holds for the catalog's index.
  ASSERT_TRUE(db().catalog().createStore("survivor", std::nullopt));
  store_->close();
  const std::string sys = dir_.path() + "/indexes/system.catalog.idx";
  { std::ofstream(sys + ".dirty"); }
  { std::ofstream(sys, std::ios::trunc | std::ios::binary) << "garbage"; }
  ASSERT_TRUE(store_->open());
  EXPECT_NE(db().catalog().getStore("survivor"), nullptr);
  EXPECT_NE(db().catalog().getStore("sysusers"), nullptr);
  EXPECT_FALSE(fs::exists(sys + ".dirty"));
}

// Every flush checkpoints the write-ahead log and starts a new file; with
// archiving off the files a checkpoint covers go, so the folder holds the
// last few files, not the history, and a restart still finds every change.
TEST_F(DbTest, FlushesLeaveOnlyTheLogFilesRecoveryNeeds) {
  std::vector<u128> keys;
  for (uint64_t round = 0; round < 20; ++round) {
    for (uint64_t i = 0; i < 5; ++i) {
      keys.push_back(docKey(101, round * 5 + i));
      ASSERT_TRUE(store_->insert(keys.back(), valueOf(keys.size())));
    }
    ASSERT_TRUE(db().flushOnDemand());
  }
  ASSERT_TRUE(store_->insert(docKey(101, 1000), "unflushed"));
  size_t wal_files = 0;
  for (const auto& name : namesIn(dir_.path() + "/wals")) wal_files += name.ends_with(".wal");
  EXPECT_LE(wal_files, 2u);

  ASSERT_TRUE(store_->reopen());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(db().get(keys[i]).value(), valueOf(i + 1));
  EXPECT_EQ(db().get(docKey(101, 1000)).value(), "unflushed");
}

// A power cut in the creation of a value log can leave its name with less
// than its header: nothing can refer to such a log, so start-up removes
// it; a log whose recorded synced end lies past the header is damage and
// still stops start-up.
TEST_F(DbTest, AValueLogShorterThanItsHeaderIsTreatedAsNeverCreated) {
  const u128 key = docKey(101, 1);
  ASSERT_TRUE(store_->insert(key, "kept"));
  ASSERT_TRUE(db().flushOnDemand());
  store_->close();
  const std::string logs = dir_.path() + "/logs/";
  const std::string vlog0 = readFileBytes(logs + "0.vlog");
  struct Case {
    std::string name;
    size_t size;
    bool opens;
  };
  const Case cases[] = {
      {"1.vlog", 0, true},   // the next log, its header never synced
      {"1.vlog", 20, true},  // ... or part of it written back
      {"0.vlog", 20, false},  // the checkpoint records entries in it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.size) + " bytes");
    writeFileBytes(logs + c.name, vlog0.substr(0, c.size));
    auto opened = store_->open();
    EXPECT_EQ(opened.has_value(), c.opens);
    if (!opened) {
      EXPECT_EQ(opened.error(), Error::UnexpectedEof);
      EXPECT_TRUE(fs::exists(logs + c.name));
      writeFileBytes(logs + c.name, vlog0);
      continue;
    }
    EXPECT_FALSE(fs::exists(logs + c.name));
    EXPECT_EQ(db().get(key).value(), "kept");
    store_->close();
  }

  // The catalog's log of a new database, cut off the same way.
  TempDir fresh;
  fs::create_directories(fresh.path() + "/logs");
  writeFileBytes(fresh.path() + "/logs/system.vlog", "");
  StoreHarness store(smallConfig(fresh.path()));
  auto opened = store.open();
  ASSERT_TRUE(opened) << utils::errorName(opened.error());
  EXPECT_NE(store.db().catalog().getStore("sysusers"), nullptr);
  EXPECT_GE(fs::file_size(fresh.path() + "/logs/system.vlog"), 63u);
}

// A background flush that fails before it picks a list (a lasting log error
// fails every flush at its start) must not leave writers held back for room
// waiting for a drain that never comes.
TEST_F(DbTest, FailedBackgroundFlushLetsWritersHeldForRoomGoOn) {
  std::atomic<int> runs{0};
  db().startFlushTask([&]() -> utils::Result<void> {
    ++runs;
    return utils::fail(Error::IoError);
  });
  const std::string value(600, 'v');
  for (uint64_t n = 1; db().memtable().lists().len() < Db::kMaxFrozenLists; ++n) {
    ASSERT_LT(n, 100000u);
    ASSERT_TRUE(store_->insert(docKey(2, n), value));
  }
  auto waited = std::async(std::launch::async, [&] { db().waitForFlushRoom(); });
  const bool done = utils_test::waitForReady(waited);
  db().stopFlushTask();
  waited.wait();
  EXPECT_TRUE(done) << "a writer waited for room after its flush had failed";
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
}  // namespace storage::db::testing
