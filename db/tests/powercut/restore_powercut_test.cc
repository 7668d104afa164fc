// Power cuts during a restore into a node's own data folder, which is
// staged while the node runs and applied when it starts again. Whichever
// step the power fails at, the node starts again on exactly its old data or
// exactly the backup's, with the replication log's restore marker there
// just when the data is the backup's (so the replication log drops the
// history the restore undid), and the restore run again completes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/replication/replica_apply.h"
#include "db/src/replication/replication.h"
#include "db/src/storage/backup.h"
#include "lib/utils/buffer.h"
#include "db/tests/powercut/engine_util.h"
#include "db/tests/powercut/mem_fs_util.h"

namespace restore_powercut_test {
namespace {

using engine::engine::Engine;
using powercut_test::MemFs;
using powercut_test::ScopedFileSystem;
using Key = ::common::common::Key;
using ::common::common::ShipKind;
namespace repl_wal = ::replication::repl_wal;
namespace replica_apply = ::replication::replica_apply;

constexpr const char* kBase = "/rp/data";
constexpr const char* kBackups = "/rp/backups";
constexpr const char* kReplDir = "/rp/data/wals/repl";

// Every append synced: the old data is exactly what was written.
const ::common::config::Config& config() {
  static const ::common::config::Config c = powercut_test::smallEngineConfig(kBase, 0);
  return c;
}

// What a node holds: its documents, where they end, and whether a restore
// marker waits beside its replication log.
struct Held {
  std::map<Key, std::string> docs;
  uint64_t document_lsn = 0;
  bool marked = false;
  bool operator==(const Held&) const = default;
};

std::string describe(const Held& h) {
  std::ostringstream out;
  out << h.docs.size() << " documents to LSN " << h.document_lsn
      << (h.marked ? ", marked restored" : "");
  return out.str();
}

// A command node takes changes from its clients and numbers them itself; a
// query node applies those of its command node under the command node's
// numbers.
enum class Role { Command, Query };

// One node on the simulated file system; started again by start().
class Node {
 public:
  explicit Node(Role role) : role_(role) {}

  utils::Result<void> start() {
    engine_.reset();
    ORV_ASSIGN_OR_RETURN(engine_, Engine::init(config()));
    return {};
  }
  void stop() { engine_.reset(); }
  Engine& engine() { return *engine_; }

