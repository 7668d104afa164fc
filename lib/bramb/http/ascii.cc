/*
 * Searches, trims and parses text byte by byte without allocating; the views trim() returns point
 * into the caller's text.
 */
#include "lib/bramb/http/ascii.h"

namespace bramb::http {

size_t findIgnoreCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // An empty needle matches at 0, even in an empty hay.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (equalsIgnoreCase(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view s, std::string_view bytes) {
  size_t b = s.find_first_not_of(bytes);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(bytes);
  return s.substr(b, e - b + 1);
}

std::optional<uint64_t> parseDecimalU64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  bool prev_digit = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore only separates digits: never first, last or doubled.
      if (!prev_digit || i + 1 == text.size()) return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of
    // 5 just fits 2^64-1, while 6 lowers the bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    prev_digit = true;
  }
  return v;
}

}  // namespace bramb::http
