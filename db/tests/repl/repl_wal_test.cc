#include "db/src/replication/repl_wal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/src/replication/replication.h"
#include "db/src/storage/backup.h"
#include "db/tests/repl/repl_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"

namespace {

using replication::repl_wal::ReplWal;
using replication::repl_wal::ReplWalConfig;
using orv_test::TempDir;
using durability::checkpoint::CheckpointRecord;

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(out.data()), v);
  return out;
}

// A record as this version writes it: checked.
std::string record(const std::string& packet) {
  return le32(static_cast<uint32_t>(packet.size()) | replication::repl_wal::kCheckedFlag) +
         le32(utils::hash::crc32(packet)) + packet;
}
// A record as earlier versions wrote it: no checksum.
std::string uncheckedRecord(const std::string& packet) { return le32(packet.size()) + packet; }

struct Fixture {
  TempDir tmp;
  int64_t clock_ms = 1'000'000;
  std::string dir = tmp.path() + "/wals/repl";

  ReplWalConfig config(size_t buffer_size = 1024) {
    ReplWalConfig c;
    c.dir_path = dir;
    c.max_file_size = 4096;
    c.sync_interval_ms = 100;
    c.buffer_size = buffer_size;
    c.now = [this] { return clock_ms; };
    return c;
  }
  std::unique_ptr<ReplWal> open(size_t buffer_size = 1024) {
    auto w = ReplWal::open(config(buffer_size));
    EXPECT_TRUE(w.has_value());
    return w ? std::move(*w) : nullptr;
  }
  std::string file(uint64_t seq) const {
    return orv_test::readFile(dir + "/" + replication::repl_wal::fileName(seq));
  }
};

TEST(ReplWalNames, NumbersAndNames) {
  EXPECT_EQ(replication::repl_wal::fileName(1), "000001.rwal");
  EXPECT_EQ(replication::repl_wal::fileName(999999), "999999.rwal");
  EXPECT_EQ(replication::repl_wal::fileName(1234567), "1234567.rwal");

  const struct {
    const char* name;
    std::optional<uint64_t> seq;
  } cases[] = {
      {"000001.rwal", 1},       {"1234567.rwal", 1234567}, {"1_0.rwal", 10},
      {".rwal", std::nullopt},  {"_1.rwal", std::nullopt}, {"1_.rwal", std::nullopt},
      {"x1.rwal", std::nullopt}, {"000001.wal", std::nullopt},
      {"99999999999999999999.rwal", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replication::repl_wal::fileNumber(c.name), c.seq) << c.name;
  }
}

TEST(ReplWal, RecordsAreLengthPrefixedPacketsInOrder) {
  Fixture f;
  auto w = f.open();
  ASSERT_EQ(w->currentSeq(), 1u);
  const std::string a = "first packet", b(300, 'b');
  ASSERT_TRUE(w->append(bytesOf(a)).has_value());
  ASSERT_TRUE(w->append(bytesOf(b)).has_value());
  EXPECT_EQ(w->fileSize(), 2 * replication::repl_wal::kRecordHeaderSize + a.size() + b.size());
  EXPECT_EQ(w->recordCount(), 2u);
  // Buffered: nothing reaches the file before the flush.
  EXPECT_EQ(f.file(1), "");
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(f.file(1), record(a) + record(b));

  auto packets = w->readFile(1);
  ASSERT_TRUE(packets.has_value());
  EXPECT_EQ(*packets, (std::vector<std::string>{a, b}));
}

TEST(ReplWal, ReadFileStopsAtATornRecord) {
  Fixture f;
  auto w = f.open();
  const struct {
    std::string bytes;
    size_t packets;
  } cases[] = {
      {"", 0},
      {record("one") + record("two") + "xyz", 2},  // three stray bytes
      {record("one") + le32(50) + "short", 1},     // body cut short
  };
  for (const auto& c : cases) {
    orv_test::writeFile(w->getFilePath(40), c.bytes);
    auto packets = w->readFile(40);
    ASSERT_TRUE(packets.has_value());
    EXPECT_EQ(packets->size(), c.packets);
  }
  EXPECT_FALSE(w->readFile(41).has_value());
}

TEST(ReplWal, ReopenContinuesTheHighestFileAfterItsLastCompleteRecord) {
  Fixture f;
  ASSERT_TRUE(f.open() != nullptr);  // creates the folder
  orv_test::writeFile(f.dir + "/000003.rwal", record("three"));
  // A crash in the middle of a write left half a record behind.
  orv_test::writeFile(f.dir + "/000007.rwal", record("seven") + le32(100) + "torn");
  orv_test::writeFile(f.dir + "/notes.txt", "x");

  auto w = f.open();
  EXPECT_EQ(w->currentSeq(), 7u);
  EXPECT_TRUE(w->hasCurrentFile());
  EXPECT_EQ(w->fileSize(), record("seven").size());
  ASSERT_TRUE(w->append(bytesOf(std::string("more"))).has_value());
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(f.file(7), record("seven") + record("more"));
  EXPECT_EQ(f.file(3), record("three"));
}

