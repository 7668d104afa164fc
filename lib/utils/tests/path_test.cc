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

}  // namespace
