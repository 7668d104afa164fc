#include "db/src/replication/replication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/src/replication/repl_wal.h"
#include "db/src/storage/backup.h"
#include "db/tests/repl/repl_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/proto/protoa/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"

namespace {

using repl_test::Answer;
using repl_test::FakeQueryNode;
using repl_test::LogCapture;
using repl_test::Received;
using repl_test::recordsOf;
using repl_test::waitFor;
using replication::replication::ReplicationManager;
using replication::replication::ReplicationOptions;
using replication::replication::ShipKind;
using replication::replication::ShipRecord;
using u128 = unsigned __int128;

constexpr u128 kKey = (static_cast<u128>(0x0001000000000000ull) << 64) | 5;

ShipRecord rec(ShipKind kind, std::string_view ns, uint64_t lsn = 0, std::string_view data = {},
               u128 id = 0, int64_t ts = 0) {
  ShipRecord r;
  r.op_kind = kind;
  r.store_ns = ns;
  r.lsn = lsn;
  r.data = data;
  r.doc_id = id;
  r.timestamp = ts;
  return r;
}

std::string encoded(const ShipRecord& r) {
  utils::buffer::Buffer buf(1 << 20);
  auto bytes = replication::replication::encodeShipWal(r, buf);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

template <typename T>
T at(const std::string& s, size_t off) {
  return utils::coding::decodeFixed<T>(reinterpret_cast<const uint8_t*>(s.data()) + off);
}

// Decodes one packet by the layout's offsets, independently of the codec.
Received decodeByLayout(const std::string& p) {
  Received r;
  r.op_kind = static_cast<uint8_t>(p[25]);
  const uint32_t n = at<uint32_t>(p, 26);
  r.store_ns = p.substr(30, n);
  r.lsn = at<uint64_t>(p, 30 + n);
  r.doc_id = (static_cast<u128>(at<uint64_t>(p, 46 + n)) << 64) | at<uint64_t>(p, 38 + n);
  r.timestamp = at<int64_t>(p, 54 + n);
  r.data = p.substr(66 + n, at<uint32_t>(p, 62 + n));
  return r;
}

bool sameChange(const Received& got, const ShipRecord& want) {
  return got.op_kind == static_cast<uint8_t>(want.op_kind) && got.store_ns == want.store_ns &&
         got.lsn == want.lsn && got.doc_id == want.doc_id && got.timestamp == want.timestamp &&
         got.data == want.data;
}

// A command node's replication manager over a temporary folder.
struct Node {
  orv_test::TempDir tmp;
  utils_test::WatchedDir watched{tmp.path()};  // its files are its progress
  common::config::Config config;
  std::unique_ptr<ReplicationManager> manager;

  Node(uint16_t port, uint64_t sync_interval_ms = 60'000)
      : config(repl_test::commandConfig(tmp.path(), port, sync_interval_ms)) {}

  void start(ReplicationOptions options = {}, bool tasks = true) {
    auto m = ReplicationManager::init(config, options);
    ASSERT_TRUE(m.has_value());
    manager = std::move(*m);
    if (tasks) manager->startTasks();
  }
  std::string replDir() const { return tmp.path() + "/wals/repl"; }
  std::string file(uint64_t seq) const {
    return orv_test::readFile(replDir() + "/" + replication::repl_wal::fileName(seq));
  }
  std::vector<uint64_t> files() const {
    auto l = replication::repl_wal::listFileNumbers(replDir());
    return l ? *l : std::vector<uint64_t>{};
  }
  std::string checkpoint() const { return orv_test::readFile(replDir() + "/CHECKPOINT"); }
};

// The changes one test ships: a store creation (closes file 1), document
// changes and a flush marker (closes file 2).
struct Script {
  std::string doc1 = std::string("\x0c\0\0\0\x10n\0\x01\0\0\0\0", 12);
  std::string doc2 = std::string("\x0c\0\0\0\x10n\0\x02\0\0\0\0", 12);
  std::vector<ShipRecord> records = {
      rec(ShipKind::create_store, "users", 0, "people", 7, 1700000000000),
      rec(ShipKind::insert, "users", 11, doc1, kKey, 1700000000001),
      rec(ShipKind::insert, "users", 12, doc2, kKey + 1, 1700000000002),
      rec(ShipKind::update, "users", 13, doc2, kKey, 1700000000003),
      rec(ShipKind::del, "users", 14, "", kKey + 1, 1700000000004),
      rec(ShipKind::flush_marker, ""),
  };
  void shipAll(ReplicationManager& m) const {
    for (const auto& r : records) m.ship(r);
  }
  void expectReceived(const std::vector<Received>& got) const {
    ASSERT_EQ(got.size(), records.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(sameChange(got[i], records[i])) << i;
  }
};

TEST(ShipWalEncoding, BytesFollowTheLayout) {
  const std::string doc = "0123456789";
  const std::string p =
      encoded(rec(ShipKind::insert, "a", 0x1122334455667788ull, doc, kKey, -2));
  ASSERT_EQ(p.size(), 77u);
  EXPECT_EQ(at<uint64_t>(p, 0), 0u);   // checksum
  EXPECT_EQ(at<uint32_t>(p, 8), 77u);  // packet length
  EXPECT_EQ(at<uint32_t>(p, 12), 0u);  // packet id
  EXPECT_EQ(at<int64_t>(p, 16), 0);    // header time stamp
  EXPECT_EQ(static_cast<uint8_t>(p[24]), 200);
  EXPECT_EQ(p[25], 0);
  EXPECT_EQ(at<uint32_t>(p, 26), 1u);
  EXPECT_EQ(p[30], 'a');
  EXPECT_EQ(at<uint64_t>(p, 31), 0x1122334455667788ull);
  EXPECT_EQ(p.substr(39, 16), std::string("\x05\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0", 16));
  EXPECT_EQ(at<int64_t>(p, 55), -2);
  EXPECT_EQ(at<uint32_t>(p, 63), 10u);
  EXPECT_EQ(p.substr(67), doc);

  // The query node's admin decoder reads the same fields back.
  auto decoded = proto::protoa::packet::Packet::deserialize(std::string_view(p));
  ASSERT_TRUE(decoded.has_value());
  const auto& ship = std::get<proto::protoa::operation::ShipWal>(decoded->op);
  EXPECT_EQ(ship.store_ns, "a");
  EXPECT_EQ(ship.lsn, 0x1122334455667788ull);
  EXPECT_TRUE(ship.doc_id == kKey);
  EXPECT_EQ(ship.data, doc);
}

TEST(ShipWalEncoding, FlushMarkerIsAllZeroButItsKind) {
  ShipRecord marker;
  marker.op_kind = ShipKind::flush_marker;
  const std::string p = encoded(marker);
  ASSERT_EQ(p.size(), 66u);
  EXPECT_EQ(at<uint32_t>(p, 8), 66u);
  EXPECT_EQ(static_cast<uint8_t>(p[24]), 200);
  EXPECT_EQ(static_cast<uint8_t>(p[25]), 254);
  EXPECT_EQ(p.substr(26), std::string(40, '\0'));
}

TEST(ReplicationManager, WritesFilesThatFollowTheLayoutAndClosesOnSchemaChanges) {
  Node node(repl_test::unusedPort());
  node.start();
  Script script;
  script.shipAll(*node.manager);
  ASSERT_TRUE(waitFor([&] { return node.files().size() >= 2 && node.file(2).size() > 0; }));
  node.manager.reset();

  // File 1 ends with the store creation; file 2 holds the rest up to the
  // flush marker. Both were decoded here by offsets, not by the codec.
  const auto one = recordsOf(node.file(1));
  const auto two = recordsOf(node.file(2));
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 5u);
  EXPECT_TRUE(sameChange(decodeByLayout(one[0]), script.records[0]));
  for (size_t i = 0; i < two.size(); ++i) {
    EXPECT_EQ(at<uint32_t>(two[i], 8), two[i].size());
    EXPECT_TRUE(sameChange(decodeByLayout(two[i]), script.records[i + 1])) << i;
  }
  EXPECT_EQ(node.files(), (std::vector<uint64_t>{1, 2}));
}

TEST(ReplicationManager, DeliversClosedFilesInOrderThenDeletesThemAndAdvancesTheCheckpoint) {
  LogCapture log;
  FakeQueryNode query;
  Node node(query.port());
  node.start();
  Script script;
  script.shipAll(*node.manager);
  ASSERT_TRUE(waitFor([&] { return query.received().size() == script.records.size(); }));
  script.expectReceived(query.received());
  ASSERT_TRUE(waitFor([&] { return node.files().empty(); }));
  // Last document change appended: the delete, LSN 14.
  EXPECT_EQ(node.checkpoint(), "{\"file_seq\":2, \"last_flushed_lsn\":14}");
  EXPECT_EQ(query.unauthenticated(), 0u);
  // Both files on one connection with one login.
  EXPECT_EQ(query.connections(), 1u);
  EXPECT_EQ(query.logins(), 1u);
  // The store creation's file is made durable by a log sync, not a Flush
  // (a memtable flush and checkpoint there); the other ends with the flush
  // marker, which flushes already.
  EXPECT_EQ(query.logSyncs(), 1u);
  EXPECT_EQ(query.flushes(), 0u);
  const std::string synced = "synced 5 frames to 127.0.0.1:" + std::to_string(query.port());
  EXPECT_EQ(log.matching(synced).size(), 1u);
}

TEST(ReplicationManager, QueryNodeThatRefusesTheLogSyncGetsAFlushInstead) {
  LogCapture log;
  FakeQueryNode query;
  query.setRefuseLogSync(true);
  Node node(query.port());
  node.start();
  for (uint64_t lsn = 1; lsn <= 2; ++lsn) {
    node.manager->ship(rec(ShipKind::create_store, "s" + std::to_string(lsn), 0, "", lsn, 5));
  }
  ASSERT_TRUE(waitFor([&] { return node.files().empty() && query.received().size() == 2; }));
  EXPECT_EQ(query.flushes(), 2u);
  // Asked once per connection, not once per file.
  EXPECT_EQ(log.matching("does not know the log sync").size(), 1u);
  EXPECT_TRUE(log.matching(" - will retry").empty());
}

// A query node that knows the log sync but fails it (its log, or the
// memtable flush the sync needs, fails) is not taken for an earlier
// version: its reason is told, the file waits, and once the query node
// syncs again the file goes with a log sync, no Flush.
TEST(ReplicationManager, LogSyncTheQueryNodeFailsIsReportedWithItsReason) {
  LogCapture log;
  FakeQueryNode query;
  query.setFailLogSync(true);
  Node node(query.port(), /*sync_interval_ms=*/100);
  node.start();
  node.manager->ship(rec(ShipKind::create_store, "s", 0, "", 1, 5));
  const auto& metrics = node.manager->metrics();
  ASSERT_TRUE(waitFor([&] { return metrics.failed_runs.load() >= 3; }));
  EXPECT_NE(metrics.failure().find("refused: the log sync after the file: "), std::string::npos)
      << metrics.failure();
  EXPECT_NE(metrics.failure().find(repl_test::kRefusal), std::string::npos) << metrics.failure();
  EXPECT_EQ(log.matching("does not apply a change").size(), 1u);
  EXPECT_TRUE(log.matching("does not know the log sync").empty());
  EXPECT_EQ(query.flushes(), 0u);
  EXPECT_EQ(node.files().size(), 1u);

  query.setFailLogSync(false);
  ASSERT_TRUE(waitFor([&] {
    return node.files().empty() && metrics.failed_runs.load() == 0 && metrics.failure().empty();
  })) << metrics.failure();
  EXPECT_EQ(query.flushes(), 0u);
  EXPECT_GE(query.logSyncs(), 1u);
}

// Each file goes as soon as the checkpoint counts it, not at the end of
// the run: a query node that comes back after a long absence frees the
// disk file by file.
TEST(ReplicationManager, EachFileIsDeletedOnceDeliveredWhileTheRunGoesOn) {
  FakeQueryNode query;
  Node node(query.port());
  const std::string dir = node.replDir();
  std::filesystem::create_directories(dir);
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    std::string file(4, '\0');
    const std::string p = encoded(rec(ShipKind::insert, "s", seq, "d", seq, 1));
    utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(file.data()), p.size());
    orv_test::writeFile(dir + "/" + replication::repl_wal::fileName(seq), file + p);
  }
  orv_test::writeFile(dir + "/000004.rwal", "");  // the current file
  node.start({}, /*tasks=*/false);
  query.holdAfter(2);  // the record of file 2 waits for its answer
  std::thread run([&] { EXPECT_TRUE(node.manager->syncPendingFiles()); });
  const bool held = waitFor([&] { return query.received().size() == 2; });
  const std::vector<uint64_t> during = node.files();
  const std::string checkpoint = node.checkpoint();
  query.release();
  run.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(during, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(checkpoint, "{\"file_seq\":1, \"last_flushed_lsn\":1}");
  EXPECT_EQ(node.files(), std::vector<uint64_t>{4});
  EXPECT_EQ(query.received().size(), 3u);
}

// The first start on restored data reads, before it drops its log, what
// it had delivered and what waited there: its position check names the
// restored end and, as its data, the newest of those changes the restored
// data holds (a query node lacking it lacks changes no log holds any
// more), after a restart too. A start cut short once the log was dropped
// still knows them from what it kept beside the marker first (the history,
// or the number taken from it); only an empty file (an earlier version's
// start cut short) leaves the restored end itself to be named.
TEST(ReplicationManager, PositionCheckNamesTheNewestChangeHandedOverThatTheRestoredDataHolds) {
  namespace rw = replication::repl_wal;
  enum class Left { nothing, empty, history, history_partly_dropped, number };
  const struct {
    const char* name;
    uint64_t end;
    Left cut_short;
    uint64_t want;
  } cases[] = {
      {"an end between two waiting changes", 25, Left::nothing, 20},
      {"an end past every change", 40, Left::nothing, 30},
      {"an end before what was delivered", 12, Left::nothing, 0},
      {"a start cut short after an empty file and the drop", 25, Left::empty, 25},
      {"a start cut short after the history and the drop", 25, Left::history, 20},
      {"a start cut short amid the drop", 40, Left::history_partly_dropped, 30},
      {"a start cut short before the marker's end", 25, Left::number, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQueryNode query;
    Node node(query.port());
    // File 1 was delivered up to LSN 15; files 2 (LSN 20) and 3 (LSN 30) wait.
    const std::string dir = node.replDir();
    std::filesystem::create_directories(dir);
    orv_test::writeFile(dir + "/CHECKPOINT", "{\"file_seq\":1, \"last_flushed_lsn\":15}");
    for (uint64_t seq = 2; seq <= 3; ++seq) {
      const std::string p = encoded(rec(ShipKind::insert, "s", seq * 10, "d", seq, 1));
      std::string file(4, '\0');
      utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(file.data()), p.size());
      orv_test::writeFile(dir + "/" + rw::fileName(seq), file + p);
    }
    ASSERT_TRUE(rw::markRestored(dir).has_value());
    switch (c.cut_short) {
      case Left::nothing: break;
      case Left::empty:
        ASSERT_TRUE(rw::saveRestoredShipped(dir, std::nullopt).has_value());
        ASSERT_TRUE(rw::dropLogFiles(dir).has_value());
        break;
      case Left::history:
      case Left::history_partly_dropped: {
        auto history = rw::loadShippedHistory(dir);
        ASSERT_TRUE(history.has_value());
        ASSERT_TRUE(rw::saveRestoredHistory(dir, *history).has_value());
        // Once kept, what is left of the log tells nothing more: the file
        // of LSN 30 gone, that of LSN 20 still there.
        if (c.cut_short == Left::history) {
          ASSERT_TRUE(rw::dropLogFiles(dir).has_value());
        } else {
          std::filesystem::remove(dir + "/" + rw::fileName(3));
        }
        break;
      }
      case Left::number:
        ASSERT_TRUE(rw::saveRestoredShipped(dir, c.want).has_value());
        ASSERT_TRUE(rw::dropLogFiles(dir).has_value());
        break;
    }

    auto checked = [&]() -> std::vector<std::pair<uint64_t, uint64_t>> {
      std::vector<std::pair<uint64_t, uint64_t>> out;
      for (const auto& [lsn, data] : query.positionChecks()) {
        out.emplace_back(lsn, data.size() == 8 ? at<uint64_t>(data, 0) : ~uint64_t{0});
      }
      return out;
    };
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "first start");
      ASSERT_NO_FATAL_FAILURE(node.start({}, /*tasks=*/false));
      for (uint64_t seq : node.files()) {
        EXPECT_TRUE(node.file(seq).empty()) << seq;
      }
      node.manager->setLocalKeyHash([](std::string_view) { return std::string(); });
      ASSERT_TRUE(node.manager->noteRestoredPosition(c.end).has_value());
      query.setAnswer(Answer::reject);  // the check stays due
      EXPECT_FALSE(node.manager->syncPendingFiles());
      ASSERT_FALSE(checked().empty());
      EXPECT_EQ(checked().back(), std::make_pair(c.end, c.want));
      node.manager.reset();
    }
  }
}

