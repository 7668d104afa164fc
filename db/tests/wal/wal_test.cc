#include "db/src/durability/write_ahead_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "db/src/durability/checkpoint.h"
#include "db/src/durability/log_flusher.h"
#include "db/src/durability/wal_files.h"
#include "db/tests/engine/hooked_fs.h"
#include "db/tests/wal/wal_test_util.h"

namespace {

using common::common::LogRecord;
using common::common::OpKind;
using durability::checkpoint::CheckpointRecord;
using orv_test::keyFor;
using orv_test::readFile;
using orv_test::record;
using orv_test::valueFor;
using orv_test::writeFile;
using utils::Error;

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string encode(const LogRecord& r) {
  utils::buffer::Buffer b(r.size());
  EXPECT_TRUE(r.serialize(b));
  return std::string(b.writtenView());
}

uint64_t u64At(const std::string& bytes, size_t at) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

class WalTest : public ::testing::Test, protected orv_test::WalFixture {};

TEST(WalRecord, LayoutAndRoundTrip) {
  for (size_t n : {0u, 1u, 100u, 5000u}) {
    const std::string v = valueFor(n, n);
    LogRecord r = record(9, v, OpKind::Sequence);
    r.key = ~static_cast<common::common::Key>(0) - 5;
    const std::string bytes = encode(r);
    ASSERT_EQ(bytes.size(), n + 49);
    uint32_t length;
    std::memcpy(&length, bytes.data(), 4);
    EXPECT_EQ(length, n + 45);
    EXPECT_EQ(u64At(bytes, 41 + n), r.hash());
    auto back = LogRecord::deserialize(bytesOf(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lsn, 9u);
    EXPECT_TRUE(back->key == r.key);
    EXPECT_EQ(back->value, v);
    EXPECT_EQ(back->timestamp, r.timestamp);
    EXPECT_EQ(back->kind, OpKind::Sequence);
  }
}

TEST(WalRecord, DamagedRecordsAreRefused) {
  const std::string v = "document";
  const std::string good = encode(record(3, v));
  const size_t n = v.size();
  auto with = [&](size_t at, std::string_view patch) {
    std::string b = good;
    b.replace(at, patch.size(), patch);
    return b;
  };
  auto le32 = [](uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); };
  struct Case {
    const char* name;
    std::string bytes;
    Error want;
  };
  const std::vector<Case> cases = {
      {"kind read", with(40 + n, "\x03"), Error::InvalidRecordLength},
      {"kind unknown", with(40 + n, "\x09"), Error::InvalidRecordLength},
      {"checksum byte", with(41 + n, std::string(1, static_cast<char>(good[41 + n] ^ 1))),
       Error::ChecksumMismatch},
      {"value byte", with(32, "X"), Error::ChecksumMismatch},
      {"lsn byte", with(4, "\x07"), Error::ChecksumMismatch},
      {"length disagrees", with(0, le32(static_cast<uint32_t>(n + 46))), Error::InvalidRecordLength},
      {"absurd length", with(0, le32(1'000'000'001)), Error::RecordTooLarge},
      {"value length past end", with(28, le32(4000)), Error::InvalidRecordLength},
      {"cut after value", good.substr(0, 32 + n), Error::InvalidRecordLength},
      {"cut in header", good.substr(0, 20), Error::InvalidRecordLength},
      {"torn length field", good.substr(0, 3), Error::UnexpectedEof},
  };
  for (const auto& c : cases) {
    auto got = LogRecord::deserialize(bytesOf(c.bytes));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(WalFiles, NamesAndNumbers) {
  EXPECT_EQ(durability::wal_files::fileName(7), "000007.wal");
  EXPECT_EQ(durability::wal_files::fileName(1234567), "1234567.wal");
  struct Case {
    const char* name;
    bool counts;
    uint64_t seq;
  };
  for (const Case& c : std::vector<Case>{{"000012.wal", true, 12},
                                         {"12.wal", true, 12},
                                         {"1_0.wal", true, 10},
                                         {"18446744073709551615.wal", true, UINT64_MAX},
                                         {".wal", false, 0},
                                         {"_1.wal", false, 0},
                                         {"1_.wal", false, 0},
                                         {"1__0.wal", false, 0},
                                         {"abc.wal", false, 0},
                                         {"12.wal.tmp", false, 0},
                                         {"99999999999999999999.wal", false, 0}}) {
    uint64_t seq = 0;
    EXPECT_EQ(durability::wal_files::fileNumber(c.name, seq), c.counts) << c.name;
    if (c.counts) {
      EXPECT_EQ(seq, c.seq) << c.name;
    }
  }
}

TEST_F(WalTest, OpeningPicksTheNewestFile) {
  const std::string header(16, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    uint64_t seq;
    bool has_file;
    const char* after_flush;  // the file that receives the first records
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, false, "000001.wal"},
      {"two files", {"000003.wal", "000012.wal"}, {}, 12, true, "000012.wal"},
      {"unpadded", {"12.wal"}, {}, 12, false, "000013.wal"},
      {"underscore", {"1_0.wal"}, {}, 10, false, "000011.wal"},
      {"ignored names",
       {".wal", "_1.wal", "1_.wal", "abc.wal", "99999999999999999999.wal", "000002.wal"},
       {"000005.wal"},
       2,
       true,
       "000002.wal"},
  };
  for (const auto& c : cases) {
    orv_test::TempDir d;
    std::filesystem::create_directories(d.path() + "/wals");
    for (const auto& f : c.files) writeFile(d.path() + "/wals/" + f, header);
    for (const auto& sub : c.dirs) std::filesystem::create_directory(d.path() + "/wals/" + sub);
    auto cfg = config();
    cfg.dir_path = d.path() + "/wals";
    auto wal = open(cfg);
    ASSERT_TRUE(wal) << c.name;
    EXPECT_EQ(wal->currentSeq(), c.seq) << c.name;
    EXPECT_EQ(wal->hasCurrentFile(), c.has_file) << c.name;
    const std::string v = "x";
    ASSERT_TRUE(wal->append(record(wal->incrementLSN(), v))) << c.name;
    ASSERT_TRUE(wal->flush()) << c.name;
    EXPECT_EQ(readFile(d.path() + "/wals/" + c.after_flush).size(), 16u + 50) << c.name;
  }
}

TEST_F(WalTest, FirstFlushCreatesTheFirstFile) {
  auto wal = open(config());
  ASSERT_TRUE(wal);
  std::vector<std::string> encoded;
  for (int i = 0; i < 3; ++i) {
    auto lsn = appendNext(*wal, 10 * i);
    ASSERT_TRUE(lsn);
    encoded.push_back(encode(record(*lsn, valueFor(*lsn, 10 * i))));
  }
  // Appends only buffer; nothing exists on disk yet.
  EXPECT_FALSE(std::filesystem::exists(walFile(1)));
  EXPECT_EQ(wal->fileSize(), 16u + 49 * 3 + 30);
  ASSERT_TRUE(wal->flush());
  const std::string file = readFile(walFile(1));
  EXPECT_EQ(u64At(file, 0), 3u);
  EXPECT_EQ(u64At(file, 8), 3u);
  EXPECT_EQ(file.substr(16), encoded[0] + encoded[1] + encoded[2]);
  EXPECT_EQ(wal->pendingWrites(), 0u);
}

TEST_F(WalTest, SyncsExactlyAtTheDocumentedPoints) {
  // Record of 200 bytes (value 151); buffer 1,000; rotation at 16 + 2,000.
  auto wal = open(config(16 + 2000, 1000, 1000));
  ASSERT_TRUE(wal);
  auto append = [&] { ASSERT_TRUE(appendNext(*wal, 151)); };

  // Within the interval, appends only buffer.
  for (int i = 0; i < 4; ++i) append();
  EXPECT_EQ(fsyncs(), 0u);
  EXPECT_EQ(wal->bufferedBytes(), 800u);
  // The buffer would overflow: flush and sync before buffering.
  append();
  EXPECT_EQ(fsyncs(), 1u);
  EXPECT_EQ(wal->bufferedBytes(), 200u);
  EXPECT_EQ(readFile(walFile(1)).size(), 16u + 800);

  // The first append after the interval syncs, its own record included.
  now += 999;
  append();
  EXPECT_EQ(fsyncs(), 1u);
  now += 1;
  append();
  EXPECT_EQ(fsyncs(), 2u);
  EXPECT_EQ(wal->bufferedBytes(), 0u);
  EXPECT_EQ(readFile(walFile(1)).size(), 16u + 1400);

  // Reaching the file size: flush, sync and rotate before the next record.
  for (int i = 0; i < 3; ++i) append();
  EXPECT_EQ(fsyncs(), 2u);
  EXPECT_EQ(wal->fileSize(), 16u + 2000);
  append();
  EXPECT_EQ(fsyncs(), 3u);
  EXPECT_EQ(wal->currentSeq(), 2u);
  EXPECT_EQ(readFile(walFile(1)).size(), 16u + 2000);
  EXPECT_EQ(wal->bufferedBytes(), 200u);
  EXPECT_EQ(wal->fileSize(), 16u + 200);

  // A checkpoint syncs what is buffered and rotates.
  ASSERT_TRUE(wal->checkpoint());
  EXPECT_EQ(fsyncs(), 4u);
  EXPECT_EQ(wal->currentSeq(), 3u);
  // Nothing written since: neither a flush nor a rotation syncs.
  ASSERT_TRUE(wal->flush());
  ASSERT_TRUE(wal->rotate());
  EXPECT_EQ(fsyncs(), 4u);

  // With an interval of 0 every append is synced before it returns.
  wal.reset();
  auto eager = open(config(1 << 20, 1 << 16, 0));
  ASSERT_TRUE(eager);
  const uint64_t before = fsyncs();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(appendNext(*eager, 10));
    EXPECT_EQ(eager->bufferedBytes(), 0u);
  }
  EXPECT_EQ(fsyncs() - before, 5u);
  EXPECT_EQ(metrics.wal.total_appends.load(), 11u + 5);
}

TEST_F(WalTest, RotationRewritesTheClosedHeader) {
  auto wal = open(config(16 + 2 * 59, 1 << 16, 1000));
  ASSERT_TRUE(wal);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(appendNext(*wal, 10));
  ASSERT_TRUE(wal->flush());
  const std::string first = readFile(walFile(1));
  ASSERT_EQ(first.size(), 16u + 2 * 59);
  EXPECT_EQ(u64At(first, 0), 2u);
  EXPECT_EQ(u64At(first, 8), 2u);
  const std::string second = readFile(walFile(2));
  EXPECT_EQ(u64At(second, 0), 2u);
  EXPECT_EQ(second.size(), 16u + 59);
  auto replayed = wal->replayFile(2);
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->records.size(), 1u);
  EXPECT_EQ(replayed->records[0].lsn, 3u);
  // The next rotation writes the closing header of file 2.
  ASSERT_TRUE(appendNext(*wal, 10));
  ASSERT_TRUE(wal->rotate());
  const std::string closed = readFile(walFile(2));
  EXPECT_EQ(u64At(closed, 0), 2u);
  EXPECT_EQ(u64At(closed, 8), 4u);
}

TEST_F(WalTest, RecordsLargerThanTheBufferGoStraightToTheFileInLogOrder) {
  // A 1,000-byte buffer; each case logs small and oversized records (952
  // bytes of value make a 1,001-byte record), and every one must come back
  // from the file, in order, after the log is closed and opened again.
  const std::string small(10, 's'), big(952, 'b'), huge(50'000, 'h');
  struct Case {
    const char* name;
    std::vector<const std::string*> values;
    bool deferred;  // a group ended by syncIfDue()
    uint64_t max_file_size;
  };
  const std::vector<Case> cases = {
      {"first record of a new log", {&big, &small}, false, 1 << 20},
      {"between buffered records", {&small, &small, &huge, &small, &big}, false, 1 << 20},
      {"in a group", {&small, &big, &small, &huge}, true, 1 << 20},
      {"with rotations", {&small, &huge, &small, &huge, &big}, false, 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv_test::TempDir d;
    auto cfg = config(c.max_file_size, 1000, 1000);
    cfg.dir_path = d.path();
    auto wal = open(cfg);
    ASSERT_TRUE(wal);
    for (const std::string* v : c.values) {
      const LogRecord r = record(wal->incrementLSN(), *v);
      ASSERT_TRUE(c.deferred ? wal->appendDeferred(r) : wal->append(r));
    }
    if (c.deferred) {
      ASSERT_TRUE(wal->syncIfDue());
    }
    ASSERT_TRUE(wal->deinit());
    wal.reset();

    std::vector<LogRecord> back;
    std::vector<durability::write_ahead_log::ReplayedFile> files;
    auto reopened = open(cfg);
    ASSERT_TRUE(reopened);
    for (uint64_t seq = 1; std::filesystem::exists(d.path() + "/" +
                                                   durability::wal_files::fileName(seq));
         ++seq) {
      auto f = reopened->replayFile(seq);
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->damage.has_value());
      files.push_back(std::move(*f));
    }
    for (const auto& f : files) back.insert(back.end(), f.records.begin(), f.records.end());
    ASSERT_EQ(back.size(), c.values.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].lsn, i + 1);
      EXPECT_EQ(back[i].value, *c.values[i]) << i;
    }
    EXPECT_EQ(reopened->currentLSN(), c.values.size());
  }
}

TEST_F(WalTest, ReplayStopsAtTheFirstDamagedRecord) {
  const std::string v(20, 'v');
  const size_t rec = 20 + 49;
  struct Case {
    const char* name;
    size_t at;  // offset of the change from the start of record 3
    std::string patch;
    bool cut;   // cut the file at `at` instead of patching
    std::optional<Error> damage;  // reported with the offset of record 3
    size_t kept;
    const char* message;
  };
  auto le32 = [](uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); };
  const std::vector<Case> cases = {
      {"cut after value", 32 + 20, "", true, Error::InvalidRecordLength, 2,
       "Replay Failed: InvalidRecordLength\n"},
      {"bad checksum", 40, "!", false, Error::ChecksumMismatch, 2,
       "Replay Failed: ChecksumMismatch\n"},
      {"kind 3", 40 + 20, "\x03", false, Error::InvalidRecordLength, 2,
       "Replay Failed: InvalidRecordLength\n"},
      {"torn length", 2, "", true, std::nullopt, 2, ""},
      // The records before an absurd length are kept like those before any
      // other damage, so a caller can tell where the damage starts.
      {"absurd length", 0, le32(2'000'000'000), false, Error::RecordTooLarge, 2,
       "Replay Failed: RecordTooLarge\n"},
  };
  for (const auto& c : cases) {
    orv_test::TempDir d;
    auto cfg = config();
    cfg.dir_path = d.path();
    auto wal = open(cfg);
    ASSERT_TRUE(wal);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wal->append(record(wal->incrementLSN(), v)));
    ASSERT_TRUE(wal->flush());
    const std::string path = d.path() + "/000001.wal";
    std::string bytes = readFile(path);
    const size_t third = 16 + 2 * rec;
    if (c.cut) {
      bytes.resize(third + c.at);
    } else {
      bytes.replace(third + c.at, c.patch.size(), c.patch);
    }
    writeFile(path, bytes);

    testing::internal::CaptureStderr();
    auto got = wal->replayFile(1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->damage, c.damage) << c.name;
    if (c.damage) {
      EXPECT_EQ(got->damage_offset, third) << c.name;
    }
    ASSERT_EQ(got->records.size(), c.kept) << c.name;
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(got->records[i].lsn, i + 1) << c.name;
    EXPECT_EQ(err, c.message) << c.name;
  }
}

TEST_F(WalTest, TornTailIsCutAtOpenSoLaterRecordsReplay) {
  const std::string v(40, 'a');
  {
    auto wal = open(config());
    ASSERT_TRUE(wal);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(wal->append(record(wal->incrementLSN(), v)));
    ASSERT_TRUE(wal->flush());
  }
  // A crash in the middle of writing the fifth record.
  std::string bytes = readFile(walFile(1));
  bytes.resize(bytes.size() - 30);
  writeFile(walFile(1), bytes);

  testing::internal::CaptureStderr();
  auto wal = open(config());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(wal);
  EXPECT_EQ(err, "Replay Failed: InvalidRecordLength\n");
  EXPECT_EQ(wal->currentSeq(), 1u);
  // The torn record's number is not reused: the header already showed it.
  EXPECT_EQ(wal->currentLSN(), 5u);
  EXPECT_EQ(readFile(walFile(1)).size(), 16u + 4 * 89);

  const std::string w(10, 'n');
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wal->append(record(wal->incrementLSN(), w)));
  ASSERT_TRUE(wal->flush());
  wal.reset();

