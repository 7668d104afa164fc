/*
 * Checks how a service snapshot is written, read back and verified, along with the file and folder
 * helpers it relies on. The fixture puts small source files in a temporary directory, and
 * writeSnapshot builds the snapshot in that same directory under its own file names. Tests then
 * compare the results on disk, pass the manifest to verifyIntegrity, and damage or remove files to
 * see which error comes back. Manifest reading, folder creation and root paths are also tested
 * without writing a snapshot first.
 */
#include "wb/src/tasks/snapshot.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/utils/hash.h"
#include "wb/src/tasks/file_util.h"
#include "wb/tests/sched/sched_util.h"

namespace {

namespace snap = tasks::snapshot;
using utils::Error;

// Expected digests come from the project's own hash code, so a match shows that the right bytes
// were hashed, not that the algorithm itself is correct.
std::string sha(std::string_view text) { return utils::hash::toHex(utils::hash::sha256(text)); }

// A snapshot directory written by writeSnapshot from small files.
class SnapshotFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_test::writeFile(src("backup.bin"), "engine backup bytes");
    sched_test::writeFile(src("config.yaml"), "port: 1\n");
    sched_test::writeFile(src("mod.wasm"), "\0asm", false);
  }
  std::string src(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  // The entry and vlog counts are plain inputs that the backup's bytes do not back up; they reach
  // the manifest as given. Without wasm the module path stays unset, which gives a manifest with
  // "present": false.
  snap::SnapshotInputs inputs(bool wasm) const {
    snap::SnapshotInputs in;
    in.snapshot_dir = dir_.path();
    in.service = {"orders", "shop", "command", 24000};
    in.data_src_path = src("backup.bin");
    in.data_entry_count = 12;
    in.data_vlog_count = 3;
    in.config_src_path = src("config.yaml");
    if (wasm) in.wasm_src_path = src("mod.wasm");
    in.created_at_ms = 1'700'000'000'000;
    return in;
  }
  void writeManifest(std::string_view text) {
    sched_test::writeFile(dir_.path() + "/manifest.json", text);
  }
  sched_test::TempDir dir_;
};

TEST_F(SnapshotFiles, WriteReadVerify) {
  auto m = snap::writeSnapshot(inputs(false));
  ASSERT_TRUE(m);
  EXPECT_FALSE(sched_test::fileExists(src("backup.bin")));  // moved, not copied
  EXPECT_EQ(sched_test::readFile(src("data.orvane")), "engine backup bytes");
  EXPECT_EQ(sched_test::readFile(src("service.yaml")), "port: 1\n");
  EXPECT_FALSE(sched_test::fileExists(src("service.wasm")));
  // Compared byte for byte, so key order, indentation and the lack of a final newline all count.
  // Size 19 is the length of "engine backup bytes". A service without a module still gets a wasm
  // block, with size 0 and a digest of 64 zeros.
  EXPECT_EQ(sched_test::readFile(src("manifest.json")),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at_ms\": 1700000000000,\n"
            "  \"service\": {\n"
            "    \"name\": \"orders\",\n"
            "    \"app\": \"shop\",\n"
            "    \"type\": \"command\",\n"
            "    \"port\": 24000\n"
            "  },\n"
            "  \"data\": {\n"
            "    \"file\": \"data.orvane\",\n"
            "    \"size_bytes\": 19,\n"
            "    \"sha256\": \"" + sha("engine backup bytes") + "\",\n"
            "    \"vlog_count\": 3,\n"
            "    \"entry_count\": 12\n"
            "  },\n"
            "  \"wasm\": {\n"
            "    \"file\": \"service.wasm\",\n"
            "    \"size_bytes\": 0,\n"
            "    \"sha256\": \"" + std::string(64, '0') + "\",\n"
            "    \"present\": false\n"
            "  },\n"
            "  \"config\": {\n"
            "    \"file\": \"service.yaml\"\n"
            "  }\n"
            "}");
  auto read = snap::readManifest(dir_.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->toJson(), m->toJson());
  // Passes although service.wasm does not exist: a module marked as not present is not looked for.
  EXPECT_TRUE(snap::verifyIntegrity(dir_.path(), *read));
  // One changed byte is caught.
  sched_test::writeFile(src("data.orvane"), "engine backup byteZ");
  // The replacement text is also 19 bytes long, so a size check alone would miss it.
  EXPECT_EQ(snap::verifyIntegrity(dir_.path(), *read).error(), Error::ManifestIntegrityMismatch);
}