// Each login to deliver a file tells the query node the highest LSN it may
// hold: the delivered changes', and the file being delivered once its
// delivery has begun (an answer may have been lost), not before. A query
// node holding documents above that gets nothing, and the refusal names
// both positions; one that predates the check gets every file.
TEST(ReplicationManager, PairingCheckBoundsWhatTheQueryNodeMayHold) {
  // File 1 was delivered up to LSN 15; files 2 (LSN 20) and 3 (LSN 30) wait.
  auto prepare = [](Node& n) {
    const std::string dir = n.replDir();
    std::filesystem::create_directories(dir);
    orv_test::writeFile(dir + "/CHECKPOINT", "{\"file_seq\":1, \"last_flushed_lsn\":15}");
    for (uint64_t seq = 2; seq <= 3; ++seq) {
      std::string file(4, '\0');
      const std::string p = encoded(rec(ShipKind::insert, "s", seq * 10, "d", seq, 1));
      utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(file.data()), p.size());
      orv_test::writeFile(dir + "/" + replication::repl_wal::fileName(seq), file + p);
    }
    orv_test::writeFile(dir + "/000004.rwal", "");  // the current file
    n.start({}, /*tasks=*/false);
  };
  FakeQueryNode query;
  Node node(query.port());
  prepare(node);

  // Documents of its own at 18: within file 2's numbers, but file 2 was
  // never begun, so the bound stays at what was delivered, however often
  // it is tried.
  query.setOwnDocumentsUpTo(18);
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(node.manager->syncPendingFiles());
  EXPECT_EQ(query.pairingChecks(), (std::vector<uint64_t>{15, 15}));
  EXPECT_TRUE(query.received().empty());
  EXPECT_EQ(node.files(), (std::vector<uint64_t>{2, 3, 4}));
  const std::string failure = node.manager->metrics().failure();
  EXPECT_NE(failure.find("holds documents written up to LSN 18, above LSN 15"), std::string::npos)
      << failure;

  // Paired, file 2 goes out and its answer is refused: its delivery began,
  // so a node holding its change passes the next check, after a restart
  // of this node too.
  query.setOwnDocumentsUpTo(0);
  query.setAnswer(Answer::reject);
  EXPECT_FALSE(node.manager->syncPendingFiles());
  query.setAnswer(Answer::ok);
  query.setOwnDocumentsUpTo(20);
  node.manager.reset();
  node.start({}, /*tasks=*/false);
  EXPECT_TRUE(node.manager->syncPendingFiles());
  EXPECT_EQ(query.pairingChecks().back(), 20u);
  EXPECT_EQ(node.files(), std::vector<uint64_t>{4});
  EXPECT_EQ(node.manager->metrics().failure(), "");

  // A query node of an earlier build knows no such check: it is not held.
  FakeQueryNode older;
  older.setPredatesPairing(true);
  older.setOwnDocumentsUpTo(1000);
  Node other(older.port());
  prepare(other);
  EXPECT_TRUE(other.manager->syncPendingFiles());
  EXPECT_EQ(older.received().size(), 2u);
}