TEST(ReplWal, ReopenNeverWritesIntoAFileThatCountsAsDelivered) {
  const struct {
    const char* name;
    std::vector<uint64_t> files;
    uint64_t delivered;  // 0: no checkpoint
    uint64_t current;
    bool reopened;
  } cases[] = {
      {"nothing at all", {}, 0, 1, false},
      {"all delivered and deleted", {}, 5, 6, false},
      {"killed before the delete", {4, 5}, 5, 6, false},
      {"highest not delivered yet", {5, 7}, 5, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.open() != nullptr);
    for (uint64_t seq : c.files) {
      orv_test::writeFile(f.dir + "/" + replication::repl_wal::fileName(seq), record("old"));
    }
    if (c.delivered > 0) {
      const durability::checkpoint::CheckpointRecord cp{.file_seq = c.delivered};
      ASSERT_TRUE(cp.save(f.dir).has_value());
    }
    auto w = f.open();
    EXPECT_EQ(w->currentSeq(), c.current);
    EXPECT_EQ(w->hasCurrentFile(), c.reopened);
    ASSERT_TRUE(w->append(bytesOf(std::string("new"))).has_value());
    ASSERT_TRUE(w->flush().has_value());
    EXPECT_EQ(f.file(c.current), (c.reopened ? record("old") : "") + record("new"));
  }
}

TEST(ReplWal, RecordLargerThanTheBufferIsWrittenThrough) {
  Fixture f;
  auto w = f.open(/*buffer_size=*/64);
  const std::string small = "small", big(500, 'B'), after = "after";
  ASSERT_TRUE(w->append(bytesOf(small)).has_value());
  ASSERT_TRUE(w->append(bytesOf(big)).has_value());
  ASSERT_TRUE(w->append(bytesOf(after)).has_value());
  ASSERT_TRUE(w->flush().has_value());
  auto packets = w->readFile(1);
  ASSERT_TRUE(packets.has_value());
  EXPECT_EQ(*packets, (std::vector<std::string>{small, big, after}));
  EXPECT_EQ(w->fileSize(), f.file(1).size());
}

TEST(ReplWal, RotationIsDueBySizeOrAge) {
  Fixture f;
  auto w = f.open();
  EXPECT_FALSE(w->shouldRotate());  // no file yet
  ASSERT_TRUE(w->openNewFile().has_value());
  f.clock_ms += 1000;
  EXPECT_FALSE(w->shouldRotate());  // old but empty
  EXPECT_EQ(w->rotate(), 1u);
  ASSERT_TRUE(w->append(bytesOf(std::string("x"))).has_value());  // opens file 2 now
  f.clock_ms += 99;
  EXPECT_FALSE(w->shouldRotate());
  f.clock_ms += 1;
  EXPECT_TRUE(w->shouldRotate());
  f.clock_ms -= 10'000;  // the clock went back: no time has passed
  EXPECT_FALSE(w->shouldRotate());
  ASSERT_TRUE(w->append(bytesOf(std::string(4096, 's'))).has_value());
  EXPECT_TRUE(w->shouldRotate());  // size limit
}

TEST(ReplWal, RotateClosesTheFileAndTheNextAppendStartsTheNext) {
  Fixture f;
  auto w = f.open();
  ASSERT_TRUE(w->append(bytesOf(std::string("a"))).has_value());
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(w->rotate(), 1u);
  EXPECT_EQ(w->currentSeq(), 2u);
  EXPECT_FALSE(w->hasCurrentFile());
  EXPECT_EQ(w->fileSize(), 0u);
  ASSERT_TRUE(w->append(bytesOf(std::string("b"))).has_value());
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(f.file(1), record("a"));
  EXPECT_EQ(f.file(2), record("b"));

  w->deleteFile(1);
  auto listed = replication::repl_wal::listFileNumbers(f.dir);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<uint64_t>{2});
}

TEST(ReplWal, DestroyingWritesTheBufferOut) {
  Fixture f;
  {
    auto w = f.open();
    ASSERT_TRUE(w->append(bytesOf(std::string("kept"))).has_value());
  }
  EXPECT_EQ(f.file(1), record("kept"));
}

// The set-aside file is bounded: once a line would take it past its cap it
// becomes the ".1" file (the one before goes) and the newest lines start a
// new one, every line whole in one of the two.
TEST(ReplWal, SetAsideFileIsRotatedAtItsBound) {
  namespace rw = replication::repl_wal;
  Fixture f;
  auto w = f.open();
  const std::string line = std::string(999, 'x') + "\n";
  const size_t per_file = rw::kMaxRejectedFileSize / line.size();
  const size_t total = 3 * per_file + 7;
  for (size_t i = 0; i < total; ++i) {
    std::string numbered = line;
    const std::string n = std::to_string(i);
    numbered.replace(0, n.size(), n);
    numbered[n.size()] = ' ';
    ASSERT_TRUE(w->keepRejected(numbered).has_value()) << i;
  }
  const std::string current = orv_test::readFile(f.dir + "/" + std::string(rw::kRejectedFileName));
  const std::string old = orv_test::readFile(f.dir + "/" + std::string(rw::kRejectedOldFileName));
  EXPECT_LE(current.size(), rw::kMaxRejectedFileSize);
  EXPECT_LE(old.size(), rw::kMaxRejectedFileSize);
  EXPECT_EQ(old.size(), per_file * line.size());
  EXPECT_EQ(current.size(), 7 * line.size());
  // The newest lines, in order, end the current file; the ones before them
  // end the older one.
  EXPECT_EQ(current.substr(current.size() - line.size()).rfind(std::to_string(total - 1) + " ", 0),
            0u);
  EXPECT_EQ(current.rfind(std::to_string(total - 7) + " ", 0), 0u);
  EXPECT_EQ(old.rfind(std::to_string(total - 7 - per_file) + " ", 0), 0u);
  EXPECT_EQ(std::filesystem::status(f.dir + "/" + std::string(rw::kRejectedFileName)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ReplWal, CheckpointHoldsTheConfirmedFileAndTheDeliveredLsn) {
  Fixture f;
  auto w = f.open();
  auto none = w->loadCheckpoint();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (durability::checkpoint::CheckpointRecord{0, 0}));
  ASSERT_TRUE(w->checkpoint(4, 1523).has_value());
  EXPECT_EQ(orv_test::readFile(f.dir + "/CHECKPOINT"),
            "{\"file_seq\":4, \"last_flushed_lsn\":1523}");
  auto back = w->loadCheckpoint();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (durability::checkpoint::CheckpointRecord{4, 1523}));
}