  testing::internal::CaptureStderr();
  auto reopened = open(config());
  ASSERT_TRUE(reopened);
  auto replayed = reopened->replayFile(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->records.size(), 6u);
  const uint64_t lsns[] = {1, 2, 3, 4, 6, 7};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(replayed->records[i].lsn, lsns[i]);
    EXPECT_EQ(replayed->records[i].value, i < 4 ? v : w);
  }
}

TEST_F(WalTest, LsnContinuesAcrossRestarts) {
  {
    auto wal = open(config());
    ASSERT_TRUE(wal);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(appendNext(*wal, 8));
  }
  {
    auto wal = open(config());
    ASSERT_TRUE(wal);
    EXPECT_EQ(wal->currentLSN(), 5u);  // from the newest file's records
    EXPECT_EQ(wal->incrementLSN(), 6u);
    ASSERT_TRUE(wal->append(record(6, "x")));
    wal->setFlushedLSN(6);
    ASSERT_TRUE(wal->checkpoint());  // leaves an empty newest file
  }
  {
    auto wal = open(config());
    ASSERT_TRUE(wal);
    EXPECT_EQ(wal->currentSeq(), 2u);
    EXPECT_EQ(wal->currentLSN(), 6u);  // from the previous file
    // A newest file cut off before its header was written.
    writeFile(walFile(3), "");
  }
  {
    auto wal = open(config());
    ASSERT_TRUE(wal);
    EXPECT_EQ(wal->currentSeq(), 3u);
    EXPECT_EQ(wal->currentLSN(), 6u);
    ASSERT_TRUE(appendNext(*wal, 4));
    ASSERT_TRUE(wal->flush());
    auto replayed = wal->replayFile(3);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->startLSN, 6u);
    ASSERT_EQ(replayed->records.size(), 1u);
    EXPECT_EQ(replayed->records[0].lsn, 7u);
  }
  // Only the checkpoint is left.
  for (uint64_t s = 1; s <= 3; ++s) std::filesystem::remove(walFile(s));
  ASSERT_TRUE((CheckpointRecord{3, 40}.save(dir.path() + "/wals")));
  auto wal = open(config());
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->currentLSN(), 40u);
  EXPECT_EQ(wal->incrementLSN(), 41u);
  wal->raiseLSN(30);
  EXPECT_EQ(wal->currentLSN(), 41u);
  wal->raiseLSN(90);
  EXPECT_EQ(wal->incrementLSN(), 91u);
}

