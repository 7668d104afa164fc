/*
 * Checks the value log: a file with a 63-byte header and then entries, each its value plus 49
 * bytes, addressed by the offset that post returned. Posted entries gather in a write buffer and
 * reach the file at a flush, asked for or forced by lack of room, and get reads them from either
 * place. The tests hold what the log returns against the raw bytes on disk, or change those bytes
 * under an open log.
 */
#include "db/src/storage/vlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/tests/wal/temp_dir.h"

namespace {

using common::common::Key;
using common::common::VlogEntry;
using common::metrics::EngineMetrics;
using storage::vlog::Header;
using storage::vlog::ValueLog;
using storage::vlog::VLogConfig;
using utils::Error;

constexpr Key kTopBitKey = static_cast<Key>(1) << 127 | 0x1234;

VlogEntry entry(Key key, uint64_t lsn, std::string_view value, int64_t ts = 1700000000000) {
  VlogEntry e;
  e.key = key;
  e.lsn = lsn;
  e.value = value;
  e.timestamp = ts;
  return e;
}

// A log opened in a test body is a local, so it is gone before the folder and the metrics it uses.
class VlogTest : public ::testing::Test {
 protected:
  // Opens or reopens the one log of the test. The id counts only when the file gets a new header,
  // and block is the capacity of the write buffer in bytes. A failure is recorded and gives null,
  // so callers assert the result before using it.
  std::unique_ptr<ValueLog> open(uint16_t id = 7, uint64_t block = 4096) {
    auto log = ValueLog::init(VLogConfig{path(), block, 1 << 20, id}, metrics_);
    EXPECT_TRUE(log.has_value()) << (log ? "" : utils::errorName(log.error()));
    return log ? std::move(*log) : nullptr;
  }
  std::string path() const { return dir_.file("3.vlog"); }
  std::string fileBytes() const { return orv_test::readFile(path()); }
  // Overwrites bytes in place through a second descriptor, without truncating, so a log open on
  // the same file meets the change at its next read. A failed ASSERT leaves only this helper, not
  // the calling test.
  void patchFile(uint64_t offset, std::string_view bytes) {
    int fd = ::open(path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  orv_test::TempDir dir_;
  EngineMetrics metrics_;
};

TEST_F(VlogTest, NewFileHasHeaderAndReopenKeepsIdAndLength) {
  {
    auto log = open(7);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->offset(), 63u);
    // The explicit 7 keeps the final zero byte, where a plain C string would end: four magic
    // bytes, the version, then the id 7 as two bytes, low byte first. With 56 zeros that makes 63.
    std::string want("\x42\x54\x53\x53\x01\x07\x00", 7);
    want.append(56, '\0');
    EXPECT_EQ(fileBytes(), want);
    auto off = log->post(entry(1, 1, "abc"));
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, 63u);
    ASSERT_TRUE(log->flush());
  }
  auto log = open(9);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->header().id, 7);
  EXPECT_EQ(log->offset(), 63u + 3 + 49);
  EXPECT_EQ(fileBytes().size(), 63u + 3 + 49);
}

TEST_F(VlogTest, ForeignOrEmptyFiles) {
  {
    auto log = open();
    ASSERT_TRUE(log);
  }
  std::string good = fileBytes();
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Error> want;
  };
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string version2 = good;
  version2[4] = 2;
  std::vector<Case> cases = {
      {"wrong magic", wrong_magic, Error::InvalidMagicNumber},
      {"version 2", version2, Error::IncompatibleVersion},
      {"short header", good.substr(0, 20), Error::InvalidMagicNumber},
      // A creation cut short before the header was written is a new file.
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    orv_test::writeFile(path(), c.bytes);
    // Calls init directly, since open() would count the expected errors as test failures. The id 5
    // differs from the 7 in the good file, so finding 5 proves that a new header was written.
    auto log = ValueLog::init(VLogConfig{path(), 4096, 1 << 20, 5}, metrics_);
    if (c.want) {
      ASSERT_FALSE(log) << c.name;
      EXPECT_EQ(log.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(log) << c.name;
      EXPECT_EQ((*log)->header().id, 5) << c.name;
      EXPECT_EQ((*log)->offset(), 63u) << c.name;
    }
  }
}