// The ShipWal packet of an insert with `lsn`.
std::string shipPacket(uint64_t lsn) {
  utils::buffer::Buffer buf(256);
  replication::replication::ShipRecord r;
  r.op_kind = replication::replication::ShipKind::insert;
  r.store_ns = "s";
  r.lsn = lsn;
  r.data = "doc";
  auto bytes = replication::replication::encodeShipWal(r, buf);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

std::string recordsWithLsns(const std::vector<uint64_t>& lsns) {
  std::string out;
  for (uint64_t lsn : lsns) out += record(shipPacket(lsn));
  return out;
}

TEST(ReplWal, ResumeCutsWhatTheWriteAheadLogLostAndTellsWhereTheLogStands) {
  const struct {
    const char* what;
    std::vector<uint64_t> current;  // LSNs of the records of 000001.rwal
    std::optional<CheckpointRecord> cp;
    uint64_t wal_lsn;
    uint64_t resumed;
    std::vector<uint64_t> kept;
  } cases[] = {
      {"a new log starts where the WAL stands", {}, std::nullopt, 50, 50, {}},
      {"a log behind the WAL", {10, 11, 12}, std::nullopt, 30, 12, {10, 11, 12}},
      {"a log ahead of the WAL loses its tail", {10, 11, 12, 13}, std::nullopt, 11, 11, {10, 11}},
      {"everything delivered", {}, CheckpointRecord{3, 40}, 60, 40, {}},
      {"delivered, then more in the current file", {41, 42}, CheckpointRecord{0, 40}, 60, 42,
       {41, 42}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::filesystem::create_directories(f.dir);
    if (c.cp) {
      ASSERT_TRUE(c.cp->save(f.dir).has_value()) << c.what;
    }
    if (!c.current.empty()) {
      orv_test::writeFile(f.dir + "/" + replication::repl_wal::fileName(1),
                          recordsWithLsns(c.current));
    }
    auto w = f.open();
    auto resumed = w->resume(c.wal_lsn);
    ASSERT_TRUE(resumed.has_value()) << c.what;
    EXPECT_EQ(*resumed, c.resumed) << c.what;
    if (!c.current.empty()) {
      EXPECT_EQ(f.file(1), recordsWithLsns(c.kept)) << c.what;
    }
    // The next record follows the kept ones.
    ASSERT_TRUE(w->append(bytesOf(shipPacket(99))).has_value());
    ASSERT_TRUE(w->flush().has_value());
    auto kept = c.kept;
    kept.push_back(99);
    EXPECT_EQ(f.file(w->currentSeq()), recordsWithLsns(kept)) << c.what;
    // Where a new log started is kept: changes made before are never due.
    if (c.current.empty() && !c.cp) {
      EXPECT_EQ(orv_test::readFile(f.dir + "/CHECKPOINT"),
                "{\"file_seq\":0, \"last_flushed_lsn\":50}");
    }
  }
}

// What a power cut or a crash leaves at the end of the newest file: the
// tail is cut at the last whole record when the log opens, with a warning,
// and records appended later are read after the ones before it.
TEST(ReplWal, DamagedOrZeroTailIsCutAtOpenAndLaterRecordsFollowTheWholeOnes) {
  const std::string p10 = shipPacket(10), p11 = shipPacket(11);
  std::string zeroed_page = record(p11);
  std::fill(zeroed_page.begin() + 20, zeroed_page.end(), '\0');
  std::string flipped = record(p11);
  flipped.back() ^= 0x01;
  const struct {
    const char* what;
    std::string tail;  // after record(p10)
    const char* warning;
  } cases[] = {
      {"8 KiB of zeros", std::string(8192, '\0'),
       "damaged record at offset 78 (error.InvalidRecordLength); cutting 8192 bytes"},
      {"a record whose last page is zeros", zeroed_page,
       "damaged record at offset 78 (error.ChecksumMismatch)"},
      {"a record with a flipped bit", flipped,
       "damaged record at offset 78 (error.ChecksumMismatch)"},
      {"an unchecked record that is not a packet", uncheckedRecord("abc"),
       "damaged record at offset 78 (error.InvalidRecordLength)"},
      {"half a record", record(p11).substr(0, 30),
       "torn record at offset 78 (cut short); cutting 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repl_test::LogCapture log;
    Fixture f;
    std::filesystem::create_directories(f.dir);
    orv_test::writeFile(f.dir + "/" + replication::repl_wal::fileName(1), record(p10) + c.tail);
    auto w = f.open();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->fileSize(), record(p10).size());
    const std::string line = std::string("[ WARN][repl_wal] open: 000001.rwal ends in a ");
    EXPECT_EQ(log.matching(line + c.warning).size(), 1u);
    // The engine appends again what the tail held: the log stands at 10.
    auto resumed = w->resume(20);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(*resumed, 10u);
    ASSERT_TRUE(w->append(bytesOf(p11)).has_value());
    ASSERT_TRUE(w->flush().has_value());
    EXPECT_EQ(f.file(1), record(p10) + record(p11));
    auto packets = w->readFile(1);
    ASSERT_TRUE(packets.has_value());
    EXPECT_EQ(*packets, (std::vector<std::string>{p10, p11}));
  }
}

// Files written before records were checked are read, also when records of
// this version follow in the same file; their bytes are sent as they are.
TEST(ReplWal, UncheckedRecordsOfEarlierVersionsAreRead) {
  const std::string p1 = shipPacket(1), p2 = shipPacket(2), p3 = shipPacket(3);
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> packets;
  } cases[] = {
      {"unchecked only", uncheckedRecord(p1) + uncheckedRecord(p2), {p1, p2}},
      {"checked after unchecked", uncheckedRecord(p1) + record(p2) + record(p3), {p1, p2, p3}},
      {"an empty unchecked record ends them", uncheckedRecord(p1) + le32(0) + uncheckedRecord(p2),
       {p1}},
      {"a length the packet does not repeat ends them",
       uncheckedRecord(p1) + le32(p2.size() - 1) + p2.substr(0, p2.size() - 1), {p1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto w = f.open();
    orv_test::writeFile(w->getFilePath(5), c.bytes);
    auto packets = w->readFile(5);
    ASSERT_TRUE(packets.has_value());
    EXPECT_EQ(*packets, c.packets);
  }
}

// The restore marker's LSN and the sending marker's file number are read
// only when they are plain decimal numbers that fit 64 bits: a number read
// modulo 2^64 would name another position (0 above all, as if nothing had
// been restored or sent).
// The ShipWal packet of a change of kind `kind` with `lsn`.
std::string packetOf(replication::replication::ShipKind kind, uint64_t lsn) {
  utils::buffer::Buffer buf(256);
  replication::replication::ShipRecord r;
  r.op_kind = kind;
  r.store_ns = "s";
  r.lsn = lsn;
  auto bytes = replication::replication::encodeShipWal(r, buf);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

// What a log held when a restore dropped it: the newest change up to a
// restored end that was delivered or waited in a file, whatever order the
// files hold them in; flush markers count for nothing (no query node
// numbers them), and a damaged tail ends a file's changes.
TEST(ReplWalHistory, NewestChangeHandedOverUpToAnEnd) {
  using replication::replication::ShipKind;
  namespace rw = replication::repl_wal;
  Fixture f;
  std::filesystem::create_directories(f.dir);
  ASSERT_TRUE((CheckpointRecord{3, 100}).save(f.dir).has_value());
  // Delivered files are gone; 4 and 5 wait, 5 with a torn record at its end.
  orv_test::writeFile(f.dir + "/" + rw::fileName(4),
                      recordsWithLsns({101, 102, 104, 103}) +
                          record(packetOf(ShipKind::drop_store, 107)) +
                          record(packetOf(ShipKind::flush_marker, 120)));
  orv_test::writeFile(f.dir + "/" + rw::fileName(5),
                      recordsWithLsns({140, 141}) + record(shipPacket(150)).substr(0, 20));
  auto history = rw::loadShippedHistory(f.dir);
  ASSERT_TRUE(history.has_value());
  const struct {
    uint64_t end;
    uint64_t want;
  } cases[] = {{50, 0},     {100, 100}, {103, 103}, {105, 104}, {106, 104}, {107, 107},
               {120, 107},  {139, 107}, {140, 140}, {145, 141}, {150, 141}, {1000, 141}};
  for (const auto& c : cases) {
    EXPECT_EQ(history->newestUpTo(c.end), c.want) << "end " << c.end;
  }

  // Past its bound the history joins runs: it may count more numbers as
  // handed over, never fewer.
  rw::ShippedHistory many;
  for (uint64_t i = 0; i < 3 * rw::ShippedHistory::kMaxRuns; ++i) many.add(10 + 2 * i);
  for (uint64_t i = 0; i < 3 * rw::ShippedHistory::kMaxRuns; ++i) {
    const uint64_t lsn = 10 + 2 * i;
    ASSERT_EQ(many.newestUpTo(lsn), lsn);
    ASSERT_GE(many.newestUpTo(lsn + 1), lsn);
  }
  EXPECT_EQ(many.newestUpTo(9), 0u);

  // Damage, unlike a torn end, hides what followed it: not known.
  std::string damaged = record(shipPacket(160));
  damaged[5] ^= 0x5a;  // its checksum
  orv_test::writeFile(f.dir + "/" + rw::fileName(6), damaged + recordsWithLsns({170}));
  auto unknown = rw::loadShippedHistory(f.dir);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), utils::Error::ChecksumMismatch);
}

// The file kept beside a command node's restore marker: empty once the log
// is dropped, then the newest change handed over; a new restore removes
// it, and so does the marker's removal.
TEST(ReplWalHistory, FileBesideTheMarkerFollowsTheRestore) {
  namespace rw = replication::repl_wal;
  Fixture f;
  std::filesystem::create_directories(f.dir);
  auto loaded = [&] {
    auto l = rw::loadRestoredShipped(f.dir);
    EXPECT_TRUE(l.has_value());
    rw::RestoredShipped wrong;
    wrong.present = true;
    wrong.lsn = 999'999;
    return l.value_or(wrong);
  };
  EXPECT_FALSE(loaded().present);
  ASSERT_TRUE(rw::saveRestoredShipped(f.dir, std::nullopt).has_value());
  EXPECT_TRUE(loaded().present);
  EXPECT_FALSE(loaded().lsn.has_value());
  ASSERT_TRUE(rw::saveRestoredShipped(f.dir, 224).has_value());
  EXPECT_EQ(loaded().lsn, std::optional<uint64_t>(224));
  ASSERT_TRUE(rw::markRestored(f.dir).has_value());
  EXPECT_FALSE(loaded().present);
  ASSERT_TRUE(rw::saveRestoredShipped(f.dir, 7).has_value());
  ASSERT_TRUE(rw::saveRestoreMark(f.dir, 9).has_value());
  ASSERT_TRUE(rw::clearRestoreMark(f.dir).has_value());
  EXPECT_FALSE(loaded().present);
  orv_test::writeFile(f.dir + "/" + std::string(rw::kRestoredShippedFileName), "lsn x\n");
  auto bad = rw::loadRestoredShipped(f.dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), utils::Error::InvalidFormat);

  // Before the log goes, the file holds its history: read back, it tells
  // the same as the history it was written from.
  rw::ShippedHistory history;
  history.setDelivered(100);
  for (uint64_t lsn : std::vector<uint64_t>{101, 102, 104, 107, 140, 141, ~uint64_t{0}}) {
    history.add(lsn);
  }
  ASSERT_TRUE(rw::saveRestoredHistory(f.dir, history).has_value());
  const auto kept = loaded();
  ASSERT_TRUE(kept.history.has_value());
  EXPECT_FALSE(kept.lsn.has_value());
  for (uint64_t end :
       std::vector<uint64_t>{50, 100, 103, 105, 107, 139, 140, 200, ~uint64_t{0} - 1, ~uint64_t{0}}) {
    EXPECT_EQ(kept.history->newestUpTo(end), history.newestUpTo(end)) << "end " << end;
  }
  ASSERT_TRUE(rw::saveRestoredShipped(f.dir, 104).has_value());
  EXPECT_EQ(loaded().lsn, std::optional<uint64_t>(104));
  EXPECT_FALSE(loaded().history.has_value());
  // A history that is not one is refused whole, not read in part.
  for (const char* text : {"history 5\n7 6\n", "history 5\n7 9\n10 12\n",
                           "history 5\n7 9\n3 4\n", "history 5\n7 9", "history 5\n7\n",
                           "history x\n", "history 5\n7 9 \n"}) {
    orv_test::writeFile(f.dir + "/" + std::string(rw::kRestoredShippedFileName), text);
    auto refused = rw::loadRestoredShipped(f.dir);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error(), utils::Error::InvalidFormat) << text;
  }
}