  // `count` changes: inserts, updates and deletes of the documents so far,
  // a flush now and then, so that some are in the value logs and some only
  // in the write-ahead log.
  utils::Result<void> change(std::mt19937_64& rng, int count) {
    for (int i = 0; i < count; ++i) {
      const uint64_t dice = rng() % 100;
      const std::string doc = powercut_test::makeDoc(next_ + i, 50 + rng() % 300);
      if (dice < 8) {
        ORV_TRY(role_ == Role::Query ? apply(ShipKind::flush_marker, 0, {}) : engine_->flush());
      } else if (dice < 55 || live_.empty()) {
        ORV_ASSIGN_OR_RETURN(const Key key, insert(doc));
        live_.push_back(key);
        keys_.push_back(key);
      } else if (dice < 85) {
        const Key key = live_[rng() % live_.size()];
        ORV_TRY(role_ == Role::Query ? apply(ShipKind::update, key, doc)
                                     : engine_->put("docs", key, doc));
      } else {
        const size_t at = rng() % live_.size();
        ORV_TRY(role_ == Role::Query ? apply(ShipKind::del, live_[at], {})
                                     : engine_->del("docs", live_[at]));
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    next_ += count;
    if (role_ == Role::Query) ORV_TRY(apply(ShipKind::log_sync, 0, {}));
    return {};
  }

  utils::Result<Held> held(MemFs& fs) {
    Held h;
    for (Key key : keys_) {
      auto got = engine_->get(key);
      if (got) {
        h.docs[key] = *got;
      } else if (got.error() != utils::Error::NotFound) {
        return utils::fail(got.error());
      }
    }
    (void)replica_apply::checkDocuments(*engine_, UINT64_MAX, &h.document_lsn);
    std::string marker;
    h.marked = fs.readFile(std::string(kReplDir) + "/" + std::string(repl_wal::kRestoredFileName),
                           marker);
    return h;
  }

 private:
  utils::Result<void> apply(ShipKind kind, Key key, std::string_view data) {
    const uint64_t lsn = kind == ShipKind::log_sync || kind == ShipKind::flush_marker ? 0 : ++lsn_;
    return replica_apply::applyLogRecord(*engine_, "docs", lsn, key,
                                         1'700'000'000'000 + static_cast<int64_t>(lsn), kind, data);
  }
  utils::Result<Key> insert(const std::string& doc) {
    if (role_ == Role::Command) return engine_->post("docs", doc, /*auto_create=*/true);
    // The store comes before its first document, as a command node sends it.
    if (keys_.empty()) ORV_TRY(apply(ShipKind::create_store, 9, {}));
    const Key key = Key{9} << 112 | Key{4} << 104 | (keys_.size() + 1);
    ORV_TRY(apply(ShipKind::insert, key, doc));
    return key;
  }

  Role role_;
  std::unique_ptr<Engine> engine_;
  std::vector<Key> live_;
  std::vector<Key> keys_;
  int next_ = 0;
  uint64_t lsn_ = 1'000'000;
};

std::string errorText(std::string_view what, utils::Error e) {
  return std::string(what) + ": " + std::string(utils::errorName(e));
}

// Cuts each of `whole` changing calls once by default (more with
// ORV_POWERCUT_SEEDS), the survival modes taking turns, and reports every
// seed whose `check` found a fault.
void sweepCuts(uint64_t whole,
               const std::function<std::string(uint64_t, MemFs::Survival, std::mt19937_64&)>& check) {
  const MemFs::Survival modes[] = {MemFs::Survival::None, MemFs::Survival::Writeback,
                                   MemFs::Survival::Torn};
  const char* const mode_names[] = {"", " (writeback)", " (torn)"};
  for (uint64_t seed : powercut_test::sweepSeeds(whole).seeds) {
    const size_t mode = (seed - 1 + (seed - 1) / whole) % 3;
    std::mt19937_64 rng(seed);
    const std::string f = check(1 + (seed - 1) % whole, modes[mode], rng);
    if (!f.empty()) ADD_FAILURE() << "seed " << seed << mode_names[mode] << ", " << f;
  }
}

// One cut: a node with data, a backup and changes after it is restored
// from that backup, and the power fails after `cut` changing calls of the
// restore and the start that applies it (0: never). The rest of `rng`
// decides what the cut keeps. With `whole` set, no cut is made and the
// calls are counted.
std::string checkCut(Role role, uint64_t cut, MemFs::Survival survival, std::mt19937_64& rng,
                     uint64_t* whole = nullptr) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  Node node(role);
  std::mt19937_64 work(42);
  if (auto s = node.start(); !s) return errorText("start", s.error());
  if (auto c = node.change(work, 24); !c) return errorText("changes before the backup", c.error());
  auto backup = engine::engine::createBackup(node.engine(), kBackups, "");
  if (!backup) return errorText("backup", backup.error());
  auto restored = node.held(fs);
  if (!restored) return errorText("read", restored.error());
  restored->marked = true;
  if (auto c = node.change(work, 16); !c) return errorText("changes after the backup", c.error());
  auto old = node.held(fs);
  if (!old) return errorText("read", old.error());
  if (*old == *restored) return "the changes after the backup changed nothing";
  auto listing = ::common::file_io::listDir(kBackups);
  if (!listing || listing->size() != 1) return "no single backup file";
  const std::string backup_path = std::string(kBackups) + "/" + listing->front().name;

  // The restore is staged while the node runs and applied as it starts;
  // after the cut every call still succeeds, though nothing is kept.
  fs.armCut(cut);
  auto staged = engine::engine::restoreFromBackup(node.engine(), backup_path, kBase);
  if (!staged) return errorText("restore", staged.error());
  // A query node takes no delivery from here on: the start would undo it.
  if (!node.engine().restoreStaged()) return "the staged restore does not hold deliveries back";
  node.stop();
  if (auto s = node.start(); !s) return errorText("start applying the restore", s.error());
  if (node.engine().restoreStaged()) return "the node on its restored data still holds deliveries";
  if (whole != nullptr) {
    *whole = fs.changes();
    auto got = node.held(fs);
    if (!got || !(*got == *restored)) return "the restore without a cut does not hold the backup";
    return {};
  }
  node.stop();
  fs.powerCut(survival, &rng);

  std::ostringstream where;
  where << "cut after " << cut << " changes: ";
  if (auto s = node.start(); !s) return where.str() + errorText("start after the cut", s.error());
  auto got = node.held(fs);
  if (!got) return where.str() + errorText("read after the cut", got.error());
  if (!(*got == *old) && !(*got == *restored)) {
    return where.str() + "holds " + describe(*got) + ", neither the old " + describe(*old) +
           " nor the restored " + describe(*restored);
  }
  auto again = engine::engine::restoreFromBackup(node.engine(), backup_path, kBase);
  if (!again) return where.str() + errorText("restore again", again.error());
  node.stop();
  if (auto s = node.start(); !s) return where.str() + errorText("start after again", s.error());
  auto final_state = node.held(fs);
  if (!final_state || !(*final_state == *restored)) {
    return where.str() + "the restore run again does not hold the backup";
  }
  node.stop();
  return {};
}

class RestorePowerCut : public ::testing::TestWithParam<Role> {};

// Seed s cuts after change 1 + (s - 1) % whole, so the default seeds cut at
// every step once, the survival modes taking turns; more seeds
// (ORV_POWERCUT_SEEDS, from ORV_POWERCUT_FROM, or ORV_POWERCUT_ONLY alone)
// go round again, each step in another mode, with other choices of what
// survives.
TEST_P(RestorePowerCut, NodeHoldsOldOrRestoredData) {
  const Role role = GetParam();
  uint64_t whole = 0;
  {
    std::mt19937_64 unused;
    ASSERT_EQ(checkCut(role, 0, MemFs::Survival::None, unused, &whole), "");
  }
  ASSERT_GT(whole, 0u);
  std::printf("a restore and its start make %llu changing calls\n",
              static_cast<unsigned long long>(whole));
  sweepCuts(whole, [&](uint64_t cut, MemFs::Survival survival, std::mt19937_64& rng) {
    return checkCut(role, cut, survival, rng);
  });
}

INSTANTIATE_TEST_SUITE_P(Nodes, RestorePowerCut, ::testing::Values(Role::Command, Role::Query),
                         [](const auto& info) {
                           return info.param == Role::Command ? "Command" : "Query";
                         });

// ---- the first start of a replicating command node on restored data ------

// The settings of config() for a command node that replicates (its query
// node is never reached: the manager's threads do not run here).
const ::common::config::Config& replicatingConfig() {
  static const ::common::config::Config c = [] {
    ::common::config::Config r = config();
    r.service_type = "command";
    r.replica.enabled = true;
    r.replica.address = "127.0.0.1";
    r.replica.port = 9;
    return r;
  }();
  return c;
}

// A start of a replicating command node in the server's order: the staged
// restore applied, the replication manager (which drops the log of the
// history the restore undid), the engine, and the restored end noted.
struct ReplicatingNode {
  std::unique_ptr<::replication::replication::ReplicationManager> manager;
  std::unique_ptr<Engine> engine;  // released first

