/*
 * Checks, decodes and writes UTF-8, with sequenceLength() as the single judge of which bytes are
 * well-formed. decode() and isValid() both build on its answer, so a change to its ranges changes
 * what they accept. append() works the other way, from a code point to bytes, and leaves the range
 * of the code point to its caller.
 */
#include "lib/utils/utf8.h"

#include <cassert>

namespace utils::utf8 {

size_t sequenceLength(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  // The second byte's range carries the rules on overlong forms (E0, F0),
  // surrogates (ED) and the upper limit (F4); later bytes are plain
  // continuation bytes.
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    // The bound is tested before b(k) reads, so a sequence cut off by the end of the text yields
    // 0.
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  size_t n;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 9F BF would carry U+07FF, which fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (!cont(i + 1, lo, hi)) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!cont(i + k, 0x80, 0xBF)) return 0;
  }
  return n;
}

std::optional<Decoded> decode(std::string_view s, size_t i) {
  const size_t n = sequenceLength(s, i);
  if (n == 0) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[i]);
  // Indexed by sequence length; keeps the lead byte's payload bits. E2 82 AC: 2, then 0x82, then
  // 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = c & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Decoded{cp, n};
}

bool isValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII runs are the common case; skip them without the table.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequenceLength(s, i);
    // Leaving on 0 also guarantees that i advances on each pass.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append(std::string& out, uint32_t cp) {
  assert(cp <= kMaxCodePoint && !isSurrogate(cp));
  // The smallest fitting form is taken, so no overlong bytes are written: U+00E9 becomes C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace utils::utf8