// A new restore while an earlier one's check is pending (its marker names
// its end) carries what that one knew over, once, through a marking cut
// short and run again; with no check pending the file goes. The first
// start on the new data resolves it against the new end: past the earlier
// end no position tells, at or before it the earlier history does. A
// query node's record of what it applied goes with every restore.
TEST(ReplWalHistory, RestoreWhileACheckIsPendingCarriesWhatItKnew) {
  namespace rw = replication::repl_wal;
  const std::string kNone = "<none>";
  const struct {
    const char* marker;   // before markRestored; kNone: no marker
    const char* shipped;  // beside it
    const char* carried;  // beside the new marker
  } marks[] = {
      {"<none>", "lsn 7\n", "<none>"},
      {"lsn 50\n", "lsn 44\n", "earlier 50\nlsn 44\n"},
      {"lsn 50\n", "<none>", "earlier 50\n"},
      {"lsn 50\n", "apart\n", "earlier 50\napart\n"},
      {"lsn 50\n", "history 30\n35 45\n", "earlier 50\nhistory 30\n35 45\n"},
      {"lsn 50\ntaken up\n", "<none>", "earlier 50\n"},
      // Marked again after a cut: before or after the marker was emptied.
      {"lsn 50\n", "earlier 50\nlsn 44\n", "earlier 50\nlsn 44\n"},
      {"", "earlier 50\nlsn 44\n", "earlier 50\nlsn 44\n"},
      {"", "<none>", "<none>"},
      // A marker whose end was never learnt, or that cannot be read.
      {"", "history 3\n", "apart\n"},
      {"lsn x\n", "lsn 44\n", "apart\n"},
  };
  for (const auto& m : marks) {
    SCOPED_TRACE(std::string("marker ") + m.marker + ", beside it " + m.shipped);
    Fixture f;
    std::filesystem::create_directories(f.dir);
    const std::string marker = f.dir + "/" + std::string(rw::kRestoredFileName);
    const std::string shipped = f.dir + "/" + std::string(rw::kRestoredShippedFileName);
    if (m.marker != kNone) orv_test::writeFile(marker, m.marker);
    if (m.shipped != kNone) orv_test::writeFile(shipped, m.shipped);
    ASSERT_TRUE(rw::saveAppliedMark(f.dir, 61).has_value());
    ASSERT_TRUE(rw::markRestored(f.dir).has_value());
    EXPECT_EQ(orv_test::readFile(marker), "");
    EXPECT_EQ(std::filesystem::exists(shipped) ? orv_test::readFile(shipped) : kNone, m.carried);
    auto applied = rw::loadAppliedMark(f.dir);
    ASSERT_TRUE(applied.has_value());
    EXPECT_FALSE(applied->has_value());
  }

  const struct {
    const char* carried;
    uint64_t end;
    const char* resolved;
    uint64_t needed;
  } ends[] = {
      {"earlier 50\nlsn 44\n", 78, "apart\n", rw::RestoredShipped::kNoPosition},
      {"earlier 50\nlsn 44\n", 50, "lsn 44\n", 44},
      {"earlier 50\nlsn 44\n", 40, "", 40},
      {"earlier 50\n", 50, "", 50},
      {"earlier 50\napart\n", 40, "apart\n", rw::RestoredShipped::kNoPosition},
      {"earlier 50\nhistory 30\n35 45\n", 40, "history 30\n35 45\n", 40},
      {"earlier 50\nhistory 30\n35 45\n", 33, "history 30\n35 45\n", 30},
      {"earlier 50\nhistory 30\n35 45\n", 51, "apart\n", rw::RestoredShipped::kNoPosition},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(std::string(e.carried) + "at " + std::to_string(e.end));
    Fixture f;
    std::filesystem::create_directories(f.dir);
    orv_test::writeFile(f.dir + "/" + std::string(rw::kRestoredShippedFileName), e.carried);
    auto carried = rw::loadRestoredShipped(f.dir);
    ASSERT_TRUE(carried.has_value());
    ASSERT_TRUE(carried->earlier.has_value());
    // Still carried, no position tells.
    EXPECT_EQ(carried->neededAt(e.end), rw::RestoredShipped::kNoPosition);
    const auto resolved = rw::resolveCarried(*carried, e.end);
    EXPECT_EQ(resolved.text(), e.resolved);
    EXPECT_EQ(resolved.neededAt(e.end), e.needed);
    ASSERT_TRUE(rw::saveRestoredState(f.dir, resolved).has_value());
    auto loaded = rw::loadRestoredShipped(f.dir);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->neededAt(e.end), e.needed);
  }
  // Carried over once only; "earlier" needs its number.
  for (const char* text : {"earlier 50\nearlier 40\n", "earlier x\n", "earlier 50", "apart"}) {
    Fixture f;
    std::filesystem::create_directories(f.dir);
    orv_test::writeFile(f.dir + "/" + std::string(rw::kRestoredShippedFileName), text);
    auto refused = rw::loadRestoredShipped(f.dir);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error(), utils::Error::InvalidFormat) << text;
  }
}