TEST_F(VlogTest, EntriesRoundTripByOffsetBeforeAndAfterFlush) {
  auto log = open();
  ASSERT_TRUE(log);
  // The four entries take 54 + 49 + 3049 + 52 = 3204 bytes, below the 4096 of the buffer, so no
  // post flushes and the first round of checks reads from the buffer.
  std::string big(3000, 'z');
  std::vector<VlogEntry> written;
  written.push_back(entry(1, 10, "first"));
  written.push_back(entry(kTopBitKey, 11, ""));
  written.push_back(entry(~static_cast<Key>(0), 12, big, -5));
  written.push_back(entry(0, 13, std::string_view("\0\x01\xff", 3)));
  written[1].tombstone = true;
  std::vector<uint64_t> offsets;
  for (const auto& e : written) {
    auto off = log->post(e);
    ASSERT_TRUE(off);
    offsets.push_back(*off);
  }
  EXPECT_EQ(offsets[1] - offsets[0], 5u + 49);
  EXPECT_EQ(offsets[2] - offsets[1], 49u);

  auto check = [&](const char* when) {
    for (size_t i = 0; i < written.size(); ++i) {
      auto got = log->get(offsets[i]);
      ASSERT_TRUE(got) << when << " " << i << " " << utils::errorName(got.error());
      EXPECT_TRUE(got->key == written[i].key) << when << " " << i;
      EXPECT_EQ(got->lsn, written[i].lsn);
      EXPECT_EQ(got->value, written[i].value);
      EXPECT_EQ(got->timestamp, written[i].timestamp);
      EXPECT_EQ(got->tombstone, written[i].tombstone);
      EXPECT_EQ(got->size(), written[i].value.size() + 49);
    }
  };
  check("buffered");
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(log->buffered(), 0u);
  check("flushed");
  // The value returned belongs to the entry and survives moving it.
  auto got = log->get(offsets[2]);
  ASSERT_TRUE(got);
  VlogEntry moved = std::move(*got);
  EXPECT_EQ(moved.value, big);

  EXPECT_EQ(metrics_.vlog.total_writes.load(), 4u);
  // Each get counts once, from the buffer or from the file: four in each round and one for the big
  // value, 9 in all.
  EXPECT_EQ(metrics_.vlog.total_reads.load(), 2 * 4u + 1);
  EXPECT_GE(metrics_.vlog.total_flushes.load(), 1u);
}

