// A server held to its exchange folder (exchange_dir), as the workbench
// deploys one service among others: its admin's exports, imports, backups
// and restores use files inside that folder only. Around it lie files of
// the kind it must never reach: the workbench's `.credentials`, another
// service's configuration and backups. Every way out (the folder named
// directly, "..", a link, a folder not made yet) is refused naming the
// folder, and those files keep every byte and their times.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "db/tests/admin/admin_server_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"

namespace {

using namespace admin_test;
namespace fs = std::filesystem;
using orv_test::readFile;
using orv_test::TempDir;
using orv_test::writeFile;

std::string heldRequest(std::string_view manifest) {
  bson::BsonDocument d;
  EXPECT_TRUE(d.putString("manifest", manifest));
  return d.release();
}

std::string heldManifest(std::string_view format, std::string_view dir, std::string_view file) {
  return "store: s\nformat: " + std::string(format) + "\noutput_dir: " + std::string(dir) +
         "\nentities:\n  - {name: p, file: " + std::string(file) + ", role: parent}\n";
}

std::string heldBackupPath(const Answer& a) {
  auto doc = bson::BsonDocument::init(a.data);
  if (!doc) return "";
  auto s = doc->getString("backup_path");
  return s && *s ? std::string(**s) : "";
}

// Every regular file below `dir` with its bytes and modification time.
std::map<std::string, std::pair<std::string, int64_t>> filesBelow(const std::string& dir) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = {readFile(e.path().string()),
                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// The workbench's data folder in small, beside the service's own folder.
struct Neighbours {
  TempDir root;
  std::string wb = root.file("wb");
  std::string other = wb + "/services/other";
  std::string other_backups = wb + "/backups/other";
  std::string mine = wb + "/backups/mine";

  Neighbours() {
    fs::create_directories(other);
    fs::create_directories(other_backups);
    fs::create_directories(mine + "/sub");
    for (const std::string& d : {root.path(), wb, wb + "/services", wb + "/backups", other,
                                 other_backups, mine, mine + "/sub"}) {
      ::chmod(d.c_str(), 0700);
    }
    writeFile(wb + "/.credentials", "admin: the-system-database-key\n");
    writeFile(other + "/config.yaml", "port: 24002\nsecurity:\n  admin_default_key: \"k\"\n");
    fs::create_symlink(wb, mine + "/out");
  }
};

class HeldToItsFolder : public ::testing::Test {
 protected:
  static wire_test::ServerSettings held(const std::string& exchange) {
    wire_test::ServerSettings s;
    s.extra_yaml = "exchange_dir: \"" + exchange + "\"\n";
    return s;
  }
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    server_.insert("s", bson::BsonDocument::empty().data());
  }
  std::string outside(std::string_view what, std::string_view path) const {
    return std::string(what) + " '" + std::string(path) +
           "' lies outside the server's exchange folder (exchange_dir '" + n_.mine + "')";
  }

  Neighbours n_;
  AdminServer server_{held(n_.mine)};
};

TEST_F(HeldToItsFolder, NoWayOutForExportsAndImports) {
  // The other service's backup, as a backup of this server would look.
  const Answer made = server_.admin(aop::Backup{n_.mine});
  ASSERT_EQ(made.status, 0) << made;
  fs::copy_file(heldBackupPath(made), n_.other_backups + "/backup_1.orvane");
  fs::remove(heldBackupPath(made));
  writeFile(n_.other_backups + "/export.json", "[{\"stolen\": 1}]");
  const auto before = filesBelow(n_.wb);

  const std::string dots = n_.mine + "/../..";
  const std::string dots_other = n_.mine + "/sub/../../../services/other";
  const struct {
    std::string dir;   // output_dir as the manifest spells it
    std::string file;  // the file the admin is after
  } ways_out[] = {
      {n_.wb, ".credentials"},
      {dots, ".credentials"},
      {n_.mine + "/out", ".credentials"},
      {n_.other, "config.yaml"},
      {dots_other, "config.yaml"},
      {n_.other_backups, "export.json"},
  };
  for (const auto& w : ways_out) {
    SCOPED_TRACE(w.dir);
    for (std::string_view format : {"csv", "json"}) {
      const std::string m = heldManifest(format, w.dir, w.file);
      const Answer in = server_.admin(aop::Import{heldRequest(m)});
      EXPECT_EQ(in, errorAnswer(op::Status::err, 1300, "invalid_request",
                                "UnsafePath: " + outside("input folder", w.dir)));
      const Answer out = server_.admin(aop::Export{heldRequest(m)});
      EXPECT_EQ(out, errorAnswer(op::Status::err, 1300, "invalid_request",
                                 "UnsafePath: " + outside("output folder", w.dir)));
    }
  }
  // A link inside the folder, in a file's name or as the file, leads nowhere.
  for (std::string_view file : {"out/.credentials"}) {
    const Answer in = server_.admin(aop::Import{heldRequest(heldManifest("csv", n_.mine, file))});
    EXPECT_NE(in.data.find("UnsafePath"), std::string::npos) << in;
  }
  fs::create_symlink(n_.wb + "/.credentials", n_.mine + "/cred");
  const Answer linked = server_.admin(aop::Import{heldRequest(heldManifest("csv", n_.mine, "cred"))});
  EXPECT_NE(linked.data.find("UnsafePath"), std::string::npos) << linked;
  const Answer over = server_.admin(aop::Export{heldRequest(heldManifest("json", n_.mine, "cred"))});
  EXPECT_NE(over.data.find("UnsafePath"), std::string::npos) << over;
  fs::remove(n_.mine + "/cred");
  // Nothing was stored from those files.
  for (std::string_view store : {"p", "s2"}) {
    const Answer none = server_.admin(aop::Export{heldRequest(
        "store: " + std::string(store) + "\nformat: bson\noutput_dir: " + n_.mine + "\n")});
    EXPECT_EQ(none, errorAnswer(op::Status::err, 1300, "invalid_request", "StoreNotFound"));
  }

  // Backups and restores are held to the same folder.
  const std::string backup_of_other = n_.other_backups + "/backup_1.orvane";
  auto refused = [](std::string_view text) {
    return errorAnswer(op::Status::server_error, 1500, "internal_error", text);
  };
  for (const std::string& dir : {n_.wb, n_.other, dots_other + "/new", n_.mine + "/new/../../x",
                                 n_.mine + "/out"}) {
    EXPECT_EQ(server_.admin(aop::Backup{dir}),
              refused("backup failed: UnsafePath: " + outside("backup folder", dir)));
  }
  ASSERT_EQ(server_.admin(aop::SetMode{false}).status, 0);
  for (const std::string& backup :
       {backup_of_other, n_.mine + "/out/backups/other/backup_1.orvane"}) {
    EXPECT_EQ(server_.admin(aop::Restore{backup, n_.mine + "/t"}),
              refused("restore failed: UnsafePath: " + outside("backup", backup)));
  }
  ASSERT_EQ(server_.admin(aop::SetMode{true}).status, 0);
  // Without a path of its own a backup goes to the exchange folder, which
  // a configuration without backup_dir backs up into.
  const Answer mine = server_.admin(aop::Backup{""});
  ASSERT_EQ(mine.status, 0) << mine;
  EXPECT_EQ(fs::path(heldBackupPath(mine)).parent_path().string(), n_.mine);
  fs::remove(heldBackupPath(mine));
  const Answer own = server_.admin(aop::Backup{n_.mine + "/sub"});
  ASSERT_EQ(own.status, 0) << own;
  ASSERT_EQ(server_.admin(aop::SetMode{false}).status, 0);
  for (const std::string& target : {n_.other, dots_other + "/new", n_.mine + "/out/x"}) {
    EXPECT_EQ(server_.admin(aop::Restore{heldBackupPath(own), target}),
              errorAnswer(op::Status::server_error, 1500, "internal_error",
                          "restore failed: UnsafePath: " + outside("restore target", target)));
  }
  ASSERT_EQ(server_.admin(aop::SetMode{true}).status, 0);

  // The log archive cannot be pointed elsewhere over the wire either.
  bson::BsonDocument archive;
  bson::BsonDocument log_archive;
  ASSERT_TRUE(log_archive.putString("dest_path", n_.other));
  bson::BsonDocument durability;
  ASSERT_TRUE(durability.putDocument("log_archive", log_archive));
  ASSERT_TRUE(archive.putDocument("durability", durability));
  const Answer moved = server_.admin(aop::SetConfig{std::string(archive.data())});
  EXPECT_EQ(moved.status, static_cast<int>(op::Status::err)) << moved;
  EXPECT_EQ(readFile(server_.process().dir() + "/config.yaml").find(n_.other), std::string::npos);

  fs::remove_all(n_.mine + "/sub");
  EXPECT_EQ(filesBelow(n_.wb), before);
}

// A fresh server's exchange folder does not exist yet: the first export
// into it makes it (the owner's alone), and so does the first backup
// without a path, which goes there.
TEST(ExchangeFolder, MadeByTheFirstExportOrBackup) {
  for (const bool export_first : {true, false}) {
    SCOPED_TRACE(export_first ? "export" : "backup");
    TempDir root;
    ::chmod(root.path().c_str(), 0700);
    const std::string exchange = root.file("backups/fresh");
    wire_test::ServerSettings settings;
    settings.extra_yaml = "exchange_dir: \"" + exchange + "\"\n";
    AdminServer server(settings);
    ASSERT_TRUE(server.started());
    server.insert("s", bson::BsonDocument::empty().data());
    ASSERT_FALSE(fs::exists(exchange));
    if (export_first) {
      EXPECT_EQ(server.admin(aop::Export{heldRequest(heldManifest("json", exchange, "s.json"))}),
                ok("exported 1 documents to " + exchange + "/s.json"));
    } else {
      const Answer backup = server.admin(aop::Backup{""});
      ASSERT_EQ(backup.status, 0) << backup;
      EXPECT_EQ(fs::path(heldBackupPath(backup)).parent_path().string(), exchange);
    }
    struct stat st {};
    ASSERT_EQ(::stat(exchange.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Inside the folder everything works as on any server: files in it and in
// folders below it, backups there, restores from there into a folder
// there or into the server's own data folder.
TEST_F(HeldToItsFolder, EverythingWorksInside) {
  server_.insert("s", bson::BsonDocument::empty().data());
  for (const std::string& dir : {n_.mine, n_.mine + "/sub", n_.mine + "/sub/../sub"}) {
    SCOPED_TRACE(dir);
    const Answer out = server_.admin(aop::Export{heldRequest(heldManifest("json", dir, "s.json"))});
    EXPECT_EQ(out, ok("exported 2 documents to " + dir + "/s.json"));
    const Answer in = server_.admin(aop::Import{
        heldRequest("store: back\nformat: json\noutput_dir: " + dir +
                "\nentities:\n  - {name: p, file: s.json, role: parent}\n")});
    EXPECT_EQ(in.status, 0) << in;
  }
  // An exchange folder that does not exist yet is made, the owner's alone.
  fs::remove_all(n_.mine);
  const Answer backup = server_.admin(aop::Backup{n_.mine + "/nightly"});
  ASSERT_EQ(backup.status, 0) << backup;
  struct stat st {};
  ASSERT_EQ(::stat(n_.mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(server_.admin(aop::SetMode{false}).status, 0);
  EXPECT_EQ(server_.admin(aop::Restore{heldBackupPath(backup), n_.mine + "/unpacked"}).status, 0);
  EXPECT_TRUE(fs::exists(n_.mine + "/unpacked/logs"));
  const Answer rollback =
      server_.admin(aop::Restore{heldBackupPath(backup), server_.process().dir()});
  EXPECT_EQ(rollback.status, 0) << rollback;
  EXPECT_TRUE(fs::exists(server_.process().dir() + "/restore_pending"));
}

// The folders SetConfig may point elsewhere stay within the server's own:
// backups inside the exchange folder, static files of the module front in
// a folder below the data folder that holds none of its own files. A
// backup folder set outside by hand is one whose leftovers start-up never
// deletes, since no backup of this server can have left them.
TEST_F(HeldToItsFolder, SettingsReachNoFurtherThanItsOwnFolders) {
  const std::string base = server_.process().dir();
  const std::string config = base + "/config.yaml";
  fs::create_directories(base + "/public");
  fs::create_directory_symlink(n_.wb, base + "/public-link");
  auto set = [&](std::string_view key, const std::string& value) {
    bson::BsonDocument d;
    if (key == "backup_dir") {
      EXPECT_TRUE(d.putString(key, value));
    } else {
      bson::BsonDocument http;
      EXPECT_TRUE(http.putString("static_dir", value));
      bson::BsonDocument wasm;
      EXPECT_TRUE(wasm.putDocument("http", http));
      EXPECT_TRUE(d.putDocument("wasm", wasm));
    }
    return server_.admin(aop::SetConfig{d.release()});
  };
  struct Case {
    std::string_view key;
    std::string value;
  };
  const Case refused[] = {
      {"backup_dir", n_.wb},
      {"backup_dir", n_.other_backups},
      {"backup_dir", n_.mine + "/out"},
      {"backup_dir", n_.mine + "/new/../../x"},
      {"wasm.http.static_dir", n_.wb},
      {"wasm.http.static_dir", n_.other},
      {"wasm.http.static_dir", base},
      {"wasm.http.static_dir", base + "/indexes"},
      {"wasm.http.static_dir", base + "/public-link"},
      {"wasm.http.static_dir", base + "/public/../.."},
      {"wasm.http.static_dir", n_.mine},
      {"wasm.http.static_dir", base + "/not-made-yet"},
  };
  const std::string file_before = readFile(config);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value);
    const Answer a = set(c.key, c.value);
    EXPECT_EQ(a.status, static_cast<int>(op::Status::err)) << a;
    EXPECT_NE(a.data.find("'" + std::string(c.key) + "' must lie inside"), std::string::npos)
        << a;
    EXPECT_EQ(readFile(config), file_before);
  }
  EXPECT_EQ(set("backup_dir", n_.mine + "/sub"), ok());
  EXPECT_EQ(set("wasm.http.static_dir", base + "/public"), ok());
  EXPECT_NE(readFile(config).find("static_dir: \"" + base + "/public\""), std::string::npos);

  // Leftovers of a cut-short backup, older than the next start.
  const std::string partial = "backup_1.orvane.partial";
  for (const std::string& dir : {n_.mine + "/sub", n_.other_backups}) {
    writeFile(dir + "/" + partial, "cut short");
    fs::last_write_time(dir + "/" + partial,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const auto others = filesBelow(n_.other_backups);
  ASSERT_TRUE(server_.restart());
  EXPECT_FALSE(fs::exists(n_.mine + "/sub/" + partial));
  // The owner points backups at another service's folder by hand.
  std::string text = readFile(config);
  const std::string line = "backup_dir: \"" + n_.mine + "/sub\"";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  text.replace(text.find(line), line.size(), "backup_dir: \"" + n_.other_backups + "\"");
  writeFile(config, text);
  ASSERT_TRUE(server_.restart());
  EXPECT_EQ(filesBelow(n_.other_backups), others);
  EXPECT_TRUE(others.contains(n_.other_backups + "/" + partial));
}

// A static folder set by SetConfig around one of the server's folders,
// placed there by hand and read at start (the log archive, a backup
// folder, the TLS certificate's folder; made yet or not), is refused
// naming it, and the file keeps what it held. A static folder that
// start-up read already around one of them is not blamed on a change of
// another key.
TEST_F(HeldToItsFolder, StaticFolderIsNeverSetAroundItsOwnFolders) {
  const std::string base = server_.process().dir();
  const std::string config = base + "/config.yaml";
  fs::create_directories(base + "/www/archive");
  fs::create_directories(base + "/www/certs");
  fs::create_directories(base + "/site");
  auto setStatic = [&](const std::string& dir) {
    bson::BsonDocument http;
    EXPECT_TRUE(http.putString("static_dir", dir));
    bson::BsonDocument wasm;
    EXPECT_TRUE(wasm.putDocument("http", http));
    bson::BsonDocument d;
    EXPECT_TRUE(d.putDocument("wasm", wasm));
    return server_.admin(aop::SetConfig{d.release()});
  };
  // Sets `key` (a text key `text` holds, or a new top-level one) by hand
  // in the file, which held `text`, and restarts.
  const std::string original = readFile(config);
  auto handEdit = [&](std::string text, std::string_view key, const std::string& value) {
    const std::string line = std::string(key) + ": \"" + value + "\"";
    const size_t at = text.find(std::string(key) + ": ");
    if (at == std::string::npos) {
      text += line + "\n";
    } else {
      text.replace(at, text.find('\n', at) - at, line);
    }
    writeFile(config, text);
    return server_.restart();
  };
  const struct {
    std::string_view key;
    std::string value;
    std::string own;
  } placed[] = {
      {"dest_path", base + "/www/archive", "holds the server's own log archive folder"},
      {"dest_path", base + "/www/not/made", "would hold the server's own log archive folder"},
      {"backup_dir", base + "/www/backups", "would hold the server's own backup folder"},
      {"cert_file", base + "/www/certs/cert.pem", "holds the server's own TLS certificate's"},
  };
  for (const auto& c : placed) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(handEdit(original, c.key, c.value));
    const std::string before = readFile(config);
    const Answer around = setStatic(base + "/www");
    EXPECT_EQ(around.status, static_cast<int>(op::Status::err)) << around;
    EXPECT_NE(around.data.find("'wasm.http.static_dir' must lie inside"), std::string::npos)
        << around;
    EXPECT_NE(around.data.find("static folder '" + base + "/www' " + c.own), std::string::npos)
        << around;
    EXPECT_EQ(readFile(config), before);
    // Beside it, the same static folder is taken.
    EXPECT_EQ(setStatic(base + "/site"), ok());
  }

  // The archive moved into the static folder by hand: start-up reads it
  // (the front would serve nothing of it); other changes are still taken.
  const std::string serving = readFile(config);
  ASSERT_NE(serving.find("static_dir: \"" + base + "/site\""), std::string::npos) << serving;
  ASSERT_TRUE(handEdit(serving, "dest_path", base + "/site/archive"));
  bson::BsonDocument gc;
  ASSERT_TRUE(gc.putInt32("dead_ratio", 44));
  bson::BsonDocument change;
  ASSERT_TRUE(change.putDocument("gc", gc));
  EXPECT_EQ(server_.admin(aop::SetConfig{change.release()}), ok());
}

}  // namespace
