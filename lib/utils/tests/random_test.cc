/*
 * Pins the deterministic generators to fixed output sequences, then checks byte filling against
 * whole words and the secure source by comparing two draws. Each generator advances with every
 * call, so expectations hold only in the order written.
 */
#include "lib/utils/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace {

TEST(RandomTest, SplitMix64ReferenceOutputs) {
  utils::random::SplitMix64 zero(0);
  EXPECT_EQ(zero.next(), 0xe220a8397b1dcdafull);
  EXPECT_EQ(zero.next(), 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(zero.next(), 0x06c45d188009454full);
  EXPECT_EQ(zero.next(), 0xf88bb8a8724c81ecull);

  utils::random::SplitMix64 seeded(1234567);
  const uint64_t expected[] = {6457827717110365317ull, 3203168211198807973ull,
                               9817491932198370423ull, 4593380528125082431ull,
                               16408922859458223821ull};
  for (uint64_t e : expected) EXPECT_EQ(seeded.next(), e);
}

// Reference outputs of xoshiro256++ from the state {1, 2, 3, 4}.
TEST(RandomTest, Xoshiro256ppReferenceOutputs) {
  utils::random::Xoshiro256pp rng(std::array<uint64_t, 4>{1, 2, 3, 4});
  // The first value can be worked by hand: rotl(1 + 4, 23) + 1 = 5 * 8388608 + 1 = 41943041.
  const uint64_t expected[] = {41943041ull,
                               58720359ull,
                               3588806011781223ull,
                               3591011842654386ull,
                               9228616714210784205ull,
                               9973669472204895162ull,
                               14011001112246962877ull,
                               12406186145184390807ull,
                               15849039046786891736ull,
                               10450023813501588000ull};
  for (uint64_t e : expected) EXPECT_EQ(rng.next(), e);
}

TEST(RandomTest, SeededGeneratorIsDeterministicAndFillIsLittleEndianOutput) {
  utils::random::Xoshiro256pp a(42), b(42), zero(0);
  EXPECT_NE(zero.next(), 0u);  // seed 0 still gives a working state
  // Thirteen is no multiple of eight, so the fill must end with part of a word.
  std::array<uint8_t, 13> bytes{};
  a.fill(bytes);
  const uint64_t w0 = b.next(), w1 = b.next();
  // Twin b has the same seed and predicts a's bytes: byte 9 is w1 >> 8, and w1's top three bytes
  // go unused.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t w = i < 8 ? w0 : w1;
    EXPECT_EQ(bytes[i], static_cast<uint8_t>(w >> (8 * (i % 8)))) << i;
  }
}

TEST(RandomTest, SecureBytesAreFilledAndDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(utils::random::secureBytes(a).has_value());
  ASSERT_TRUE(utils::random::secureBytes(b).has_value());
  // Both arrays start zeroed, so a call that succeeds without writing would leave them equal and
  // fail here.
  EXPECT_NE(a, b);
  // An empty request is a success, not an error.
  ASSERT_TRUE(utils::random::secureBytes({}).has_value());
}

}  // namespace