TEST_F(VlogTest, AnyFlippedByteOfAnEntryIsInvalidChecksum) {
  auto log = open();
  ASSERT_TRUE(log);
  auto first = log->post(entry(0x0102030405060708ull, 99, "hello", 42));
  auto second = log->post(entry(5, 100, "world"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(log->flush());
  const std::string original = fileBytes();
  const size_t size = 5 + 49;
  for (size_t i = 0; i < size; ++i) {
    // The first entry, then the last one (whose length cannot reach past the
    // end of the file without being noticed).
    for (uint64_t at : {*first, *second}) {
      std::string flipped(1, static_cast<char>(original[at + i] ^ 0xff));
      patchFile(at + i, flipped);
      auto got = log->get(at);
      ASSERT_FALSE(got) << "byte " << i << " at " << at;
      // A damaged length is reported like other damage here: the low length byte 5 becomes 250,
      // which runs past the end of the file at 171, and get still answers InvalidChecksum.
      EXPECT_EQ(got.error(), Error::InvalidChecksum) << "byte " << i << " at " << at;
      patchFile(at + i, original.substr(at + i, 1));
    }
  }
  EXPECT_TRUE(log->get(*first));
}

TEST_F(VlogTest, RetireChangesOnlyTombstoneAndChecksum) {
  auto log = open();
  ASSERT_TRUE(log);
  auto a = log->post(entry(1, 1, "alpha"));
  auto b = log->post(entry(2, 2, "beta"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(log->flush());
  const std::string before = fileBytes();

  auto freed = log->del(*a);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 5u + 49);
  const std::string after = fileBytes();
  ASSERT_EQ(before.size(), after.size());
  // Head of 32 bytes, value of 5, timestamp of 8: with the entry at 63 the tombstone is byte 108
  // and the checksum 109 to 116. The next entry starts at 117 and must not be touched.
  const size_t tomb = *a + 32 + 5 + 8;
  for (size_t i = 0; i < before.size(); ++i) {
    bool may_change = i >= tomb && i < tomb + 9;
    if (!may_change) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(after[tomb], 1);
  EXPECT_NE(before.substr(tomb + 1, 8), after.substr(tomb + 1, 8));
  auto got = log->get(*a);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->tombstone);
  EXPECT_EQ(got->value, "alpha");

  // An entry still in the write buffer is retired in the buffer.
  auto c = log->post(entry(3, 3, "gamma"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(log->del(*c));
  ASSERT_TRUE(log->flush());
  got = log->get(*c);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->tombstone);

  EXPECT_FALSE(log->del(5));  // not the offset of an entry
}

TEST_F(VlogTest, PutWritesOldEntryAsPassedThenAppends) {
  auto log = open();
  ASSERT_TRUE(log);
  auto a = log->post(entry(1, 1, "v1"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(log->flush());
  const std::string before = fileBytes();

  auto old = log->get(*a);
  ASSERT_TRUE(old);
  // Passed live, it is rewritten unchanged.
  auto b = log->put(*a, *old, entry(1, 2, "v2"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, before.size());
  ASSERT_TRUE(log->flush());
  // The header is left out of the comparison, because flush writes it as well.
  EXPECT_EQ(fileBytes().substr(0, before.size()).substr(63), before.substr(63));

  auto current = log->get(*b);
  ASSERT_TRUE(current);
  // The caller decides what becomes of the old entry: put writes back the copy it is handed,
  // tombstone included, and does not retire it by itself.
  current->tombstone = true;
  auto c = log->put(*b, *current, entry(1, 3, "v3"));
  ASSERT_TRUE(c);
  auto retired = log->get(*b);
  ASSERT_TRUE(retired);
  EXPECT_TRUE(retired->tombstone);
  auto d = log->get(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, "v3");

  // An old entry that does not fit where it claims to be is refused.
  VlogEntry too_big = entry(1, 1, std::string(500, 'x'));
  // 500 + 49 bytes from offset 63 would end at 612, far past the log's end at 216.
  EXPECT_FALSE(log->put(*a, too_big, entry(1, 4, "v4")));
}

TEST_F(VlogTest, WriteBufferBoundaries) {
  auto log = open(1, 100);
  ASSERT_TRUE(log);
  // 51 + 51 is not below 100: the second post flushes the first.
  ASSERT_TRUE(log->post(entry(1, 1, "ab")));
  EXPECT_EQ(log->buffered(), 51u);
  EXPECT_EQ(fileBytes().size(), 63u);
  ASSERT_TRUE(log->post(entry(2, 2, "cd")));
  EXPECT_EQ(log->buffered(), 51u);
  EXPECT_EQ(fileBytes().size(), 63u + 51);

  // Exactly the capacity fits; one byte more is refused and changes nothing.
  auto fits = log->post(entry(3, 3, std::string(100 - 49, 'f')));
  ASSERT_TRUE(fits);
  const uint64_t end = log->offset();
  testing::internal::CaptureStderr();
  auto refused = log->post(entry(4, 4, std::string(100 - 48, 'g')));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::OutOfMemory);
  EXPECT_NE(err.find("[ERROR][vlog] Failed to write entry to buffer: OutOfMemory\n"),
            std::string::npos)
      << err;
  // The end must not move, or the next offset handed out would lie behind a gap.
  EXPECT_EQ(log->offset(), end);
  ASSERT_TRUE(log->flush());
  auto back = log->get(*fits);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value.size(), 51u);
}

TEST_F(VlogTest, FlushMakesHeaderDurable) {
  {
    auto log = open();
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->post(entry(1, 77, "x")));
    // The test fills in the header's figures itself, and flush stores them together with the
    // entry.
    log->header().count = 1;
    log->header().total_bytes = 50;
    log->header().live_bytes = 50;
    log->header().lsn = 77;
    log->header().last_gc_ts = -3;
    ASSERT_TRUE(log->flush());
    log->header().count = 99;  // not written: deinit leaves the header alone
    ASSERT_TRUE(log->deinit());
  }
  auto log = open();
  ASSERT_TRUE(log);
  Header want;
  want.id = 7;
  want.count = 1;
  want.total_bytes = 50;
  want.live_bytes = 50;
  want.lsn = 77;
  want.last_gc_ts = -3;
  EXPECT_EQ(log->header(), want);
}

TEST(VlogHeader, DeadRatio) {
  struct Case {
    uint64_t dead, total;
    double want;
  };
  // A total of zero gives 0 even with 5 dead bytes, where a plain division would give infinity.
  for (const Case& c : std::vector<Case>{{0, 0, 0.0}, {30, 100, 0.3}, {5, 0, 0.0}, {7, 7, 1.0}}) {
    Header h;
    h.dead_bytes = c.dead;
    h.total_bytes = c.total;
    EXPECT_DOUBLE_EQ(h.deadRatio(), c.want) << c.dead << "/" << c.total;
  }
}

}  // namespace
