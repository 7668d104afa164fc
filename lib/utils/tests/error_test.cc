/*
 * Exercises the error codes as callers meet them: as names, as results handed up through several
 * calls, and as translations of errno. The helpers build on one another, so an error born in the
 * lowest one has to travel through ORV_ASSIGN_OR_RETURN to reach the first test. The tests share
 * no state and can run in any order.
 */
#include "lib/utils/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/utils/log.h"

namespace {

using utils::Error;

// Where the helpers' errors start: an odd number fails, a negative one too, as -3 % 2 is -1 and
// not 0.
utils::Result<int> half(int v) {
  if (v % 2 != 0) return utils::fail(Error::InvalidData);
  return v / 2;
}

// Fails at either level: 6 halves to 3 and the second call refuses it, while 8 goes through 4 to
// 2.
utils::Result<int> quarter(int v) {
  ORV_ASSIGN_OR_RETURN(const int h, half(v));
  return half(h);
}

// Covers both forms of the macro: assigning to a variable that already exists and declaring a new
// one.
utils::Result<int> plusHalves(int a, int b) {
  int sum = 0;
  ORV_ASSIGN_OR_RETURN(sum, half(a));
  ORV_ASSIGN_OR_RETURN(const int hb, half(b));  // a second use in one scope
  return sum + hb;
}

TEST(ErrorTest, NamesAndPropagation) {
  EXPECT_EQ(utils::errorName(Error::ChecksumMismatch), "ChecksumMismatch");
  EXPECT_EQ(utils::errorName(Error::OutOfMemory), "OutOfMemory");
  EXPECT_STREQ(utils::errorText(Error::FileNotFound), "error.FileNotFound");
  EXPECT_STREQ(utils::log::errorText(Error::AccountLockedOut), "error.AccountLockedOut");
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), Error::InvalidData);
  EXPECT_EQ(*plusHalves(4, 6), 5);
  // 3 stops at the first assignment; the 5 below passes it with 4 and stops at the second.
  EXPECT_EQ(plusHalves(3, 6).error(), Error::InvalidData);
  EXPECT_EQ(plusHalves(4, 5).error(), Error::InvalidData);
}

TEST(ErrorTest, ResultKeepsExpectedBehaviour) {
  utils::Result<void> ok;
  EXPECT_TRUE(ok.has_value());
  utils::Result<void> bad = utils::fail(Error::Timeout);
  EXPECT_EQ(bad.error(), Error::Timeout);
  // A plain std::expected (as from a library call) converts both ways.
  std::expected<int, Error> plain = 7;
  utils::Result<int> wrapped = plain;
  EXPECT_EQ(*wrapped, 7);
  std::expected<int, Error> back = wrapped;
  EXPECT_EQ(back, 7);
  // A result compares directly with a plain value as well as with another result.
  EXPECT_EQ(wrapped, 7);
  EXPECT_EQ(wrapped, utils::Result<int>(7));
  EXPECT_NE(wrapped, utils::Result<int>(utils::fail(Error::Timeout)));
  EXPECT_EQ(bad, utils::Result<void>(utils::fail(Error::Timeout)));
}

TEST(ErrorTest, ErrnoMapping) {
  struct Case {
    int err;
    Error want;
  };
  const Case cases[] = {
      {ENOENT, Error::FileNotFound},
      // A part of the path is a file: not the same as "nothing there".
      {ENOTDIR, Error::NotDir},
      {ELOOP, Error::UnsafePath},
      {EISDIR, Error::IsDir},
      {EEXIST, Error::PathAlreadyExists},
      {EACCES, Error::PermissionDenied},
      {EPERM, Error::PermissionDenied},
      {EROFS, Error::PermissionDenied},
      {ENOSPC, Error::NoSpaceLeft},
      {EDQUOT, Error::NoSpaceLeft},
      {ENOMEM, Error::OutOfMemory},
      {EIO, Error::IoError},
      {EBADF, Error::IoError},
      {0, Error::IoError},
      {99999, Error::IoError},
  };
  // An errno with no meaning of its own, such as 0 or 99999, must still give an error: IoError.
  for (const Case& c : cases) {
    EXPECT_EQ(utils::errorFromErrno(c.err, "/some/path"), c.want) << "errno " << c.err;
  }
}

}  // namespace
