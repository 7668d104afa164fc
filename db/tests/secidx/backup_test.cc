/*
 * Packs small log and index files into one backup file with a BackupManager, then checks that file
 * byte by byte or restores it into another directory. The expected layout is a 29-byte header
 * followed by sections, where a section is a 26-byte header, the file's name and its data. Damaged
 * and hand-built files go through the same restore, to pin down the error it returns and that
 * nothing reaches the disk. A fixed clock makes backup names and timestamps predictable. The last
 * fixture test repeats the round trip with a whole store instead of made-up bytes.
 */
#include "db/src/storage/backup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "db/tests/secidx/secidx_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"

namespace {

namespace fs = std::filesystem;
using storage::backup::BackupHeader;
using storage::backup::BackupManager;
using storage::backup::BackupMetadata;
using storage::backup::SectionHeader;
using storage::backup::What;
using utils::Error;

// Used as the managers' clock. The expected file names below spell out the same digits, so both
// must change together.
constexpr int64_t kNow = 1733000000000;

// Fills n bytes with a pattern that steps by 7 and wraps at 256, so neighbouring bytes differ and
// a shifted or swapped section shows up. For example, bytesOf(3, 'a') is "aho" (97, 104, 111).
std::string bytesOf(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Keeps source files, backups and restore target in separate subdirectories of one temporary
// directory. The constructor makes the two source directories only; the backup folder and the
// target are left for the code under test to create.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    fs::create_directories(logs());
    fs::create_directories(indexes());
  }
  std::string logs() const { return dir_.file("data/logs"); }
  std::string indexes() const { return dir_.file("data/indexes"); }
  std::string backups() const { return dir_.file("backups"); }
  // Two levels deep on purpose: tests that expect a refused restore look for the parent
  // "restored", so even a directory made on the way to the target is noticed.
  std::string target() const { return dir_.file("restored/deep"); }

