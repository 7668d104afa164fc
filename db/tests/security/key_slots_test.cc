// The line of logins waiting for a key check slot: who goes first, how long
// a login may wait, and what a login whose client has gone leaves behind.

#include "db/src/security/key_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/sync.h"
#include "lib/utils/tests/wait.h"

namespace security::key_slots {
namespace {

using utils::Error;

// Long enough never to run out in these tests.
constexpr int64_t kNoTimeLimitMs = 600'000;

// Preferred logins go first, their (address, user) pairs by turns, then
// the others one address at a time: a user looping logins from the
// addresses it logged in from holds another's login back by one key check
// per pair, not by its whole queue.
TEST(KeySlotsTest, PreferredLoginsFirstThenEachLineByTurns) {
  KeySlots slots(1, kNoTimeLimitMs);
  auto first = slots.acquire("10.0.0.1", false);
  ASSERT_TRUE(first.has_value());
  Slot held = std::move(*first);

  struct Login {
    const char* name;
    const char* address;
    bool preferred;
  };
  // In the order they join the line; a preferred login's turn is its
  // address and user.
  const Login logins[] = {
      {"a1", "10.0.0.2", false},          {"a2", "10.0.0.2", false},
      {"a3", "10.0.0.2", false},          {"b1", "10.0.0.3", false},
      {"c1", "10.0.0.4", false},          {"reader1", "10.0.0.6/reader", true},
      {"reader2", "10.0.0.6/reader", true}, {"reader3", "10.0.0.6/reader", true},
      {"reader4", "10.0.0.7/reader", true}, {"owner", "10.0.0.5/admin", true},
  };
  utils::sync::Mutex mu;
  std::vector<std::string> served;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(logins); ++i) {
    const Login& login = logins[i];
    threads.emplace_back([&, login] {
      auto slot = slots.acquire(login.address, login.preferred);
      ASSERT_TRUE(slot.has_value()) << login.name;
      utils::sync::MutexLock lock(mu);
      served.push_back(login.name);
    });
    ASSERT_TRUE(utils_test::waitFor([&] { return slots.waitingForTest() == i + 1; }));
  }
  held = Slot();  // gives the slot back
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, (std::vector<std::string>{"reader1", "reader4", "owner", "reader2", "reader3",
                                              "a1", "b1", "c1", "a2", "a3"}));
  EXPECT_EQ(slots.waitingForTest(), 0u);
}

TEST(KeySlotsTest, AWaitIsAnsweredInTimeAndAGoneClientLeavesTheLine) {
  struct Case {
    const char* what;
    int64_t max_wait_ms;
    bool client_stays;
    Error expected;
  };
  const Case cases[] = {
      {"no slot in time", 50, true, Error::Timeout},
      {"client gone", kNoTimeLimitMs, false, Error::ConnectionClosed},
  };
  for (const Case& c : cases) {
    KeySlots slots(1, c.max_wait_ms);
    auto first = slots.acquire("10.0.0.1", false);
    ASSERT_TRUE(first.has_value());
    Slot held = std::move(*first);
    std::atomic<int> asked{0};
    auto waited = slots.acquire("10.0.0.2", false, [&] {
      ++asked;
      return c.client_stays;
    });
    ASSERT_FALSE(waited.has_value()) << c.what;
    EXPECT_EQ(waited.error(), c.expected) << c.what;
    EXPECT_EQ(slots.waitingForTest(), 0u) << c.what;
    if (!c.client_stays) {
      EXPECT_GE(asked.load(), 1) << c.what;
    }
    // The slot given back goes to the next login at once.
    held = Slot();
    EXPECT_TRUE(slots.acquire("10.0.0.3", false).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace security::key_slots
