#pragma once
// UTF-8: the one validator and decoder behind every text the system checks
// or rewrites (JSON, BSON strings, YAML configuration, export files).
// Well-formed means what RFC 3629 allows: no overlong forms, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated
// sequence.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils::utf8 {

// Largest code point.
inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;
// U+FFFD, what an undecodable byte is shown as.
inline constexpr uint32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// True for the code points UTF-16 reserves for surrogate pairs.
constexpr bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Length (1 to 4) of the well-formed sequence starting at s[i], 0 when the
// bytes there start none or i is past the end.
size_t sequenceLength(std::string_view s, size_t i);

struct Decoded {
  uint32_t code_point = 0;
  size_t length = 0;  // bytes taken, 1 to 4
};
// The code point at s[i]; nullopt where sequenceLength() is 0.
std::optional<Decoded> decode(std::string_view s, size_t i);

// True when the whole of `s` is well-formed UTF-8 (the empty text is).
bool isValid(std::string_view s);

// Appends the encoding of `cp`.
// REQUIRES: cp <= kMaxCodePoint and cp is not a surrogate.
void append(std::string& out, uint32_t cp);

}  // namespace utils::utf8
