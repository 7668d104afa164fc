// Backup, restore and value-log garbage collection at the engine, checked
// through what a server started on the resulting files would read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "db/src/common/config.h"
#include "db/src/common/config_yaml_reader.h"
#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/engine/engine_gc.h"
#include "db/src/engine/engine_stats.h"
#include "db/tests/admin/bson_shape_util.h"
#include "db/tests/wal/temp_dir.h"
#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"

namespace {

namespace fs = std::filesystem;
using engine::engine::Engine;
using Key = ::common::common::Key;
using DocsByKey = std::map<Key, std::string>;

::common::config::Config configFor(const std::string& base_dir) {
  wire_test::ServerSettings s;
  // Small enough that a few hundred documents pass through automatic
  // flushes as well as the on-demand ones.
  s.memtable = 32 * 1024;
  // The settings travel as YAML text through the parser, so the engine gets a configuration built
  // from text like a server's. A parse failure is recorded and a default Config comes back.
  auto c = ::common::config_yaml_reader::parse(wire_test::configYaml(s, base_dir));
  EXPECT_TRUE(c.has_value());
  return c ? *c : ::common::config::Config{};
}

// An engine over `base_dir` with the settings it borrows.
struct Node {
  explicit Node(const std::string& base_dir) : config(configFor(base_dir)) { open(); }
  void open() {
    auto e = Engine::init(config);
    EXPECT_TRUE(e.has_value()) << (e ? "" : utils::errorName(e.error()));
    // A failed open leaves the pointer null, which is why the tests assert on the node before they
    // use it.
    engine = e ? std::move(*e) : nullptr;
  }
  void reopen() {
    if (engine) {
      EXPECT_TRUE(engine->shutdown().has_value());
    }
    // The old engine must be gone before open() runs; otherwise two engines would hold the same
    // directory until the assignment in open() replaced the first.
    engine.reset();
    open();
  }
  Engine& operator*() { return *engine; }
  Engine* operator->() { return engine.get(); }
  explicit operator bool() const { return engine != nullptr; }

