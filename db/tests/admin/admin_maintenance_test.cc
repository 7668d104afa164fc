// Backup, Restore, Collect, Vlogs, Stats, SaveStats, Truncate, Export and
// Import against the real server.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "db/tests/admin/admin_server_util.h"
#include "db/tests/admin/bson_shape_util.h"
#include "db/tests/admin/stats_shapes.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"

namespace {

using namespace admin_test;
namespace fs = std::filesystem;
using Docs = std::map<std::string, std::string>;  // key text -> document

// Every document of `docs` in store `ns` reads back byte for byte.
void expectDocs(AdminServer& server, std::string_view ns, const Docs& docs) {
  size_t bad = 0;
  for (const auto& [key, doc] : docs) bad += server.read(ns, key) != doc;
  EXPECT_EQ(bad, 0u) << "of " << docs.size();
}

// The documents of a concatenated listing, rendered.
std::vector<std::string> listing(const std::string& bytes) {
  std::vector<std::string> out;
  for (const std::string& doc : splitDocs(bytes)) out.push_back(renderBson(doc));
  return out;
}

std::string field(const std::string& doc_bytes, std::string_view name) {
  auto doc = bson::BsonDocument::init(doc_bytes);
  if (!doc) return "";
  auto s = doc->getString(name);
  return s && *s ? std::string(**s) : "";
}

TEST(AdminBackup, RestoreGivesAServerWithEveryDocument) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  Docs docs;
  for (int i = 0; i < 200; ++i) {
    const std::string d = wire_test::makeDoc("doc", i, 300);
    docs[server.insert("books", d)] = d;
  }
  ASSERT_EQ(server.data(op::Flush{}), ok());
  // These stay in the memtable until the backup itself writes them out.
  for (int i = 0; i < 20; ++i) {
    const std::string d = wire_test::makeDoc("late", i, 100);
    docs[server.insert("books", d)] = d;
  }

  orv_test::TempDir scratch;
  const std::string backup_dir = scratch.file("not/yet/there");
  const Answer backup = server.admin(aop::Backup{backup_dir});
  ASSERT_EQ(backup.status, 0) << backup;
  EXPECT_EQ(bsonShape(backup.data),
            "{backup_path:string,timestamp:int64,size_bytes:int64,vlog_count:int32,"
            "entry_count:int64}");
  const std::string path = field(backup.data, "backup_path");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(backup_dir));
  const std::string file = orv_test::readFile(path);
  ASSERT_GE(file.size(), 29u);
  const auto* raw = reinterpret_cast<const uint8_t*>(file.data());
  auto doc = bson::BsonDocument::init(backup.data);
  ASSERT_TRUE(doc);
  const int64_t size_bytes = doc->getInt64("size_bytes").value().value_or(-1);
  EXPECT_EQ(static_cast<uint64_t>(size_bytes), file.size());
  EXPECT_EQ(utils::coding::decodeFixed<uint64_t>(raw + 17), file.size());
  EXPECT_EQ(std::string(file.data(), 4), "BDAB");

  // Restore runs offline only, into a directory a second server then uses.
  wire_test::ServerProcess copy;
  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  const Answer restored = server.admin(aop::Restore{path, copy.dir()});
  ASSERT_EQ(restored.status, 0) << restored;
  EXPECT_EQ(renderBson(restored.data), renderBson(backup.data));
  ASSERT_EQ(server.admin(aop::SetMode{true}).status, 0);

  copy.writeConfig({});
  ASSERT_TRUE(copy.start()) << copy.stderrText();
  auto client = wire_test::WireClient::connect(copy.port());
  ASSERT_TRUE(client && client->loginAdmin());
  size_t bad = 0;
  for (const auto& [key, d] : docs) {
    auto r = client->call(op::Read{"books", wire_test::parseKeyText(key)});
    bad += !r || r->status != op::Status::ok || !r->data || r->data->size() != d.size() + 42 ||
           r->data->substr(46) != d.substr(4);
  }
  EXPECT_EQ(bad, 0u) << "of " << docs.size();
}