// A restore ends past a branch point when a rollback below its end was
// made after the history its backup was taken in began: told by the
// histories the rollbacks began, never by a time, so a backup's time (or
// the clock at a rollback) plays no part. A backup of a history no line
// names (the node's first, an earlier build's, another node's) counts as
// older than every rollback.
TEST(ReplWalMarks, BranchPointsTellBackupsOfAnAbandonedHistory) {
  namespace rw = replication::repl_wal;
  Fixture f;
  std::filesystem::create_directories(f.dir);
  auto none = rw::crossesBranch(f.dir, 150);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);  // no rollback yet
  // The first history, then rollbacks to 100 and to 60, each beginning one.
  auto first = rw::currentHistory(f.dir);
  ASSERT_TRUE(first.has_value());
  auto again = rw::currentHistory(f.dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);  // kept, not drawn anew
  auto second = rw::recordBranch(f.dir, 100, 5000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(rw::currentHistory(f.dir).value(), *second);
  // The wall clock set back between the rollbacks changes nothing.
  auto third = rw::recordBranch(f.dir, 60, 1000);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(rw::currentHistory(f.dir).value(), *third);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*second, *third);

  struct Case {
    const char* name;
    std::optional<rw::HistoryId> history;
    uint64_t end;
    bool crosses;
  };
  const Case cases[] = {
      {"first history past the later point", *first, 70, true},
      {"first history at the later point", *first, 60, false},
      {"second history past the later point", *second, 70, true},
      {"second history at the later point", *second, 60, false},
      {"third history, past both points", *third, 150, false},
      {"backup of an earlier build", std::nullopt, 70, true},
      {"backup of an earlier build at the point", std::nullopt, 60, false},
      {"another node's history", 12345, 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time a backup was taken plays no part: one far in the future.
    ASSERT_TRUE(rw::saveRestoredBackup(f.dir, {.unix_ms = 9'000'000'000'000, .history = c.history})
                    .has_value());
    auto kept = rw::loadRestoredBackup(f.dir);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->history, c.history);
    auto crossed = rw::crossesBranch(f.dir, c.end);
    ASSERT_TRUE(crossed.has_value());
    EXPECT_EQ(*crossed, c.crosses);
  }

}