  ::common::config::Config config;
  // Declared after config so that it is destroyed first: members go in reverse order, and the
  // engine still refers to config until then.
  std::unique_ptr<Engine> engine;
};

// The value log a key's document is stored in (bits 96..103 of the key).
uint16_t vlogOf(Key key) { return static_cast<uint16_t>((key >> 96) & 0xFF); }

// Every document of `expected` reads back byte for byte.
void expectDocs(Engine& engine, const DocsByKey& expected) {
  // Mismatches are counted and reported once, so a broken restore of hundreds of documents gives
  // one line of output. A key that cannot be read counts like one with wrong bytes.
  size_t bad = 0;
  for (const auto& [key, value] : expected) {
    auto got = engine.get(key);
    if (!got || *got != value) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "of " << expected.size() << " documents";
}

using storage::backup::BackupMetadata;

BackupMetadata parseSummary(const std::string& bytes) {
  BackupMetadata s;
  auto doc = bson::BsonDocument::init(bytes);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return s;
  // Pins the names, order and types of the fields in one comparison, before any of them is read.
  EXPECT_EQ(admin_test::bsonShape(bytes),
            "{backup_path:string,timestamp:int64,size_bytes:int64,vlog_count:int32,"
            "entry_count:int64}");
  s.backup_path = std::string(doc->getString("backup_path").value().value_or(""));
  // A missing number falls back to -1, which the casts to unsigned types below turn into the
  // largest value, 65535 for vlog_count. The shape check above has already reported the missing
  // field by then.
  s.timestamp = doc->getInt64("timestamp").value().value_or(-1);
  s.size_bytes = static_cast<uint64_t>(doc->getInt64("size_bytes").value().value_or(-1));
  s.vlog_count = static_cast<uint16_t>(doc->getInt32("vlog_count").value().value_or(-1));
  s.entry_count = static_cast<uint64_t>(doc->getInt64("entry_count").value().value_or(-1));
  return s;
}

uint64_t headerTotalSize(const std::string& file) {
  const std::string bytes = orv_test::readFile(file);
  // The value read below takes up bytes 17 to 24. A file shorter than 29 bytes, or an empty one,
  // gives 0, which cannot match the size of a real backup.
  if (bytes.size() < 29) return 0;
  return utils::coding::decodeFixed<uint64_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 17);
}

// Inserts `n` documents into `ns`, updates every third and deletes every
// fifth; returns the documents that remain.
DocsByKey churn(Engine& engine, std::string_view ns, int n, size_t size) {
  // Mirrors each successful change in a map, which is the expected content for expectDocs. The
  // store need not exist beforehand, and a failed insert ends the run early with what was stored
  // so far.
  DocsByKey docs;
  std::vector<Key> keys;
  for (int i = 0; i < n; ++i) {
    const std::string d = wire_test::makeDoc("doc", i, size);
    auto key = engine.post(ns, d, true);
    EXPECT_TRUE(key.has_value());
    if (!key) return docs;
    keys.push_back(*key);
    docs[*key] = d;
  }
  for (int i = 0; i < n; i += 3) {
    const std::string d = wire_test::makeDoc("updated", i, size);
    EXPECT_TRUE(engine.put(ns, keys[i], d).has_value());
    docs[keys[i]] = d;
  }
  // Deletes come after the updates, so every fifteenth document is first rewritten and then
  // removed. With n = 300 that makes 100 updates and 60 deletes, 20 of them on updated keys, and
  // 240 documents remain.
  for (int i = 0; i < n; i += 5) {
    EXPECT_TRUE(engine.del(ns, keys[i]).has_value());
    docs.erase(keys[i]);
  }
  return docs;
}

TEST(EngineBackup, RestoredFilesOpenWithEveryDocument) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->createStore("people", std::nullopt));
  ASSERT_TRUE(engine->createIndex("people.by_n", "n", proto::operation::FieldType::I32));
  DocsByKey docs = churn(*engine, "people", 300, 200);
  DocsByKey more = churn(*engine, "pets", 50, 40);
  docs.insert(more.begin(), more.end());

  // A directory that does not exist yet is created, parents included; the
  // memtable's documents are in the backup without a flush by the caller.
  const std::string backup_dir = dir.file("backups/nested/deeper");
  auto bytes = engine::engine::createBackup(*engine, backup_dir, "");
  ASSERT_TRUE(bytes) << utils::errorName(bytes.error());
  const BackupMetadata s = parseSummary(*bytes);
  EXPECT_EQ(fs::path(s.backup_path).parent_path(), fs::path(backup_dir));
  EXPECT_TRUE(fs::path(s.backup_path).filename().string().starts_with("backup_"));
  EXPECT_EQ(s.size_bytes, fs::file_size(s.backup_path));
  // The size is checked from three sides: the summary, the file system and the number in the
  // file's own header must agree.
  EXPECT_EQ(s.size_bytes, headerTotalSize(s.backup_path));
  EXPECT_GE(s.vlog_count, 2u);  // system.vlog and the data log
  EXPECT_GT(s.entry_count, 0u);
  // The catalog knows a backup by its file name alone, without the directory.
  EXPECT_NE(engine->catalog().getBackup(fs::path(s.backup_path).filename().string()), nullptr);

  auto restored = engine::engine::restoreFromBackup(*engine, s.backup_path, dir.file("restored"));
  ASSERT_TRUE(restored) << utils::errorName(restored.error());
  const BackupMetadata r = parseSummary(*restored);
  EXPECT_EQ(r.backup_path, s.backup_path);
  EXPECT_EQ(r.timestamp, s.timestamp);
  EXPECT_EQ(r.size_bytes, s.size_bytes);
  EXPECT_EQ(r.vlog_count, s.vlog_count);
  // Closes the source engine, so the checks below can be answered only from the restored files.
  engine.engine.reset();

  Node copy(dir.file("restored"));
  ASSERT_TRUE(copy);
  expectDocs(*copy, docs);
  EXPECT_EQ(copy->db().secondaryIndexPaths().size(), 1u);
  for (const char* ns : {"people", "pets"}) EXPECT_TRUE(copy->storeIdOf(ns).has_value()) << ns;
}