TEST_F(WalTest, CheckpointSavesTheCurrentFileAndRotates) {
  auto wal = open(config());
  ASSERT_TRUE(wal);
  // No current file: file_seq 0, then the next file is created.
  ASSERT_TRUE(wal->checkpoint());
  EXPECT_EQ(readFile(dir.path() + "/wals/CHECKPOINT"), "{\"file_seq\":0, \"last_flushed_lsn\":0}");
  EXPECT_TRUE(std::filesystem::exists(walFile(1)));
  EXPECT_EQ(wal->currentSeq(), 1u);

  ASSERT_TRUE(appendNext(*wal, 5));
  wal->raiseFlushedLSN(1);
  wal->raiseFlushedLSN(0);
  ASSERT_TRUE(wal->checkpoint());
  auto cp = CheckpointRecord::load(dir.path() + "/wals");
  ASSERT_TRUE(cp);
  EXPECT_EQ(*cp, (CheckpointRecord{1, 1}));
  EXPECT_EQ(wal->currentSeq(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/wals/CHECKPOINT.tmp"));
  // The checkpointed record is in file 1, which the checkpoint names.
  auto replayed = wal->replayFile(1);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->records.size(), 1u);
}

TEST_F(WalTest, UnbufferedModeFlushesEveryAppend) {
  auto cfg = config(1 << 20, 1 << 20, 1 << 30);
  cfg.skip_buffers = true;
  cfg.log_archive_enabled = true;
  cfg.log_archive_dest_path = dir.path() + "/archive";
  auto wal = open(cfg);
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->logArchiver(), nullptr);
  ASSERT_TRUE(appendNext(*wal, 100));
  EXPECT_EQ(wal->bufferedBytes(), 0u);
  EXPECT_EQ(fsyncs(), 1u);
  // A record larger than the 4,096-byte buffer goes straight to the file,
  // synced like any other.
  ASSERT_TRUE(wal->append(record(wal->incrementLSN(), std::string(4096, 'x'))));
  EXPECT_EQ(wal->bufferedBytes(), 0u);
  EXPECT_EQ(fsyncs(), 2u);
}

}  // namespace