TEST_F(SnapshotFiles, ModuleIsCopiedAndVerified) {
  auto m = snap::writeSnapshot(inputs(true));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->wasm.present);
  EXPECT_EQ(m->wasm.sha256, sha(sched_test::readFile(src("mod.wasm"))));
  EXPECT_TRUE(snap::verifyIntegrity(dir_.path(), *m));
  ::unlink(src("service.wasm").c_str());
  // With the module marked present, its absence is an error, and a different one from changed
  // content.
  EXPECT_EQ(snap::verifyIntegrity(dir_.path(), *m).error(), Error::FileNotFound);
  EXPECT_EQ(*snap::hashFile(src("config.yaml")), sha("port: 1\n"));
  sched_test::writeFile(src("empty"), "");
  EXPECT_EQ(*snap::hashFile(src("empty")), sha(""));
  // Larger than one read chunk.
  const std::string big(200'000, 'x');
  sched_test::writeFile(src("big"), big);
  EXPECT_EQ(*snap::hashFile(src("big")), sha(big));
  // A snapshot being restored names its files: a device or a FIFO under
  // such a name is refused at once, the workbench's own file reads alike.
  EXPECT_EQ(snap::hashFile("/dev/null").error(), Error::NotRegularFile);
  EXPECT_EQ(tasks::file_util::readFile("/dev/null").error(), Error::NotRegularFile);
  ASSERT_EQ(::mkfifo(src("pipe").c_str(), 0600), 0);
  // Holding both ends open keeps a blocking open for reading from hanging the test. O_RDWR is used
  // because a non-blocking write-only open fails while the FIFO has no reader.
  const int writer = ::open(src("pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(snap::hashFile(src("pipe")).error(), Error::NotRegularFile);
  ::close(writer);
}

// A snapshot holds every document and the admin key: none of its files is
// readable by others.
TEST_F(SnapshotFiles, FilesAreTheOwnersAlone) {
  ASSERT_TRUE(snap::writeSnapshot(inputs(true)));
  for (const char* name : {"service.yaml", "service.wasm", "manifest.json"}) {
    EXPECT_EQ(sched_test::fileMode(src(name)), 0600) << name;
  }
}

// A snapshot that cannot be completed takes back what it put in place, the
// moved backup included.
TEST_F(SnapshotFiles, FailedWriteLeavesNothing) {
  snap::SnapshotInputs in = inputs(true);
  // Only the module is missing; the backup and config are good, so there can be files in place to
  // take back when the error arises.
  in.wasm_src_path = src("no-such-module.wasm");
  EXPECT_EQ(snap::writeSnapshot(in).error(), Error::FileNotFound);
  for (const char* name : {"data.orvane", "service.yaml", "service.wasm", "manifest.json"}) {
    EXPECT_FALSE(sched_test::fileExists(src(name))) << name;
  }
}

// Folders made private are exactly 0700, parents included, whatever the
// umask; a folder that exists keeps its mode.
TEST(SnapshotFolders, PrivateWhateverTheUmask) {
  // Mask 0277 is the hard case: a plain mkdir with 0700 would give 0500, and an ordinary user
  // could not then create snap inside root.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    sched_test::TempDir dir;
    // The umask belongs to the whole process, so it is set after the temporary directory exists
    // and put back before the assertions, since a failed ASSERT leaves the test at once.
    const mode_t old = ::umask(mask);
    const auto made = tasks::file_util::makeDirs(dir.path() + "/root/snap",
                                                 tasks::file_util::kPrivateDirMode);
    ::umask(old);
    // A failing mask is printed in decimal: 0277 shows as 191.
    ASSERT_TRUE(made) << mask;
    EXPECT_EQ(sched_test::fileMode(dir.path() + "/root"), 0700) << mask;
    EXPECT_EQ(sched_test::fileMode(dir.path() + "/root/snap"), 0700) << mask;
  }
  sched_test::TempDir dir;
  // chmod ignores the umask, so the starting mode is exactly 0755.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(tasks::file_util::makeDirs(dir.path(), tasks::file_util::kPrivateDirMode));
  EXPECT_EQ(sched_test::fileMode(dir.path()), 0755);
}

TEST_F(SnapshotFiles, ManifestReaderRules) {
  EXPECT_EQ(snap::readManifest(dir_.path()).error(), Error::FileNotFound);
  writeManifest("{\"version\": 2}");
  EXPECT_EQ(snap::readManifest(dir_.path()).error(), Error::UnsupportedManifestVersion);
  // A version of the wrong type, a missing one or a fractional one makes the manifest invalid;
  // only a whole number other than the known one, such as 2 above, is reported as unsupported.
  for (const char* bad : {"{\"version\": \"1\"}", "[1]", "{}", "{\"version\": 1.5}"}) {
    writeManifest(bad);
    EXPECT_EQ(snap::readManifest(dir_.path()).error(), Error::InvalidManifest) << bad;
  }
  writeManifest("{\"version\": 1, ");
  EXPECT_FALSE(snap::readManifest(dir_.path()));

  // Fields other than the version are read leniently: 5.9 is cut to 5, and port 65537 wraps at
  // 65536 to 1. Sections left out keep their defaults, file names included.
  writeManifest("{\"version\": 1, \"created_at_ms\": 5.9, \"service\": {\"port\": 65537}}");
  auto m = snap::readManifest(dir_.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created_at_ms, 5);
  EXPECT_EQ(m->service.port, 1);
  EXPECT_EQ(m->config.file, "service.yaml");
  EXPECT_EQ(m->data.file, "data.orvane");
  writeManifest("{\"version\": 1}");
  EXPECT_EQ(snap::readManifest(dir_.path())->service.type, "standalone");

  // File names must stay inside the snapshot directory.
  for (const char* file : {"../../etc/passwd", "/etc/passwd", "a/b", ".."}) {
    // Even "a/b", which would stay inside the directory, is refused: a name may not contain a
    // slash.
    writeManifest(std::string("{\"version\": 1, \"data\": {\"file\": \"") + file + "\"}}");
    EXPECT_EQ(snap::readManifest(dir_.path()).error(), Error::InvalidManifest) << file;
  }
  // Built in memory, this manifest never passes through readManifest, so verifyIntegrity has to
  // check the names itself.
  snap::Manifest forged;
  forged.data.file = "../x";
  EXPECT_EQ(snap::verifyIntegrity(dir_.path(), forged).error(), Error::InvalidManifest);
}

TEST(SnapshotRoots, OnlyAbsoluteRootsWithoutDotDot) {
  EXPECT_TRUE(snap::checkRoot("/srv/snapshots"));
  // Only a whole component equal to ".." is refused; "..snap" is an ordinary name that a plain
  // substring search would reject.
  EXPECT_TRUE(snap::checkRoot("/srv/..snap/x"));
  for (const char* bad : {"", "relative/dir", "/srv/../etc", "/srv/..", "../x"}) {
    EXPECT_EQ(snap::checkRoot(bad).error(), Error::InvalidName) << bad;
  }
}

}  // namespace