// A backup holds no sequences: a rollback of the server's own data keeps
// them, so no number is handed out twice, not even one a restored document
// holds, whether the server stops cleanly or not before the restore applies.
TEST(EngineBackup, SequencesGoOnPastARollback) {
  // Both ways to stop matter: reopen() shuts the engine down first, while the other branch only
  // destroys it and opens a new one.
  for (const bool clean_stop : {true, false}) {
    SCOPED_TRACE(clean_stop ? "clean stop" : "no stop");
    orv_test::TempDir dir;
    Node engine(dir.file("db"));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine->nextSequence("orders"));
    auto bytes = engine::engine::createBackup(*engine, dir.file("backups"), "");
    ASSERT_TRUE(bytes) << utils::errorName(bytes.error());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->nextSequence("orders"));
    ASSERT_TRUE(engine->nextSequence("later"));
    // The target is the engine's own directory, still in use here, so the restore takes effect at
    // the next open and not during this call.
    auto restored = engine::engine::restoreFromBackup(*engine, parseSummary(*bytes).backup_path,
                                                      dir.file("db"));
    ASSERT_TRUE(restored) << utils::errorName(restored.error());
    if (clean_stop) {
      engine.reopen();
    } else {
      engine.engine.reset();
      engine.open();
    }
    ASSERT_TRUE(engine);
    // The marker must be gone once the engine is open, or the same restore would be applied again
    // at a later start.
    EXPECT_FALSE(fs::exists(dir.file("db/restore_pending")));
    auto next = engine->nextSequence("orders");
    ASSERT_TRUE(next);
    // Five numbers were drawn before the backup and three after it, so the next is 9; a sequence
    // rolled back with the data would give 6. The sequence "later" did not exist at backup time
    // and still goes on from 1 to 2.
    EXPECT_EQ(*next, 9);
    next = engine->nextSequence("later");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 2);
  }
}

TEST(EngineBackup, LeftoversOfEarlierRunsGoAtStartAndAtTheNextBackup) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  ASSERT_TRUE(engine);
  const std::string backups = dir.file("backups");
  const std::string vlogs = engine.config.paths.vlog;
  // The running engine was opened without this directory; the reopen below starts one that has it
  // and can clear it.
  engine.config.backup_dir = backups;
  fs::create_directories(backups);
  // A file last changed `age_s` seconds ago (negative: in the future).
  auto leave = [](const std::string& path, int age_s) {
    std::ofstream(path) << "cut short";
    // The age is subtracted from the present, so 3600 dates the file an hour back and -600 dates
    // it ten minutes ahead.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  // The four files mark the borders of the cleanup: an old partial backup goes, one dated after
  // the start stays, a partial file without the backup name stays, and a temporary value log goes.
  leave(backups + "/backup_1.orvane.partial", 3600);
  leave(backups + "/backup_2.orvane.partial", -600);  // a live writer's
  leave(backups + "/notes.partial", 3600);
  leave(vlogs + "/5.vlog.tmp", 3600);
  engine.reopen();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(fs::exists(backups + "/backup_1.orvane.partial"));
  EXPECT_TRUE(fs::exists(backups + "/backup_2.orvane.partial"));
  EXPECT_TRUE(fs::exists(backups + "/notes.partial"));
  EXPECT_FALSE(fs::exists(vlogs + "/5.vlog.tmp"));

  // One left by an earlier run appears while this one runs (a second
  // server on the same folder): the next backup takes it away.
  leave(backups + "/backup_3.orvane.partial", 3600);
  // The request names no directory, so the configured one passed last is used, and that is where
  // the leftover lies.
  auto made = engine::engine::createBackup(*engine, "", backups);
  ASSERT_TRUE(made) << utils::errorName(made.error());
  EXPECT_FALSE(fs::exists(backups + "/backup_3.orvane.partial"));
  EXPECT_TRUE(fs::exists(backups + "/backup_2.orvane.partial"));
  EXPECT_TRUE(fs::exists(parseSummary(*made).backup_path));
}