  utils::Result<void> start() {
    stop();
    const auto& c = replicatingConfig();
    ORV_TRY(engine::engine::applyPendingRestore(c));
    ORV_ASSIGN_OR_RETURN(manager, ::replication::replication::ReplicationManager::init(c));
    auto* m = manager.get();
    engine::engine::ReplicationLog log{
        .resume = [m](uint64_t lsn) { return m->resume(lsn); },
        .sync = [m] { return m->sync(); },
        .opened = [m](uint64_t lsn) { return m->opened(lsn); }};
    ORV_ASSIGN_OR_RETURN(engine, Engine::init(c, [m](const auto& r) { m->ship(r); }, log));
    return m->noteRestoredPosition(engine->db().wal().currentLSN());
  }
  void stop() {
    engine.reset();
    manager.reset();
  }
};

// What the replication folder says of the restore: the marker, the file
// beside it, the checkpoint, and whether log files are left.
std::string replicationState(MemFs& fs) {
  std::string out;
  for (std::string_view name : {repl_wal::kRestoredFileName, repl_wal::kRestoredShippedFileName,
                                std::string_view("CHECKPOINT")}) {
    std::string text = "<none>";
    (void)fs.readFile(std::string(kReplDir) + "/" + std::string(name), text);
    out += std::string(name) + "=" + text + ";";
  }
  auto files = repl_wal::listFileNumbers(kReplDir);
  out += files ? std::to_string(files->size()) + " log files" : "unlisted";
  return out;
}

// A command node's data is restored from a backup taken at LSN E, while
// its replication log had delivered changes up to E - 6 and held E - 4,
// E - 2, a flush marker stamped E (its log's newest LSN, a sequence step
// that is never shipped) and E + 2 (after the backup). The power fails
// after `cut` changing calls of the first start on the restored data (0:
// never). The next start must end where an uncut one does: the marker at
// E, beside it E - 2 (the newest change handed over that the restored data
// holds), the log dropped and starting after E.
std::string checkReplicatingCut(uint64_t cut, MemFs::Survival survival, std::mt19937_64& rng,
                                std::string* uncut) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  Node node(Role::Command);
  std::mt19937_64 work(7);
  if (auto s = node.start(); !s) return errorText("start", s.error());
  if (auto c = node.change(work, 24); !c) return errorText("changes before the backup", c.error());
  const uint64_t end = node.engine().db().wal().currentLSN();
  if (end < 8) return "too few changes";
  if (!engine::engine::createBackup(node.engine(), kBackups, "")) return "no backup";
  if (auto c = node.change(work, 8); !c) return errorText("changes after the backup", c.error());
  {
    // The replication log as the node kept it.
    repl_wal::ReplWalConfig wal_config;
    wal_config.dir_path = kReplDir;
    auto wal = repl_wal::ReplWal::open(wal_config);
    if (!wal) return errorText("replication log", wal.error());
    utils::buffer::Buffer buf(1024);
    const struct {
      ShipKind kind;
      uint64_t lsn;
    } held[] = {{ShipKind::insert, end - 4}, {ShipKind::update, end - 2},
                {ShipKind::flush_marker, end}, {ShipKind::insert, end + 2}};
    for (const auto& h : held) {
      auto packet = ::replication::replication::encodeShipWal(
          {.doc_id = Key{9} << 112, .store_ns = "docs", .lsn = h.lsn, .data = "d",
           .op_kind = h.kind},
          buf);
      if (!packet || !(*wal)->append(*packet)) return "the replication log takes no record";
    }
    if (!(*wal)->flush()) return "the replication log does not sync";
    if (!(*wal)->checkpoint(2, end - 6)) return "no checkpoint";
  }
  auto listing = ::common::file_io::listDir(kBackups);
  if (!listing || listing->size() != 1) return "no single backup file";
  const std::string backup_path = std::string(kBackups) + "/" + listing->front().name;
  if (!engine::engine::restoreFromBackup(node.engine(), backup_path, kBase)) return "no restore";
  node.stop();