// The branch points of a node that rolled back, lost: the file deleted,
// damaged, cut inside a line, or a folder in its place. The node still
// knows it rolled back (its history file says so), so a backup of any
// history but the current one counts as past a lost point, whatever its
// end, while one of the current history still fits. An unreadable file is
// renamed aside whole, to a name no earlier one took, never written over;
// the next rollback starts a file that keeps saying earlier points were
// lost. A link in the file's place is read, never written through.
TEST(ReplWalMarks, LostBranchPointsAreReadTheStricterWay) {
  namespace rw = replication::repl_wal;
  enum class Loss : uint8_t { deleted, damaged, cut_line, folder, link, huge };
  for (const Loss loss :
       {Loss::deleted, Loss::damaged, Loss::cut_line, Loss::folder, Loss::link, Loss::huge}) {
    SCOPED_TRACE(static_cast<int>(loss));
    Fixture f;
    std::filesystem::create_directories(f.dir);
    const std::string file = f.dir + "/" + std::string(rw::kBranchesFileName);
    const auto first = rw::currentHistory(f.dir);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(rw::recordBranch(f.dir, 100, 5000).has_value());
    const auto current = rw::recordBranch(f.dir, 60, 6000);
    ASSERT_TRUE(current.has_value());
    const std::string kept = orv_test::readFile(file);
    // Set aside by an earlier loss: the next name is taken.
    orv_test::writeFile(f.dir + "/" + std::string(rw::kDamagedBranchesPrefix) + "1", "older\n");
    const std::string elsewhere = f.dir + "/elsewhere";
    orv_test::writeFile(elsewhere, kept);
    std::string spoiled;
    switch (loss) {
      case Loss::deleted: std::filesystem::remove(file); break;
      case Loss::damaged: spoiled = kept + "60 x\n"; break;
      case Loss::cut_line: spoiled = kept.substr(0, kept.size() - 3); break;
      case Loss::link:
        std::filesystem::remove(file);
        std::filesystem::create_symlink(elsewhere, file);
        break;
      case Loss::folder:
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);
        break;
      case Loss::huge:
        // Sparse: damaged by its size alone, and never read into memory.
        std::filesystem::resize_file(file, uint64_t{8} << 30);
        break;
    }
    if (!spoiled.empty()) orv_test::writeFile(file, spoiled);

    const struct {
      const char* name;
      std::optional<rw::HistoryId> history;
      uint64_t end;
      bool crosses;
    } cases[] = {
        {"current history, past every point", *current, 500, false},
        {"first history, below every point", *first, 10, true},
        {"backup of an earlier build", std::nullopt, 10, true},
        {"another node's history", 12345, 10, true},
    };
    const bool lost = loss != Loss::link;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto crossing = rw::crossingOf(f.dir, c.history, c.end);
      ASSERT_TRUE(crossing.has_value()) << utils::errorName(crossing.error());
      EXPECT_EQ(crossing->crosses, lost && c.crosses);
      EXPECT_FALSE(crossing->point.has_value());  // told by the loss alone
    }
    const std::string aside = f.dir + "/" + std::string(rw::kDamagedBranchesPrefix) + "2";
    EXPECT_EQ(std::filesystem::exists(aside), lost && loss != Loss::deleted);
    if (!spoiled.empty()) {
      EXPECT_EQ(orv_test::readFile(aside), spoiled);
    }
    EXPECT_EQ(orv_test::readFile(f.dir + "/" + std::string(rw::kDamagedBranchesPrefix) + "1"),
              "older\n");
    EXPECT_EQ(orv_test::readFile(elsewhere), kept);  // nothing written through the link

    // The next rollback keeps the loss in its new file; a backup of the
    // history it left still fits below its point.
    const auto next = rw::recordBranch(f.dir, 80, 7000);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(orv_test::readFile(file),
              (lost ? std::string(rw::kLostBranchesLine) + " " +
                          storage::backup::historyText(*current)
                    : kept) +
                  "80 7000 " +
                  storage::backup::historyText(*next));
    EXPECT_EQ(orv_test::readFile(elsewhere), kept);
    EXPECT_FALSE(rw::crossingOf(f.dir, *current, 80).value().crosses);
    EXPECT_EQ(rw::crossingOf(f.dir, *current, 81).value().point, 80u);
    EXPECT_EQ(rw::crossingOf(f.dir, *first, 10).value().crosses, lost);
    EXPECT_FALSE(rw::crossingOf(f.dir, *next, 900).value().crosses);
  }
}