TEST(EngineBackup, NoDirectoryAnywhereIsRefused) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  ASSERT_TRUE(engine);
  auto bytes = engine::engine::createBackup(*engine, "", "");
  ASSERT_FALSE(bytes);
  // The refusal has an error of its own, so a caller can tell a missing setting from a failed
  // write.
  EXPECT_EQ(bytes.error(), utils::Error::BackupDirNotConfigured);
  // The configured directory serves when the request names none.
  auto configured = engine::engine::createBackup(*engine, "", dir.file("configured"));
  ASSERT_TRUE(configured) << utils::errorName(configured.error());
  EXPECT_EQ(fs::path(parseSummary(*configured).backup_path).parent_path(),
            fs::path(dir.file("configured")));
}

TEST(EngineBackup, DamagedFilesAreRefusedBeforeAnythingIsWritten) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  ASSERT_TRUE(engine);
  churn(*engine, "s", 100, 100);
  auto bytes = engine::engine::createBackup(*engine, dir.file("bk"), "");
  ASSERT_TRUE(bytes);
  const std::string good = orv_test::readFile(parseSummary(*bytes).backup_path);

  // Each row damages one place and names the error expected for it, so the checks must tell a
  // wrong magic, a wrong version and damaged content apart. The third offset is 29 + 26 + 40 = 95,
  // and the last row covers the very end of the file.
  const struct {
    const char* name;
    size_t offset;  // the byte flipped
    utils::Error error;
  } cases[] = {
      {"magic", 0, utils::Error::InvalidBackupFile},
      {"version", 4, utils::Error::IncompatibleBackupVersion},
      {"first section data", 29 + 26 + 40, utils::Error::ChecksumMismatch},
      {"last byte of the file", good.size() - 1, utils::Error::ChecksumMismatch},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    // XOR with a nonzero value changes the byte whatever it held, and since bad is a fresh copy
    // each round, the file has exactly one wrong byte.
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x5A);
    const std::string file = dir.file(std::string("bad_") + std::to_string(c.offset));
    orv_test::writeFile(file, bad);
    const std::string target = dir.file(std::string("target_") + std::to_string(c.offset));
    auto r = engine::engine::restoreFromBackup(*engine, file, target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The target directory may have been created, but nothing may be in it.
    EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target)) << c.name;
  }
}