namespace {

class WalGroupTest : public ::testing::Test, protected orv_test::WalFixture {};

TEST_F(WalGroupTest, AGroupCostsOneSyncAndTakesBackOnlyWhatIsStillBuffered) {
  // Interval 0: single appends sync each; a group of five syncs once.
  auto wal = open(config(1 << 20, 1 << 16, 0));
  ASSERT_TRUE(wal);
  uint64_t lsn = 0;
  std::vector<std::string> values;
  for (int i = 0; i < 5; ++i) values.push_back(valueFor(i + 1, 30));
  const uint64_t before = fsyncs();
  for (const std::string& v : values) ASSERT_TRUE(wal->appendDeferred(record(++lsn, v)));
  EXPECT_EQ(fsyncs(), before);
  EXPECT_EQ(wal->bufferedBytes(), 5u * 79);
  ASSERT_TRUE(wal->syncIfDue());
  EXPECT_EQ(fsyncs(), before + 1);
  EXPECT_EQ(wal->bufferedBytes(), 0u);
  // Nothing left to sync: no second fsync.
  ASSERT_TRUE(wal->syncIfDue());
  EXPECT_EQ(fsyncs(), before + 1);

  // A group taken back leaves the log as it was before the group.
  const auto mark = wal->mark();
  const uint64_t size = wal->fileSize();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wal->appendDeferred(record(++lsn, values[0])));
  EXPECT_TRUE(wal->takeBack(mark));
  EXPECT_EQ(wal->fileSize(), size);
  EXPECT_EQ(wal->bufferedBytes(), 0u);
  EXPECT_EQ(wal->header().lastLSN.load(), mark.last_lsn);

