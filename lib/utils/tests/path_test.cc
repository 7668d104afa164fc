#include "lib/utils/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PathTest, JoinCases) {
  struct Case {
    std::string dir, name, want;
  };
  const std::vector<Case> cases = {
      {"data", "a.vlog", "data/a.vlog"},
      {"data/", "a.vlog", "data//a.vlog"},  // not normalised
      {"/", "etc", "//etc"},
      {"/var/lib/orvane", "wal/000001.log", "/var/lib/orvane/wal/000001.log"},
      // An empty directory is the current one, never the root.
      {"", "config.yaml", "config.yaml"},
      {".", "config.yaml", "./config.yaml"},
      {"dir", "", "dir/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::path::join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

// A NUL would cut the path short in the system call.
TEST(PathTest, CheckNoNul) {
  EXPECT_TRUE(utils::path::checkNoNul("/x/snap").has_value());
  EXPECT_TRUE(utils::path::checkNoNul("").has_value());
  for (std::string bad : {std::string("/x/snap\0zz", 10), std::string("config.yaml\0.log", 16),
                          std::string(1, '\0')}) {
    auto r = utils::path::checkNoNul(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), utils::Error::UnsafePath);
  }
}

}  // namespace
