/*
 * Expands a seed through SplitMix64 into the four words that next() steps, with fill() drawing on
 * that same sequence, while secureBytes() is independent of both.
 */
#include "lib/utils/random.h"

#include <openssl/rand.h>

#include <bit>
#include <cassert>
#include <climits>
#include <cstring>

namespace utils::random {

uint64_t SplitMix64::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Xoshiro256pp::Xoshiro256pp(uint64_t seed) {
  SplitMix64 sm(seed);
  for (auto& w : s_) w = sm.next();
}

Xoshiro256pp::Xoshiro256pp(const std::array<uint64_t, 4>& state) : s_(state) {
  assert((s_[0] | s_[1] | s_[2] | s_[3]) != 0);
}

uint64_t Xoshiro256pp::next() {
  const uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
  // Saved before the xors change s_[1]; reordering these lines would give a different sequence.
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

void Xoshiro256pp::fill(std::span<uint8_t> out) {
  static_assert(std::endian::native == std::endian::little);
  size_t i = 0;
  while (i < out.size()) {
    const uint64_t w = next();
    // The last word may be cut: 13 bytes take 8 from one word and 5 from the next, whose other 3
    // are dropped. Filling 13 and then 3 bytes therefore differs from filling 16 at once.
    const size_t n = out.size() - i < 8 ? out.size() - i : 8;
    std::memcpy(out.data() + i, &w, n);
    i += n;
  }
}

Result<void> secureBytes(std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    // RAND_bytes takes an int length.
    const size_t n = out.size() - i > INT_MAX ? INT_MAX : out.size() - i;
    if (RAND_bytes(out.data() + i, static_cast<int>(n)) != 1) {
      return fail(Error::IoError);
    }
    i += n;
  }
  return {};
}

}  // namespace utils::random