  // Once records reached the file they cannot be taken back.
  const auto mark2 = wal->mark();
  ASSERT_TRUE(wal->appendDeferred(record(++lsn, values[1])));
  ASSERT_TRUE(wal->flush());
  EXPECT_FALSE(wal->takeBack(mark2));
  wal.reset();

  // What was synced replays in order; the taken-back records are gone.
  auto reopened = open(config(1 << 20, 1 << 16, 0));
  ASSERT_TRUE(reopened);
  auto file = reopened->replayFile(reopened->currentSeq());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->records.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(file->records[i].lsn, i + 1);
    EXPECT_EQ(file->records[i].value, values[i]);
  }
  EXPECT_EQ(file->records[5].lsn, 9u);
}

TEST_F(WalGroupTest, CheckpointNamesTheOldestFileHoldingUnflushedRecords) {
  // A flush in the background retires lists frozen a while ago: records
  // above its flushed LSN may sit in files rotated since. The checkpoint
  // must name the first of those, or recovery would skip them. A query
  // node logs LSNs its command node drew, far from its own.
  const struct {
    const char* what;
    uint64_t base;  // 0: LSNs the log draws itself
  } cases[] = {{"own LSNs", 0}, {"LSNs from 1,000,000 given by the caller", 1'000'000}};
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.dir_path = dir.path() + "/wals" + std::to_string(c.base);
    auto wal = open(cfg);
    ASSERT_TRUE(wal);
    const std::string v = valueFor(1, 10);
    uint64_t given = c.base;
    auto append = [&] {
      ASSERT_TRUE(wal->append(record(c.base == 0 ? wal->incrementLSN() : ++given, v)));
    };
    ASSERT_TRUE(wal->rotate());            // file 1, empty
    for (int i = 0; i < 3; ++i) append();  // LSNs 1..3 buffered
    ASSERT_TRUE(wal->rotate());            // ... into file 1; file 2 starts at 3
    for (int i = 0; i < 3; ++i) append();  // LSNs 4..6
    ASSERT_TRUE(wal->rotate());            // ... into file 2; file 3 starts at 6
    append();                              // LSN 7
    ASSERT_EQ(wal->currentSeq(), 3u);
    EXPECT_EQ(wal->currentLSN(), c.base + 7) << c.what;

    wal->raiseFlushedLSN(c.base + 5);  // LSN 6, in file 2, is not flushed
    ASSERT_TRUE(wal->checkpoint());
    auto cp = CheckpointRecord::load(cfg.dir_path);
    ASSERT_TRUE(cp);
    EXPECT_EQ(*cp, (CheckpointRecord{2, c.base + 5})) << c.what;

    wal->raiseFlushedLSN(c.base + 7);  // everything: the file current at the checkpoint
    ASSERT_TRUE(wal->checkpoint());
    cp = CheckpointRecord::load(cfg.dir_path);
    ASSERT_TRUE(cp);
    EXPECT_EQ(*cp, (CheckpointRecord{4, c.base + 7})) << c.what;
  }
}