  // The clock returns the same value on every call, so two backups from one manager ask for the
  // same millisecond.
  BackupManager manager(int64_t now = kNow) {
    auto m = BackupManager::init(backups(), [now] { return now; });
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // The error is read only when the check fails, and the caller then gets empty metadata.
  BackupMetadata backup(BackupManager& m, std::vector<std::string> secondaries = {}) {
    auto meta = m.createFullBackup(logs(), indexes(), secondaries);
    EXPECT_TRUE(meta.has_value()) << utils::errorName(meta.error());
    return meta ? *meta : BackupMetadata{};
  }
  void patch(const std::string& path, uint64_t offset, std::string_view bytes) {
    std::string data = orv_test::readFile(path);
    data.replace(offset, bytes.size(), bytes);
    orv_test::writeFile(path, data);
  }

  orv_test::TempDir dir_;
};

TEST_F(BackupTest, SectionsLayoutAndRestore) {
  // The two log sizes decide the entry count expected further down, so change them together.
  const std::string log0 = bytesOf(100, 'a'), log1 = bytesOf(6464, 'b');
  const std::string primary = bytesOf(65535, 'c'), secondary = bytesOf(300, 'd');
  orv_test::writeFile(logs() + "/0.vlog", log0);
  orv_test::writeFile(logs() + "/1.vlog", log1);
  orv_test::writeFile(logs() + "/2.vlog", "");  // counted, but no section
  orv_test::writeFile(logs() + "/notes.txt", "not a log");
  orv_test::writeFile(indexes() + "/primary.idx", primary);
  orv_test::writeFile(indexes() + "/s.by_age.idx", secondary);

  auto m = manager();
  // The second path does not exist. Such an index is skipped without an error, which is why four
  // sections are expected and not five.
  const BackupMetadata meta = backup(m, {indexes() + "/s.by_age.idx", indexes() + "/missing.idx"});
  EXPECT_EQ(meta.backup_path, backups() + "/backup_1733000000000.orvane");
  EXPECT_EQ(meta.timestamp, kNow);
  // The expected counts match whole 64-byte units of the logs: 100 / 64 gives 1 and 6464 / 64
  // gives 101. Index sizes do not add to it.
  EXPECT_EQ(meta.entry_count, 1u + 101u);
  // Counts the empty 2.vlog but not notes.txt, which does not have a log's name.
  EXPECT_EQ(meta.vlog_count, 3u);

  const std::string file = orv_test::readFile(meta.backup_path);
  const std::vector<std::pair<std::string, const std::string*>> sections = {
      {logs() + "/0.vlog", &log0},
      {logs() + "/1.vlog", &log1},
      {indexes() + "/primary.idx", &primary},
      {indexes() + "/s.by_age.idx", &secondary}};
  // Adds up the file size independently: 29 bytes of header, then 26 bytes plus name and data for
  // a section. The same total must appear on disk, in the metadata and in the header.
  uint64_t total = 29;
  for (const auto& [name, data] : sections) total += 26 + name.size() + data->size();
  EXPECT_EQ(file.size(), total);
  EXPECT_EQ(meta.size_bytes, total);

  const auto* raw = reinterpret_cast<const uint8_t*>(file.data());
  const BackupHeader h = BackupHeader::decode(std::span<const uint8_t, 29>(raw, 29));
  EXPECT_EQ(file.substr(0, 5), std::string("BDAB\x01"));
  EXPECT_EQ(h.timestamp, kNow);
  EXPECT_EQ(h.component_count, 4u);
  EXPECT_EQ(h.total_size, total);
  EXPECT_EQ(file.substr(25, 4), std::string(4, '\0'));
  // Walks the sections using the expected lengths, not the decoded ones, so a wrong length field
  // fails its own check without throwing off the sections after it.
  uint64_t pos = 29;
  for (const auto& [name, data] : sections) {
    const SectionHeader s = SectionHeader::decode(std::span<const uint8_t, 26>(raw + pos, 26));
    EXPECT_EQ(s.what, name.ends_with(".vlog") ? What::ValueLog : What::Index);
    EXPECT_EQ(s.original_size, data->size());
    EXPECT_EQ(s.compressed_size, data->size());
    EXPECT_EQ(s.checksum, utils::hash::crc32(*data));
    EXPECT_FALSE(s.compressed);
    EXPECT_EQ(file.substr(pos + 26, s.file_name_len), name);
    EXPECT_EQ(file.substr(pos + 26 + name.size(), data->size()), *data);
    pos += 26 + name.size() + data->size();
  }

  auto restored = m.restoreFromBackup(meta.backup_path, target());
  ASSERT_TRUE(restored.has_value()) << utils::errorName(restored.error());
  EXPECT_EQ(restored->timestamp, kNow);
  EXPECT_EQ(restored->size_bytes, total);
  EXPECT_EQ(restored->entry_count, 102u);
  // One less than the backup reported: the restore sees only what has a section, and the empty
  // 2.vlog had none.
  EXPECT_EQ(restored->vlog_count, 2u);
  EXPECT_EQ(orv_test::readFile(target() + "/logs/0.vlog"), log0);
  EXPECT_EQ(orv_test::readFile(target() + "/logs/1.vlog"), log1);
  EXPECT_EQ(orv_test::readFile(target() + "/indexes/primary.idx"), primary);
  EXPECT_EQ(orv_test::readFile(target() + "/indexes/s.by_age.idx"), secondary);
}

// The history a backup was taken in travels as a last Index section with
// a name no data file has: a restore takes it for the history and writes
// no file for it, and a build that does not know it (which restores every
// Index section by its name) would restore it as a small file of its own.
// A backup without it restores with no history.
TEST_F(BackupTest, HistoryTravelsInALastSectionOfItsOwn) {
  const std::string primary = bytesOf(500, 'c');
  orv_test::writeFile(logs() + "/0.vlog", bytesOf(100, 'a'));
  orv_test::writeFile(indexes() + "/primary.idx", primary);
  // The leading zero matters: the text form must keep all 16 hex digits and not drop it.
  constexpr uint64_t kHistory = 0x0123456789abcdefULL;
  auto m = manager();
  auto meta = m.createFullBackup(logs(), indexes(), {}, kHistory);
  ASSERT_TRUE(meta.has_value()) << utils::errorName(meta.error());
  EXPECT_EQ(meta->history, kHistory);

  const std::string file = orv_test::readFile(meta->backup_path);
  const std::string name = indexes() + "/backup.history";
  const std::string text = "history 0123456789abcdef\n";
  EXPECT_EQ(storage::backup::historyText(kHistory), text);
  ASSERT_TRUE(file.ends_with(name + text));
  // Finds the last section's header by counting back from the end: 25 bytes of text, then the
  // name, then the 26-byte header.
  const size_t at = file.size() - text.size() - name.size() - 26;
  const auto* raw = reinterpret_cast<const uint8_t*>(file.data());
  const SectionHeader s = SectionHeader::decode(std::span<const uint8_t, 26>(raw + at, 26));
  EXPECT_EQ(s.what, What::Index);
  EXPECT_EQ(s.original_size, text.size());
  EXPECT_EQ(s.checksum, utils::hash::crc32(text));
  EXPECT_EQ(storage::backup::restorePathFor(name), "indexes/backup.history");
  const BackupHeader h = BackupHeader::decode(std::span<const uint8_t, 29>(raw, 29));
  // One log, the primary index and the history.
  EXPECT_EQ(h.component_count, 3u);

  auto restored = m.restoreFromBackup(meta->backup_path, target());
  ASSERT_TRUE(restored.has_value()) << utils::errorName(restored.error());
  EXPECT_EQ(restored->history, kHistory);
  EXPECT_EQ(orv_test::readFile(target() + "/indexes/primary.idx"), primary);
  EXPECT_FALSE(fs::exists(target() + "/indexes/backup.history"));

  // A later clock gives this backup a name of its own, and it is restored to a different directory
  // so that the first restore's files cannot affect the result.
  auto plain = manager(kNow + 5);
  const BackupMetadata without = backup(plain);
  auto restored_plain = plain.restoreFromBackup(without.backup_path, dir_.file("plain"));
  ASSERT_TRUE(restored_plain.has_value()) << utils::errorName(restored_plain.error());
  EXPECT_FALSE(restored_plain->history.has_value());

  // The parser takes the exact form only. These have 15 digits, a "g" among the digits, no final
  // newline, and nothing at all.
  for (const char* bad : {"history 0123456789abcde\n", "history 0123456789abcdeg\n",
                          "history 0123456789abcdef", ""}) {
    EXPECT_FALSE(storage::backup::parseHistoryText(bad).has_value()) << bad;
  }
}

TEST_F(BackupTest, BackupsOfOneMillisecondGetTheirOwnFiles) {
  orv_test::writeFile(logs() + "/0.vlog", "first");
  auto m = manager();
  const BackupMetadata first = backup(m);
  // Read before the second backup runs, to prove later that the second one did not overwrite it.
  const std::string first_bytes = orv_test::readFile(first.backup_path);
  orv_test::writeFile(logs() + "/0.vlog", "second, longer");
  const BackupMetadata second = backup(m);
  // The first name is taken, so the second backup moves on by one millisecond, and its recorded
  // timestamp moves with the name.
  EXPECT_EQ(second.backup_path, backups() + "/backup_1733000000001.orvane");
  EXPECT_EQ(second.timestamp, kNow + 1);
  EXPECT_EQ(orv_test::readFile(first.backup_path), first_bytes);
}

TEST_F(BackupTest, FailedBackupLeavesNoFile) {
  orv_test::writeFile(logs() + "/0.vlog", "data");
  // Unlike a missing index, which is skipped, one that exists but cannot be read must fail the
  // whole backup.
  fs::create_directories(indexes() + "/s.x.idx");  // cannot be read as a file
  auto m = manager();
  auto meta =
      m.createFullBackup(logs(), indexes(), std::vector<std::string>{indexes() + "/s.x.idx"});
  EXPECT_FALSE(meta.has_value());
  // Also rules out a partly written file left behind under some other name.
  EXPECT_TRUE(fs::is_empty(backups()));
}

// A backup holds every document and user key: its folders (parents it
// makes included) and its file are the owner's alone, whatever the umask.
TEST_F(BackupTest, BackupsAreTheOwnersAlone) {
  orv_test::writeFile(logs() + "/0.vlog", "data");
  // A mask of 0 removes no permission bits, so there the modes must be set by the code itself; 022
  // is a common default and 077 already strips group and others.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const std::string parent = dir_.file("private-" + std::to_string(mask));
    // The umask belongs to the whole process, so the old value is kept and put back once the
    // backup is made.
    const mode_t old = ::umask(mask);
    auto m = BackupManager::init(parent + "/nightly", [] { return kNow; });
    ASSERT_TRUE(m.has_value()) << mask;
    const BackupMetadata meta = backup(*m);
    ::umask(old);
    EXPECT_EQ(fs::status(parent).permissions(), fs::perms(0700)) << mask;
    EXPECT_EQ(fs::status(parent + "/nightly").permissions(), fs::perms(0700)) << mask;
    EXPECT_EQ(fs::status(meta.backup_path).permissions(), fs::perms(0600)) << mask;
  }
}

