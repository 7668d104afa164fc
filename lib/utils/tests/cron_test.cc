/*
 * Checks cron expressions from their text to the next run time. Parsing turns the five fields into
 * bit masks, where bit n set means that the value n matches, and nextRunAfter looks for a later
 * minute that matches all five masks. Times are epoch milliseconds built by at(), and many
 * expected masks come from bits(). A refused expression and a date that can never occur both end
 * in InvalidCronExpression.
 */
#include "lib/utils/cron.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/utils/datetime.h"

namespace utils::cron {
namespace {

int64_t at(int32_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s = 0,
           int64_t ms = 0) {
  return utils::datetime::dateTimeToEpochS(y, mo, d, h, mi, s) * 1000 + ms;
}

// Success maps to Canceled, a value these tests never expect, so a wrongly accepted expression
// fails the comparison instead of reading an absent error.
template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error::Canceled : r.error();
}

uint64_t bits(std::initializer_list<int> values) {
  uint64_t b = 0;
  for (int v : values) b |= uint64_t{1} << v;
  return b;
}

TEST(CronParse, FieldForms) {
  auto c = Cron::parse("*/15 2,4-6 */10 */5 1-5");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->minutes, bits({0, 15, 30, 45}));
  EXPECT_EQ(c->hours, bits({2, 4, 5, 6}));
  EXPECT_EQ(c->days_of_month, bits({1, 11, 21, 31}));
  EXPECT_EQ(c->months, bits({1, 6, 11}));
  EXPECT_EQ(c->days_of_week, bits({1, 2, 3, 4, 5}));

  auto all = Cron::parse("* * * * *");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->minutes, (uint64_t{1} << 60) - 1);
  EXPECT_EQ(all->hours, (1u << 24) - 1);
  // Days and months start at 1, so their full masks are shifted up by one and bit 0 stays clear.
  EXPECT_EQ(all->days_of_month, ((1u << 31) - 1) << 1);
  EXPECT_EQ(all->months, ((1u << 12) - 1) << 1);
  EXPECT_EQ(all->days_of_week, (1u << 7) - 1);

  // A step past the end of the range still matches the lowest value, here minute 0, which is mask
  // 1.
  EXPECT_EQ(Cron::parse("*/100 * * * *")->minutes, 1u);
  EXPECT_EQ(Cron::parse("0 0 * */3 *")->months, bits({1, 4, 7, 10}));
  // One comma after the last item is allowed; a leading or doubled one is refused.
  EXPECT_EQ(Cron::parse("0 0 1,15, * *")->days_of_month, bits({1, 15}));
  EXPECT_EQ(Cron::parse("+5 * * * *")->minutes, bits({5}));
  EXPECT_EQ(Cron::parse("1_0 * * * *")->minutes, bits({10}));
  EXPECT_EQ(Cron::parseField("0-23", 0, 23).value(), (1u << 24) - 1);
  EXPECT_FALSE(Cron::parseField("0", 1, 31));
}

TEST(CronParse, SeparatorsAndFieldCount) {
  auto plain = Cron::parse("0 2 * * *");
  auto spaced = Cron::parse(" \t0  \t2\t*   * *\t ");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(plain->minutes, spaced->minutes);
  EXPECT_EQ(plain->hours, spaced->hours);
  // Spaces and tabs may surround the fields, but a line end is refused even after the last one, so
  // a line read with its ending must be stripped first.
  for (const char* bad : {"", "   ", "0 2 * * *\n", "0 2 * *", "0 2 * * * *", "0 2 * * *\r"}) {
    EXPECT_FALSE(Cron::parse(bad)) << "'" << bad << "'";
  }
}

TEST(CronParse, RejectedExpressions) {
  // Refused forms include names, 7 as a weekday, and a step after a number or a range. 256 would
  // become 0 if it were cut to eight bits, so the range check must come before any such narrowing.
  const char* bad[] = {
      "5-3 * * * *",    "60 * * * *",     "0 24 * * *",   "0 0 0 * *",    "0 0 * 13 *",
      "0 0 * * 7",      "1-10/2 * * * *", "0 0 * * MON",  "0 0 1 JAN *",  "*/0 * * * *",
      "5/15 * * * *",   "0 0 ,1 * *",     "0 0 1,,2 * *", "? * * * *",    "0 0 L * *",
      "0 0 * * 1#2",    "256 * * * *",    "_1 * * * *",   "1_ * * * *",   "-1 * * * *",
      "0 0 1W * *",     "** * * * *",     ", * * * *",    "1,2,, * * * *", "0 0 0-5 * *",
  };
  for (const char* expr : bad) {
    EXPECT_EQ(errOf(Cron::parse(expr)), Error::InvalidCronExpression) << expr;
  }
}