// A node that never rolled back keeps no branch points: their absence
// holds nothing apart. A file kept by an earlier build beside a history
// file that does not say the node rolled back (or without one) is marked
// in it once read, at start-up at the latest, so that its later loss is
// told.
TEST(ReplWalMarks, NoBranchPointsWithoutARollbackAndEarlierFilesAreMarked) {
  namespace rw = replication::repl_wal;
  Fixture f;
  std::filesystem::create_directories(f.dir);
  const auto first = rw::currentHistory(f.dir);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(rw::crossingOf(f.dir, std::nullopt, 1000).value().crosses);
  EXPECT_FALSE(rw::crossingOf(f.dir, 12345, 1000).value().crosses);

  const std::string file = f.dir + "/" + std::string(rw::kBranchesFileName);
  const std::string history = f.dir + "/" + std::string(rw::kHistoryFileName);
  const rw::HistoryId later = 0x1234;
  orv_test::writeFile(file, "100 2000 " + storage::backup::historyText(later));
  orv_test::writeFile(history, storage::backup::historyText(later));
  EXPECT_EQ(rw::crossingOf(f.dir, *first, 150).value().point, 100u);
  EXPECT_EQ(orv_test::readFile(history),
            storage::backup::historyText(later) + std::string(rw::kRolledBackLine));
  std::filesystem::remove(file);
  EXPECT_TRUE(rw::crossingOf(f.dir, *first, 50).value().crosses);
  EXPECT_FALSE(rw::crossingOf(f.dir, later, 500).value().crosses);
  EXPECT_EQ(rw::currentHistory(f.dir).value(), later);

  // At start-up: a file of a build that kept no history file gets one that
  // says the node rolled back, its history the one the last line began.
  Fixture g;
  std::filesystem::create_directories(g.dir);
  const std::string old_file = g.dir + "/" + std::string(rw::kBranchesFileName);
  orv_test::writeFile(old_file, "100 2000\n");
  ASSERT_TRUE(rw::checkBranchRecord(g.dir).has_value());
  const std::string kept = orv_test::readFile(g.dir + "/" + std::string(rw::kHistoryFileName));
  ASSERT_TRUE(kept.ends_with(rw::kRolledBackLine)) << kept;
  const auto drawn = storage::backup::parseHistoryText(
      kept.substr(0, kept.size() - rw::kRolledBackLine.size()));
  ASSERT_TRUE(drawn.has_value()) << kept;
  EXPECT_EQ(orv_test::readFile(old_file), "100 2000 " + storage::backup::historyText(*drawn));
  std::filesystem::remove(old_file);
  EXPECT_TRUE(rw::crossingOf(g.dir, std::nullopt, 50).value().crosses);
  // A node that never rolled back: nothing is written.
  Fixture h;
  std::filesystem::create_directories(h.dir);
  ASSERT_TRUE(rw::checkBranchRecord(h.dir).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(h.dir));
}