// A query node whose data was restored tells the backup's end and history
// at each login, and this node judges it by its own branch points as it
// judges its own restores: a backup of a history it left at a rollback,
// ending past that point, gets nothing, and the refusal names the point
// and the remedy; any other goes on to the pairing check. With the branch
// points lost, only a backup of the current history goes on. While this
// node's own restore waits for its check, only a backup of the same
// history passes.
TEST(ReplicationManager, RestoredQueryNodeIsJudgedByTheHistoryOfItsBackup) {
  namespace rw = replication::repl_wal;
  const rw::HistoryId first = 0x1000, second = 0x2000, current = 0x3000;
  const std::string branches = "100 1000 " + storage::backup::historyText(second) + "60 2000 " +
                               storage::backup::historyText(current);
  const struct {
    const char* name;
    bool branches_kept;
    std::optional<rw::HistoryId> history;
    uint64_t end;
    const char* refused;  // nullptr: delivered
  } cases[] = {
      {"the current history", true, current, 500, nullptr},
      {"the second history, at the later point", true, second, 60, nullptr},
      {"the second history, past the later point", true, second, 70,
       "a history this node left at its rollback to LSN 60, ending past that point"},
      {"the first history, past the later point", true, first, 80, "its rollback to LSN 60"},
      {"the first history, past both points", true, first, 150, "its rollback to LSN 60"},
      {"a backup of an earlier build, below both points", true, std::nullopt, 50, nullptr},
      {"another node's history", true, 0x4000, 61, "its rollback to LSN 60"},
      {"the current history, points lost", false, current, 500, nullptr},
      {"the second history, points lost", false, second, 10, "(BRANCHES) is lost"},
      {"a backup of an earlier build, points lost", false, std::nullopt, 10, "is lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQueryNode query;
    query.setRestoredReport(
        rw::RestoredReport{.lsn = c.end, .taken_up = false, .history = c.history}.encode());
    Node node(query.port());
    const std::string dir = node.replDir();
    std::filesystem::create_directories(dir);
    orv_test::writeFile(dir + "/CHECKPOINT", "{\"file_seq\":1, \"last_flushed_lsn\":15}");
    std::string file(4, '\0');
    const std::string p = encoded(rec(ShipKind::insert, "s", 20, "d", 2, 1));
    utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(file.data()), p.size());
    orv_test::writeFile(dir + "/" + rw::fileName(2), file + p);
    orv_test::writeFile(dir + "/000003.rwal", "");  // the current file
    orv_test::writeFile(dir + "/" + std::string(rw::kHistoryFileName),
                        storage::backup::historyText(current) + std::string(rw::kRolledBackLine));
    if (c.branches_kept) orv_test::writeFile(dir + "/" + std::string(rw::kBranchesFileName), branches);
    node.start({}, /*tasks=*/false);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(node.manager->syncPendingFiles(), c.refused == nullptr);
    }
    const std::string failure = node.manager->metrics().failure();
    if (c.refused == nullptr) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(query.received().size(), 1u);
      continue;
    }
    EXPECT_TRUE(query.received().empty());
    EXPECT_TRUE(query.pairingChecks().empty());  // held before it
    EXPECT_NE(failure.find("the query node was restored to LSN " + std::to_string(c.end)),
              std::string::npos) << failure;
    EXPECT_NE(failure.find(c.refused), std::string::npos) << failure;
    EXPECT_NE(failure.find("taken since its last rollback, at or after LSN 15"),
              std::string::npos) << failure;
  }

  // This node restored too: the position check follows only for a query
  // node restored from a backup of the same history.
  for (const rw::HistoryId theirs : {second, current}) {
    SCOPED_TRACE(theirs == second ? "the same history" : "another history");
    FakeQueryNode query;
    query.setRestoredReport(
        rw::RestoredReport{.lsn = 60, .taken_up = false, .history = theirs}.encode());
    Node node(query.port());
    const std::string dir = node.replDir();
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(rw::markRestored(dir).has_value());
    ASSERT_TRUE(rw::saveRestoredBackup(dir, {.unix_ms = 1, .history = second}).has_value());
    ASSERT_NO_FATAL_FAILURE(node.start({}, /*tasks=*/false));
    node.manager->setLocalKeyHash([](std::string_view) { return std::string(); });
    ASSERT_TRUE(node.manager->noteRestoredPosition(60).has_value());
    const bool passed = theirs == second;
    EXPECT_EQ(node.manager->syncPendingFiles(), passed);
    EXPECT_EQ(query.positionChecks().size(), passed ? 1u : 0u);
    const std::string failure = node.manager->metrics().failure();
    EXPECT_EQ(failure.find("from a backup of another history") != std::string::npos, !passed)
        << failure;
  }
}

