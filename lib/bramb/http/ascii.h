#pragma once
// ASCII-only text helpers shared by the HTTP message code: header names,
// methods and media types are compared without regard to letter case, and only
// ASCII letters fold (no locale).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bramb::http {

inline char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

inline bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Position of the first case-insensitive occurrence of `needle`, or npos.
size_t findIgnoreCase(std::string_view hay, std::string_view needle);

// Removes the given bytes from both ends.
std::string_view trim(std::string_view s, std::string_view bytes);

// Reads a base-10 unsigned 64-bit number the way declared lengths are read:
// digits with an optional leading "+", underscores allowed between digits.
// nullopt for an empty text, any other byte, a misplaced underscore or a value
// above 2^64-1.
std::optional<uint64_t> parseDecimalU64(std::string_view text);

}  // namespace bramb::http