  const std::string want = "RESTORED=lsn " + std::to_string(end) + "\n;RESTORED_SHIPPED=lsn " +
                           std::to_string(end - 2) +
                           "\n;CHECKPOINT={\"file_seq\":0, \"last_flushed_lsn\":" +
                           std::to_string(end) + "};0 log files";
  fs.armCut(cut);
  ReplicatingNode replicating;
  if (auto s = replicating.start(); !s) return errorText("first start", s.error());
  replicating.stop();
  if (uncut != nullptr) {
    *uncut = std::to_string(fs.changes());
    const std::string got = replicationState(fs);
    return got == want ? std::string() : "an uncut start leaves " + got + ", not " + want;
  }
  fs.powerCut(survival, &rng);
  std::ostringstream where;
  where << "cut after " << cut << " changes: ";
  // Once more after the start that completes it: nothing changes then.
  for (int start = 0; start < 2; ++start) {
    if (auto s = replicating.start(); !s) {
      return where.str() + errorText("start after the cut", s.error());
    }
    replicating.stop();
    if (const std::string got = replicationState(fs); got != want) {
      return where.str() + "start " + std::to_string(start + 1) + " leaves " + got + ", not " +
             want;
    }
  }
  return {};
}

// Seeds as in RestorePowerCut: each step of the first start cut once by
// default, the survival modes taking turns; more with ORV_POWERCUT_SEEDS.
TEST(RestoredReplicationPowerCut, FirstStartKeepsWhatTheQueryNodeMustHold) {
  std::string whole_text;
  {
    std::mt19937_64 unused;
    ASSERT_EQ(checkReplicatingCut(0, MemFs::Survival::None, unused, &whole_text), "");
  }
  const uint64_t whole = std::stoull(whole_text);
  ASSERT_GT(whole, 0u);
  sweepCuts(whole, [&](uint64_t cut, MemFs::Survival survival, std::mt19937_64& rng) {
    return checkReplicatingCut(cut, survival, rng, nullptr);
  });
}

// The file beside the restore marker (or "<none>"), and the marker.
std::string restoreMarks(MemFs& fs) {
  std::string out;
  for (std::string_view name : {repl_wal::kRestoredFileName, repl_wal::kRestoredShippedFileName}) {
    std::string text = "<none>";
    (void)fs.readFile(std::string(kReplDir) + "/" + std::string(name), text);
    out += std::string(name) + "=" + text + ";";
  }
  return out;
}

// A replicating command node is rolled back to a backup B1 (taken at E1,
// its log holding E1 - 2 as in checkReplicatingCut); its query node never
// shows it holds nothing beyond E1, so the check stays pending. It then
// takes writes and sequence steps and is rolled back again, while that
// check is pending: with `to_later`, to a backup B2 taken since (ending
// past E1, holding writes never shipped), else to B1 once more. The power
// fails after `cut` changing calls of the second restore's staging and the
// start that applies it. The node holds its old data or the restored one;
// on its old data the first restore's marks stand as they were, and the
// second restore run again completes; on the restored data (after a
// second start too) the marks are those of an uncut run: to B2 "apart"
// (only the same backup on the query node passes), to B1 the newest
// change handed over up to E1, E1 - 2.
std::string checkSecondRestoreCut(bool to_later, uint64_t cut, MemFs::Survival survival,
                                  std::mt19937_64& rng, std::string* uncut) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  uint64_t first_end = 0;
  {
    Node node(Role::Command);
    std::mt19937_64 work(11);
    if (auto s = node.start(); !s) return errorText("start", s.error());
    if (auto c = node.change(work, 12); !c) return errorText("changes before B1", c.error());
    first_end = node.engine().db().wal().currentLSN();
    if (!engine::engine::createBackup(node.engine(), kBackups, "")) return "no backup B1";
    if (auto c = node.change(work, 4); !c) return errorText("changes after B1", c.error());
    repl_wal::ReplWalConfig wal_config;
    wal_config.dir_path = kReplDir;
    auto wal = repl_wal::ReplWal::open(wal_config);
    if (!wal) return errorText("replication log", wal.error());
    utils::buffer::Buffer buf(1024);
    for (uint64_t lsn : {first_end - 2, first_end + 2}) {
      auto packet = ::replication::replication::encodeShipWal(
          {.doc_id = Key{9} << 112, .store_ns = "docs", .lsn = lsn, .data = "d",
           .op_kind = ShipKind::insert},
          buf);
      if (!packet || !(*wal)->append(*packet)) return "the replication log takes no record";
    }
    if (!(*wal)->flush() || !(*wal)->checkpoint(2, first_end - 6)) return "no log";
    auto listing = ::common::file_io::listDir(kBackups);
    if (!listing || listing->size() != 1) return "no single backup file";
    if (!engine::engine::restoreFromBackup(node.engine(),
                                           std::string(kBackups) + "/" + listing->front().name,
                                           kBase)) {
      return "no first restore";
    }
  }
  const std::string b1 = [] {
    auto listing = ::common::file_io::listDir(kBackups);
    return listing && listing->size() == 1 ? std::string(kBackups) + "/" + listing->front().name
                                           : std::string();
  }();
  ReplicatingNode replicating;
  if (auto s = replicating.start(); !s) return errorText("start on B1", s.error());
  const std::string pending = restoreMarks(fs);
  const std::string first_marks = "RESTORED=lsn " + std::to_string(first_end) +
                                  "\n;RESTORED_SHIPPED=lsn " + std::to_string(first_end - 2) +
                                  "\n;";
  if (pending != first_marks) return "the first restore leaves " + pending;
  // Writes and sequence steps the pending check keeps from the query node.
  for (int i = 0; i < 3; ++i) {
    if (!replicating.engine->post("docs", powercut_test::makeDoc(100 + i, 40), true)) {
      return "no write after B1";
    }
  }
  for (int i = 0; i < 5; ++i) {
    if (!replicating.engine->nextSequence("q")) return "no sequence step";
  }
  const std::string b2_dir = std::string(kBackups) + "2";
  const uint64_t second_end = replicating.engine->db().wal().currentLSN();
  if (!engine::engine::createBackup(*replicating.engine, b2_dir, "")) return "no backup B2";
  std::string target = b1;
  if (to_later) {
    auto listing = ::common::file_io::listDir(b2_dir);
    if (!listing || listing->size() != 1) return "no single backup B2";
    target = b2_dir + "/" + listing->front().name;
  }
  const uint64_t target_end = to_later ? second_end : first_end;
  const std::string want =
      "RESTORED=lsn " + std::to_string(target_end) + "\n;RESTORED_SHIPPED=" +
      (to_later ? std::string("apart\n") : "lsn " + std::to_string(first_end - 2) + "\n") + ";";

