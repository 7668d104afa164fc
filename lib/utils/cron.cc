/*
 * Parses five-field cron text into one bit mask per field, where bit v set means value v matches,
 * and searches the calendar for a matching minute. Text goes through splitFields(), parseList()
 * and parseItem(), and explainError() runs the same functions again to word the first failure.
 * nextRunAfter() turns a millisecond time into civil fields, moves them forward by the largest
 * unit that does not match, and turns the result back into milliseconds. Days are 86,400 seconds
 * counted from 1970-01-01, with no time zone applied.
 */
#include "lib/utils/cron.h"

#include "lib/utils/datetime.h"

namespace utils::cron {

namespace {

// Bounds the search in nextRunAfter(), which would otherwise never end for a date that does not
// exist, such as 30 February.
constexpr int kMaxSteps = 576'000;
constexpr int64_t kMsPerDay = 86'400'000;

// An unsigned 8-bit decimal: optional "+", digits, "_" between digits.
Result<uint8_t> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '_' || s.back() == '_') return fail(Error::InvalidCronExpression);
  unsigned value = 0;
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return fail(Error::InvalidCronExpression);
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 255 * 10 + 9 before the test and a long run of
    // digits cannot overflow it.
    if (value > 255) return fail(Error::InvalidCronExpression);
  }
  return static_cast<uint8_t>(value);
}

uint64_t rangeBits(unsigned from, unsigned to, unsigned step) {
  uint64_t bits = 0;
  for (unsigned v = from; v <= to; v += step) bits |= uint64_t{1} << v;
  return bits;
}

Result<uint64_t> parseItem(std::string_view item, uint8_t min, uint8_t max) {
  if (item == "*") return rangeBits(min, max, 1);
  if (item.starts_with("*/")) {
    auto step = parseNumber(item.substr(2));
    if (!step || *step == 0) return fail(Error::InvalidCronExpression);
    return rangeBits(min, max, *step);
  }
  const size_t dash = item.find('-');
  if (dash != std::string_view::npos) {
    auto a = parseNumber(item.substr(0, dash));
    auto b = parseNumber(item.substr(dash + 1));
    // Since *a <= *b is required, these two bound checks cover both ends. A range does not wrap,
    // so "22-2" for hours is refused.
    if (!a || !b || *a < min || *b > max || *a > *b) return fail(Error::InvalidCronExpression);
    return rangeBits(*a, *b, 1);
  }
  auto n = parseNumber(item);
  if (!n || *n < min || *n > max) return fail(Error::InvalidCronExpression);
  return uint64_t{1} << *n;
}

Result<uint64_t> parseList(std::string_view text, uint8_t min, uint8_t max) {
  uint64_t bits = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto item = parseItem(text.substr(start, comma - start), min, max);
    if (!item) return item;
    bits |= *item;
    start = comma + 1;
  }
  // The loop accepts one trailing comma ("1,2,"); an empty item fails in
  // parseItem, an empty field here.
  if (text.empty()) return fail(Error::InvalidCronExpression);
  return bits;
}

// Splits at runs of spaces and TABs into at most five fields; returns the
// number of fields found, 6 when there are more than five.
int splitFields(std::string_view text, std::string_view (&fields)[5]) {
  int count = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (count == 5) return 6;
    fields[count++] = text.substr(start, i - start);
  }
  return count;
}

struct FieldBounds {
  const char* name;
  uint8_t min;
  uint8_t max;
};

// Indexed in the order of the fields in the text. Both bounds are inclusive, and weekday 0 is
// Sunday to agree with weekday(), so 7 is refused.
constexpr FieldBounds kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day-of-month", 1, 31}, {"month", 1, 12}, {"weekday", 0, 6}};

// Why one item fails: a number outside the field's bounds is named with
// them, anything else is quoted whole.
std::string describeItem(std::string_view item, const FieldBounds& f) {
  std::string_view numbers[2] = {item, {}};
  // A range is split so that the bad end is named alone: in "10-75" for minutes, 75 is out of
  // range 0-59. "30-10" has both ends in range and is quoted whole, as is "300", which
  // parseNumber() rejects.
  if (const size_t dash = item.find('-'); dash != std::string_view::npos && !item.starts_with('*')) {
    numbers[0] = item.substr(0, dash);
    numbers[1] = item.substr(dash + 1);
  }
  for (std::string_view n : numbers) {
    if (n.empty()) continue;
    auto v = parseNumber(n);
    if (v && (*v < f.min || *v > f.max)) {
      return std::string(f.name) + " value " + std::to_string(*v) + " is out of range " +
             std::to_string(f.min) + "-" + std::to_string(f.max);
    }
  }
  return std::string(f.name) + " field has an invalid item '" + std::string(item) + "'";
}

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31 (may pass the month's end while searching)
  unsigned hour;
  unsigned minute;
};

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that the leap day comes last in a year and one formula
  // gives the months. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10, which
  // gives 1970-01-01.
  z += 719468;
  // Rounds down for negative z too, which keeps doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Inverse of civilFromDays(): January and February again belong to the year before, and the era is