// A restore into the server's own data directory takes effect at the next
// start, exactly as the backup was: writes made after the backup, still in
// the write-ahead log or already flushed, do not come back.
TEST(AdminBackup, RestoreIntoOwnDirectoryStartsOnTheBackup) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string kept = server.insert("books", wire_test::makeDoc("kept", 1, 200));
  orv_test::TempDir scratch;
  const Answer backup = server.admin(aop::Backup{scratch.file("b")});
  ASSERT_EQ(backup.status, 0) << backup;
  const std::string path = field(backup.data, "backup_path");

  const std::string flushed = server.insert("books", wire_test::makeDoc("flushed", 2, 200));
  ASSERT_EQ(server.data(op::Flush{}), ok());
  const std::string logged = server.insert("books", wire_test::makeDoc("logged", 3, 200));
  ASSERT_EQ(server.data(op::Delete{"books", wire_test::parseKeyText(kept), std::nullopt}).status, 0);

  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  const Answer restored = server.admin(aop::Restore{path, server.process().dir()});
  ASSERT_EQ(restored.status, 0) << restored;
  // Until the restart the running server keeps its own files.
  EXPECT_TRUE(fs::is_directory(server.process().dir() + "/restore_pending"));
  ASSERT_TRUE(server.restart());
  // Nothing of the stage or of the replaced folders is left behind.
  for (const char* left : {"/restore_pending", "/restore_pending.tmp", "/restore_pending.old",
                           "/logs.replaced", "/indexes.replaced"}) {
    EXPECT_FALSE(fs::exists(server.process().dir() + left)) << left;
  }
  EXPECT_NE(server.read("books", kept), "");
  EXPECT_EQ(server.read("books", flushed), "");
  EXPECT_EQ(server.read("books", logged), "");
  // The restored server takes writes and keeps them across another restart.
  const std::string after = server.insert("books", wire_test::makeDoc("after", 4, 200));
  ASSERT_TRUE(server.restart());
  EXPECT_NE(server.read("books", after), "");
  EXPECT_NE(server.read("books", kept), "");
}

// A restore staged into the server's own folder keeps it offline until it
// starts again: going online is refused naming the stage (so no write and
// no sequence number is taken that the restore would undo), the data
// operations stay refused, and a killed server starts on the backup with
// its sequences going on past every number handed out.
TEST(AdminBackup, StagedRestoreKeepsTheServerOfflineUntilItStartsAgain) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  auto next = [&] { return server.data(op::NextSequence{.name = "orders"}); };
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(next(), ok(std::to_string(i)));
  orv_test::TempDir scratch;
  const Answer backup = server.admin(aop::Backup{scratch.file("b")});
  ASSERT_EQ(backup.status, 0) << backup;
  for (int i = 4; i <= 6; ++i) ASSERT_EQ(next(), ok(std::to_string(i)));

  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  ASSERT_EQ(server.admin(aop::Restore{field(backup.data, "backup_path"), server.process().dir()})
                .status,
            0);
  const std::string stage = server.process().dir() + "/restore_pending";
  EXPECT_EQ(server.admin(aop::SetMode{true}),
            errorAnswer(op::Status::invalid_request, 1300, "invalid_request",
                        "the server stays offline: a restore is staged in '" + stage +
                            "' and takes effect when the server starts again - restart it "
                            "(online before that, its writes and sequence numbers would be "
                            "undone by the restore)"));
  EXPECT_NE(next().status, 0);
  EXPECT_NE(server.data(op::Insert{"books", wire_test::makeDoc("late", 1, 50)}).status, 0);

  server.process().signal(SIGKILL);
  server.process().waitExit();
  ASSERT_TRUE(server.process().start()) << server.process().stderrText();
  ASSERT_TRUE(server.loginAdmin(wire_test::defaultAdminKey()));
  EXPECT_FALSE(fs::exists(stage));
  for (int i = 7; i <= 9; ++i) EXPECT_EQ(next(), ok(std::to_string(i)));
  // With no stage waiting the server goes offline and online as before.
  EXPECT_EQ(server.admin(aop::SetMode{false}).status, 0);
  EXPECT_EQ(server.admin(aop::SetMode{true}).status, 0);
  EXPECT_EQ(next(), ok("10"));
}