// Every kind of damage is found before the first file is written.
TEST_F(BackupTest, DamagedBackupsWriteNothing) {
  orv_test::writeFile(logs() + "/0.vlog", bytesOf(500, 'a'));
  orv_test::writeFile(logs() + "/7.vlog", bytesOf(700, 'b'));
  orv_test::writeFile(indexes() + "/primary.idx", bytesOf(900, 'c'));
  auto m = manager();
  const BackupMetadata meta = backup(m);
  const std::string good = orv_test::readFile(meta.backup_path);
  // Skips the file header, the first section's header and its name to reach the first byte of
  // 0.vlog's data.
  const uint64_t first_data = 29 + 26 + (logs() + "/0.vlog").size();
  // The second section's header starts right after the 500 data bytes. The offsets added to it
  // below are fields of that header: 0 the kind, 1 the name length, 5 a data length, 25 the
  // compressed flag.
  const uint64_t second = first_data + 500;
  // The index section comes after the logs, so its 900 bytes end the file. Damage there shows that
  // the whole file is checked before anything is written, since the earlier sections are intact.
  const uint64_t last_data = good.size() - 900;

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    Error want;
  };
  // Changed content, and a data length that is off by one, must surface as ChecksumMismatch. A
  // broken structure is InvalidBackupFile, and an unknown version has an error of its own.
  const Case cases[] = {
      {"first data byte", [&](std::string& f) { f[first_data] ^= 1; }, Error::ChecksumMismatch},
      {"last section's last byte", [&](std::string& f) { f.back() ^= 0x80; },
       Error::ChecksumMismatch},
      {"last section's first byte", [&](std::string& f) { f[last_data] ^= 4; },
       Error::ChecksumMismatch},
      {"magic", [](std::string& f) { f[0] = 'X'; }, Error::InvalidBackupFile},
      {"version", [](std::string& f) { f[4] = 2; }, Error::IncompatibleBackupVersion},
      {"truncated", [](std::string& f) { f.resize(f.size() - 1); }, Error::InvalidBackupFile},
      {"shorter than a header", [](std::string& f) { f.resize(20); }, Error::InvalidBackupFile},
      {"compressed flag", [&](std::string& f) { f[second + 25] = 1; }, Error::InvalidBackupFile},
      {"config section", [&](std::string& f) { f[second] = 2; }, Error::InvalidBackupFile},
      {"name length", [&](std::string& f) { f.replace(second + 1, 4, "\xff\xff\xff\x7f"); },
       Error::InvalidBackupFile},
      {"data length", [&](std::string& f) { f[second + 5] = static_cast<char>(f[second + 5] + 1); },
       Error::ChecksumMismatch},
      {"section count", [](std::string& f) { f[13] = static_cast<char>(f[13] + 1); },
       Error::InvalidBackupFile},
  };
  for (const Case& c : cases) {
    // Damage goes into a fresh copy each round, so cases do not add up.
    std::string damaged = good;
    c.damage(damaged);
    const std::string path = dir_.file("damaged.orvane");
    orv_test::writeFile(path, damaged);
    auto r = m.restoreFromBackup(path, target());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    EXPECT_FALSE(fs::exists(dir_.file("restored"))) << c.what;
  }
}

