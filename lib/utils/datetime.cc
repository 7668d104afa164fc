/*
 * Turns civil dates into Unix time by counting whole years, then months, then days, all under one
 * leap-year rule. parseIso cuts fixed columns out of a text, checks month and day against the
 * calendar, and only then asks dateTimeToEpochS for seconds, which it scales to milliseconds. No
 * state is kept between calls.
 */
#include "lib/utils/datetime.h"

#include <cassert>

namespace utils::datetime {

namespace {

// The C++ remainder takes the sign of the dividend: -1 % 4 is -1, and adding m makes it 3. For a
// positive m the result lies in 0..m-1.
int32_t floorMod(int32_t a, int32_t m) {
  const int32_t r = a % m;
  return r < 0 ? r + m : r;
}

// Parses text[from, from+len) as an unsigned decimal number (digits only).
std::optional<uint32_t> parseDigits(std::string_view text, size_t from, size_t len) {
  uint32_t v = 0;
  for (size_t i = from; i < from + len; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// The year field: four characters, an optional sign and then digits.
std::optional<int32_t> parseYear(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A sign uses up one of the four columns: "-044" gives -44, "2024" gives 2024.
  auto digits = parseDigits(text, i, 4 - i);
  if (!digits || i == 4) return std::nullopt;
  const int32_t v = static_cast<int32_t>(*digits);
  return negative ? -v : v;
}

}  // namespace

bool isLeapYear(int32_t year) {
  return floorMod(year, 4) == 0 && (floorMod(year, 100) != 0 || floorMod(year, 400) == 0);
}

uint8_t daysInMonth(uint8_t month, int32_t year) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  assert(month >= 1 && month <= 12);
  if (month == 2 && isLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t dateTimeToEpochS(int32_t year, uint8_t month, uint8_t day, uint8_t hour,
                         uint8_t minute, uint8_t second) {
  // Days from 1970-01-01 to the first of January of `year`: whole 400-year
  // cycles of 146,097 days would do, but years are few, and counting keeps
  // the rule visible.
  int64_t days = 0;
  if (year >= 1970) {
    for (int32_t y = 1970; y < year; ++y) days += isLeapYear(y) ? 366 : 365;
  } else {
    // Earlier years are taken off whole, then months and days are added back: 1969-12-31 is -365 +
    // 334 + 30 = -1 day, or -86,400 seconds at midnight.
    for (int32_t y = year; y < 1970; ++y) days -= isLeapYear(y) ? 366 : 365;
  }
  for (uint8_t m = 1; m < month; ++m) days += daysInMonth(m, year);
  days += static_cast<int64_t>(day) - 1;
  return days * 86400 + static_cast<int64_t>(hour) * 3600 +
         static_cast<int64_t>(minute) * 60 + second;
}

std::optional<int64_t> parseIso(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = parseYear(text);
  auto month = parseDigits(text, 5, 2);
  auto day = parseDigits(text, 8, 2);
  if (!year || !month || !day) return std::nullopt;
  // This must come before daysInMonth, which asserts on the month and indexes its table with it.
  if (*month < 1 || *month > 12) return std::nullopt;
  const auto m = static_cast<uint8_t>(*month);
  if (*day < 1 || *day > daysInMonth(m, *year)) return std::nullopt;
  const auto d = static_cast<uint8_t>(*day);
  if (text.size() == 10) return dateTimeToEpochS(*year, m, d, 0, 0, 0) * 1000;
  if (text.size() < 19) return std::nullopt;
  if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto hour = parseDigits(text, 11, 2);
  auto minute = parseDigits(text, 14, 2);
  auto second = parseDigits(text, 17, 2);
  if (!hour || !minute || !second) return std::nullopt;
  // Two digits give at most 99, so the casts to uint8_t lose nothing.
  return dateTimeToEpochS(*year, m, d, static_cast<uint8_t>(*hour),
                          static_cast<uint8_t>(*minute), static_cast<uint8_t>(*second)) *
         1000;
}

}  // namespace utils::datetime