TEST(AdminBackup, FailuresAndDamagedFiles) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  server.insert("s", wire_test::makeDoc("x", 1, 100));
  orv_test::TempDir scratch;

  // No path and no configured directory; a path below a regular file.
  EXPECT_EQ(server.admin(aop::Backup{""}),
            errorAnswer(op::Status::server_error, 1500, "internal_error",
                        "backup failed: BackupDirNotConfigured"));
  EXPECT_TRUE(server.process().waitForLog("backup to '' failed: error.BackupDirNotConfigured"));
  orv_test::writeFile(scratch.file("plain"), "x");
  const std::string blocked = scratch.file("plain/sub");
  const Answer refused = server.admin(aop::Backup{blocked});
  EXPECT_EQ(refused.status, static_cast<int>(op::Status::server_error));
  EXPECT_NE(refused.data.find("\"message\":\"backup failed: "), std::string::npos) << refused;
  EXPECT_TRUE(server.process().waitForLog("backup to '" + blocked + "' failed: error."));

  // The configured directory serves when the request names none.
  bson::BsonDocument change;
  ASSERT_TRUE(change.putString("backup_dir", scratch.file("configured")));
  ASSERT_EQ(server.admin(aop::SetConfig{std::string(change.data())}), ok());
  const Answer backup = server.admin(aop::Backup{""});
  ASSERT_EQ(backup.status, 0) << backup;
  const std::string path = field(backup.data, "backup_path");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(scratch.file("configured")));

  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  const std::string good = orv_test::readFile(path);
  ASSERT_GT(good.size(), 29u + 26u);
  // The first section's data starts after its header and its name.
  const uint32_t name_len =
      utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(good.data()) + 30);
  std::string flipped = good;
  flipped[29 + 26 + name_len + 10] ^= 0x01;
  orv_test::writeFile(scratch.file("flipped.orvane"), flipped);
  // The refusal names the failure and both paths, in the reply and the log.
  const std::string flipped_refusal = "restore failed: ChecksumMismatch (restoring '" +
                                      scratch.file("flipped.orvane") + "' into '" +
                                      scratch.file("t1") + "')";
  EXPECT_EQ(server.admin(aop::Restore{scratch.file("flipped.orvane"), scratch.file("t1")}),
            errorAnswer(op::Status::server_error, 1500, "internal_error", flipped_refusal));
  EXPECT_TRUE(server.process().waitForLog("' failed: error.ChecksumMismatch"));
  EXPECT_FALSE(fs::exists(scratch.file("t1/logs")));

  // Section names: whatever a name says, the data lands inside the target,
  // as "<last directory>/<file name>"; names that leave nothing usable are
  // refused.
  const struct {
    std::string name;
    std::string lands;  // under the target; "" when the file is refused
  } names[] = {
      {"../../escaped/file.vlog", "escaped/file.vlog"},
      {"/abs/logs/7.vlog", "logs/7.vlog"},
      {"logs/..", ""},
      {"../..", ""},
      {"file.vlog", ""},
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string& name = names[i].name;
    const std::string data = "payload";
    std::string crafted(29, '\0');
    std::string section(26, '\0');
    auto put = [](std::string& s, size_t at, uint64_t v, int n) {
      for (int b = 0; b < n; ++b) s[at + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
    };
    put(crafted, 0, 0x42414442, 4);
    put(crafted, 4, 1, 1);
    put(crafted, 13, 1, 4);
    put(crafted, 17, 29 + 26 + name.size() + data.size(), 8);
    put(section, 1, name.size(), 4);
    put(section, 5, data.size(), 8);
    put(section, 13, data.size(), 8);
    put(section, 21, utils::hash::crc32(data), 4);
    crafted += section + name + data;
    const std::string file = scratch.file("crafted" + std::to_string(i));
    orv_test::writeFile(file, crafted);
    const std::string target = scratch.file("in/" + std::to_string(i) + "/target");
    const Answer a = server.admin(aop::Restore{file, target});
    if (names[i].lands.empty()) {
      EXPECT_EQ(a.status, kInternal.status) << name;
      EXPECT_NE(a.data.find("restore failed: "), std::string::npos) << name << " " << a;
      EXPECT_NE(a.data.find("restoring '" + file + "' into '" + target + "'"), std::string::npos)
          << name << " " << a;
      EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target)) << name;
    } else {
      EXPECT_EQ(a.status, 0) << name << " " << a;
      EXPECT_EQ(orv_test::readFile(target + "/" + names[i].lands), data) << name;
    }
  }
  EXPECT_TRUE(server.process().waitForLog("' failed: error.InvalidBackupFile"));
  // Nothing appeared beside the targets.
  size_t outside = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch.path())) {
    const std::string p = e.path().string();
    outside += e.is_regular_file() && p.find("/target/") == std::string::npos &&
               !p.ends_with(".orvane") && p.find("crafted") == std::string::npos &&
               p.find("/configured/") == std::string::npos && !p.ends_with("/plain");
  }
  EXPECT_EQ(outside, 0u);
}