// What a restored query node tells its command node survives the wire
// whole; data too short to be one is none, and a later version's longer
// data is read by its first part.
TEST(ReplWalMarks, RestoredReportIsReadAsWritten) {
  namespace rw = replication::repl_wal;
  const rw::RestoredReport reports[] = {
      {.lsn = 0, .taken_up = false, .history = std::nullopt},
      {.lsn = 154, .taken_up = false, .history = 0xfedcba9876543210},
      {.lsn = ~uint64_t{0}, .taken_up = true, .history = 0},
      {.lsn = 7, .taken_up = true, .history = std::nullopt},
  };
  for (const auto& r : reports) {
    const std::string data = r.encode();
    ASSERT_EQ(data.size(), rw::RestoredReport::kSize);
    for (const std::string& sent : {data, data + "later"}) {
      const auto back = rw::RestoredReport::decode(sent);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->lsn, r.lsn);
      EXPECT_EQ(back->taken_up, r.taken_up);
      EXPECT_EQ(back->history, r.history);
    }
    EXPECT_FALSE(rw::RestoredReport::decode(data.substr(0, data.size() - 1)).has_value());
  }
  EXPECT_FALSE(rw::RestoredReport::decode({}).has_value());
}

// Files an earlier build wrote: branch lines without a history, and a
// restored backup known by its time alone. Its backups count as older than
// every rollback, as before; the history its latest rollback began gets
// an identity the first time a backup asks for it, so later backups tell.
TEST(ReplWalMarks, BranchPointsOfAnEarlierBuildAreReadTheStricterWay) {
  namespace rw = replication::repl_wal;
  Fixture f;
  std::filesystem::create_directories(f.dir);
  const std::string file = f.dir + "/" + std::string(rw::kBranchesFileName);
  orv_test::writeFile(file, "100 2000\n300 3000\n");
  orv_test::writeFile(f.dir + "/" + std::string(rw::kRestoredBackupFileName), "time 5000\n");
  auto old = rw::loadRestoredBackup(f.dir);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->unix_ms, 5000);
  EXPECT_FALSE(old->history.has_value());
  EXPECT_TRUE(rw::crossesBranch(f.dir, 150).value());  // newer by time, still held apart

  auto current = rw::currentHistory(f.dir);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(orv_test::readFile(file),
            "100 2000\n300 3000 " + storage::backup::historyText(*current));
  ASSERT_TRUE(rw::saveRestoredBackup(f.dir, {.unix_ms = 1, .history = *current}).has_value());
  EXPECT_FALSE(rw::crossesBranch(f.dir, 400).value());
  // A restore of another build's stage: no time, so no file.
  ASSERT_TRUE(rw::saveRestoredBackup(f.dir, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/" + std::string(rw::kRestoredBackupFileName)));
  EXPECT_TRUE(rw::crossesBranch(f.dir, 150).value());
}

TEST(ReplWalMarks, NumbersAreReadWholeOrRefused) {
  constexpr uint64_t kNone = ~uint64_t{0} - 1;  // the case is refused
  const struct {
    const char* digits;
    uint64_t want;
  } cases[] = {
      {"0", 0},
      {"1523", 1523},
      {"00000000000000001523", 1523},
      {"18446744073709551615", ~uint64_t{0}},
      {"18446744073709551616", kNone},
      {"18446744073709551625", kNone},
      {"99999999999999999999", kNone},
      {"000000000000000000001", kNone},
      {"", kNone},
      {"-1", kNone},
      {"+1", kNone},
      {"1 ", kNone},
      {" 1", kNone},
      {"0x10", kNone},
  };
  namespace rw = replication::repl_wal;
  for (const auto& c : cases) {
    for (const bool taken_up : {false, true}) {
      SCOPED_TRACE(std::string("\"") + c.digits + "\"" + (taken_up ? " taken up" : ""));
      Fixture f;
      std::filesystem::create_directories(f.dir);
      orv_test::writeFile(f.dir + "/" + std::string(rw::kRestoredFileName),
                          std::string("lsn ") + c.digits + "\n" + (taken_up ? "taken up\n" : ""));
      orv_test::writeFile(f.dir + "/" + std::string(rw::kSendingFileName),
                          std::string("seq ") + c.digits + "\n");
      auto restored = rw::loadRestoreMark(f.dir);
      auto sending = rw::loadSendingMark(f.dir);
      if (c.want == kNone) {
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(restored.error(), utils::Error::InvalidFormat);
        ASSERT_FALSE(sending.has_value());
        EXPECT_EQ(sending.error(), utils::Error::InvalidFormat);
        continue;
      }
      ASSERT_TRUE(restored.has_value());
      ASSERT_TRUE(restored->has_value());
      EXPECT_TRUE((*restored)->known);
      EXPECT_EQ((*restored)->lsn, c.want);
      EXPECT_EQ((*restored)->taken_up, taken_up);
      ASSERT_TRUE(sending.has_value());
      EXPECT_EQ(*sending, std::optional<uint64_t>(c.want));
    }
  }
}

}  // namespace
