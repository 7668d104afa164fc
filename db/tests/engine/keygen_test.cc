#include "db/src/common/keygen.h"

#include <gtest/gtest.h>

#include <algorithm>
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
