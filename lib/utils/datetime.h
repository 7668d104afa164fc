#pragma once
// Civil dates to Unix time, and recognition of ISO-like date texts (used when
// imported values are recognised as dates). Proleptic Gregorian calendar,
// UTC. Pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace utils::datetime {

bool isLeapYear(int32_t year);
// REQUIRES: 1 <= month <= 12.
uint8_t daysInMonth(uint8_t month, int32_t year);

// Seconds since 1970-01-01 00:00:00 UTC. Validates nothing: hour, minute and
// second simply add their seconds, so 99 minutes are 5,940 seconds.
// REQUIRES: 1 <= month <= 12.
int64_t dateTimeToEpochS(int32_t year, uint8_t month, uint8_t day, uint8_t hour,
                         uint8_t minute, uint8_t second);

// Unix milliseconds of "YYYY-MM-DD" (midnight) or "YYYY-MM-DDThh:mm:ss" (a
// space may stand for the T; anything after the 19th character, such as a
// fraction, "Z" or an offset, is ignored and does not shift the time).
// Returns nothing for any other text, an impossible month or day, or a text
// of 11 to 18 characters. Hour, minute and second are not range-checked.
std::optional<int64_t> parseIso(std::string_view text);

}  // namespace utils::datetime
