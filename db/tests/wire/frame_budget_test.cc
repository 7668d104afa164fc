// The room request frames of users hold: granted whole and in order, small
// frames at once, a frame larger than the whole budget when alone, and no
// wait past the server's stop.

#include "db/src/tcp/frame_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "lib/utils/tests/wait.h"

// Named: the test programs are built as unity sources.
namespace frame_budget_test {

using tcp::frame_budget::FrameBudget;
using tcp::frame_budget::kSmallFrame;
using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kCapacity = 256 * kKiB;

// A frame that fits must still wait behind one that asked before it, and
// gets room right after it; one that gives up lets the next through.
TEST(FrameBudgetTest, FramesGetRoomInTheOrderTheyAskedForIt) {
  FrameBudget budget(kCapacity);
  ASSERT_TRUE(budget.reserve(160 * kKiB, 0ms));
  auto first = std::async(std::launch::async, [&] { return budget.reserve(128 * kKiB, 60s); });
  ASSERT_TRUE(utils_test::waitFor([&] { return budget.waiting() == 1; }));
  // 80 KiB fits beside the 160 held, but the 128 asked first.
  EXPECT_FALSE(budget.reserve(80 * kKiB, 100ms));
  budget.release(160 * kKiB);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(budget.reserve(80 * kKiB, 0ms));
  EXPECT_EQ(budget.reserved(), 208 * kKiB);

  // The 128 KiB frame now holds room: one that cannot fit gives up, and
  // the smaller one behind it is served at once.
  auto hopeless = std::async(std::launch::async, [&] { return budget.reserve(200 * kKiB, 2s); });
  // On a loaded machine it may have given up already: that is its outcome.
  ASSERT_TRUE(utils_test::waitFor([&] {
    return budget.waiting() == 1 || hopeless.wait_for(0s) == std::future_status::ready;
  }));
  auto behind = std::async(std::launch::async, [&] { return budget.reserve(40 * kKiB, 60s); });
  EXPECT_FALSE(hopeless.get());
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(budget.reserved(), 248 * kKiB);
}

TEST(FrameBudgetTest, SmallFramesAtOnceAndAnOversizedFrameWhenAlone) {
  FrameBudget budget(kCapacity);
  ASSERT_TRUE(budget.reserve(kCapacity, 0ms));
  // However full the budget, a small frame costs no more than a read buffer.
  EXPECT_TRUE(budget.reserve(kSmallFrame, 0ms));
  EXPECT_EQ(budget.reserved(), kCapacity + kSmallFrame);
  EXPECT_FALSE(budget.reserve(kSmallFrame + 1, 0ms));
  budget.release(kCapacity);
  // Larger than the budget: granted while only small frames hold room, so
  // every frame the size limit allows gets in; then nothing large fits.
  EXPECT_TRUE(budget.reserve(4 * kCapacity, 0ms));
  EXPECT_FALSE(budget.reserve(kSmallFrame + 1, 0ms));
  budget.release(4 * kCapacity);
  budget.release(kSmallFrame);
  EXPECT_EQ(budget.reserved(), 0u);
}

TEST(FrameBudgetTest, CloseEndsEveryWait) {
  FrameBudget budget(kCapacity);
  ASSERT_TRUE(budget.reserve(kCapacity, 0ms));
  auto waiting = std::async(std::launch::async, [&] { return budget.reserve(kCapacity, 600s); });
  ASSERT_TRUE(utils_test::waitFor([&] { return budget.waiting() == 1; }));
  budget.close();
  EXPECT_FALSE(waiting.get());
  budget.release(kCapacity);
  EXPECT_FALSE(budget.reserve(kCapacity, 0ms));
  EXPECT_TRUE(budget.reserve(kSmallFrame, 0ms));
}

}  // namespace frame_budget_test
