#pragma once
// Little-endian integer encoding shared by every binary format of the system
// (wire packets, value-log entries, write-ahead-log records, index pages,
// backup sections). Writers append through buffer::Buffer; readers consume
// from the front of a byte view through coding::Reader. 128-bit values are
// the low 64 bits first, then the high 64 bits (the 16-byte little-endian
// form of the whole number).
//
// Thread-safety: a Reader belongs to one thread; the free functions keep no
// state.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "lib/utils/error.h"

namespace utils::coding {

using u128 = unsigned __int128;
using i128 = __int128;

// Integer types that may be encoded: the fixed-width integers and the
// compiler's 128-bit integers (which std::is_integral does not count in
// strict standard mode).
template <typename T>
concept FixedInt = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                   std::is_same_v<T, u128> || std::is_same_v<T, i128>;

static_assert(std::endian::native == std::endian::little,
              "encoding copies host words as they are");

// Reads 1 to 2 * sizeof(T) hexadecimal digits (either case) as an unsigned
// number; nullopt for an empty or longer text or any other character.
template <FixedInt T>
inline std::optional<T> parseHex(std::string_view text) {
  if (text.empty() || text.size() > 2 * sizeof(T)) return std::nullopt;
  T v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = static_cast<T>((v << 4) | d);
  }
  return v;
}

// Stores `v` at `dst` in little-endian order (sizeof(T) bytes).
template <FixedInt T>
inline void encodeFixed(uint8_t* dst, T v) {
  std::memcpy(dst, &v, sizeof(T));
}

// Loads a little-endian T from `src` (sizeof(T) bytes).
template <FixedInt T>
inline T decodeFixed(const uint8_t* src) {
  T v;
  std::memcpy(&v, src, sizeof(T));
  return v;
}

// Consumes values from the front of a byte view. Every read checks the
// remaining length first; a read that does not fit fails with the error
// chosen at construction (a packet decoder reports InvalidData, a file
// reader its own corruption error), consumes nothing and leaves the reader
// usable.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, Error short_error = Error::InvalidData)
      : bytes_(bytes), short_error_(short_error) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not yet consumed.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  template <FixedInt T>
  [[nodiscard]] Result<T> readInt() {
    if (remaining() < sizeof(T)) return fail(short_error_);
    T v = decodeFixed<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  // The next `n` bytes, as a view into the reader's input.
  [[nodiscard]] Result<std::span<const uint8_t>> readBytes(size_t n) {
    if (remaining() < n) return fail(short_error_);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A 32-bit little-endian length and that many bytes (the form that
  // Buffer::writeString produces), as a view into the reader's input. On
  // failure nothing is consumed, the length included.
  [[nodiscard]] Result<std::string_view> readString() {
    if (remaining() < 4) return fail(short_error_);
    const uint32_t n = decodeFixed<uint32_t>(bytes_.data() + pos_);
    if (remaining() - 4 < n) return fail(short_error_);
    std::string_view out(reinterpret_cast<const char*>(bytes_.data() + pos_ + 4), n);
    pos_ += 4 + static_cast<size_t>(n);
    return out;
  }

  [[nodiscard]] Result<void> skip(size_t n) {
    if (remaining() < n) return fail(short_error_);
    pos_ += n;
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  Error short_error_;
};

}  // namespace utils::coding