// The log files left in the directory, by number.
std::set<uint64_t> walFilesIn(const std::string& dir) {
  std::set<uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    uint64_t seq;
    if (durability::wal_files::fileNumber(e.path().filename().string(), seq)) out.insert(seq);
  }
  return out;
}

TEST_F(WalGroupTest, CheckpointsRemoveTheFilesTheyCoverUnlessArchiving) {
  // Without archiving nothing but recovery reads a log file, and recovery
  // starts at the checkpoint's file: the files before it would only fill
  // the disk. With archiving they stay for the archiver.
  struct Case {
    bool archive;
    std::set<uint64_t> after_first, after_second, after_restart;
  };
  const Case cases[] = {
      {false, {2, 3, 4}, {4, 5}, {6, 7}},
      {true, {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive ? "archiving" : "no archiving");
    orv_test::TempDir tmp;
    auto cfg = config();
    cfg.dir_path = tmp.path() + "/wals";
    cfg.log_archive_enabled = c.archive;
    cfg.log_archive_dest_path = tmp.path() + "/archive";
    const std::string v = valueFor(1, 10);
    {
      auto wal = open(cfg);
      ASSERT_TRUE(wal);
      auto append = [&] { ASSERT_TRUE(wal->append(record(wal->incrementLSN(), v))); };
      ASSERT_TRUE(wal->rotate());            // file 1
      for (int i = 0; i < 3; ++i) append();  // LSNs 1..3
      ASSERT_TRUE(wal->rotate());            // file 2 starts at 3
      for (int i = 0; i < 3; ++i) append();  // LSNs 4..6
      ASSERT_TRUE(wal->rotate());            // file 3 starts at 6
      append();                              // LSN 7

      // LSN 6, in file 2, is not flushed yet: file 2 and later must stay.
      wal->raiseFlushedLSN(5);
      ASSERT_TRUE(wal->checkpoint());
      EXPECT_EQ(walFilesIn(cfg.dir_path), c.after_first);
      wal->raiseFlushedLSN(7);
      ASSERT_TRUE(wal->checkpoint());
      EXPECT_EQ(walFilesIn(cfg.dir_path), c.after_second);
      append();  // LSN 8, unflushed, in file 5
    }
    // The records above the checkpoint still replay after a restart.
    auto wal = open(cfg);
    ASSERT_TRUE(wal);
    auto cp = CheckpointRecord::load(cfg.dir_path);
    ASSERT_TRUE(cp);
    EXPECT_EQ(*cp, (CheckpointRecord{4, 7}));
    auto replayed = wal->replayFile(5);
    ASSERT_TRUE(replayed);
    ASSERT_EQ(replayed->records.size(), 1u);
    EXPECT_EQ(replayed->records[0].lsn, 8u);
    EXPECT_EQ(wal->currentLSN(), 8u);
    // The first checkpoint after the restart names the file opened then
    // (5) with every record flushed: the files before it go, however old.
    ASSERT_TRUE(wal->rotate());  // file 6
    wal->raiseFlushedLSN(8);
    ASSERT_TRUE(wal->checkpoint());
    EXPECT_EQ(walFilesIn(cfg.dir_path), c.after_restart);
    EXPECT_EQ(wal->currentLSN(), 8u);
  }
}

TEST_F(WalGroupTest, SealedBuffersAreWrittenAndSyncedOutsideTheLogInOrder) {
  // A 4 KiB buffer and a long interval: groups fill the buffer now and
  // then. A full buffer is sealed, not written; the group's number makes
  // syncWritten write and sync it, while another thread syncs beside the
  // appends as a leader does after letting the WAL lock go.
  auto wal = open(config(1 << 20, 4096, 1000));
  ASSERT_TRUE(wal);
  const uint64_t before = fsyncs();
  uint64_t lsn = 0;
  auto group = [&](int records) -> std::optional<uint64_t> {
    for (int i = 0; i < records; ++i) {
      ++lsn;
      EXPECT_TRUE(wal->appendDeferred(record(lsn, valueFor(lsn, 300))));
    }
    auto n = wal->writeIfDue();
    EXPECT_TRUE(n);
    return n ? *n : std::nullopt;
  };
  EXPECT_EQ(group(3), std::nullopt);  // buffered, nothing due
  auto first = group(20);             // the buffer filled on the way
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(fsyncs(), before);
  ASSERT_TRUE(wal->syncWritten(*first));
  EXPECT_EQ(fsyncs(), before + 1);
  ASSERT_TRUE(wal->syncWritten(*first));  // covered already: no fsync
  EXPECT_EQ(fsyncs(), before + 1);

  // Groups and syncs at once; every number handed out is synced.
  std::atomic<uint64_t> handed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> sync_failures{0};
  std::thread syncer([&] {
    while (!stop.load()) {
      if (const uint64_t n = handed.load(); n != 0 && !wal->syncWritten(n)) ++sync_failures;
    }
  });
  for (int g = 0; g < 200; ++g) {
    if (auto n = group(1 + g % 7)) handed.store(*n);
    if (g % 50 == 49) now += 1000;  // now and then the interval is due
  }
  stop.store(true);
  syncer.join();
  EXPECT_EQ(sync_failures.load(), 0);
  ASSERT_TRUE(wal->flush());
  EXPECT_EQ(wal->bufferedBytes(), 0u);
  const uint64_t last = lsn;
  wal.reset();

  auto reopened = open(config(1 << 20, 4096, 1000));
  ASSERT_TRUE(reopened);
  auto file = reopened->replayFile(reopened->currentSeq());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->records.size(), last);
  for (uint64_t i = 0; i < last; ++i) {
    ASSERT_EQ(file->records[i].lsn, i + 1);
    ASSERT_EQ(file->records[i].value, valueFor(i + 1, 300));
  }
}

