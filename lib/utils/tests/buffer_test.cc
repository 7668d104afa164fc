/*
 * Pins the byte layout that a fixed-capacity Buffer writes and checks that a Reader gets the same
 * values back. Integers go in little-endian at the write position, and strings as a four-byte
 * length followed by their bytes. Nothing in the bytes tells the types apart, so reads must follow
 * the order of the writes. Both sides report a lack of room or input as an error and leave their
 * position where it was.
 */
#include "lib/utils/buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/utils/coding.h"

namespace {

using utils::Error;
using utils::buffer::Buffer;
using Bytes = std::vector<uint8_t>;

Bytes written(const Buffer& b) { return Bytes(b.written().begin(), b.written().end()); }

TEST(BufferTest, WritesLittleEndianIntegersAndStrings) {
  Buffer b(64);
  ASSERT_TRUE(b.writeInt<uint8_t>(0xAB));
  ASSERT_TRUE(b.writeInt<uint32_t>(0x01020304));
  ASSERT_TRUE(b.writeInt<int64_t>(-2));
  ASSERT_TRUE(b.writeString(""));
  ASSERT_TRUE(b.writeString("abc"));
  ASSERT_TRUE(b.writeInt<utils::coding::u128>(1));
  Bytes expected = {0xAB, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0,    0,    0,    0,    3,    0,    0,    0,    'a',
                    'b',  'c',  1};
  // The list ends with the low byte of the 128-bit 1; its other 15 bytes are zero, which makes 40
  // bytes in all.
  expected.resize(expected.size() + 15, 0);
  EXPECT_EQ(written(b), expected);

  // The high half of a 128-bit value follows the low half.
  Buffer k(16);
  ASSERT_TRUE(k.writeInt<utils::coding::u128>((utils::coding::u128{0x0102} << 64) | 0x0304));
  EXPECT_EQ(k.data()[0], 0x04);
  EXPECT_EQ(k.data()[8], 0x02);
  EXPECT_EQ(k.data()[9], 0x01);
}

TEST(BufferTest, FullBufferRefusesWithoutWriting) {
  Buffer b(8);
  ASSERT_TRUE(b.writeInt<uint64_t>(7));
  EXPECT_EQ(b.writeInt<uint8_t>(1).error(), Error::OutOfMemory);
  EXPECT_EQ(b.pos(), 8u);

  // Five bytes are left after the first write: the four-byte length alone would fit, but with
  // "abc" the string needs seven, so the check must cover both before either is written.
  Buffer s(6);
  ASSERT_TRUE(s.writeInt<uint8_t>(9));
  // Length and bytes must fit together; a refused string leaves no length.
  EXPECT_EQ(s.writeString("abc").error(), Error::OutOfMemory);
  EXPECT_EQ(s.pos(), 1u);
  EXPECT_EQ(s.writeAll(std::string_view("123456")).error(), Error::OutOfMemory);
  EXPECT_EQ(s.pos(), 1u);

  s.reset();
  EXPECT_EQ(s.pos(), 0u);
  EXPECT_EQ(s.capacity(), 6u);
  ASSERT_TRUE(s.writeInt<uint8_t>(5));
  EXPECT_EQ(s.data()[0], 5);
}

TEST(BufferTest, TruncateDropsPartialRecord) {
  Buffer b(10);
  ASSERT_TRUE(b.writeInt<uint32_t>(1));
  const size_t mark = b.pos();
  ASSERT_TRUE(b.writeInt<uint32_t>(2));
  // Eight of the ten bytes are used, so the third integer fails; cutting back to the mark at 4
  // also drops the second, which was whole.
  ASSERT_FALSE(b.writeInt<uint32_t>(3));
  b.truncate(mark);
  EXPECT_EQ(written(b), (Bytes{1, 0, 0, 0}));
}

TEST(CodingTest, ReaderReadsWhatBufferWroteAndRefusesShortInput) {
  Buffer b(64);
  ASSERT_TRUE(b.writeInt<uint16_t>(0xBEEF));
  ASSERT_TRUE(b.writeString("hello"));
  ASSERT_TRUE(b.writeInt<int32_t>(-7));
  ASSERT_TRUE(b.writeInt<utils::coding::u128>(~utils::coding::u128{0} - 1));

  utils::coding::Reader r(b.written());
  EXPECT_EQ(*r.readInt<uint16_t>(), 0xBEEF);
  EXPECT_EQ(*r.readString(), "hello");
  EXPECT_EQ(*r.readInt<int32_t>(), -7);
  EXPECT_EQ(*r.readInt<utils::coding::u128>(), ~utils::coding::u128{0} - 1);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.readInt<uint8_t>().error(), Error::InvalidData);

  // A string length larger than the rest is refused and consumes nothing,
  // also when length + 4 would wrap around.
  const uint8_t bad[] = {0xFF, 0xFF, 0xFF, 0xFF, 'x'};
  // The second argument replaces InvalidData as the error this reader reports.
  utils::coding::Reader s(bad, Error::ChecksumMismatch);
  EXPECT_EQ(s.readString().error(), Error::ChecksumMismatch);
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.readBytes(6).error(), Error::ChecksumMismatch);
  EXPECT_EQ(s.skip(6).error(), Error::ChecksumMismatch);
  ASSERT_TRUE(s.skip(4));
  EXPECT_EQ(s.readBytes(1)->front(), 'x');
}

}  // namespace
