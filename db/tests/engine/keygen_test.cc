#include "db/src/common/keygen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

using common::keygen::KeyGen;
using common::keygen::TimeKeyClock;
using common::keygen::u128;

constexpr u128 kOne = 1;

TEST(KeyGenTest, FieldsSitInTheirBits) {
  const KeyGen::KeyMetaData meta{.store_id = 0xBEEF, .vlog_id = 0x5A, .doc_type = 4};
  const u128 clock = (kOne << 80) - 3;  // every clock bit but one set
  const u128 time_key = (clock << 16) | 0x1234;
  const u128 key = KeyGen::compose(meta, time_key);

  EXPECT_EQ(static_cast<uint16_t>(key >> 112), 0xBEEF);
  EXPECT_EQ(static_cast<uint8_t>(key >> 104), 4);
  EXPECT_EQ(static_cast<uint8_t>(key >> 96), 0x5A);
  EXPECT_EQ((key >> 16) & ((kOne << 80) - 1), clock);
  EXPECT_EQ(static_cast<uint16_t>(key), 0x1234);

  const auto back = KeyGen::extractMetadata(key);
  EXPECT_EQ(back.store_id, meta.store_id);
  EXPECT_EQ(back.vlog_id, meta.vlog_id);
  EXPECT_EQ(back.doc_type, meta.doc_type);

  // A time key with bits above 96 cannot reach the metadata fields.
  EXPECT_EQ(KeyGen::compose(KeyGen::KeyMetaData{}, ~u128{0}), (kOne << 96) - 1);
}

TEST(KeyGenTest, CounterRestartsOnEveryNewReading) {
  TimeKeyClock clock;
  EXPECT_EQ(clock.next(1000), (u128{1000} << 16) | 0);
  EXPECT_EQ(clock.next(1000), (u128{1000} << 16) | 1);
  EXPECT_EQ(clock.next(1000), (u128{1000} << 16) | 2);
  EXPECT_EQ(clock.next(2000), (u128{2000} << 16) | 0);
  EXPECT_EQ(clock.next(2000), (u128{2000} << 16) | 1);
}

TEST(KeyGenTest, ClockSteppingBackNeverRepeatsOrDecreases) {
  TimeKeyClock clock;
  const std::vector<u128> readings = {5000, 5000, 4000, 100, 5000, 4999, 5001, 5001, 1};
  u128 last = 0;
  for (u128 r : readings) {
    const u128 k = clock.next(r);
    EXPECT_GT(k, last) << "reading " << static_cast<uint64_t>(r);
    last = k;
  }
}

TEST(KeyGenTest, MoreThanOneCounterRangeInOneReadingCarriesIntoTheClock) {
  TimeKeyClock clock;
  constexpr u128 kReading = 777;
  constexpr int kKeys = 65536 * 2 + 10;
  u128 last = 0;
  for (int i = 0; i < kKeys; ++i) {
    const u128 k = clock.next(kReading);
    ASSERT_GT(k, last) << "key " << i;
    last = k;
  }
  // 65,536 keys fit one reading; the rest moved the clock part on.
  EXPECT_EQ(last >> 16, kReading + 2);
  // A later real reading below the carried clock still counts on.
  EXPECT_GT(clock.next(kReading + 1), last);
}

// A raised clock hands out keys above the floor whatever it reads, and a
// floor below what it handed out changes nothing.
TEST(KeyGenTest, RaisedClockCountsOnAboveTheFloor) {
  constexpr u128 kFloor = (u128{5000} << 16) | 0x00FF;
  const struct {
    const char* name;
    u128 before;   // reading taken before the raise (0: none)
    u128 floor;
    u128 reading;  // the reading after the raise
    u128 expected;
  } cases[] = {
      {"reading below the floor", 0, kFloor, 10, kFloor + 1},
      {"reading at the floor's nanosecond", 0, kFloor, 5000, kFloor + 1},
      {"reading past the floor", 0, kFloor, 5001, u128{5001} << 16},
      {"floor with a full counter", 0, (u128{5000} << 16) | 0xFFFF, 4000, u128{5001} << 16},
      {"floor below the keys handed out", 9000, kFloor, 10, (u128{9000} << 16) | 1},
      {"time part beyond 96 bits ignored", 0, (kOne << 100) | kFloor, 10, kFloor + 1},
  };
  for (const auto& c : cases) {
    TimeKeyClock clock;
    if (c.before != 0) clock.next(c.before);
    clock.raise(c.floor);
    EXPECT_EQ(clock.next(c.reading), c.expected) << c.name;
    EXPECT_GE(clock.last(), c.expected) << c.name;
  }
}

// The highest time part of a key set, found with one lookup per store,
// document type and value log: the newest key may sit in any of them, not
// in the last one.
TEST(KeyGenTest, HighestTimeKeyLooksAtEveryPrefixOnce) {
  auto key = [](uint16_t store, uint8_t vlog, u128 time_key) {
    return KeyGen::compose({.store_id = store, .vlog_id = vlog, .doc_type = 4}, time_key);
  };
  const struct {
    const char* name;
    std::set<u128> keys;
    u128 expected;
    int prefixes;
  } cases[] = {
      {"no keys", {}, 0, 0},
      {"one key", {key(101, 0, 77)}, 77, 1},
      {"newest in an earlier value log",
       {key(101, 0, 900), key(101, 0, 5), key(101, 1, 40), key(101, 2, 41)},
       900,
       3},
      {"newest in an earlier store",
       {key(101, 0, 10), key(102, 0, 20), key(300, 7, 30), key(7, 3, 999999), key(300, 7, 1)},
       999999,
       4},
      {"keys of store 0 and the top store",
       {key(0, 0, 3), key(0xFFFF, 0xFF, 2)},
       3,
       2},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto highest = KeyGen::highestTimeKey(
        [&](std::optional<u128> bound) -> utils::Result<std::optional<u128>> {
          ++calls;
          auto it = bound ? c.keys.lower_bound(*bound) : c.keys.end();
          if (it == c.keys.begin()) return std::optional<u128>();
          return std::optional(*std::prev(it));
        });
    ASSERT_TRUE(highest) << c.name;
    EXPECT_EQ(*highest, c.expected) << c.name;
    // One call per prefix, and one more that finds nothing below the last
    // (none when the last prefix is the very first one).
    EXPECT_LE(calls, c.prefixes + 1) << c.name;
  }
  // A failed lookup is the answer.
  auto failed = KeyGen::highestTimeKey([](std::optional<u128>) -> utils::Result<std::optional<u128>> {
    return utils::fail(utils::Error::IoError);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), utils::Error::IoError);
}

TEST(KeyGenTest, ConcurrentGenerationGivesDistinctIncreasingKeysPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  const KeyGen::KeyMetaData meta{.store_id = 101, .vlog_id = 0, .doc_type = 4};
  std::vector<std::vector<u128>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) keys[t].push_back(KeyGen::Gen(meta));
    });
  }
  for (auto& th : threads) th.join();
  std::set<u128> all;
  for (const auto& list : keys) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    for (u128 k : list) {
      EXPECT_EQ(KeyGen::extractMetadata(k).store_id, 101);
      all.insert(k);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