TEST(AdminStats, EveryKindAndTheValueLogListing) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  // Nothing served yet: every counter is 0.
  const Answer fresh = server.admin(aop::Stats{op::StatsTag::AllStats});
  ASSERT_EQ(fresh.status, 0);
  EXPECT_EQ(bsonShape(fresh.data), allShape());
  const std::string rest = withoutZeros(renderBson(fresh.data));
  EXPECT_EQ(rest.find("int"), std::string::npos) << renderBson(fresh.data);
  EXPECT_EQ(rest.find("double"), std::string::npos) << renderBson(fresh.data);

  const struct {
    uint8_t kind;
    std::string shape;
  } kinds[] = {{1, kWalShape},         {2, kDbShape},          {3, kIndexShape}, {4, kVlogShape},
               {5, "{status:string}"}, {6, "{status:string}"}, {0, allShape()},  {7, allShape()}};
  for (const auto& k : kinds) {
    const Answer a = server.admin(aop::Stats{static_cast<op::StatsTag>(k.kind)});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(bsonShape(a.data), k.shape) << int{k.kind};
  }

  Docs docs;
  for (int i = 0; i < 50; ++i) {
    const std::string d = wire_test::makeDoc("d", i, 200);
    docs[server.insert("s", d)] = d;
  }
  ASSERT_EQ(server.admin(aop::Truncate{}), ok());
  EXPECT_TRUE(server.process().waitForLog("Flush on-demand completed"));
  const std::string db = renderBson(server.admin(aop::Stats{op::StatsTag::DbStats}).data);
  EXPECT_NE(db.find("\"total_writes\":int64 50,"), std::string::npos) << db;
  EXPECT_NE(db.find("\"total_flushes\":int64 1,"), std::string::npos) << db;

  const Answer vlogs = server.admin(aop::Vlogs{});
  ASSERT_EQ(vlogs.status, 0);
  const std::vector<std::string> logs = listing(vlogs.data);
  ASSERT_FALSE(logs.empty());
  size_t tails = 0;
  for (const std::string& l : logs) {
    tails += l.find("\"is_tail\":bool true") != std::string::npos;
    EXPECT_TRUE(l.starts_with("{\"vlog_id\":int32 ")) << l;
    EXPECT_NE(l.find("\"count\":int64 "), std::string::npos) << l;
  }
  EXPECT_EQ(tails, 1u);
  for (const std::string& doc : splitDocs(vlogs.data)) {
    EXPECT_EQ(bsonShape(doc),
              "{vlog_id:int32,count:int64,deleted:int64,total_bytes:int64,live_bytes:int64,"
              "dead_bytes:int64,dead_ratio:double,is_tail:bool}");
  }

  // SaveStats stores a document and answers its key as Insert does.
  const std::string saved = wire_test::makeDoc("stats", 7);
  const Answer key = server.admin(aop::SaveStats{"wbstats", saved});
  ASSERT_EQ(key.status, 0);
  ASSERT_EQ(key.data.size(), 42u) << key;
  EXPECT_TRUE(key.data.starts_with("{\"key\":\"") && key.data.ends_with("\"}"));
  EXPECT_EQ(key.data.find_first_not_of("0123456789abcdef", 8), 40u);
  EXPECT_EQ(server.read("wbstats", wire_test::keyOfInsertReply(key.data)), saved);
}