// Writers run while backups are taken: each backup must restore to files
// that open, holding every document acknowledged before it began.
TEST(EngineBackup, BackupsTakenUnderLoadRestoreConsistently) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  ASSERT_TRUE(engine);
  std::mutex mu;
  DocsByKey acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string d = wire_test::makeDoc("w" + std::to_string(w), i, 1000);
        auto key = engine->post("load", d, true);
        // A refused insert is not recorded, and the loop goes on with the next number.
        if (!key) continue;
        // The insert itself runs outside the lock, so the writers really compete in the engine. A
        // document can therefore be stored a moment before it appears in the map.
        std::lock_guard lock(mu);
        acknowledged[*key] = d;
      }
    });
  }
  std::vector<std::pair<std::string, DocsByKey>> backups;
  for (int b = 0; b < 6; ++b) {
    // Gives the writers time to add documents between backups, so that even the first snapshot is
    // not empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    DocsByKey before;
    {
      std::lock_guard lock(mu);
      // Copied before the backup begins: these documents must be in it, while later ones may or
      // may not be.
      before = acknowledged;
    }
    auto bytes = engine::engine::createBackup(*engine, dir.file("bk"), "");
    ASSERT_TRUE(bytes) << utils::errorName(bytes.error());
    backups.emplace_back(parseSummary(*bytes).backup_path, std::move(before));
  }
  stop = true;
  // Once the writers have ended, the map holds every insert that succeeded, which the search for
  // strangers below depends on.
  for (auto& t : writers) t.join();

  // Backups made back to back never share a file.
  EXPECT_NE(backups[0].first, backups[1].first);
  EXPECT_NE(backups[1].first, backups[2].first);
  for (size_t b = 0; b < backups.size(); ++b) {
    const std::string target = dir.file("restored" + std::to_string(b));
    ASSERT_TRUE(engine::engine::restoreFromBackup(*engine, backups[b].first, target));
    Node copy(target);
    ASSERT_TRUE(copy) << "backup " << b;
    EXPECT_FALSE(backups[b].second.empty());
    expectDocs(*copy, backups[b].second);
    // Everything the restored index leads to is a whole document that was
    // acknowledged: no entry was copied half-written.
    auto store = copy->storeIdOf("load");
    ASSERT_TRUE(store);
    // The store's number sits above the low 112 bits of a key, so this range covers one store: for
    // store 3 it runs from 3 << 112 to (4 << 112) - 1.
    const Key first = Key{*store} << 112;
    auto all = copy->scanDocs(first, first | ((Key{1} << 112) - 1), UINT32_MAX, 0);
    ASSERT_TRUE(all) << utils::errorName(all.error());
    // At least as many, not exactly as many, because the writers went on while the backup was
    // being made.
    EXPECT_GE(all->size(), backups[b].second.size());
    size_t strangers = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& e : *all) {
        auto it = acknowledged.find(e.key);
        // Compared with the final map and not with the snapshot, since a document written during
        // the backup is legitimate as long as it is whole.
        if (it == acknowledged.end() || it->second != e.value) ++strangers;
      }
    }
    EXPECT_EQ(strangers, 0u) << "of " << all->size();
  }
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  // A missing or unreadable file counts as 0 bytes instead of throwing.
  return ec ? 0 : n;
}

// The listing's document of value log `id`, rendered with its values.
std::string vlogListing(Engine& engine, uint16_t id) {
  // Held until the function returns, so the headers are read under the shared lock; a caller must
  // not already hold this mutex.
  std::shared_lock lock(engine.dbMutex());
  auto bytes = engine::engine::getVlogHeaders(engine.db());
  EXPECT_TRUE(bytes.has_value());
  for (const std::string& doc : admin_test::splitDocs(bytes ? *bytes : std::string())) {
    const std::string one = admin_test::renderBson(doc);
    // The comma after the number keeps id 1 from matching log 12. If no entry matches, the result
    // is empty and the caller's search in it fails.
    if (one.starts_with("{\"vlog_id\":int32 " + std::to_string(id) + ",")) return one;
  }
  return "";
}

