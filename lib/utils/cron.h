#pragma once
// Five-field cron expressions ("minute hour day-of-month month weekday"),
// held as bit sets and evaluated in UTC.
//
// Each field is a comma-separated list of items; an item is "*", "*/N"
// (every N-th value from the field's lower bound), "A-B" or a number N.
// Numbers are unsigned 8-bit decimals ("+" in front and "_" between digits
// accepted). No names of months or weekdays, no "?", "L", "W", "#", no step
// on a range, and weekday 7 is not Sunday. One trailing comma is accepted.
// Fields are separated by runs of spaces and TABs; any other byte (a line
// feed included) belongs to a field.
//
// A day must match both the day-of-month and the weekday field (they are
// not alternatives).
//
// Thread-safety: a Cron is a plain value; all functions are pure and
// allocation-free.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace utils::cron {

struct Cron {
  uint64_t minutes = 0;       // bits 0..59
  uint32_t hours = 0;         // bits 0..23
  uint32_t days_of_month = 0; // bits 1..31
  uint16_t months = 0;        // bits 1..12 (1 = January)
  uint8_t days_of_week = 0;   // bits 0..6 (0 = Sunday)

  // Parses a whole expression. Fails with InvalidCronExpression on any
  // malformed field, a value out of range, or fewer or more than five
  // fields. Expressions that can never match (31 February) parse.
  [[nodiscard]] static Result<Cron> parse(std::string_view text);

  // Why parse() refuses `text`, for a person: the wrong number of fields,
  // or the first field and item that fail ("minute value 61 is out of range
  // 0-59"). Empty when it parses.
  static std::string explainError(std::string_view text);

  // Parses one field whose values lie in min..max (max <= 31) into a set.
  [[nodiscard]] static Result<uint32_t> parseField(std::string_view text, uint8_t min,
                                                   uint8_t max);

  // The start (second 0) of the first matching minute after `after_ms`
  // (milliseconds since the Unix epoch, UTC); always later than after_ms.
  // The search starts at the minute after the one holding after_ms + 1 s
  // (rounded down to the second) and gives up after 576,000 steps (the
  // minutes of 400 days): InvalidCronExpression.
  [[nodiscard]] Result<int64_t> nextRunAfter(int64_t after_ms) const;
};

}  // namespace utils::cron