TEST(AdminCollect, CollectShrinksTheLogAndKeepsEveryDocument) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  Docs docs;
  for (int i = 0; i < 300; ++i) {
    const std::string d = wire_test::makeDoc("v1", i, 400);
    docs[server.insert("g", d)] = d;
  }
  // Flushed before the updates, so the first versions become dead entries.
  ASSERT_EQ(server.data(op::Flush{}), ok());
  for (auto& [key, d] : docs) {
    d = wire_test::makeDoc("v2", 1, 300);
    ASSERT_EQ(server.data(op::Update{"g", wire_test::parseKeyText(key), d}).status, 0);
  }
  ASSERT_EQ(server.data(op::Flush{}), ok());
  // The data log: the one whose id the keys carry.
  const auto id =
      static_cast<uint16_t>((wire_test::parseKeyText(docs.begin()->first) >> 96) & 0xFF);
  const std::string file = server.process().dir() + "/logs/" + std::to_string(id) + ".vlog";
  const uint64_t before = fs::file_size(file);

  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  const Answer collected = server.admin(aop::Collect{{static_cast<uint8_t>(id)}});
  ASSERT_EQ(collected.status, 0) << collected;
  EXPECT_EQ(renderBson(collected.data), "{\"collected\":int32 1}");
  EXPECT_LT(fs::file_size(file), before);
  EXPECT_EQ(server.admin(aop::Collect{{250}}), kInternal);
  EXPECT_TRUE(server.process().waitForLog("Error handling admin operation: error.VlogNotFound"));
  ASSERT_EQ(server.admin(aop::SetMode{true}).status, 0);

  expectDocs(server, "g", docs);
  bool listed = false;
  for (const std::string& l : listing(server.admin(aop::Vlogs{}).data)) {
    if (!l.starts_with("{\"vlog_id\":int32 " + std::to_string(id) + ",")) continue;
    listed = true;
    EXPECT_NE(l.find("\"dead_bytes\":int64 0,\"dead_ratio\":double 0,"), std::string::npos) << l;
  }
  EXPECT_TRUE(listed);
  ASSERT_TRUE(server.restart());
  expectDocs(server, "g", docs);
}

TEST(AdminTransfer, ExportAndImportCheckTheirRequests) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  auto request = [](auto fill) {
    bson::BsonDocument d;
    fill(d);
    return d.release();
  };
  const std::string with_manifest =
      request([](auto& d) { (void)d.putString("manifest", "store: s\nformat: json\n"); });
  const std::string no_manifest = request([](auto& d) { (void)d.putString("query_json", "{}"); });
  const std::string int_manifest = request([](auto& d) { (void)d.putInt32("manifest", 1); });
  const std::string int_query = request([](auto& d) {
    (void)d.putString("manifest", "store: s\n");
    (void)d.putInt32("query_json", 1);
  });
  auto failure = [](std::string_view name) {
    return errorAnswer(op::Status::err, 1300, "invalid_request", name);
  };
  const struct {
    std::string data;
    Answer exported;
    Answer imported;
  } cases[] = {
      {std::string("\x05\x00", 2), failure("UnexpectedEof"), failure("UnexpectedEof")},
      {std::string("\x30\x00\x00\x00\x00", 5), failure("MalformedDocument"),
       failure("MalformedDocument")},
      {no_manifest, failure("MissingManifest"), failure("MissingManifest")},
      {int_manifest, failure("TypeMismatch"), failure("TypeMismatch")},
      // Import takes no filter, so a bad one is no concern of it.
      {int_query, failure("TypeMismatch"), failure("MissingFormat")},
      // The store does not exist; an import needs the folder of its files.
      {with_manifest, failure("StoreNotFound"), failure("MissingOutputDir")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server.admin(aop::Export{c.data}), c.exported) << renderBson(c.data);
    EXPECT_EQ(server.admin(aop::Import{c.data}), c.imported) << renderBson(c.data);
  }

  // Both read or write files on the server where the request says: only
  // administrators may ask.
  const std::string key = server.createUser("reader", 2);
  wire_test::WireClient reader = server.connect();
  ASSERT_EQ(answerOf(reader.login("reader", key)).status, 0);
  const Answer denied =
      errorAnswer(op::Status::err, 1203, "permission_denied", "permission_denied");
  EXPECT_EQ(answerOf(reader.callAdmin(aop::Export{with_manifest})), denied);
  EXPECT_EQ(answerOf(reader.callAdmin(aop::Import{with_manifest})), denied);
}

}  // namespace