// rounded down so that yoe is not negative.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Zeller's congruence (January and February count as months 13 and 14 of
// the previous year), shifted so that 0 is Sunday.
unsigned weekday(int64_t year, unsigned month, unsigned day) {
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  const int64_t k = year - floorDiv(year, 100) * 100;
  const int64_t j = floorDiv(year, 100);
  const int64_t h = static_cast<int64_t>(day) + (13 * (static_cast<int64_t>(month) + 1)) / 5 +
                    k + k / 4 + floorDiv(j, 4) + 5 * j;
  // h mod 7: 0 = Saturday, 1 = Sunday, ...
  const int64_t sat0 = h - floorDiv(h, 7) * 7;
  // Turns 0 = Saturday into 0 = Sunday. For 1970-01-01, h is 222, sat0 is 5 and the result is 4,
  // Thursday.
  return static_cast<unsigned>((sat0 + 6) % 7);
}

unsigned monthDays(const Civil& c) {
  return utils::datetime::daysInMonth(static_cast<uint8_t>(c.month),
                                      static_cast<int32_t>(c.year));
}

// Moving to a new month, day or hour also resets the smaller fields. Keeping an old hour or minute
// would skip earlier matches in the new period.
void nextMonth(Civil& c) {
  c.day = 1;
  c.hour = 0;
  c.minute = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}

void nextDay(Civil& c) {
  ++c.day;
  c.hour = 0;
  c.minute = 0;
}

void nextHour(Civil& c) {
  c.minute = 0;
  if (++c.hour > 23) nextDay(c);
}

void nextMinute(Civil& c) {
  if (++c.minute > 59) nextHour(c);
}

}  // namespace

// The result has 32 bits, so max must be at most 31; minute masks, which reach bit 59, need the 64
// bits of parseList().
Result<uint32_t> Cron::parseField(std::string_view text, uint8_t min, uint8_t max) {
  auto bits = parseList(text, min, max);
  if (!bits) return fail(bits.error());
  return static_cast<uint32_t>(*bits);
}

Result<Cron> Cron::parse(std::string_view text) {
  if (text.empty()) return fail(Error::InvalidCronExpression);
  std::string_view fields[5];
  if (splitFields(text, fields) != 5) return fail(Error::InvalidCronExpression);
  Cron c;
  auto minutes = parseList(fields[0], kFields[0].min, kFields[0].max);
  auto hours = parseList(fields[1], kFields[1].min, kFields[1].max);
  auto dom = parseList(fields[2], kFields[2].min, kFields[2].max);
  auto months = parseList(fields[3], kFields[3].min, kFields[3].max);
  auto dow = parseList(fields[4], kFields[4].min, kFields[4].max);
  if (!minutes || !hours || !dom || !months || !dow) return fail(Error::InvalidCronExpression);
  c.minutes = *minutes;
  // The narrowing casts lose nothing, as the highest bits are 23, 31, 12 and 6.
  c.hours = static_cast<uint32_t>(*hours);
  c.days_of_month = static_cast<uint32_t>(*dom);
  c.months = static_cast<uint16_t>(*months);
  c.days_of_week = static_cast<uint8_t>(*dow);
  return c;
}

std::string Cron::explainError(std::string_view text) {
  std::string_view fields[5];
  const int count = splitFields(text, fields);
  if (count != 5) {
    return "expected five fields (minute hour day-of-month month weekday), found " +
           (count > 5 ? std::string("more") : std::to_string(count));
  }
  for (int f = 0; f < 5; ++f) {
    const FieldBounds& b = kFields[f];
    if (parseList(fields[f], b.min, b.max)) continue;
    std::string_view rest = fields[f];
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      if (!parseItem(item, b.min, b.max)) return describeItem(item, b);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return std::string(b.name) + " field '" + std::string(fields[f]) + "' is not valid";
  }
  return {};
}

Result<int64_t> Cron::nextRunAfter(int64_t after_ms) const {
  // Floor to the second, one second on, then the start of the next minute.
  const int64_t secs = (after_ms >= 0 ? after_ms / 1000 : (after_ms - 999) / 1000) + 1;
  // Rounds down, so that sod stays within 0..86399 before 1970 as well: secs -1 gives day -1 and
  // sod 86399.
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t sod = secs - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>((sod % 3600) / 60);
  nextMinute(c);
  for (int step = 0; step < kMaxSteps; ++step) {
    // The month's end is tested first: nextDay() can leave day 32, and shifting 1u by 32 is
    // undefined.
    if (c.day > monthDays(c) || (months & (1u << c.month)) == 0) {
      nextMonth(c);
    } else if ((days_of_month & (1u << c.day)) == 0 ||
               (days_of_week & (1u << weekday(c.year, c.month, c.day))) == 0) {
      // A day must pass both masks, so "0 0 13 * 5" matches only a Friday the 13th.
      nextDay(c);
    } else if ((hours & (1u << c.hour)) == 0) {
      nextHour(c);
    } else if ((minutes & (uint64_t{1} << c.minute)) != 0) {
      return daysFromCivil(c.year, c.month, c.day) * kMsPerDay + int64_t{c.hour} * 3'600'000 +
             int64_t{c.minute} * 60'000;
    } else {
      nextMinute(c);
    }
  }
  return fail(Error::InvalidCronExpression);
}

}  // namespace utils::cron
