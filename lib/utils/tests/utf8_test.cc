#include "lib/utils/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace utf8 = utils::utf8;

// Every boundary of RFC 3629's table, the sequences one byte past it, and
// the damaged forms readers meet in practice.
TEST(Utf8Test, WellFormedBoundariesAndDamage) {
  struct Case {
    std::string text;
    size_t first_length;  // sequenceLength at 0; 0 when not well-formed
    uint32_t code_point;  // decode at 0 when well-formed
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // lone continuation byte
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", 0, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},          // cut short at the end
      {"\xE2\x28\xA1", 0, 0},      // continuation replaced by ASCII
      {"\xF0\x9F\x98", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::sequenceLength(c.text, 0), c.first_length) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8::isValid(c.text), c.first_length == c.text.size())
        << testing::PrintToString(c.text);
    auto d = utf8::decode(c.text, 0);
    ASSERT_EQ(d.has_value(), c.first_length != 0) << testing::PrintToString(c.text);
    if (d) {
      EXPECT_EQ(d->code_point, c.code_point);
      EXPECT_EQ(d->length, c.first_length);
      std::string back;
      utf8::append(back, d->code_point);
      EXPECT_EQ(back, c.text.substr(0, c.first_length));
    }
  }
}

TEST(Utf8Test, WholeTextsAndPositions) {
  EXPECT_TRUE(utf8::isValid(""));
  EXPECT_TRUE(utf8::isValid("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // One bad byte anywhere spoils the text, including after valid runs.
  EXPECT_FALSE(utf8::isValid("plain \xC3\xA9 \xE2\x82"));
  EXPECT_FALSE(utf8::isValid("\xF0\x9F\x98\x80x\x80"));
  // Positions past the end start no sequence.
  EXPECT_EQ(utf8::sequenceLength("ab", 2), 0u);
  EXPECT_FALSE(utf8::decode("ab", 5));
  EXPECT_EQ(utf8::sequenceLength("a\xC3\xA9", 1), 2u);
  std::string r;
  utf8::append(r, utf8::kReplacement);
  EXPECT_EQ(r, utf8::kReplacementBytes);
}

}  // namespace
