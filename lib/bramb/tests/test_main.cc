// With "--probe" this test program becomes the probe server that the
// out-of-process tests start; otherwise it runs the tests.

#include <gtest/gtest.h>

#include <cstring>

#include "lib/bramb/tests/net_util.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
    return bramb::testing::probeMain(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
