// Every folder the server writes copies of data into, or reads them back
// from, against what a second local user can plant: links of theirs,
// folders of theirs, folders everybody may write. Backup, restore, export
// and import run against the real server; the log archiver, which ships on
// its own thread, directly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "db/src/durability/log_archiver.h"
#include "db/tests/admin/admin_server_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"
#include "lib/utils/tests/planted_paths.h"
#include "lib/utils/tests/wait.h"

namespace other_user_paths_test {

using namespace admin_test;
namespace fs = std::filesystem;
using durability::log_archiver::LogArchiver;
using durability::log_archiver::LogArchiverConfig;

std::string requestFor(std::string_view store, std::string_view dir) {
  bson::BsonDocument d;
  EXPECT_TRUE(d.putString("manifest", "store: " + std::string(store) +
                                          "\nformat: bson\noutput_dir: " + std::string(dir) +
                                          "\n"));
  return d.release();
}

std::string backupPathOf(const Answer& a) {
  auto doc = bson::BsonDocument::init(a.data);
  if (!doc) return "";
  auto s = doc->getString("backup_path");
  return s && *s ? std::string(**s) : "";
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The archiver's copy of the log file `name` (with `text`) into `dest`,
// and what it logged.
struct Shipment {
  utils::Result<void> shipped;
  std::string log;
};
Shipment shipLog(const std::string& wal_dir, const std::string& name, const std::string& text,
                 const std::string& dest) {
  fs::create_directories(wal_dir);
  orv_test::writeFile(wal_dir + "/" + name, text);
  LogArchiver archiver(LogArchiverConfig{wal_dir, dest, 1});
  testing::internal::CaptureStderr();
  auto shipped = archiver.shipFile(name);
  return {shipped, testing::internal::GetCapturedStderr()};
}

// Each writer, handed each planted path, refuses: its log names the path
// and why, and nothing appears where the path leads. A restore does not
// read a backup put there, nor an import its file.
TEST(OtherUsersPaths, EveryWriterRefusesWhatAnotherUserPlanted) {
  if (!planted_test::possible()) GTEST_SKIP() << planted_test::kSkipReason;
  AdminServer server;
  ASSERT_TRUE(server.started());
  for (int i = 0; i < 20; ++i) server.insert("s", wire_test::makeDoc("doc", i, 200));
  planted_test::Playground play;
  const auto cases = play.plant();
  ASSERT_TRUE(play.ok());

  // A backup and an export in the test's own folders: the sources a
  // restore and an import are then handed below the planted paths.
  const Answer own_backup = server.admin(aop::Backup{play.own() + "/backups"});
  ASSERT_EQ(own_backup.status, 0) << own_backup;
  const std::string good_backup = backupPathOf(own_backup);
  fs::create_directories(play.own() + "/export");
  ASSERT_EQ(server.admin(aop::Export{requestFor("s", play.own() + "/export")}).status, 0);
  const std::string good_export = play.own() + "/export/export.bson";
  ASSERT_TRUE(fs::exists(good_export));

  // What the server logged since `from`, once it holds `needle`.
  const auto serverLog = [&](size_t from, const std::string& needle) {
    (void)utils_test::waitFor(
        [&] { return server.process().logText().find(needle, from) != std::string::npos; });
    return server.process().logText().substr(from);
  };
  struct Writer {
    std::string name;
    bool offline;  // a restore runs only offline
    // Puts what the writer reads below the planted folder (or nothing).
    std::function<void(const planted_test::Case&)> prepare;
    // Hands the path over; the log the attempt left, and whether it
    // was answered as a failure.
    std::function<std::pair<bool, std::string>(const planted_test::Case&, const std::string&)>
        run;
  };
  int restores = 0;
  Answer last;  // the latest answer over the wire
  const auto overWire = [&](const aop::Operation& op, const std::string& needle) {
    const size_t from = server.process().logText().size();
    const Answer a = server.admin(op);
    last = a;
    // A refusal is logged before the answer goes; a success has nothing to
    // wait for.
    if (a.status == 0) return std::pair{false, server.process().logText().substr(from)};
    return std::pair{true, serverLog(from, needle)};
  };
  const std::string restored = play.own() + "/restored";
  const std::vector<Writer> writers = {
      {"backup", false, {},
       [&](const auto& c, const auto& needle) { return overWire(aop::Backup{c.path}, needle); }},
      {"backup into a new folder", false, {},
       [&](const auto& c, const auto& needle) {
         return overWire(aop::Backup{c.path + "/new"}, needle);
       }},
      {"export", false, {},
       [&](const auto& c, const auto& needle) {
         return overWire(aop::Export{requestFor("s", c.path)}, needle);
       }},
      {"import source",
       false,
       [&](const auto& c) { fs::copy_file(good_export, c.lands_in + "/export.bson"); },
       [&](const auto& c, const auto& needle) {
         return overWire(aop::Import{requestFor("imported", c.path)}, needle);
       }},
      {"log archive", false, {},
       [&](const auto& c, const auto& needle) {
         Shipment s = shipLog(play.own() + "/wal", "000001.wal", "a secret", c.path);
         (void)needle;
         return std::pair{!s.shipped && s.shipped.error() == utils::Error::UnsafePath, s.log};
       }},
      {"restore source",
       true,
       [&](const auto& c) { fs::copy_file(good_backup, c.lands_in + "/backup_1.orvane"); },
       [&](const auto& c, const auto& needle) {
         const std::string target = restored + std::to_string(++restores);
         auto out = overWire(aop::Restore{c.path + "/backup_1.orvane", target}, needle);
         EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target)) << c.name;
         return out;
       }},
      {"restore target", true, {},
       [&](const auto& c, const auto& needle) {
         return overWire(aop::Restore{good_backup, c.path}, needle);
       }},
  };
  bool offline = false;
  for (const Writer& w : writers) {
    if (w.offline != offline) {
      ASSERT_EQ(server.admin(aop::SetMode{!w.offline}).status, 0);
      offline = w.offline;
    }
    for (const auto& c : cases) {
      if (w.prepare) w.prepare(c);
      const auto before = planted_test::namesIn(c.lands_in);
      const std::string needle = c.where + " " + c.why;
      last = Answer{};
      const auto [failed, log] = w.run(c, needle);
      EXPECT_TRUE(failed) << w.name << ", " << c.name;
      // A backup's or a restore's caller reads why in the reply itself: the
      // folder or link at fault and what is wrong with it.
      if (w.name.starts_with("backup") || w.name.starts_with("restore")) {
        EXPECT_NE(last.data.find("UnsafePath (a folder or link on the way to '"),
                  std::string::npos) << w.name << ", " << c.name << ": " << last;
        EXPECT_NE(last.data.find("is not the server's own: " + needle + ")"), std::string::npos)
            << w.name << ", " << c.name << ": " << last;
      }
      EXPECT_NE(log.find(needle), std::string::npos) << w.name << ", " << c.name << "\n" << log;
      EXPECT_EQ(planted_test::namesIn(c.lands_in), before) << w.name << ", " << c.name;
      // The next writer starts from the planted folder alone.
      for (const char* name : {"export.bson", "backup_1.orvane"}) {
        std::error_code ec;
        fs::remove(c.lands_in + "/" + std::string(name), ec);
      }
    }
  }
  // The reply names the failure and the path asked for.
  ASSERT_EQ(server.admin(aop::SetMode{true}).status, 0);
  const Answer refused = server.admin(aop::Backup{cases.front().path});
  EXPECT_NE(refused.data.find("backup failed: UnsafePath"), std::string::npos) << refused;
  EXPECT_NE(refused.data.find(cases.front().path), std::string::npos) << refused;
}

