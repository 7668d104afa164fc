#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/src/storage/vlog.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"

namespace {

using common::common::Key;
using common::common::VlogEntry;
using utils::Error;
namespace vlog = storage::vlog;

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

VlogEntry sample(std::string_view value) {
  VlogEntry e;
  e.key = static_cast<Key>(1) << 127 | 0xABCD;
  e.lsn = 77;
  e.value = value;
  e.timestamp = -5;
  return e;
}

// Puts a valid checksum back after a deliberate change, so a test reaches
// the checks behind the checksum.
void reseal(std::string& bytes) {
  const size_t covered = bytes.size() - 8;
  utils::coding::encodeFixed<uint64_t>(reinterpret_cast<uint8_t*>(bytes.data()) + covered,
                                       vlog::entryChecksum(bytesOf(bytes).first(covered)));
}

TEST(VlogEntryCodec, LayoutIsTheDocumentedOne) {
  const std::string bytes = vlog::encodeEntry(sample("abc"));
  ASSERT_EQ(bytes.size(), 3u + 49);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  using utils::coding::decodeFixed;
  EXPECT_EQ(decodeFixed<Key>(p), sample("").key);
  EXPECT_EQ(decodeFixed<uint64_t>(p + 16), 77u);
  EXPECT_EQ(decodeFixed<uint64_t>(p + 24), 3u);
  EXPECT_EQ(bytes.substr(32, 3), "abc");
  EXPECT_EQ(decodeFixed<int64_t>(p + 35), -5);
  EXPECT_EQ(p[43], 0);
  EXPECT_EQ(decodeFixed<uint64_t>(p + 44), utils::hash::wyhash64(bytesOf(bytes).first(44), 0));

  // Read back whole, and with bytes of the next entry behind it.
  for (const std::string& in : {bytes, bytes + std::string(20, '\xFF')}) {
    auto e = vlog::readEntry(bytesOf(in));
    ASSERT_TRUE(e) << utils::errorName(e.error());
    EXPECT_EQ(e->key, sample("").key);
    EXPECT_EQ(e->lsn, 77u);
    EXPECT_EQ(e->value, "abc");
    EXPECT_EQ(e->timestamp, -5);
    EXPECT_FALSE(e->tombstone);
    EXPECT_EQ(vlog::decodeEntry(bytesOf(in))->size, bytes.size());
  }
  EXPECT_EQ(vlog::encodeEntry(sample("")).size(), 49u);
}

// Every way an entry read from disk can be damaged, each refused with the
// error its readers act on: BufferTooSmall (the entry does not fit the
// bytes: torn, or a length that cannot be trusted) or InvalidChecksum.
TEST(VlogEntryCodec, CorruptEntries) {
  const std::string good = vlog::encodeEntry(sample("payload"));
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    Error want;
  };
  auto setLength = [](uint64_t n) {
    return [n](std::string& b) {
      utils::coding::encodeFixed<uint64_t>(reinterpret_cast<uint8_t*>(b.data()) + 24, n);
    };
  };
  auto flip = [](size_t at) { return [at](std::string& b) { b[at] ^= 0x01; }; };
  const std::vector<Case> cases = {
      {"empty", [](std::string& b) { b.clear(); }, Error::BufferTooSmall},
      {"head only", [](std::string& b) { b.resize(vlog::kEntryHeadSize); }, Error::BufferTooSmall},
      {"last byte cut", [](std::string& b) { b.pop_back(); }, Error::BufferTooSmall},
      {"length one too long", setLength(8), Error::BufferTooSmall},
      {"length of 2^64-1", setLength(UINT64_MAX), Error::BufferTooSmall},
      {"length one too short", setLength(6), Error::InvalidChecksum},
      {"key bit", flip(0), Error::InvalidChecksum},
      {"lsn bit", flip(16), Error::InvalidChecksum},
      {"value bit", flip(35), Error::InvalidChecksum},
      {"timestamp bit", flip(39), Error::InvalidChecksum},
      {"tombstone bit", flip(47), Error::InvalidChecksum},
      {"checksum bit", flip(48), Error::InvalidChecksum},
      {"zeroed", [](std::string& b) { b.assign(b.size(), '\0'); }, Error::InvalidChecksum},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    auto view = vlog::decodeEntry(bytesOf(bytes));
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error(), c.want) << c.what;
    auto owned = vlog::readEntry(bytesOf(bytes));
    ASSERT_FALSE(owned) << c.what;
    EXPECT_EQ(owned.error(), c.want) << c.what;
  }

  // The only in-place change the log makes: a retired entry, resealed.
  std::string retired = good;
  retired[47] = 1;
  reseal(retired);
  auto e = vlog::readEntry(bytesOf(retired));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->tombstone);
  EXPECT_EQ(e->value, "payload");
  VlogEntry again = sample("payload");
  again.tombstone = true;
  EXPECT_EQ(vlog::encodeEntry(again), retired);
}