// The text a person is shown for a refused expression names the field and
// the value at fault.
TEST(CronParse, ExplainedRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"61 * * * *", "minute value 61 is out of range 0-59"},
      {"0 24 * * *", "hour value 24 is out of range 0-23"},
      {"0 0 0-5 * *", "day-of-month value 0 is out of range 1-31"},
      {"0 0 * 1,13 *", "month value 13 is out of range 1-12"},
      {"0 0 * * 5-7", "weekday value 7 is out of range 0-6"},
      {"0 0 * * MON", "weekday field has an invalid item 'MON'"},
      {"*/0 * * * *", "minute field has an invalid item '*/0'"},
      {"5-3 * * * *", "minute field has an invalid item '5-3'"},
      {"0 0 1,,2 * *", "day-of-month field has an invalid item ''"},
      {"0 2 * *", "expected five fields (minute hour day-of-month month weekday), found 4"},
      {"0 2 * * * *", "expected five fields (minute hour day-of-month month weekday), found more"},
      {"", "expected five fields (minute hour day-of-month month weekday), found 0"},
      {"0 2 * * *", ""},
  };
  for (const auto& [expr, why] : cases) {
    EXPECT_EQ(Cron::explainError(expr), why) << expr;
    // An empty explanation and a successful parse must go together, so a change to one function's
    // rules needs the same change in the other.
    EXPECT_EQ(static_cast<bool>(Cron::parse(expr)), *why == '\0') << expr;
  }
}

struct NextCase {
  const char* expr;
  int64_t after;
  int64_t want;
};

TEST(CronNext, Table) {
  // The second and third rows mark an edge: from 10:05:58.999 the next run is 10:06, but from
  // 10:05:59 on the dot 10:06 is passed over for 10:07.
  const NextCase cases[] = {
      {"* * * * *", at(2026, 3, 10, 10, 5, 0), at(2026, 3, 10, 10, 6)},
      {"* * * * *", at(2026, 3, 10, 10, 5, 58, 999), at(2026, 3, 10, 10, 6)},
      {"* * * * *", at(2026, 3, 10, 10, 5, 59), at(2026, 3, 10, 10, 7)},
      // Never the moment itself, even when it matches.
      {"0 2 * * *", at(2026, 3, 10, 2, 0), at(2026, 3, 11, 2, 0)},
      // Across the end of a month, a year, and a leap day.
      {"* * * * *", at(2026, 1, 31, 23, 59, 59), at(2026, 2, 1, 0, 1)},
      {"0 0 1 1 *", at(2026, 12, 31, 23, 30), at(2027, 1, 1, 0, 0)},
      {"30 23 31 12 *", at(2026, 12, 31, 23, 30), at(2027, 12, 31, 23, 30)},
      {"0 0 29 2 *", at(2025, 3, 1, 0, 0), at(2028, 2, 29, 0, 0)},
      {"0 0 31 * *", at(2026, 4, 1, 0, 0), at(2026, 5, 31, 0, 0)},
      // Friday the 13th: both day conditions must hold.
      {"0 12 13 * 5", at(2026, 1, 1, 0, 0), at(2026, 2, 13, 12, 0)},
      {"0 12 13 * 5", at(2026, 2, 13, 12, 0), at(2026, 3, 13, 12, 0)},
      // Sunday is 0.
      {"15 8 * * 0", at(2026, 12, 14, 9, 0), at(2026, 12, 20, 8, 15)},
      {"*/20 9-10 * * *", at(2026, 6, 1, 10, 41), at(2026, 6, 2, 9, 0)},
  };
  for (const auto& c : cases) {
    auto cron = Cron::parse(c.expr);
    ASSERT_TRUE(cron) << c.expr;
    auto next = cron->nextRunAfter(c.after);
    ASSERT_TRUE(next) << c.expr;
    EXPECT_EQ(*next, c.want) << c.expr << " after " << c.after;
  }
}

// Each field is in range by itself, so parsing succeeds; it is the search that finds no chosen
// month with such a day, and it must end with an error rather than run forever.
TEST(CronNext, ImpossibleDatesGiveUp) {
  for (const char* expr : {"0 0 31 2 *", "0 0 30 2 *", "0 0 31 4,6,9,11 *"}) {
    auto cron = Cron::parse(expr);
    ASSERT_TRUE(cron) << expr;
    EXPECT_EQ(errOf(cron->nextRunAfter(at(2026, 1, 1, 0, 0))),
              Error::InvalidCronExpression)
        << expr;
  }
}

}  // namespace
}  // namespace utils::cron