TEST_F(WalGroupTest, WithAnIntervalAGroupSyncsOnlyWhenItIsDue) {
  auto wal = open(config(1 << 20, 1 << 16, 1000));
  ASSERT_TRUE(wal);
  const std::string v = valueFor(1, 20);
  const uint64_t before = fsyncs();
  ASSERT_TRUE(wal->appendDeferred(record(1, v)));
  ASSERT_TRUE(wal->syncIfDue());
  EXPECT_EQ(fsyncs(), before);
  EXPECT_EQ(wal->bufferedBytes(), 69u);
  now += 1000;
  // A deferred append never syncs for the interval, the group's end does.
  ASSERT_TRUE(wal->appendDeferred(record(2, v)));
  EXPECT_EQ(fsyncs(), before);
  ASSERT_TRUE(wal->syncIfDue());
  EXPECT_EQ(fsyncs(), before + 1);
  EXPECT_EQ(wal->bufferedBytes(), 0u);
}

}  // namespace

namespace {

// The POSIX file system, except that writes fail with NoSpaceLeft while
// `full` is set.
class FullDiskFs final : public engine_test::HookedFs {
 public:
  std::atomic<bool> full{false};
  utils::Result<void> beforeWrite(const std::string&) override {
    if (full.load()) return utils::fail(Error::NoSpaceLeft);
    return {};
  }
};

class WalWriteFailureTest : public ::testing::Test, protected orv_test::WalFixture {
 protected:
  void SetUp() override { ::common::file_io::setFileSystem(&fs_); }
  void TearDown() override { ::common::file_io::setFileSystem(nullptr); }
  FullDiskFs fs_;
};

// A failed write of the buffer on a full disk is reported as NoSpaceLeft
// (any other failure as the log's WriteFailed), and the records stay for
// the next attempt.
TEST_F(WalWriteFailureTest, AFailedWriteOnAFullDiskSaysSoAndKeepsTheRecords) {
  using durability::write_ahead_log::WriteAheadLog;
  struct Case {
    const char* name;
    // Writes the record's buffer the way one caller does.
    utils::Result<void> (*write)(WriteAheadLog&, int64_t& now);
  };
  const Case cases[] = {
      {"flush of the buffer", [](WriteAheadLog& w, int64_t&) { return w.flush(); }},
      {"group's sealed buffer",
       [](WriteAheadLog& w, int64_t& now) -> utils::Result<void> {
         now += 1000;  // the interval is due: the group seals its buffer
         auto n = w.writeIfDue();
         if (!n) return utils::fail(n.error());
         if (!*n) return {};  // nothing sealed: the expectation below fails
         return w.syncWritten(**n);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/wals");
    auto wal = open(config());
    ASSERT_TRUE(wal);
    const std::string v = valueFor(1, 40);
    ASSERT_TRUE(wal->append(record(wal->incrementLSN(), v)));
    ASSERT_TRUE(wal->flush());  // the file exists
    ASSERT_TRUE(wal->appendDeferred(record(wal->incrementLSN(), v)));
    fs_.full = true;
    auto failed = c.write(*wal, now);
    fs_.full = false;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::NoSpaceLeft) << utils::errorName(failed.error());
    ASSERT_TRUE(wal->flush());
    const uint64_t seq = wal->currentSeq();
    wal.reset();

    auto reopened = open(config());
    ASSERT_TRUE(reopened);
    auto file = reopened->replayFile(seq);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->records.size(), 2u);
    EXPECT_EQ(file->records[1].lsn, 2u);
    EXPECT_EQ(file->records[1].value, v);
  }
}

}  // namespace