TEST(VlogEntryCodec, EntrySizeTrustsNoLengthPastTheLog) {
  const std::string bytes = vlog::encodeEntry(sample("payload"));  // 56 bytes
  struct Case {
    size_t head;
    uint64_t avail;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {vlog::kEntryHeadSize, 56, 56},
      {vlog::kEntryHeadSize, 1000, 56},
      {vlog::kEntryHeadSize, 55, std::nullopt},  // torn tail
      {vlog::kEntryHeadSize, 48, std::nullopt},  // less than any entry
      {vlog::kEntryHeadSize - 1, 56, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vlog::entrySize(bytesOf(bytes).first(c.head), c.avail), c.want)
        << c.head << " " << c.avail;
  }
}

TEST(VlogEntryCodec, EncodeIntoAFullBufferAppendsNothing) {
  utils::buffer::Buffer buf(60);
  ASSERT_TRUE(vlog::encodeEntry(sample("payload"), buf));  // 56 bytes
  EXPECT_EQ(vlog::encodeEntry(sample("x"), buf).error(), Error::OutOfMemory);
  EXPECT_EQ(buf.pos(), 56u);
}

}  // namespace

namespace {

// A retirement rewrites only the tombstone and checksum; a power cut may
// split those 9 bytes at any sector boundary. Every such split is
// recognised, and no other damage is.
TEST(VlogEntryCodec, RetirementCutShortIsRecognisedAndNothingElse) {
  const std::string live = vlog::encodeEntry(sample("a document"));
  VlogEntry retired_entry = sample("a document");
  retired_entry.tombstone = true;
  const std::string retired = vlog::encodeEntry(retired_entry);
  const size_t tail = live.size() - 9;
  for (size_t split = 1; split < 9; ++split) {
    for (const bool new_first : {false, true}) {
      const std::string& a = new_first ? retired : live;
      const std::string& b = new_first ? live : retired;
      std::string torn = live.substr(0, tail) + a.substr(tail, split) + b.substr(tail + split);
      EXPECT_TRUE(vlog::isTornRetirement(bytesOf(torn))) << split << " " << new_first;
      EXPECT_FALSE(vlog::decodeEntry(bytesOf(torn)).has_value());
    }
  }
  EXPECT_FALSE(vlog::isTornRetirement(bytesOf(live)));
  std::string value_flipped = live;
  value_flipped[35] ^= 1;
  EXPECT_FALSE(vlog::isTornRetirement(bytesOf(value_flipped)));
  std::string sum_flipped = live;
  sum_flipped[live.size() - 3] ^= 1;
  EXPECT_FALSE(vlog::isTornRetirement(bytesOf(sum_flipped)));
  // Both halves from the retired form but a byte between them wrong.
  std::string three_parts = retired;
  three_parts[tail + 4] = live[tail + 4];
  EXPECT_FALSE(vlog::isTornRetirement(bytesOf(three_parts)));
  EXPECT_FALSE(vlog::isTornRetirement(bytesOf(live).first(live.size() - 1)));
}

}  // namespace