// The user's own folders serve, also below a root-owned sticky folder
// such as /tmp: a backup into a new folder there (made 0700), an export,
// a restore from it, and the archive (made 0750, its files 0600).
TEST(OtherUsersPaths, OwnFoldersBelowAStickyFolderServe) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  server.insert("s", wire_test::makeDoc("doc", 1, 200));
  planted_test::Playground play;
  ASSERT_TRUE(play.ok());
  const std::string backups = play.shared() + "/mine/backups";
  const Answer backup = server.admin(aop::Backup{backups});
  ASSERT_EQ(backup.status, 0) << backup;
  EXPECT_EQ(modeOf(play.shared() + "/mine"), 0700);
  EXPECT_EQ(modeOf(backups), 0700);
  EXPECT_EQ(modeOf(backupPathOf(backup)), 0600);
  ASSERT_EQ(server.admin(aop::Export{requestFor("s", backups)}).status, 0);
  EXPECT_EQ(modeOf(backups + "/export.bson"), 0600);
  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  const Answer restored =
      server.admin(aop::Restore{backupPathOf(backup), play.shared() + "/mine/restored"});
  EXPECT_EQ(restored.status, 0) << restored;
  EXPECT_TRUE(fs::exists(play.shared() + "/mine/restored/logs"));

  const std::string archive = play.shared() + "/archive";
  const Shipment s = shipLog(play.own() + "/wal", "000001.wal", "log bytes", archive);
  ASSERT_TRUE(s.shipped) << s.log;
  EXPECT_EQ(modeOf(archive), 0750);
  EXPECT_EQ(modeOf(archive + "/000001.wal"), 0600);
  EXPECT_EQ(orv_test::readFile(archive + "/000001.wal"), "log bytes");
}

// Files another user left under the archiver's names, in a folder the
// archiver may use (root's sticky one, as /tmp): each is replaced by a
// file of the server's own, and the planted file, which its owner still
// holds open, never receives a byte.
TEST(OtherUsersPaths, ArchiverReplacesFilesPlantedUnderItsNames) {
  if (!planted_test::possible()) GTEST_SKIP() << planted_test::kSkipReason;
  planted_test::Playground play;
  ASSERT_TRUE(play.ok());
  const std::string dest = play.shared();
  std::vector<int> held;
  for (const char* name : {"000001.wal", "000002.wal"}) {
    ASSERT_TRUE(play.plantFile(dest + "/" + name)) << name;
    held.push_back(::open((dest + "/" + name).c_str(), O_RDONLY));
    ASSERT_GE(held.back(), 0);
  }
  for (const char* name : {"000001.wal", "000002.wal"}) {
    const Shipment s = shipLog(play.own() + "/wal", name, "a secret of " + std::string(name), dest);
    ASSERT_TRUE(s.shipped) << s.log;
    struct stat st;
    ASSERT_EQ(::lstat((dest + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(orv_test::readFile(dest + "/" + name), "a secret of " + std::string(name));
  }
  for (int fd : held) {
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the planted file received the archive's bytes";
    ::close(fd);
  }
}

}  // namespace other_user_paths_test