// Without an interval nothing waits for a timer, yet changes that arrive
// while a delivery is on its way go together in the next file, not one
// file and one delivery each.
TEST(ReplicationManager, WithoutAnIntervalChangesArrivingDuringADeliveryTravelTogether) {
  FakeQueryNode query;
  query.holdAfter(1);
  Node node(query.port(), /*sync_interval_ms=*/0);
  node.start();
  node.manager->ship(rec(ShipKind::insert, "s", 1, "d", kKey, 1));
  ASSERT_TRUE(waitFor([&] { return query.received().size() == 1; }));
  constexpr uint64_t kLater = 100;
  for (uint64_t lsn = 2; lsn <= 1 + kLater; ++lsn) {
    node.manager->ship(rec(ShipKind::insert, "s", lsn, "d", kKey + lsn, 1));
  }
  ASSERT_TRUE(node.manager->sync().has_value());  // all appended
  const std::vector<uint64_t> waiting = node.files();
  query.release();
  ASSERT_TRUE(waitFor([&] { return query.received().size() == 1 + kLater; }));
  ASSERT_TRUE(waitFor([&] { return node.files().empty(); }));
  EXPECT_EQ(waiting, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(query.logSyncs(), 2u);
  const auto got = query.received();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].lsn, i + 1);
}

