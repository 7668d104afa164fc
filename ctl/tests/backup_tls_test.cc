// backup and restore with real tar and zstd against a stub workbench, and
// HTTPS certificate verification against a TLS stub.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctl/tests/project_util.h"
#include "ctl/tests/stub_util.h"
#include "lib/utils/tests/planted_paths.h"

namespace ctl_test {
namespace {

namespace fs = std::filesystem;

std::string jsonQuote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class BackupCmd : public ::testing::Test {
 protected:
  BackupCmd()
      : stub_([this](const StubRequest& r) {
          StubReply reply;
          if (r.action() == "create-snapshot") {
            reply.body = create_reply_;
          } else if (r.action() == "restore-snapshot") {
            reply.body = restore_reply_;
          }
          return reply;
        }) {}

  RunResult run(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", stub_.url(), "--key", "k"});
    return p_.run(args);
  }
  // The reply of a snapshot taken into `dir`.
  void snapshotAt(const std::string& dir) {
    const std::string inner = "{\"snapshot_dir\":\"" + jsonQuote(dir) + "\",\"name\":\"x\"}";
    create_reply_ = "{\"success\":true,\"data\":\"" + jsonQuote(inner) + "\"}";
  }
  StubRequest last(const std::string& action) const {
    StubRequest found;
    for (const StubRequest& r : stub_.requests()) {
      if (r.action() == action) found = r;
    }
    return found;
  }

  Project p_;
  std::string create_reply_ = "{\"success\":true}";
  std::string restore_reply_ = "{\"success\":true}";
  StubServer stub_;
};

TEST_F(BackupCmd, ArchiveAndRestoreRoundTripWithoutAShell) {
  // Names a shell would act on reach tar and zstd as plain words.
  const std::string root = p_.scratch("snaps $(touch pwned) ;x");
  const std::string snap = root + "/svc-1 'q'";
  writeText(snap + "/data.orvane", "backup bytes");
  writeText(snap + "/manifest.json", "{}");
  snapshotAt(snap);

  RunResult b = run({"backup", "svc", "--archive", "--root", root});
  ASSERT_EQ(b.status, 0) << b.err;
  StubRequest create = last("create-snapshot");
  EXPECT_EQ(create.form["service"], "svc");
  EXPECT_EQ(create.form["backup_path"], root);
  EXPECT_EQ(create.form["name"], "");
  EXPECT_TRUE(create.body.ends_with("&name=")) << create.body;
  const std::string archive = snap + ".tar.zst";
  EXPECT_TRUE(contains(b.err, "snapshot created for 'svc': " + create_reply_ + "\n"));
  EXPECT_TRUE(contains(b.err, "archive: " + archive + "\n")) << b.err;
  ASSERT_TRUE(exists(archive));
  EXPECT_FALSE(exists(p_.root() + "/pwned"));
  EXPECT_FALSE(exists(p_.scratch("pwned")));

  // The snapshot directory is gone; the archive brings it back into a
  // folder of its own, found by looking.
  fs::remove_all(snap);
  RunResult r = run({"restore", archive, "--service", "svc", "--target", "/data"});
  ASSERT_EQ(r.status, 0) << r.err;
  StubRequest restore = last("restore-snapshot");
  const std::string dir = restore.form["backup_path"];
  EXPECT_TRUE(dir.starts_with(root + "/svc-1 'q'.restore-")) << dir;
  EXPECT_TRUE(dir.ends_with("/svc-1 'q'")) << dir;
  EXPECT_EQ(readText(dir + "/data.orvane"), "backup bytes");
  EXPECT_EQ(restore.form["target_path"], "/data");
  EXPECT_TRUE(contains(r.err, "unpacked archive \xE2\x86\x92 " + dir + "\n"));
  EXPECT_TRUE(contains(r.err, "snapshot restored into 'svc': {\"success\":true}\n"));

  // A second restore unpacks into another fresh folder.
  RunResult again = run({"restore", archive, "--service", "svc", "--target", "/data"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(last("restore-snapshot").form["backup_path"], dir);

  // A snapshot path that is not an archive is sent as it stands.
  RunResult plain = run({"restore", "x.TAR.ZST", "--service", "svc", "--target", "t"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(last("restore-snapshot").form["backup_path"], "x.TAR.ZST");
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The archive holds every document and the admin key: the user's alone
// whatever the umask, and never written over a file or through a link
// that has its name. The folder a restore unpacks into is private too.
TEST_F(BackupCmd, ArchivesArePrivateAndNeverReplaceAFile) {
  // The root is the user's alone (a folder all may write would be
  // refused); what is made below it under the open umask is not.
  const std::string root = p_.scratch("snaps");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const mode_t old_umask = ::umask(0);
  const std::string snap = root + "/svc-1";
  writeText(snap + "/data.orvane", "backup bytes");
  snapshotAt(snap);
  const std::string archive = snap + ".tar.zst";

  RunResult b = run({"backup", "svc", "--archive", "--root", root});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(modeOf(archive), 0600);
  RunResult r = run({"restore", archive, "--service", "svc", "--target", "/data"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string unpacked = last("restore-snapshot").form["backup_path"];
  EXPECT_EQ(modeOf(unpacked.substr(0, unpacked.rfind('/'))), 0700) << unpacked;

  fs::remove(archive);
  writeText(p_.scratch("victim"), "untouched");
  fs::create_symlink(p_.scratch("victim"), archive);
  RunResult linked = run({"backup", "svc", "--archive", "--root", root});
  EXPECT_EQ(linked.status, 1) << linked.err;
  EXPECT_TRUE(fs::is_symlink(archive));
  EXPECT_EQ(readText(p_.scratch("victim")), "untouched");
  ::umask(old_umask);
}

// Where another local user planted a link or a folder of theirs, or a
// folder everybody may write, no archive is written and none is unpacked:
// the command fails naming the path, and nothing appears where it leads.
TEST_F(BackupCmd, FoldersAnotherUserControlsAreRefused) {
  if (!planted_test::possible()) GTEST_SKIP() << planted_test::kSkipReason;
  planted_test::Playground play;
  const auto cases = play.plant();
  ASSERT_TRUE(play.ok());
  // An archive of the user's own, in a folder of theirs below the sticky
  // one: made and unpacked as ever.
  const std::string own = play.shared() + "/mine";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  writeText(own + "/svc-1/data.orvane", "backup bytes");
  writeText(own + "/svc-1/manifest.json", "{}");
  snapshotAt(own + "/svc-1");
  RunResult made = run({"backup", "svc", "--archive", "--root", own});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string good = own + "/svc-1.tar.zst";
  RunResult unpacked = run({"restore", good, "--service", "svc", "--target", "/data"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;

  for (const auto& c : cases) {
    const std::string doubt = c.where + " " + c.why;
    writeText(c.lands_in + "/svc-1/data.orvane", "backup bytes");
    snapshotAt(c.path + "/svc-1");
    const auto before = planted_test::namesIn(c.lands_in);
    RunResult b = run({"backup", "svc", "--archive", "--root", c.path});
    EXPECT_EQ(b.status, 1) << c.name << b.err;
    EXPECT_TRUE(contains(b.err, "archive: refusing the folder " + c.path + ": " + doubt + "\n"))
        << c.name << b.err;
    EXPECT_EQ(planted_test::namesIn(c.lands_in), before) << c.name;

    fs::copy_file(good, c.lands_in + "/svc-1.tar.zst");
    const size_t requests = stub_.requests().size();
    RunResult r =
        run({"restore", c.path + "/svc-1.tar.zst", "--service", "svc", "--target", "/data"});
    EXPECT_EQ(r.status, 1) << c.name << r.err;
    EXPECT_TRUE(contains(r.err, "unpack: refusing the folder " + c.path + ": " + doubt + "\n"))
        << c.name << r.err;
    EXPECT_EQ(stub_.requests().size(), requests) << c.name;
    fs::remove(c.lands_in + "/svc-1.tar.zst");
    EXPECT_EQ(planted_test::namesIn(c.lands_in), before) << c.name;
    fs::remove_all(c.lands_in + "/svc-1");
  }
}

TEST_F(BackupCmd, UnsafeArchivesAreRefused) {
  const std::string dir = p_.scratch("evil");
  fs::create_directories(dir);
  // Each archive holds one member that would land outside the folder.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"dotdot", "t.addfile(info('snap/../../escaped.txt'), io.BytesIO(b'x'))"},
      {"absolute", "t.addfile(info('" + dir + "/absolute.txt'), io.BytesIO(b'x'))"},
      {"symlink",
       "i = info('snap/link'); i.type = tarfile.SYMTYPE; i.linkname = '" + dir + "'; i.size = 0; "
       "t.addfile(i)"},
  };
  for (const auto& [name, add] : members) {
    const std::string tar = dir + "/" + name + ".tar";
    const std::string script =
        "import tarfile, io\n"
        "def info(n):\n"
        "    i = tarfile.TarInfo(n); i.size = 1; return i\n"
        "t = tarfile.open('" + tar + "', 'w')\n"
        "t.addfile(info('snap/data.orvane'), io.BytesIO(b'd'))\n" + add + "\n"
        "t.close()\n";
    writeText(dir + "/make.py", script);
    ASSERT_EQ(sh("/usr/bin/python3 '" + dir + "/make.py' && zstd -q --rm '" + tar + "'"), 0) << name;
    RunResult r = run({"restore", tar + ".zst", "--service", "svc", "--target", "/data"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(contains(r.err, "unpack: refusing ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("error: UnpackFailed\n")) << r.err;
  }
  EXPECT_FALSE(exists(p_.scratch("escaped.txt")));
  EXPECT_FALSE(exists(dir + "/absolute.txt"));
  EXPECT_TRUE(stub_.requests().empty());

  // Something that is no archive at all fails in zstd.
  writeText(dir + "/junk.tar.zst", "junk");
  RunResult junk = run({"restore", dir + "/junk.tar.zst", "--service", "svc", "--target", "/d"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_TRUE(contains(junk.err, "unpack: ")) << junk.err;
}

TEST_F(BackupCmd, FailuresAndRefusals) {
  // The snapshot directory named in the reply does not exist: the pack
  // step fails, the snapshot itself is reported intact.
  snapshotAt(p_.scratch("missing/svc-2"));
  RunResult pack = run({"backup", "svc", "--root", p_.scratch("missing"), "--archive"});
  EXPECT_EQ(pack.status, 1) << pack.err;
  EXPECT_TRUE(contains(pack.err, "archive: ")) << pack.err;
  EXPECT_TRUE(contains(pack.err, "orvctl backup: archive step failed: error.ArchiveFailed (snapshot "
                                 "itself is intact at " + p_.scratch("missing/svc-2") + ")\n"));

  create_reply_ = "{\"success\":true}";
  RunResult no_dir = run({"backup", "svc", "--root", "/r", "--archive"});
  EXPECT_EQ(no_dir.status, 0);
  EXPECT_TRUE(contains(no_dir.err, "could not parse snapshot_dir from response; skipping --archive.\n"));

  // A refusal is printed as the workbench's reason, decoded from its reply.
  create_reply_ = R"({"success":false,"error":"Snapshot name '..' refused: \"x\""})";
  RunResult refused = run({"backup", "svc", "--root", "/r", "--name", ".."});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error(ctl_backup): create-snapshot failed: Snapshot name '..' refused: \"x\"\n");

  restore_reply_ =
      R"x({"success":false,"error":"Restore failed: UnsafePath (a folder or link on the way to '/s' is not the server's own: /s belongs to another user)"})x";
  RunResult restore = run({"restore", "/s", "--service", "svc", "--target", "/t"});
  EXPECT_EQ(restore.status, 1);
  EXPECT_EQ(restore.err,
            "error(ctl_backup): restore-snapshot failed: Restore failed: UnsafePath (a folder or "
            "link on the way to '/s' is not the server's own: /s belongs to another user)\n");

  RunResult dry = p_.run({"backup", "svc", "--root", "/r", "--archive", "--dry-run", "--key", "k"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_TRUE(contains(dry.err, "snapshot created for 'svc': {\"success\":true,\"dry_run\":true}\n"));
}

TEST(Tls, HttpsVerifiesTheServerCertificate) {
  TempDir d;
  TlsFiles good_files, other_files;
  const std::string good_ca = makeTestCa(d.path(), "good", &good_files);
  const std::string other_ca = makeTestCa(d.path(), "other", &other_files);
  ASSERT_FALSE(good_ca.empty());
  ASSERT_FALSE(other_ca.empty());
  StubServer stub(
      [](const StubRequest& r) {
        StubReply reply;
        if (r.path == "/api/services") reply.body = "[]";
        return reply;
      },
      &good_files);
  Project p;
  const std::vector<std::string> args = {"status", "--server", stub.url(), "--key", "k"};

  RunResult trusted = p.run(args, {"SSL_CERT_FILE=" + good_ca});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_TRUE(contains(trusted.err, "SERVICE ")) << trusted.err;
  ASSERT_FALSE(stub.requests().empty());
  EXPECT_EQ(stub.requests()[0].path, "/api/system-db/connect");

  size_t before = stub.requests().size();
  RunResult untrusted = p.run(args, {"SSL_CERT_FILE=" + other_ca});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err, "error: ConnectionFailed\n");
  EXPECT_EQ(stub.requests().size(), before);
}

}  // namespace
}  // namespace ctl_test
