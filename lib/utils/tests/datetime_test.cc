/*
 * Checks the conversion of calendar fields and ISO text to epoch time, then the stopwatch and the
 * wall clock. dateTimeToEpochS yields seconds while parseIso and nowMillis yield milliseconds, so
 * expected values for the same moment differ by a factor of 1000.
 */
#include "lib/utils/datetime.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/utils/stopwatch.h"
#include "lib/utils/time.h"

namespace {

using namespace utils::datetime;

TEST(DatetimeTest, LeapYearsAndMonthLengths) {
  // 1900 and 2100 are divisible by 100 but not by 400, so February has 28 days; 2000 is divisible
  // by 400 and has 29.
  EXPECT_EQ(daysInMonth(2, 1900), 28);
  EXPECT_EQ(daysInMonth(2, 2000), 29);
  EXPECT_EQ(daysInMonth(2, 2024), 29);
  EXPECT_EQ(daysInMonth(2, 2100), 28);
  EXPECT_EQ(daysInMonth(12, 2023), 31);
  EXPECT_EQ(daysInMonth(4, 2023), 30);
  EXPECT_TRUE(isLeapYear(-4));  // remainders are taken as non-negative
  EXPECT_FALSE(isLeapYear(-100));
}

TEST(DatetimeTest, CivilToEpochSeconds) {
  struct Case {
    int32_t y;
    uint8_t mo, d, h, mi, s;
    int64_t expected;
  };
  // The March 1 rows lie just past the end of February, where a wrongly counted leap day shows.
  // Minute 99 simply adds up: 99 * 60 = 5940.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951'868'800},
      {2100, 3, 1, 0, 0, 0, 4'107'542'400},
      {1969, 12, 31, 23, 59, 59, -1},
      {1960, 5, 1, 0, 0, 0, -305'164'800},
      {2026, 1, 1, 0, 0, 0, 1'767'225'600},
      {1970, 1, 1, 0, 99, 0, 5'940},  // fields are not range-checked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dateTimeToEpochS(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected)
        << c.y << "-" << int{c.mo} << "-" << int{c.d};
  }
}

TEST(DatetimeTest, ParseIso) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // A fraction and an offset are accepted but do not change the result: the first two rows give
  // the same value. Month and day are checked against the calendar, while second 99 is carried as
  // 99 seconds.
  const Case cases[] = {
      {"2023-11-14T22:13:20", 1'700'000'000'000},
      {"2023-11-14 22:13:20.999+02:00", 1'700'000'000'000},
      {"2023-11-14", 1'699'920'000'000},
      {"2023-11-14T22:13", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-00-10", std::nullopt},
      {"2023-11-00", std::nullopt},
      {"2023/11/14", std::nullopt},
      {"2023-1a-14", std::nullopt},
      {"2023-11-14X22:13:20", std::nullopt},
      {"2023-11-14T22-13:20", std::nullopt},
      {"2024-02-29", 1'709'164'800'000},
      {"+970-01-01", -31'556'908'800'000},
      {"1970-01-01T00:00:99", 99'000},
      {"202", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIso(c.text), c.expected) << c.text;
}

TEST(StopWatchTest, MeasuresOnlyAfterStart) {
  utils::stopwatch::StopWatch never;
  never.stop();
  EXPECT_EQ(never.elapsedNs(), 0);
  EXPECT_EQ(never.elapsedUs(), 0.0);

  utils::stopwatch::StopWatch w;
  w.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  w.stop();
  // The sleep lasts at least 2 ms but may run longer, so the test sets a lower bound and no upper
  // one.
  EXPECT_GE(w.elapsedUs(), 2000.0);
  EXPECT_GT(utils::time::nowMillis(), 1'700'000'000'000);
}

}  // namespace