TEST(ReplicationManager, QueryNodeDownFilesAccumulateThenArriveInOrderWithoutNewWrites) {
  LogCapture log;
  const uint16_t port = repl_test::unusedPort();
  Node node(port, /*sync_interval_ms=*/100);
  node.start();
  Script script;
  script.shipAll(*node.manager);
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitFor([&] {
    return node.files().size() == 2 && log.matching("failed (seq=1)").size() >= 2;
  }));
  EXPECT_FALSE(log.matching("[ERROR][replication] sync: connection failed to " + peer +
                            ": error.ConnectionRefused")
                   .empty());
  EXPECT_FALSE(log.matching("[ WARN][replication] sync to " + peer +
                            " failed (seq=1): error.ConnectionRefused - will retry")
                   .empty());
  EXPECT_EQ(node.files(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(node.checkpoint(), "");

  // Back up: the waiting files are retried on the interval, with nothing
  // new written on the command node.
  FakeQueryNode query(port);
  ASSERT_EQ(query.port(), port);
  ASSERT_TRUE(waitFor([&] { return query.received().size() == script.records.size(); }));
  script.expectReceived(query.received());
  ASSERT_TRUE(waitFor([&] { return node.files().empty(); }));
  EXPECT_EQ(node.checkpoint(), "{\"file_seq\":2, \"last_flushed_lsn\":14}");
}

TEST(ReplicationManager, OnlyAnOkReplyCountsAsDelivered) {
  const struct {
    const char* name;
    std::string node_key;   // key the stand-in expects
    Answer answer;
    const char* error;
  } cases[] = {
      {"apply refused", "secret-key", Answer::reject, "error.ReplicaRejected"},
      {"login refused", "another-key", Answer::ok, "error.AuthFailed"},
      // Closed or reset, depending on when the close reaches the sender.
      {"connection dropped", "secret-key", Answer::refuse, "error.Connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeQueryNode query(0, "admin", c.node_key);
    query.setAnswer(c.answer);
    Node node(query.port());
    node.start();
    node.manager->ship(rec(ShipKind::create_store, "s", 0, "", 1, 5));
    ASSERT_TRUE(waitFor([&] { return !log.matching(" - will retry").empty(); }));
    EXPECT_FALSE(log.matching(std::string("failed (seq=1): ") + c.error).empty());
    node.manager.reset();
    EXPECT_EQ(node.files(), std::vector<uint64_t>{1});
    EXPECT_EQ(node.checkpoint(), "");
    EXPECT_EQ(query.unauthenticated(), 0u);
  }
}

TEST(ReplicationManager, RejectedFileIsSentAgainWholeOnceAccepted) {
  LogCapture log;
  FakeQueryNode query;
  query.setAnswer(Answer::reject);
  Node node(query.port(), /*sync_interval_ms=*/100);
  node.start();
  Script script;
  script.shipAll(*node.manager);
  const auto& metrics = node.manager->metrics();
  // A run logs its failure before it counts it: wait for both. The line
  // of a failed run is written once, however many runs fail.
  ASSERT_TRUE(waitFor([&] {
    return !log.matching("ReplicaRejected - will retry").empty() &&
           metrics.failed_runs.load() >= 3;
  }));
  EXPECT_EQ(log.matching("ReplicaRejected - will retry").size(), 1u);
  EXPECT_TRUE(query.received().empty());
  // The refused change and the query node's reason are logged once, not at
  // every attempt, and the Stats counters tell them while runs fail.
  const auto told = log.matching("does not apply a change");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("[ERROR]"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("seq=1 kind=4 store='users' key=7 lsn="), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(repl_test::kRefusal), std::string::npos) << told[0];
  EXPECT_NE(metrics.failure().find(repl_test::kRefusal), std::string::npos) << metrics.failure();

  query.setAnswer(Answer::ok);
  ASSERT_TRUE(waitFor([&] { return query.received().size() == script.records.size(); }));
  script.expectReceived(query.received());
  // A delivered file is deleted before the count and the reason are cleared.
  ASSERT_TRUE(waitFor([&] {
    return node.files().empty() && metrics.failed_runs.load() == 0 && metrics.failure().empty();
  })) << metrics.failed_runs.load() << " " << metrics.failure();
}

TEST(ReplicationManager, BrokenKeptConnectionIsReplacedWithinTheSameRun) {
  LogCapture log;
  auto query = std::make_unique<FakeQueryNode>();
  const uint16_t port = query->port();
  Node node(port);
  node.start();
  // Each flush marker closes a file, which is delivered at once.
  auto ship = [&](uint64_t lsn) {
    node.manager->ship(rec(ShipKind::insert, "s", lsn, "d", lsn, lsn));
    node.manager->shipFlush();
  };
  ship(1);
  ASSERT_TRUE(waitFor([&] { return query->received().size() == 2; }));
  ASSERT_EQ(query->logins(), 1u);

  // The query node restarts: the kept connection is dead. The next file
  // goes over a new connection at once, without a failed run.
  query.reset();
  query = std::make_unique<FakeQueryNode>(port);
  ASSERT_EQ(query->port(), port);
  ship(2);
  ASSERT_TRUE(waitFor([&] { return query->received().size() == 2; }));
  EXPECT_EQ(query->logins(), 1u);
  EXPECT_TRUE(log.matching(" - will retry").empty());
  ASSERT_TRUE(waitFor([&] { return node.files().empty(); }));
}

// The login never guesses: the delivered key first; the next key only when
// the query node answers that a replicated change replaced the delivered
// one, or refuses it after the next key's record went out (a query node
// that took the change and restarted, forgetting the key it replaced).
// Cases, with a node whose delivered key is "old-key" and whose next change
// is "secret-key": the query node answers "key replaced"; it refuses plainly
// with nothing sent (one failed login, none at later runs); it took the sent
// change and restarted (one failed login, then the next key, which becomes
// the delivered one). The keys stay in a 0600 file and out of the log.
TEST(ReplicationManager, LoginTakesTheNextKeyOnlyWhenTheQueryNodeTookIt) {
  struct Case {
    const char* name;
    bool replaced_answer;
    bool record_sent;
    bool logs_in;
    size_t failed_logins;
  };
  const Case cases[] = {
      {"replaced answer", true, false, true, 0},
      {"plain refusal, nothing sent", false, false, false, 1},
      {"sent, query node restarted", false, true, true, 1},
  };
  const std::vector<std::string> flush = {encoded(rec(ShipKind::flush_marker, ""))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeQueryNode query(0, "admin", "old-key");
    Node node(query.port());
    node.config.replica.key = "old-key";
    node.start({}, /*tasks=*/false);
    ASSERT_TRUE(node.manager->keyChanged("admin", "secret-key", "hash-1").has_value());
    if (c.record_sent) {
      const std::vector<std::string> change = {
          encoded(rec(ShipKind::user_key, "admin", 0, "hash-1", 0, 5))};
      ASSERT_TRUE(node.manager->sendWalFile(change).has_value());
      ASSERT_EQ(query.received().size(), 1u);
      node.manager.reset();  // stopped before the file counted delivered
      node.start({}, /*tasks=*/false);
    }
    query.setKey("secret-key");
    if (c.replaced_answer) query.setReplacedKey("old-key");
    const size_t failed_before = query.failedLogins();
    auto sent = node.manager->sendWalFile(flush);
    EXPECT_EQ(sent.has_value(), c.logs_in);
    if (!sent) {
      EXPECT_EQ(sent.error(), utils::Error::AuthFailed);
      // A key refused as wrong is not tried again: retries cannot lock the
      // login out on the query node.
      EXPECT_FALSE(node.manager->sendWalFile(flush).has_value());
      EXPECT_FALSE(log.matching("set replica.key in config.yaml").empty());
    }
    EXPECT_EQ(query.failedLogins() - failed_before, c.failed_logins);

    const std::string keys_path = node.replDir() + "/LOGIN_KEYS";
    const std::string keys = orv_test::readFile(keys_path);
    EXPECT_NE(keys.find(repl_test::hexOf("secret-key")), std::string::npos) << keys;
    // Kept through a restart of the query node, the next key is the
    // delivered one from then on.
    EXPECT_EQ(keys.find("key " + repl_test::hexOf("old-key")) != std::string::npos, !c.record_sent) << keys;
    EXPECT_EQ(std::filesystem::status(keys_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(log.matching("secret-key").empty());
    EXPECT_TRUE(log.matching("old-key").empty());
  }
}

// A key change whose record the query node takes becomes the delivered key
// once its file is delivered; the key before it is then forgotten. Past
// kMaxPendingKeys waiting changes a further one is refused, none dropped.
TEST(ReplicationManager, KeyChangesWaitUntilDeliveredAndAreBounded) {
  FakeQueryNode query(0, "admin", "old-key");
  Node node(query.port());
  node.config.replica.key = "old-key";
  node.start({}, /*tasks=*/false);
  const std::string keys_path = node.replDir() + "/LOGIN_KEYS";
  for (size_t i = 0; i < ReplicationManager::kMaxPendingKeys; ++i) {
    EXPECT_EQ(node.manager->keyChangeRefusal("admin"), "");
    ASSERT_TRUE(node.manager
                    ->keyChanged("admin", "key-" + std::to_string(i), "hash-" + std::to_string(i))
                    .has_value());
  }
  EXPECT_NE(node.manager->keyChangeRefusal("admin").find("has not taken"), std::string::npos)
      << node.manager->keyChangeRefusal("admin");
  EXPECT_EQ(node.manager->keyChangeRefusal("clerk"), "");
  const std::string all = orv_test::readFile(keys_path);
  for (size_t i = 0; i < ReplicationManager::kMaxPendingKeys; ++i) {
    EXPECT_NE(all.find(repl_test::hexOf("key-" + std::to_string(i))), std::string::npos) << i;
  }

  // The first change is delivered: its key is the delivered one.
  query.setReplacedKey("old-key");
  query.setKey("key-0");
  node.manager->ship(rec(ShipKind::user_key, "admin", 0, "hash-0", 0, 5));
  node.manager->startTasks();
  ASSERT_TRUE(waitFor([&] {
    const std::string keys = orv_test::readFile(keys_path);
    return keys.find("key " + repl_test::hexOf("old-key")) == std::string::npos &&
           keys.find("key " + repl_test::hexOf("key-0")) != std::string::npos;
  })) << orv_test::readFile(keys_path);
  EXPECT_EQ(node.manager->keyChangeRefusal("admin"), "");
  EXPECT_EQ(query.failedLogins(), 0u);
}

TEST(ReplicationManager, HungOrUnaddressableQueryNodeFailsTheSendInsteadOfBlocking) {
  FakeQueryNode query;
  query.setAnswer(Answer::silent);
  Node node(query.port());
  node.start({.io_timeout = std::chrono::milliseconds(200)}, /*tasks=*/false);
  const std::vector<std::string> packets = {encoded(rec(ShipKind::flush_marker, ""))};
  auto sent = node.manager->sendWalFile(packets);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), utils::Error::ReadTimeout);

  Node named(query.port());
  named.config.replica.address = "localhost";  // names are not resolved
  named.start({}, /*tasks=*/false);
  sent = named.manager->sendWalFile(packets);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), utils::Error::InvalidHost);
}