  fs.armCut(cut);
  if (!engine::engine::restoreFromBackup(*replicating.engine, target, kBase)) {
    return "no second restore";
  }
  replicating.stop();
  if (auto s = replicating.start(); !s) return errorText("start on the second restore", s.error());
  const bool restored = replicating.engine->db().wal().currentLSN() == target_end;
  replicating.stop();
  if (uncut != nullptr) {
    *uncut = std::to_string(fs.changes());
    const std::string got = restoreMarks(fs);
    if (!restored) return "an uncut run does not hold the second backup";
    return got == want ? std::string() : "an uncut run leaves " + got + ", not " + want;
  }
  fs.powerCut(survival, &rng);
  std::ostringstream where;
  where << "cut after " << cut << " changes: ";
  for (int start = 0; start < 3; ++start) {
    if (auto s = replicating.start(); !s) {
      return where.str() + errorText("start after the cut", s.error());
    }
    const uint64_t lsn = replicating.engine->db().wal().currentLSN();
    const std::string got = restoreMarks(fs);
    if (lsn != target_end) {
      // The old data: the first restore's check is pending as before.
      if (got != first_marks) return where.str() + "the old data with " + got;
      if (start == 2) return where.str() + "the restore run again is not applied";
      if (!engine::engine::restoreFromBackup(*replicating.engine, target, kBase)) {
        return where.str() + "no restore again";
      }
    } else if (got != want) {
      return where.str() + "start " + std::to_string(start + 1) + " leaves " + got + ", not " +
             want;
    }
    replicating.stop();
  }
  return {};
}

// Seeds as in RestorePowerCut, for a second restore to a later backup (the
// same backup again resolves as the table of repl_wal_test shows; its
// marks are checked here once, uncut).
TEST(RestoredReplicationPowerCut, SecondRestoreWhileTheCheckIsPendingKeepsWhatItKnew) {
  {
    std::mt19937_64 unused;
    std::string whole_text;
    EXPECT_EQ(checkSecondRestoreCut(/*to_later=*/false, 0, MemFs::Survival::None, unused,
                                    &whole_text),
              "");
  }
  std::string whole_text;
  {
    std::mt19937_64 unused;
    ASSERT_EQ(checkSecondRestoreCut(/*to_later=*/true, 0, MemFs::Survival::None, unused,
                                    &whole_text),
              "");
  }
  const uint64_t whole = std::stoull(whole_text);
  ASSERT_GT(whole, 0u);
  sweepCuts(whole, [&](uint64_t cut, MemFs::Survival survival, std::mt19937_64& rng) {
    return checkSecondRestoreCut(/*to_later=*/true, cut, survival, rng, nullptr);
  });
}

// A node restored from a backup ends exactly where the backup does, whatever
// its last change was, a catalog removal or a sequence step among them
// (neither leaves its number in the data files); its next change, after a
// restart too, is numbered after it, never like one the backup holds.
TEST(RestoredEnd, CountsTheBackupsLastChangeWhateverItWas) {
  using Tail = utils::Result<void> (*)(Engine&);
  const struct {
    const char* name;
    Tail tail;
  } cases[] = {
      {"a document",
       [](Engine& e) -> utils::Result<void> {
         ORV_TRY(e.post("s", powercut_test::makeDoc(7, 10), /*auto_create=*/true));
         return {};
       }},
      {"a new store",
       [](Engine& e) -> utils::Result<void> {
         ORV_TRY(e.createStore("n2", std::nullopt));
         return {};
       }},
      {"a store drop", [](Engine& e) { return e.dropStoreWithLocks("t"); }},
      {"an index drop", [](Engine& e) { return e.dropIndexWithLocks("s.n"); }},
      {"a sequence step",
       [](Engine& e) -> utils::Result<void> {
         ORV_TRY(e.nextSequence("q"));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    ScopedFileSystem installed(fs);
    Node node(Role::Command);
    ASSERT_TRUE(node.start().has_value());
    Engine& e = node.engine();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(e.post("s", powercut_test::makeDoc(i, 20), true).has_value());
      ASSERT_TRUE(e.post("t", powercut_test::makeDoc(i, 20), true).has_value());
    }
    ASSERT_TRUE(e.createIndex("s.n", "n", proto::operation::FieldType::I64).has_value());
    ASSERT_TRUE(c.tail(e).has_value());
    const uint64_t end = e.db().wal().currentLSN();
    ASSERT_TRUE(engine::engine::createBackup(e, kBackups, "").has_value());
    auto listing = ::common::file_io::listDir(kBackups);
    ASSERT_TRUE(listing && listing->size() == 1);
    ASSERT_TRUE(engine::engine::restoreFromBackup(
                    e, std::string(kBackups) + "/" + listing->front().name, kBase)
                    .has_value());
    node.stop();
    ASSERT_TRUE(node.start().has_value());
    EXPECT_EQ(node.engine().db().wal().currentLSN(), end);
    ASSERT_TRUE(node.engine().post("s", powercut_test::makeDoc(9, 20), true).has_value());
    EXPECT_EQ(node.engine().db().wal().currentLSN(), end + 1);
    node.stop();
    ASSERT_TRUE(node.start().has_value());
    EXPECT_EQ(node.engine().db().wal().currentLSN(), end + 1);
  }
}

// One cut of a rollback recorded over a damaged branch-point file that a
// history file of an earlier build (which did not say the node rolled back)
// stands beside. The power fails after `cut` changing calls (0: never).
// Whatever the cut keeps: the damaged bytes stay whole under a name
// (the file's, or one set aside; twice at most where a power cut kept both
// names of its rename), a backup of the first history counts as
// past a branch point, and the rollback recorded again (a start run again)
// leaves a file that says its earlier points were lost.
std::string checkDamagedBranchesCut(uint64_t cut, MemFs::Survival survival,
                                    std::mt19937_64& rng, uint64_t* whole) {
  MemFs fs;
  ScopedFileSystem installed(fs);
  if (!::common::file_io::makePath(kReplDir)) return "no folder";
  const repl_wal::HistoryId first = 0x1111, left = 0x2222, current = 0x3333;
  const std::string spoiled = "100 2000 " + storage::backup::historyText(left) + "60 3000 " +
                              storage::backup::historyText(current) + "60 x";
  if (!repl_wal::replaceFile(kReplDir, repl_wal::kBranchesFileName, spoiled) ||
      !repl_wal::replaceFile(kReplDir, repl_wal::kHistoryFileName,
                             storage::backup::historyText(current))) {
    return "no files";
  }
  // Which files hold the damaged bytes now.
  auto keepers = [&] {
    int n = 0;
    auto listing = ::common::file_io::listDir(kReplDir);
    if (!listing) return -1;
    for (const auto& e : *listing) {
      std::string text;
      if (e.name.starts_with(repl_wal::kBranchesFileName) && !e.name.ends_with(".tmp") &&
          fs.readFile(std::string(kReplDir) + "/" + e.name, text) && text == spoiled) {
        ++n;
      }
    }
    return n;
  };
  fs.armCut(cut);
  (void)repl_wal::recordBranch(kReplDir, 80, 7000);  // cut short anywhere
  if (whole != nullptr) {
    *whole = fs.changes();
  } else {
    fs.powerCut(survival, &rng);
  }
  std::ostringstream where;
  where << "cut after " << cut << " changes: ";
  for (int run = 0; run < 2; ++run) {
    // A rename a power cut left half done may keep them twice; never none.
    if (keepers() < 1) return where.str() + "the damaged bytes are lost";
    auto crossing = repl_wal::crossingOf(kReplDir, first, 10);
    if (!crossing) return where.str() + errorText("crossingOf", crossing.error());
    if (!crossing->crosses) return where.str() + "a backup of the first history fits";
    auto recorded = repl_wal::recordBranch(kReplDir, 80, 7000);
    if (!recorded) return where.str() + errorText("recordBranch again", recorded.error());
    std::string text;
    if (!fs.readFile(std::string(kReplDir) + "/" + std::string(repl_wal::kBranchesFileName),
                     text) ||
        !text.starts_with(repl_wal::kLostBranchesLine)) {
      return where.str() + "the new file does not say points were lost: " + text;
    }
  }
  return {};
}

TEST(BranchPointsPowerCut, DamagedFileIsNeverLostNorReadAsNoRollback) {
  uint64_t whole = 0;
  {
    std::mt19937_64 unused;
    ASSERT_EQ(checkDamagedBranchesCut(0, MemFs::Survival::None, unused, &whole), "");
  }
  ASSERT_GT(whole, 0u);
  sweepCuts(whole, [&](uint64_t cut, MemFs::Survival survival, std::mt19937_64& rng) {
    return checkDamagedBranchesCut(cut, survival, rng, nullptr);
  });
}

}  // namespace
}  // namespace restore_powercut_test
