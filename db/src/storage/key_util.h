#pragma once
// Small helpers for 128-bit document keys: a hash for the standard hash
// maps, and the decimal and hexadecimal texts that log lines use for keys;
// and an error's name in the two parts a log line's "%.*s" takes.

#include <cstddef>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace storage::key_util {

using u128 = utils::coding::u128;

// Keys share their top bits (store, type, value log) and differ mostly in
// the low bits, so the two halves are mixed rather than truncated.
struct U128Hash {
  size_t operator()(u128 key) const {
    const uint64_t lo = static_cast<uint64_t>(key);
    const uint64_t hi = static_cast<uint64_t>(key >> 64);
    uint64_t h = lo ^ (hi * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
};

// The key as an unsigned decimal number.
inline std::string toDecimal(u128 key) {
  if (key == 0) return "0";
  char digits[40];
  int n = 0;
  while (key != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(key % 10));
    key /= 10;
  }
  std::string out;
  out.reserve(static_cast<size_t>(n));
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

// The key in lowercase hexadecimal without leading zeros.
inline std::string toHex(u128 key) {
  char buf[40];
  const auto hi = static_cast<uint64_t>(key >> 64);
  const auto lo = static_cast<uint64_t>(key);
  if (hi != 0) {
    std::snprintf(buf, sizeof(buf), "%" PRIx64 "%016" PRIx64, hi, lo);
  } else {
    std::snprintf(buf, sizeof(buf), "%" PRIx64, lo);
  }
  return buf;
}

// Value-log id named by a document key (bits 96..103).
inline uint8_t vlogIdOf(u128 key) { return static_cast<uint8_t>(key >> 96); }
// Store id named by a document key (bits 112..127).
inline uint16_t storeIdOf(u128 key) { return static_cast<uint16_t>(key >> 112); }

// The length and the characters of the error's name, for "%.*s": log lines
// name errors without errorText's "error." prefix.
inline int nameLen(utils::Error e) { return static_cast<int>(utils::errorName(e).size()); }
inline const char* nameData(utils::Error e) { return utils::errorName(e).data(); }

}  // namespace storage::key_util