// Replies are read while a batch is still being written: a query node
// whose answers nobody takes stops reading and, at its stall limit, ends
// the session, so a sender that wrote a whole batch (up to a MiB) before
// reading would stall delivery whenever the replies outgrow the buffers.
TEST(ReplicationManager, RepliesOutgrowingTheSocketBuffersNeverStallTheQueryNode) {
  FakeQueryNode query;
  // Generous: only a sender that stops reading for this long trips it.
  query.setLargeReplies(2 * 1024, 20'000);
  Node node(query.port());
  // Small buffers on both ends: the batch (a MiB) and its replies outgrow
  // them at once, as they outgrow larger ones with more changes.
  node.start({.socket_buffer_for_testing = 16 * 1024}, /*tasks=*/false);
  const std::string doc(4000, 'd');
  std::vector<std::string> packets;
  for (uint64_t i = 0; i < 300; ++i) {
    packets.push_back(encoded(rec(ShipKind::insert, "s", 100 + i, doc, kKey + i, 9)));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new connection" : "the kept connection");
    auto sent = node.manager->sendWalFile(packets);
    ASSERT_TRUE(sent.has_value()) << utils::errorName(sent.error());
    EXPECT_TRUE(sent->empty());
    EXPECT_EQ(query.stalls(), 0u);
    EXPECT_EQ(query.received().size(), packets.size() * (round + 1));
  }
  EXPECT_EQ(query.connections(), 1u);
}

TEST(ReplicationManager, IdleFileIsClosedAndDeliveredAfterTheInterval) {
  FakeQueryNode query;
  Node node(query.port(), /*sync_interval_ms=*/50);
  node.start();
  const std::string doc(20, 'd');
  node.manager->ship(rec(ShipKind::insert, "s", 1, doc, kKey, 9));
  // No schema change, no further write: only the idle timer closes it.
  ASSERT_TRUE(waitFor([&] { return query.received().size() == 1; }));
  EXPECT_EQ(query.received()[0].data, doc);
  ASSERT_TRUE(waitFor([&] { return node.files().empty(); }));
}

TEST(ReplicationManager, PacketLargerThanTheFileBufferIsDeliveredWhole) {
  FakeQueryNode query;
  Node node(query.port());
  node.start();
  const std::string big(300'000, 'x');  // above the 256 KiB file buffer
  node.manager->ship(rec(ShipKind::insert, "s", 1, big, kKey, 9));
  node.manager->shipFlush();
  ASSERT_TRUE(waitFor([&] { return query.received().size() == 2; }));
  EXPECT_EQ(query.received()[0].data, big);
}

TEST(ReplicationManager, PacketLargerThanTheShipBufferIsStillShipped) {
  LogCapture log;
  Node node(repl_test::unusedPort());
  node.config.buffers.wal = 200;
  node.start();
  const std::string doc(300, 'x');
  node.manager->ship(rec(ShipKind::insert, "s", 1, doc, kKey, 9));
  node.manager->shipFlush();
  ASSERT_TRUE(waitFor([&] { return recordsOf(node.file(1)).size() == 2; }));
  node.manager.reset();
  EXPECT_EQ(decodeByLayout(recordsOf(node.file(1))[0]).data, doc);
  EXPECT_TRUE(log.matching("serialize failed").empty());
}

TEST(ReplicationManager, ShipsUnlessTheNodeIsNowAQueryNode) {
  for (const char* role : {"query", "standalone", "command"}) {
    SCOPED_TRACE(role);
    Node node(repl_test::unusedPort());
    node.start();
    node.config.service_type = role;  // changed at run time, as Demote does
    node.manager->ship(rec(ShipKind::insert, "s", 1, "doc", kKey, 9));
    node.manager.reset();
    const size_t expected = std::string_view(role) == "query" ? 0 : 1;
    EXPECT_EQ(recordsOf(node.file(1)).size(), expected);
  }
}

TEST(ReplicationManager, ShutdownAppendsEverythingStillQueued) {
  Node node(repl_test::unusedPort());
  node.start();
  for (uint64_t i = 1; i <= 500; ++i) {
    node.manager->ship(rec(ShipKind::insert, "s", i, "doc", kKey + i, 9));
  }
  node.manager.reset();
  const auto records = recordsOf(node.file(1));
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(decodeByLayout(records.back()).lsn, 500u);
}

TEST(ReplicationManager, RestartSendsOldFilesFirstAndKeepsWritingTheNewest) {
  FakeQueryNode query;
  Node node(query.port());
  const std::string dir = node.replDir();
  std::filesystem::create_directories(dir);
  auto framed = [](const std::string& p) {
    std::string len(4, '\0');
    utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(len.data()), p.size());
    return len + p;
  };
  const ShipRecord three = rec(ShipKind::insert, "s", 3, "three", 3, 3);
  const ShipRecord seven = rec(ShipKind::insert, "s", 7, "seven", 7, 7);
  orv_test::writeFile(dir + "/000003.rwal", framed(encoded(three)));
  orv_test::writeFile(dir + "/000005.rwal", "");
  orv_test::writeFile(dir + "/000007.rwal", framed(encoded(seven)));

  node.start({}, /*tasks=*/false);
  EXPECT_TRUE(node.manager->syncPendingFiles());
  ASSERT_EQ(query.received().size(), 1u);
  EXPECT_TRUE(sameChange(query.received()[0], three));
  EXPECT_EQ(query.connections(), 1u);  // none for the empty file
  EXPECT_EQ(node.files(), std::vector<uint64_t>{7});
  EXPECT_EQ(node.checkpoint(), "{\"file_seq\":3, \"last_flushed_lsn\":3}");

  // File 7 is current again: the marker lands after its record.
  node.manager->startTasks();
  node.manager->shipFlush();
  ASSERT_TRUE(waitFor([&] { return query.received().size() == 3; }));
  EXPECT_TRUE(sameChange(query.received()[1], seven));
  EXPECT_EQ(query.received()[2].op_kind, 254);
  ASSERT_TRUE(waitFor([&] { return node.files().empty(); }));
}

}  // namespace
