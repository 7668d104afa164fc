/*
 * Pins the hash functions to known answers, so that a change which alters their output shows up at
 * once. The wyhash part adds a sweep over lengths and byte positions, as a few fixed messages
 * cannot reach each branch of its reader. CRC-32 and SHA-256 are also fed in pieces, which must
 * give the same result as one call over the joined text.
 */
#include "lib/utils/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using utils::hash::fnv1a64;
using utils::hash::wyhash64;

// The published wyhash test vectors: the i-th message hashed with seed i.
TEST(HashTest, WyhashPublishedVectors) {
  struct Case {
    const char* input;
    uint64_t seed;
    uint64_t expected;
  };
  const Case cases[] = {
      {"", 0, 0x0409638ee2bde459ull},
      {"a", 1, 0xa8412d091b5fe0a9ull},
      {"abc", 2, 0x32dd92e4b2915153ull},
      {"message digest", 3, 0x8619124089a3a16bull},
      {"abcdefghijklmnopqrstuvwxyz", 4, 0x7a43afb61d7f5f40ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5,
       0xff42329b90e50d58ull},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       6, 0xc39cab13b115aad3ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wyhash64(std::string_view(c.input), c.seed), c.expected) << c.input;
  }
}

// Every length from 0 to 100 reaches each branch of the reader (0, 1-3, 4-16,
// 17-47, 48 and up); the hash must depend on every byte and on the length.
TEST(HashTest, WyhashCoversEveryByteAndLength) {
  std::string data(100, 'x');
  for (size_t len = 1; len <= data.size(); ++len) {
    // A view of the first bytes of one buffer, so the neighbour one byte shorter differs in length
    // alone.
    const std::string_view base(data.data(), len);
    const uint64_t h = wyhash64(base);
    EXPECT_NE(h, wyhash64(std::string_view(data.data(), len - 1))) << len;
    for (size_t i = 0; i < len; ++i) {
      std::string changed(base);
      changed[i] = 'y';
      // ASSERT ends the test at the first miss; the loops make 5050 of these comparisons.
      ASSERT_NE(wyhash64(changed), h) << "len " << len << " byte " << i;
    }
  }
}

TEST(HashTest, Fnv1aPublishedVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(HashTest, Crc32MatchesCheckValueAndChains) {
  EXPECT_EQ(utils::hash::crc32(""), 0u);
  EXPECT_EQ(utils::hash::crc32("123456789"), 0xcbf43926u);
  // The second argument is the CRC of the bytes before, so "1234" and then "56789" equals
  // "123456789" in one go.
  EXPECT_EQ(utils::hash::crc32("56789", utils::hash::crc32("1234")), 0xcbf43926u);
}

TEST(HashTest, Sha256OneShotAndIncremental) {
  EXPECT_EQ(utils::hash::toHex(utils::hash::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(utils::hash::toHex(utils::hash::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  utils::hash::Sha256 h;
  // Two pieces of 28 bytes make 56, which leaves no room in the 64-byte block for the padding and
  // length, so finish() has to process a second block.
  h.update("abcdbcdecdefdefgefghfghighij");
  h.update("hijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(utils::hash::toHex(h.finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // finish() starts over.
  h.update("abc");
  EXPECT_EQ(h.finish(), utils::hash::sha256("abc"));
}

}  // namespace