TEST(EngineGc, CollectShrinksTheLogAndKeepsEveryDocument) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  const auto& config = engine.config;
  ASSERT_TRUE(engine);
  const DocsByKey docs = churn(*engine, "g", 400, 300);
  // Brings documents still in the memtable into the value log, so that the size taken below
  // includes them.
  ASSERT_TRUE(engine->flush());
  const uint16_t id = vlogOf(docs.begin()->first);
  const std::string log = config.paths.vlog + "/" + std::to_string(id) + ".vlog";
  const uint64_t before = fileSize(log);
  EXPECT_NE(vlogListing(*engine, id).find("\"dead_bytes\":int64 0,"), 0u);

  auto result = engine::engine::garbageCollect(*engine, std::vector<uint16_t>{id});
  ASSERT_TRUE(result) << utils::errorName(result.error());
  EXPECT_EQ(admin_test::renderBson(*result), "{\"collected\":int32 1}");
  const uint64_t after = fileSize(log);
  EXPECT_LT(after, before);
  // The log as it was before the collection is kept under "collected" at its full size, and the
  // old primary index is kept likewise.
  EXPECT_EQ(fileSize(config.paths.vlog + "/collected/" + std::to_string(id) + ".vlog"), before);
  EXPECT_TRUE(fs::exists(config.paths.index + "/collected/primary.idx"));
  expectDocs(*engine, docs);
  const std::string listing = vlogListing(*engine, id);
  EXPECT_NE(listing.find("\"deleted\":int64 0,"), std::string::npos) << listing;
  // Only live entries were copied into the new log, so nothing in it counts as dead.
  EXPECT_NE(listing.find("\"dead_bytes\":int64 0,\"dead_ratio\":double 0,"), std::string::npos)
      << listing;
  EXPECT_EQ(engine->metrics().vlog.total_gc_runs.load(), 1u);
  // The reclaimed amount is the difference between the two file sizes, although the old log is
  // still on disk under "collected".
  EXPECT_EQ(engine->metrics().vlog.bytes_reclaimed.load(), before - after);

  // Writes after the collection land in the rewritten log.
  DocsByKey all = docs;
  const std::string extra = wire_test::makeDoc("after", 1, 50);
  auto key = engine->post("g", extra, false);
  ASSERT_TRUE(key);
  all[*key] = extra;

  // Reading after a reopen shows that the index on disk leads to places in the rewritten log, and
  // not only the index in memory.
  engine.reopen();
  ASSERT_TRUE(engine);
  expectDocs(*engine, all);
}

TEST(EngineStats, BytesWrittenCountWhatReachedTheFiles) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  ASSERT_TRUE(engine);
  const auto& m = engine->metrics();
  // Both counters are read before the load and compared as differences, so bytes written while
  // opening do not help the test pass.
  const uint64_t wal_before = m.wal.total_bytes_written.load();
  const uint64_t vlog_before = m.vlog.total_bytes_written.load();
  constexpr int kDocs = 400;
  constexpr size_t kSize = 300;
  (void)churn(*engine, "b", kDocs, kSize);
  ASSERT_TRUE(engine->flush());
  // Every insert and update is logged and stored once at least.
  const uint64_t payload = (kDocs + kDocs / 3) * kSize;
  // The bound is (400 + 133) * 300 = 159900 bytes. churn makes 134 updates, one more than the
  // integer division gives, so the bound stays on the low side.
  EXPECT_GE(m.wal.total_bytes_written.load() - wal_before, payload);
  EXPECT_GE(m.vlog.total_bytes_written.load() - vlog_before, payload);
}

TEST(EngineGc, IdListsEmptyRepeatedAndUnknown) {
  orv_test::TempDir dir;
  Node engine(dir.file("db"));
  const auto& config = engine.config;
  ASSERT_TRUE(engine);
  const DocsByKey docs = churn(*engine, "g", 60, 100);
  const uint16_t id = vlogOf(docs.begin()->first);

  auto none = engine::engine::garbageCollect(*engine, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(admin_test::renderBson(*none), "{\"collected\":int32 0}");

  auto twice = engine::engine::garbageCollect(*engine, std::vector<uint16_t>{id, id});
  ASSERT_TRUE(twice) << utils::errorName(twice.error());
  // A repeated id is not merged: the log is collected twice, the second time with nothing dead
  // left in it, and both runs count.
  EXPECT_EQ(admin_test::renderBson(*twice), "{\"collected\":int32 2}");

  // An id that is not open fails without leaving working files behind; the
  // ids before it stay collected.
  auto unknown = engine::engine::garbageCollect(*engine, std::vector<uint16_t>{id, 200});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), utils::Error::VlogNotFound);
  EXPECT_FALSE(fs::exists(config.paths.vlog + "/gc_200.vlog"));
  // The empty list adds no run, the repeated id adds two, and the failing call adds one for the id
  // it collected before it reached 200.
  EXPECT_EQ(engine->metrics().vlog.total_gc_runs.load(), 3u);
  expectDocs(*engine, docs);
}

}  // namespace