// A restore reads only a regular file: a device or a FIFO named as the
// backup is refused at once (a FIFO's reads would wait on its writer).
TEST_F(BackupTest, RestoreOfWhatIsNoFileIsRefusedAtOnce) {
  BackupManager m = manager();
  const std::string fifo = dir_.file("planted.orvane");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing does not wait for a peer, and it keeps a writer on the
  // FIFO: a restore that tried to read would find neither data nor an end of file and would hang
  // the test.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    auto r = m.restoreFromBackup(path, target());
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), Error::NotRegularFile) << path;
    EXPECT_FALSE(fs::exists(dir_.file("restored"))) << path;
  }
  ::close(writer);
}

TEST(RestorePathTest, OnlyPlainNamesInsideTheTarget) {
  using storage::backup::restorePathFor;
  // The result is the last two parts of the name, and whatever stands before them is dropped, so
  // the ".." in "/a/b/../c/s.i.idx" does no harm. Both parts must be present, non-empty, neither
  // "." nor "..", and free of NUL bytes. The last case passes its length, 18, because a plain
  // literal would be cut at the NUL to "/data/lo".
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/data/logs/0.vlog", "logs/0.vlog"},
      {"indexes/primary.idx", "indexes/primary.idx"},
      {"/a/b/../c/s.i.idx", "c/s.i.idx"},
      {"0.vlog", std::nullopt},
      {"/0.vlog", std::nullopt},
      {"/data/../0.vlog", std::nullopt},
      {"/data/./0.vlog", std::nullopt},
      {"/data/logs/..", std::nullopt},
      {"/data/logs/", std::nullopt},
      {"/data//0.vlog", std::nullopt},
      {std::string_view("/data/lo\0gs/0.vlog", 18), std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(restorePathFor(name), want) << name;
}

// A section name crafted to climb out of the target is refused even with
// a correct checksum.
TEST_F(BackupTest, ClimbingSectionNameIsRefused) {
  const std::string data = "payload";
  // Its last two parts are ".." and "escaped", which under restored/deep would land in
  // restored/escaped, outside the target.
  const std::string name = "/x/../../escaped";
  SectionHeader s;
  s.what = What::Index;
  s.file_name_len = static_cast<uint32_t>(name.size());
  s.original_size = s.compressed_size = data.size();
  s.checksum = utils::hash::crc32(data);
  BackupHeader h;
  h.timestamp = kNow;
  h.component_count = 1;
  // Sizes, count and checksum all agree (29 + 26 + 16 + 7 = 78), so the refusal turns on the name.
  h.total_size = 29 + 26 + name.size() + data.size();
  const auto hb = h.encode();
  const auto sb = s.encode();
  std::string file(hb.begin(), hb.end());
  file.append(sb.begin(), sb.end());
  file += name + data;
  const std::string path = dir_.file("crafted.orvane");
  orv_test::writeFile(path, file);
  auto m = manager();
  EXPECT_EQ(m.restoreFromBackup(path, target()).error(), Error::InvalidBackupFile);
  EXPECT_FALSE(fs::exists(dir_.file("restored")));
  EXPECT_FALSE(fs::exists(dir_.file("escaped")));
}

// A store of 50,000 documents comes back identical from its backup.
TEST_F(BackupTest, FiftyThousandDocumentsRoundTrip) {
  secidx_test::MiniStore store(dir_.file("data"));
  for (uint64_t n = 0; n < 50000; ++n) {
    // The key's third argument cycles through 0, 1 and 2, and the backup below is expected to
    // count three logs.
    store.put(storage::db::testing::docKey(101, n, static_cast<uint8_t>(n % 3)),
              secidx_test::paddedDoc(static_cast<int64_t>(n), n % 40), n + 1);
  }
  store.flush();
  const auto before = store.readAll();
  ASSERT_EQ(before.size(), 50000u);
  // Closed before the backup, so that the files it copies are complete and no longer written to.
  store.close();

  auto m = manager();
  const BackupMetadata meta = backup(m);
  EXPECT_EQ(meta.vlog_count, 3u);
  auto restored = m.restoreFromBackup(meta.backup_path, target());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->entry_count, meta.entry_count);

  // Opens the restored tree as a store directly, so the restored folder layout has to match the
  // original's as well as the contents.
  secidx_test::MiniStore back(target());
  EXPECT_EQ(back.readAll(), before);
}

}  // namespace
