#include "lib/utils/error.h"

#include <gtest/gtest.h>

namespace {

utils::Result<int> half(int v) {
  if (v % 2 != 0) return utils::fail(utils::Error::InvalidData);
  return v / 2;
}

utils::Result<int> quarter(int v) {
  auto h = half(v);
  if (!h) return utils::fail(h.error());
  return half(*h);
}

TEST(ErrorTest, NamesAndPropagation) {
  EXPECT_EQ(utils::errorName(utils::Error::InvalidChecksum), "InvalidChecksum");
  EXPECT_EQ(utils::errorName(utils::Error::OutOfMemory), "OutOfMemory");
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), utils::Error::InvalidData);
}

}  // namespace
