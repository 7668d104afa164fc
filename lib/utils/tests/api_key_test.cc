#include "lib/utils/api_key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ak = utils::api_key;

// What the server can take as a key, and why anything else cannot be one:
// the reason a deploy or a new user's key is refused with.
TEST(ApiKey, AcceptsExactlyCanonicalBase64OfAtMost32Bytes) {
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: a key
  };
  const Case cases[] = {
      {"kT7vQx2LmW9pZr4NcY8sHb3JdF6gVa1XeU5oKq0=", nullptr},  // 29 bytes
      {std::string(43, 'A') + "=", nullptr},                    // 32 bytes
      {"QQ==", nullptr},
      {"QUI=", nullptr},
      {"QUJD", nullptr},
      {"", "it is empty"},
      {"not-a-key", "'-' is not a Base64 character"},
      {"mykey!!!", "'!' is not a Base64 character"},
      {"my key==", "it holds a character that is not Base64"},
      {"ab\ncd===", "it holds a character that is not Base64"},
      {"QQ=A", "'=' stands before its end"},
      {"QUJDRA", "its length, 6 characters, is not a multiple of 4 (Base64 is padded with '=')"},
      {std::string(48, 'A'), "it holds more than 32 bytes"},
      {std::string(44, 'A'), "it holds more than 32 bytes"},
      // The same byte, spelt with stray bits after it.
      {"QR==", "it is not the canonical spelling of its bytes (the bits after its last byte "
               "must be 0)"},
  };
  for (const Case& c : cases) {
    const auto why = ak::refusal(c.text);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(why) << c.text << ": " << why.value_or("");
      EXPECT_TRUE(ak::decode(c.text)) << c.text;
    } else {
      EXPECT_EQ(why.value_or("(accepted)"), c.refusal) << c.text;
      // Only the empty text decodes (to zero bytes) and is still no key.
      EXPECT_EQ(ak::decode(c.text).has_value(), c.text.empty()) << c.text;
    }
  }
}

TEST(ApiKey, DecodesToTheKeysBytesZeroFilled) {
  const auto secret = ak::decode("QUJD");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)[0], 'A');
  EXPECT_EQ((*secret)[1], 'B');
  EXPECT_EQ((*secret)[2], 'C');
  for (size_t i = 3; i < secret->size(); ++i) EXPECT_EQ((*secret)[i], 0) << i;
  const auto zeros = ak::decode("");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, ak::Secret{});
}

}  // namespace