namespace {

using durability::log_flusher::LogFlusher;
using durability::write_ahead_log::WriteAheadLog;

// A log whose clock another thread (the flusher) reads while the test
// moves it.
struct FlushedLog {
  std::atomic<int64_t> clock{1'000'000};
  utils::sync::Mutex lock;
  std::unique_ptr<WriteAheadLog> wal;

  FlushedLog(orv_test::WalFixture& f, uint64_t buffer, int64_t interval) {
    auto c = f.config(1 << 20, buffer, interval);
    c.now_ms = [this] { return clock.load(); };
    wal = f.open(c);
  }
  bool allDurable() {
    utils::sync::MutexLock l(lock);
    return wal->allDurable();
  }
};

class LogFlusherTest : public ::testing::Test, protected orv_test::WalFixture {};

// Records that no append syncs, however they were left: once the interval
// has passed since the first of them, the flusher syncs them with no
// further append.
TEST_F(LogFlusherTest, AQuietLogIsSyncedOnceTheIntervalHasPassed) {
  struct Case {
    const char* name;
    uint64_t buffer;
    // Appends records 1..n under the lock and leaves them unsynced.
    uint64_t (*leave)(WriteAheadLog&);
  };
  const Case cases[] = {
      {"a group with no sync due", 1 << 16,
       [](WriteAheadLog& w) -> uint64_t {
         for (uint64_t lsn = 1; lsn <= 3; ++lsn) EXPECT_TRUE(w.appendDeferred(record(lsn, "abc")));
         auto n = w.writeIfDue();
         EXPECT_TRUE(n && !*n);
         return 3;
       }},
      {"a group that sealed a full buffer and kept the rest", 4096,
       [](WriteAheadLog& w) -> uint64_t {
         for (uint64_t lsn = 1; lsn <= 20; ++lsn) {
           EXPECT_TRUE(w.appendDeferred(record(lsn, valueFor(lsn, 300))));
         }
         auto n = w.writeIfDue();
         EXPECT_TRUE(n && *n);
         if (n && *n) {
           EXPECT_TRUE(w.syncWritten(**n));
         }
         return 20;
       }},
      {"single appends before the interval", 1 << 16,
       [](WriteAheadLog& w) -> uint64_t {
         for (uint64_t lsn = 1; lsn <= 2; ++lsn) EXPECT_TRUE(w.append(record(lsn, "abc")));
         return 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/wals");
    FlushedLog log(*this, c.buffer, 50);
    ASSERT_TRUE(log.wal);
    LogFlusher flusher(*log.wal, log.lock);
    uint64_t appended;
    {
      utils::sync::MutexLock l(log.lock);
      appended = c.leave(*log.wal);
      EXPECT_NE(log.wal->pendingSinceMs(), 0);
    }
    EXPECT_FALSE(log.allDurable());
    // The flusher's rounds follow the log's clock: due once it passes the
    // interval, however long that takes the test to get to.
    log.clock += 50;
    // Polled; the limit only keeps a broken flusher from hanging the run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.allDurable() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(log.allDurable());
    EXPECT_GE(flusher.rounds(), 1u);
    EXPECT_EQ(log.wal->pendingSinceMs(), 0);
    flusher.stop();
    const uint64_t seq = log.wal->currentSeq();
    auto file = log.wal->replayFile(seq);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->records.size(), appended);
  }
}

class LogFlusherFailureTest : public ::testing::Test, protected orv_test::WalFixture {
 protected:
  void SetUp() override { ::common::file_io::setFileSystem(&fs_); }
  void TearDown() override {
    ::common::file_io::setFileSystem(nullptr);
    LogFlusher::holdForTesting(false);
  }
  FullDiskFs fs_;
};

// A round whose write fails leaves the records owed: the next round writes
// and syncs them although no new record came (the log's own flag was
// cleared when the failed round sealed them).
TEST_F(LogFlusherFailureTest, ARoundThatFailedIsMadeGoodByTheNext) {
  LogFlusher::holdForTesting(true);  // rounds run here, one by one
  FlushedLog log(*this, 1 << 16, 50);
  ASSERT_TRUE(log.wal);
  LogFlusher flusher(*log.wal, log.lock);
  {
    utils::sync::MutexLock l(log.lock);
    ASSERT_TRUE(log.wal->append(record(1, "abc")));
    ASSERT_TRUE(log.wal->flush());  // the file exists
    ASSERT_TRUE(log.wal->appendDeferred(record(2, "def")));
  }
  fs_.full = true;
  auto failed = flusher.flushNow();
  fs_.full = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::NoSpaceLeft);
  EXPECT_FALSE(log.allDurable());
  ASSERT_TRUE(flusher.flushNow());
  EXPECT_TRUE(log.allDurable());
  EXPECT_EQ(flusher.rounds(), 1u);
  auto file = log.wal->replayFile(log.wal->currentSeq());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->records.size(), 2u);
  EXPECT_EQ(file->records[1].value, "def");
}

}  // namespace
