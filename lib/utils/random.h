#pragma once
// Random numbers: two small, fast, seedable generators for data structures
// and derived values (skip-list levels, tokens seeded at start-up), and the
// operating system's cryptographically secure source for secrets.
//
// The generators are NOT suitable for secrets on their own: their whole
// future output follows from a few outputs. Use secureBytes() where an
// attacker must not guess the value.
//
// Thread-safety: a generator object belongs to one thread at a time;
// secureBytes() may be called from any thread.

#include <array>
#include <cstdint>
#include <span>

#include "lib/utils/error.h"

namespace utils::random {

// SplitMix64: a 64-bit counter passed through a mixing function. Used to
// expand one seed into the state of Xoshiro256pp.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next();

 private:
  uint64_t state_;
};

// xoshiro256++ (Blackman and Vigna): 256 bits of state, period 2^256 - 1.
class Xoshiro256pp {
 public:
  // Fills the state with four outputs of SplitMix64(seed), so that any seed,
  // 0 included, gives a usable (not all-zero) state.
  explicit Xoshiro256pp(uint64_t seed);
  // REQUIRES: not all four words are 0 (the generator would return 0 forever).
  explicit Xoshiro256pp(const std::array<uint64_t, 4>& state);

  uint64_t next();
  // Fills `out` with generator output (little-endian words).
  void fill(std::span<uint8_t> out);

 private:
  std::array<uint64_t, 4> s_;
};

// Fills `out` from the OpenSSL CSPRNG. Fails with IoError when the source
// cannot deliver (it is not seeded and cannot seed itself); `out` is then
// unspecified and must not be used.
[[nodiscard]] Result<void> secureBytes(std::span<uint8_t> out);

}  // namespace utils::random
