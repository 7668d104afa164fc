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

// While both lines wait, claims of the admin role and all others take turns;
// within each line the claimed users take turns, and within a user its
// known addresses go first, each kind by turns of address. So a user
// looping logins with its right key, from however many addresses it logged
// in from, holds the owner back by one key check at most, and a guesser at
// the owner's name holds back neither the owner nor the other users.
TEST(KeySlotsTest, ClassesUsersAndAddressesTakeTurns) {
  KeySlots slots(1, kNoTimeLimitMs);
  auto first = slots.acquire({false, "reader", "10.0.0.1", true});
  ASSERT_TRUE(first.has_value());
  Slot held = std::move(*first);

  struct Login {
    const char* name;
    Claim claim;
  };
  // In the order they join the line.
  const Login logins[] = {
      {"reader1", {false, "reader", "10.0.0.6", true}},
      {"reader2", {false, "reader", "10.0.0.6", true}},
      {"reader3", {false, "reader", "10.0.0.6", true}},
      {"reader4", {false, "reader", "10.0.0.7", true}},
      {"writer", {false, "writer", "10.0.0.8", false}},
      {"guess1", {true, "admin", "10.0.0.2", false}},
      {"guess2", {true, "admin", "10.0.0.2", false}},
      {"guess3", {true, "admin", "10.0.0.2", false}},
      {"owner", {true, "admin", "10.0.0.5", true}},
      {"owner_elsewhere", {true, "admin", "10.0.0.9", false}},
  };
  utils::sync::Mutex mu;
  std::vector<std::string> served;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(logins); ++i) {
    const Login& login = logins[i];
    threads.emplace_back([&, login] {
      auto slot = slots.acquire(login.claim);
      ASSERT_TRUE(slot.has_value()) << login.name;
      utils::sync::MutexLock lock(mu);
      served.push_back(login.name);
    });
    ASSERT_TRUE(utils_test::waitFor([&] { return slots.waitingForTest() == i + 1; }));
  }
  held = Slot();  // gives the slot back
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, (std::vector<std::string>{"owner", "reader1", "guess1", "writer",
                                              "owner_elsewhere", "reader4", "guess2", "reader2",
                                              "guess3", "reader3"}));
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
    auto first = slots.acquire({false, "u", "10.0.0.1", false});
    ASSERT_TRUE(first.has_value());
    Slot held = std::move(*first);
    std::atomic<int> asked{0};
    auto waited = slots.acquire({false, "u", "10.0.0.2", false}, [&] {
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
    EXPECT_TRUE(slots.acquire({false, "u", "10.0.0.3", false}).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace security::key_slots
