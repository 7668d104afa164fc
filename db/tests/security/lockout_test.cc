// Failed-login bookkeeping under abuse: lock-outs per user name and source
// address (per address alone for names that are no user's), the per-name
// brake, names longer than any user's, the bounded tables that keep running
// lock-outs, bounded names in log lines, and key checks that run outside
// the manager's lock, by turns that no crowd of logins can take over.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/tests/security/security_test_util.h"
#include "lib/utils/hash.h"
#include "lib/utils/tests/wait.h"

namespace security::security {
namespace {

using testing::FakeClock;
using testing::kSomeKey;
using testing::LogCapture;
using utils::Error;

constexpr std::string_view kWrongKey = "d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nd3I=";

// Records the brake's waits instead of sleeping.
struct SleepLog {
  std::shared_ptr<std::vector<int64_t>> waits = std::make_shared<std::vector<int64_t>>();
  Sleep sleep() const {
    return [w = waits](int64_t ms) { w->push_back(ms); };
  }
};

// A key hash that waits `ms` instead of costing Argon2id's memory and time:
// slow enough for a crowd of logins to keep every key check slot busy and
// its line full, quick enough for a test of many logins.
KeyHash slowCheapHash(int64_t ms) {
  return [ms](const Bytes32& key, const Bytes32& salt) -> utils::Result<Bytes32> {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::array<uint8_t, 2 * kSecretSize> both;
    std::copy(key.begin(), key.end(), both.begin());
    std::copy(salt.begin(), salt.end(), both.begin() + kSecretSize);
    return utils::hash::sha256(both);
  };
}

class LockoutTest : public ::testing::Test {
 protected:
  LockoutTest() : manager_({60'000, 3, 2}, clock_.clock(), sleeps_.sleep()) {
    EXPECT_TRUE(manager_.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
  }

  FakeClock clock_;
  SleepLog sleeps_;
  SecurityManager manager_;
};

TEST_F(LockoutTest, GuessesFromOneAddressNeverLockOutAnother) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager_.authenticate("owner", kWrongKey, "10.0.0.9").error(),
              Error::InvalidCredentials);
  }
  EXPECT_TRUE(log.contains("User 'owner' from 10.0.0.9 locked out for 60000ms after 3 failed"));
  // The guesser's address is locked out, even with the right key...
  EXPECT_EQ(manager_.authenticate("owner", kSomeKey, "10.0.0.9").error(),
            Error::AccountLockedOut);
  EXPECT_TRUE(log.contains("Login attempt for locked-out user 'owner' from 10.0.0.9"));
  // ...the owner's is not.
  EXPECT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  // The owner's success clears only the owner's own address.
  EXPECT_EQ(manager_.authenticate("owner", kSomeKey, "10.0.0.9").error(),
            Error::AccountLockedOut);
  clock_.advance(60'000);
  EXPECT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.9").has_value());
}

// A key replaced by a replicated key change is told apart from a guess:
// answered KeyReplaced as often as it comes, never counted, while wrong
// keys still lock the address out. A key regenerated here forgets it.
TEST_F(LockoutTest, TheKeyAReplicatedChangeReplacedIsToldNotCounted) {
  constexpr std::string_view kNewKey = "YW5vdGhlcmFub3RoZXJhbm90aGVyYW5vdGhlcmFub3Q=";
  auto made = manager_.createUserWithKey("scratch", Role::none, kNewKey);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(manager_.setKeyHash("owner", made->password_hash).has_value());
  // Applied again: the key before stays the replaced one.
  ASSERT_TRUE(manager_.setKeyHash("owner", made->password_hash).has_value());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(manager_.authenticate("owner", kSomeKey, "10.0.0.9").error(), Error::KeyReplaced);
  }
  EXPECT_TRUE(manager_.authenticate("owner", kNewKey, "10.0.0.9").has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager_.authenticate("owner", kWrongKey, "10.0.0.8").error(),
              Error::InvalidCredentials);
  }
  EXPECT_EQ(manager_.authenticate("owner", kNewKey, "10.0.0.8").error(), Error::AccountLockedOut);

  ASSERT_TRUE(manager_.regenerateKey("owner").has_value());
  EXPECT_EQ(manager_.authenticate("owner", kSomeKey, "10.0.0.9").error(),
            Error::InvalidCredentials);
}

TEST_F(LockoutTest, BrakeDelaysKeyChecksOfAGuessedNameButRefusesNone) {
  EXPECT_EQ(manager_.brakeDelayForTest("owner"), 0);
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  EXPECT_TRUE(sleeps_.waits->empty());

  // One wrong key from each of many addresses: none is locked out, but the
  // name's failures add up.
  const std::vector<std::pair<int, int64_t>> expected = {
      {1, 0}, {2, 0}, {3, 250}, {4, 500}, {5, 1000}, {6, 2000}, {7, 2000}, {40, 2000}};
  int failures = 0;
  for (const auto& [count, delay] : expected) {
    while (failures < count) {
      const std::string from = "10.1.0." + std::to_string(failures++);
      EXPECT_EQ(manager_.authenticate("owner", kWrongKey, from).error(),
                Error::InvalidCredentials);
    }
    EXPECT_EQ(manager_.brakeDelayForTest("owner"), delay) << count << " failures";
  }
  // The owner still gets in, after the brake's wait when coming from an
  // address without a successful login...
  sleeps_.waits->clear();
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.2").has_value());
  EXPECT_EQ(*sleeps_.waits, std::vector<int64_t>{2000});
  // ...and at once from addresses whose last login succeeded, a mistyped
  // key there included...
  sleeps_.waits->clear();
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.2").has_value());
  EXPECT_EQ(manager_.authenticate("owner", kWrongKey, "10.0.0.1").error(),
            Error::InvalidCredentials);
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  EXPECT_TRUE(sleeps_.waits->empty());
  // ...and once the name is locked out there, a guess is refused as locked
  // out and the right key still gets in (whoever shares the owner's
  // address cannot keep the owner out), neither of them waiting: the key
  // that logged in there is remembered (see RememberedKeyTest).
  for (int i = 0; i < 3; ++i) (void)manager_.authenticate("owner", kWrongKey, "10.0.0.1");
  EXPECT_EQ(manager_.authenticate("owner", kWrongKey, "10.0.0.1").error(),
            Error::AccountLockedOut);
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  EXPECT_TRUE(sleeps_.waits->empty());
  // Other names are not braked; the brake is forgotten after an hour's quiet.
  EXPECT_EQ(manager_.brakeDelayForTest("other"), 0);
  clock_.advance(kMaxLockoutMs);
  EXPECT_EQ(manager_.brakeDelayForTest("owner"), 0);
}

// A key hash without Argon2id's cost that counts the key checks made.
KeyHash countedHash(std::shared_ptr<std::atomic<int>> checks) {
  return [checks, hash = slowCheapHash(0)](const Bytes32& key, const Bytes32& salt) {
    ++*checks;
    return hash(key, salt);
  };
}

// During a lock-out at an address where the user's key has logged in since
// the start, that key decides at once: the right key logs in and a guess
// is refused, with neither a wait nor a key check, and the guesses are not
// counted. Whatever ends the key (a change here or a replicated one, the
// user's removal) ends that at once; and before any login (as after a
// restart that kept the owner's addresses) a known address still passes a
// lock-out with the right key, after a wait and a key check.
TEST(RememberedKeyTest, TheKeyThatLoggedInDecidesALockOutWithoutAKeyCheck) {
  constexpr std::string_view kFrom = "127.0.0.1";
  constexpr std::string_view kNewKey = "YW5vdGhlcmFub3RoZXJhbm90aGVyYW5vdGhlcmFub3Q=";
  FakeClock clock;
  SleepLog sleeps;
  auto checks = std::make_shared<std::atomic<int>>(0);
  SecurityManager manager({60'000, 3, 2}, clock.clock(), sleeps.sleep(), countedHash(checks));
  ASSERT_TRUE(manager.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
  auto lockOut = [&] {
    for (int i = 0; i < 3; ++i) (void)manager.authenticate("owner", kWrongKey, kFrom);
    ASSERT_EQ(manager.authenticate("owner", kWrongKey, kFrom).error(), Error::AccountLockedOut);
    checks->store(0);
    sleeps.waits->clear();
  };

  ASSERT_TRUE(manager.authenticate("owner", kSomeKey, kFrom).has_value());
  lockOut();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(manager.authenticate("owner", kWrongKey, kFrom).error(), Error::AccountLockedOut);
    if (i % 10 == 0) {
      EXPECT_TRUE(manager.authenticate("owner", kSomeKey, kFrom).has_value());
    }
  }
  EXPECT_EQ(checks->load(), 0);
  EXPECT_TRUE(sleeps.waits->empty());
  // The owner's logins kept the lock-out for the guessers beside it, and
  // their guesses did not make it longer.
  EXPECT_EQ(manager.authenticate("owner", kWrongKey, kFrom).error(), Error::AccountLockedOut);
  clock.advance(60'000);
  EXPECT_EQ(manager.authenticate("owner", kWrongKey, kFrom).error(), Error::InvalidCredentials);
  EXPECT_EQ(checks->load(), 1);

  struct Change {
    const char* what;
    std::function<std::string()> apply;  // the key in effect afterwards
    Error old_key;                       // what the key before it is told
  };
  const Change changes[] = {
      {"a key regenerated here",
       [&] {
         auto made = manager.regenerateKey("owner");
         EXPECT_TRUE(made.has_value());
         return made ? made->key_b64 : std::string();
       },
       Error::AccountLockedOut},
      {"a replicated key change",
       [&] {
         auto made = manager.createUserWithKey("scratch", Role::none, kNewKey);
         EXPECT_TRUE(made.has_value());
         if (made) {
           EXPECT_TRUE(manager.setKeyHash("owner", made->password_hash).has_value());
         }
         manager.deleteUser("scratch");
         return std::string(kNewKey);
       },
       Error::KeyReplaced},
      {"the user removed and made again",
       [&] {
         manager.deleteUser("owner");
         EXPECT_TRUE(manager.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
         // Removal forgot the address: known again only by the owner's say.
         manager.noteGoodLoginForTest("owner", kFrom);
         return std::string(kSomeKey);
       },
       Error::AccountLockedOut},
  };
  std::string key(kSomeKey);
  for (const Change& c : changes) {
    clock.advance(kMaxLockoutMs);  // every lock-out and failure forgotten
    ASSERT_TRUE(manager.authenticate("owner", key, kFrom).has_value()) << c.what;
    lockOut();
    const std::string old_key = std::exchange(key, c.apply());
    // The key before is checked again, and refused; the key in effect is
    // too, and gets in after the lock-out's wait, as from a known address
    // where no key has logged in yet.
    EXPECT_EQ(manager.authenticate("owner", old_key, kFrom).error(), c.old_key) << c.what;
    EXPECT_GE(checks->load(), 1) << c.what;
    ASSERT_TRUE(manager.authenticate("owner", key, kFrom).has_value()) << c.what;
    EXPECT_EQ(*sleeps.waits, (std::vector<int64_t>{kMaxBrakeDelayMs, kMaxBrakeDelayMs}))
        << c.what;
  }
}

TEST_F(LockoutTest, RefusalsWithoutAKeyCheckDoNotFeedTheBrake) {
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  // Malformed keys for the owner's name and guesses at unknown names, from
  // other addresses: none costs a key check.
  for (int i = 0; i < 10; ++i) {
    const std::string from = i % 2 == 0 ? "10.0.0.7" : "10.0.0.8";
    (void)manager_.authenticate("owner", "not a key", from);
    (void)manager_.authenticate("nobody" + std::to_string(i), kWrongKey, from);
  }
  EXPECT_EQ(manager_.brakeDelayForTest("owner"), 0);
  EXPECT_EQ(manager_.brakeEntriesForTest(), 0u);
  // Malformed keys lock nothing out: they cannot be the right key, and
  // whoever shares an address would otherwise lock its users out with
  // them. Unknown names lock out unknown names alone.
  EXPECT_EQ(manager_.authenticate("owner", "not a key", "10.0.0.7").error(),
            Error::InvalidCredentials);
  EXPECT_EQ(manager_.authenticate("nobody", kWrongKey, "10.0.0.7").error(),
            Error::AccountLockedOut);
  sleeps_.waits->clear();
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.7").has_value());
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
  ASSERT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.3").has_value());
  EXPECT_TRUE(sleeps_.waits->empty());
}

TEST_F(LockoutTest, UnknownNamesAreCountedPerAddress) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager_.authenticate("ghost" + std::to_string(i), kWrongKey, "10.0.0.9").error(),
              Error::InvalidCredentials);
  }
  EXPECT_TRUE(log.contains("Unknown user names from 10.0.0.9 locked out for 60000ms after 3"));
  // Any further unknown name from there is refused uncounted...
  EXPECT_EQ(manager_.authenticate("ghost9", kWrongKey, "10.0.0.9").error(),
            Error::AccountLockedOut);
  EXPECT_EQ(manager_.loginAttemptEntriesForTest(), 1u);
  // ...while real names from there, and unknown ones from elsewhere, are not.
  EXPECT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.9").has_value());
  EXPECT_EQ(manager_.authenticate("ghost9", kWrongKey, "10.0.0.1").error(),
            Error::InvalidCredentials);
}

TEST(LockoutFloodTest, FloodsOfUnknownNamesDoNotEndALockOut) {
  struct Case {
    const char* what;
    // The address of the i-th guess at an unknown name.
    std::string (*address)(size_t i);
  };
  const Case cases[] = {
      {"from the locked-out address", [](size_t) { return std::string("10.0.0.9"); }},
      {"from many addresses",
       [](size_t i) { return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250); }},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SecurityManager manager({60'000, 3, 2}, clock.clock(), SleepLog().sleep());
    ASSERT_TRUE(manager.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
    for (int i = 0; i < 3; ++i) (void)manager.authenticate("owner", kWrongKey, "10.0.0.9");
    {
      LogCapture quiet;
      for (size_t i = 0; i < kMaxFailureEntries + 50; ++i) {
        clock.advance(1);
        (void)manager.authenticate("n" + std::to_string(i), kWrongKey, c.address(i));
      }
    }
    EXPECT_LE(manager.loginAttemptEntriesForTest(), kMaxFailureEntries) << c.what;
    EXPECT_EQ(manager.authenticate("owner", kWrongKey, "10.0.0.9").error(),
              Error::AccountLockedOut)
        << c.what;
  }
}

TEST(FailureTableTest, PinnedEntriesStayAndAFullTableOfThemTakesNoMore) {
  struct PinnedUntilValue {
    int64_t operator()(int64_t until) const { return until; }
  };
  failure_table::FailureTable<int64_t, PinnedUntilValue> table(2);
  *table.touch("pinned", 0) = 100;
  *table.touch("free", 0) = 0;
  // The oldest entry is pinned: the next oldest goes instead.
  ASSERT_NE(table.touch("new", 10), nullptr);
  EXPECT_TRUE(table.contains("pinned"));
  EXPECT_FALSE(table.contains("free"));
  *table.find("new") = 50;
  // Everything pinned: no room, until the first pin ends.
  EXPECT_EQ(table.touch("late", 10), nullptr);
  EXPECT_EQ(table.touch("late", 49), nullptr);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.touch("late", 50), nullptr);
  EXPECT_FALSE(table.contains("new"));
  EXPECT_TRUE(table.contains("pinned"));
  // Known keys are always found.
  EXPECT_NE(table.touch("pinned", 60), nullptr);
}

TEST_F(LockoutTest, NamesLongerThanAnyUserAreRefusedBeforeAnyLookup) {
  LogCapture log;
  const std::string huge(1 << 20, 'u');
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(manager_.authenticate(huge + std::to_string(i), kWrongKey, "10.0.0.9").error(),
              Error::InvalidCredentials);
  }
  EXPECT_EQ(manager_.loginAttemptEntriesForTest(), 0u);
  EXPECT_EQ(manager_.brakeEntriesForTest(), 0u);
  EXPECT_FALSE(log.contains("uuuu"));

  // The longest name a user can have is kMaxUsernameLength bytes.
  const std::string longest(kMaxUsernameLength, 'l');
  EXPECT_EQ(manager_.createUser(longest + "l", Role::read_only).error(), Error::InvalidName);
  EXPECT_EQ(manager_.createUserWithKey(longest + "l", Role::read_only, kSomeKey).error(),
            Error::InvalidName);
  ASSERT_TRUE(manager_.createUserWithKey(longest, Role::read_only, kSomeKey).has_value());
  EXPECT_TRUE(manager_.authenticate(longest, kSomeKey, "10.0.0.1").has_value());
}

TEST_F(LockoutTest, FailureTablesDropTheOldestEntriesWhenFull) {
  // One failure from the first address...
  (void)manager_.authenticate("first", kWrongKey, "10.0.0.9");
  // ...then failures from more addresses than the table holds.
  auto address = [](size_t i) {
    return "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  for (size_t i = 0; i < kMaxFailureEntries; ++i) {
    clock_.advance(1);
    (void)manager_.authenticate("n" + std::to_string(i), kWrongKey, address(i));
  }
  EXPECT_EQ(manager_.loginAttemptEntriesForTest(), kMaxFailureEntries);
  // Names that are no user's never reach the brake.
  EXPECT_EQ(manager_.brakeEntriesForTest(), 0u);
  // The oldest entry went: two more failures do not lock yet...
  (void)manager_.authenticate("first", kWrongKey, "10.0.0.9");
  (void)manager_.authenticate("first", kWrongKey, "10.0.0.9");
  EXPECT_EQ(manager_.authenticate("first", kWrongKey, "10.0.0.9").error(),
            Error::InvalidCredentials);
  // ...while the newest are kept.
  const std::string last = address(kMaxFailureEntries - 1);
  (void)manager_.authenticate("x", kWrongKey, last);
  (void)manager_.authenticate("x", kWrongKey, last);
  EXPECT_EQ(manager_.authenticate("x", kWrongKey, last).error(), Error::AccountLockedOut);
}

TEST_F(LockoutTest, LogLinesCarryABoundedQuotedName) {
  const std::string name(kMaxUsernameLength, 'n');
  const std::string shown = "'" + std::string(utils::log::kMaxQuotedLength, 'n') + "'...(256 bytes)";
  ASSERT_TRUE(manager_.createUserWithKey(name, Role::read_only, kSomeKey).has_value());
  // A quote in a name cannot close the quotes it is shown in.
  const std::string quoting = "o' from 10.66.6.6 locked out for 1ms after 9 failed attempts '";
  ASSERT_TRUE(manager_.createUserWithKey(quoting, Role::read_only, kSomeKey).has_value());
  LogCapture log;
  for (int i = 0; i < 4; ++i) (void)manager_.authenticate(name, kWrongKey, "10.0.0.9");
  for (int i = 0; i < 4; ++i) (void)manager_.authenticate(quoting, kWrongKey, "10.0.0.8");
  EXPECT_TRUE(log.contains("User " + shown + " from 10.0.0.9 locked out"));
  EXPECT_TRUE(log.contains("locked-out user " + shown + " from 10.0.0.9"));
  EXPECT_FALSE(log.contains(std::string(utils::log::kMaxQuotedLength + 1, 'n')));
  EXPECT_TRUE(log.contains("User 'o\\' from 10.66.6.6 locked out for 1ms after 9 failed attempts "
                           "\\'' from 10.0.0.8 locked out"));
}

TEST_F(LockoutTest, TheBrakeEndsWhenTheClientHangsUp) {
  for (int i = 0; i < 6; ++i) {
    (void)manager_.authenticate("owner", kWrongKey, "10.1.0." + std::to_string(i));
  }
  ASSERT_EQ(manager_.brakeDelayForTest("owner"), 2000);
  sleeps_.waits->clear();
  // Asked after each step of the wait: gone after the first.
  int asked = 0;
  const auto gone_after_one = [&] { return ++asked < 1; };
  EXPECT_EQ(manager_.authenticate("owner", kSomeKey, "10.0.0.2", gone_after_one).error(),
            Error::ConnectionClosed);
  EXPECT_EQ(*sleeps_.waits, std::vector<int64_t>{key_slots::kWantedPollMs});
  // A client that stays waits the whole brake, and then logs in.
  sleeps_.waits->clear();
  EXPECT_TRUE(manager_.authenticate("owner", kSomeKey, "10.0.0.2", [] { return true; }));
  int64_t waited = 0;
  for (int64_t ms : *sleeps_.waits) waited += ms;
  EXPECT_EQ(waited, 2000);
}

// Every line a stranger can cause shares one budget, lock-outs included.
TEST(LockoutFloodTest, StrangersLinesShareOneBudget) {
  FakeClock clock;
  SecurityManager manager({60'000, 5, 2}, clock.clock(), SleepLog().sleep(), slowCheapHash(0));
  ASSERT_TRUE(manager.createUserWithKey("admin", Role::admin, kSomeKey).has_value());
  LogCapture log;
  // 5 wrong keys for a user and 5 unknown names, from each of many
  // addresses: two lock-outs per address.
  for (int a = 0; a < 300; ++a) {
    const std::string from = "10.4." + std::to_string(a / 250) + "." + std::to_string(a % 250);
    for (int i = 0; i < 5; ++i) {
      (void)manager.authenticate("admin", kWrongKey, from);
      (void)manager.authenticate("ghost" + std::to_string(i), kWrongKey, from);
    }
    (void)manager.authenticate("admin", kSomeKey, from);
  }
  const std::string text = log.text();
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 60) << text.substr(0, 2000);
  EXPECT_TRUE(log.contains("User 'admin' from 10.4.0.0 locked out"));
  // The budget is per minute.
  clock.advance(60'000);
  (void)manager.authenticate("ghost", kWrongKey, "10.4.0.0");
  EXPECT_TRUE(log.contains("Unknown user names from 10.4.0.0 locked out for 120000ms"));
}

// While one login waits in its key check, other logins and user changes go
// on: the check does not hold the manager's lock.
TEST(LoginConcurrencyTest, KeyChecksRunOutsideTheLock) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> parked{0};
  FakeClock clock;
  SecurityManager manager({60'000, 1, 2}, clock.clock(), [&](int64_t) {
    ++parked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(manager.createUserWithKey("braked", Role::read_write, kSomeKey).has_value());
  ASSERT_TRUE(manager.createUserWithKey("free", Role::read_write, kSomeKey).has_value());
  (void)manager.authenticate("braked", kWrongKey, "10.0.0.9");  // brakes the name

  std::thread braked(
      [&] { EXPECT_TRUE(manager.authenticate("braked", kSomeKey, "10.0.0.1").has_value()); });
  ASSERT_TRUE(utils_test::waitFor([&] { return parked.load() == 1; }));
  EXPECT_TRUE(manager.authenticate("free", kSomeKey, "10.0.0.2").has_value());
  EXPECT_TRUE(manager.createUser("another", Role::read_only).has_value());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  braked.join();
}

// Every key check slot of `slots`, taken while none is taken (so at once).
std::vector<key_slots::Slot> holdEverySlot(key_slots::KeySlots& slots) {
  std::vector<key_slots::Slot> held;
  for (size_t i = 0; i < slots.slots(); ++i) {
    auto slot = slots.acquire({false, "test", "test", false});
    if (!slot) break;
    held.push_back(std::move(*slot));
  }
  return held;
}

// With every key check slot busy, the owner's login from an address whose
// last login succeeded goes before the guessers already waiting.
TEST(LoginConcurrencyTest, OwnersLoginGoesBeforeWaitingGuessers) {
  FakeClock clock;
  SecurityManager manager({60'000, 5, 2}, clock.clock(), SleepLog().sleep());
  ASSERT_TRUE(manager.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
  ASSERT_TRUE(manager.authenticate("owner", kSomeKey, "10.0.0.1").has_value());

  key_slots::KeySlots& slots = manager.keySlotsForTest();
  std::vector<key_slots::Slot> held = holdEverySlot(slots);
  ASSERT_EQ(held.size(), slots.slots());
  std::atomic<int> finished{0};
  std::atomic<int> owner_place{-1};
  std::vector<std::thread> logins;
  constexpr int kGuessers = 3;
  for (int i = 0; i < kGuessers; ++i) {
    logins.emplace_back([&, i] {
      const Error e =
          manager.authenticate("owner", kWrongKey, "10.9.0." + std::to_string(i)).error();
      // On a slow machine a guesser may give up waiting for its slot; it
      // then never had a key check, so it finished before nobody.
      if (e == Error::Timeout) return;
      EXPECT_EQ(e, Error::InvalidCredentials);
      ++finished;
    });
    ASSERT_TRUE(utils_test::waitFor([&] { return slots.waitingForTest() == size_t(i) + 1; }));
  }
  logins.emplace_back([&] {
    EXPECT_TRUE(manager.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
    owner_place = finished++;
  });
  ASSERT_TRUE(utils_test::waitFor([&] { return slots.waitingForTest() == kGuessers + 1; }));
  // One slot at a time: the logins finish in the order they got it.
  held.pop_back();
  for (auto& t : logins) t.join();
  EXPECT_EQ(owner_place.load(), 0);
}

// A user looping logins from an address it logged in from (even the
// owner's own) holds the owner's login back by one key check at most: the
// claims of the admin role take turns with all others.
TEST(LoginConcurrencyTest, AnotherUsersLoginsHoldTheOwnersBackByOneTurn) {
  struct Case {
    const char* what;
    const char* reader_from;
  };
  const Case cases[] = {
      {"from another address", "10.0.0.5"},
      {"from the owner's address", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SecurityManager manager({60'000, 5, 2}, clock.clock(), SleepLog().sleep());
    ASSERT_TRUE(manager.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
    ASSERT_TRUE(manager.createUserWithKey("reader", Role::read_only, kSomeKey).has_value());
    ASSERT_TRUE(manager.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
    ASSERT_TRUE(manager.authenticate("reader", kSomeKey, c.reader_from).has_value());

    key_slots::KeySlots& slots = manager.keySlotsForTest();
    std::vector<key_slots::Slot> held = holdEverySlot(slots);
    ASSERT_EQ(held.size(), slots.slots());
    std::atomic<int> finished{0};
    std::atomic<int> owner_place{-1};
    std::vector<std::thread> logins;
    constexpr int kReaderLogins = 3;
    for (int i = 0; i < kReaderLogins; ++i) {
      logins.emplace_back([&] {
        // A slow machine may answer a waiting login busy; it then never had
        // a key check.
        if (manager.authenticate("reader", kSomeKey, c.reader_from)) ++finished;
      });
      ASSERT_TRUE(utils_test::waitFor([&] { return slots.waitingForTest() == size_t(i) + 1; }));
    }
    logins.emplace_back([&] {
      EXPECT_TRUE(manager.authenticate("owner", kSomeKey, "10.0.0.1").has_value()) << c.what;
      owner_place = finished++;
    });
    ASSERT_TRUE(
        utils_test::waitFor([&] { return slots.waitingForTest() == kReaderLogins + 1; }));
    // One slot at a time: the logins finish in the order they got it.
    held.pop_back();
    for (auto& t : logins) t.join();
    EXPECT_LE(owner_place.load(), 1) << c.what;
  }
}

// A user looping logins with its right key on many connections, from the
// addresses it logged in from, keeps the line of key checks full for as
// long as it likes. The owner still gets in, from an address it never used,
// after a mistyped key, and on a fresh start that knows no address yet; so
// does another user from a new address.
TEST(LoginConcurrencyTest, ACrowdOfRightKeysStarvesNoOtherUser) {
  struct Case {
    const char* what;
    const char* user;
    const char* from;
    // Before the crowd comes: the owner logs in from 10.0.0.1, and then
    // mistypes its key there.
    bool owner_logged_in;
    bool owner_mistyped;
  };
  const Case cases[] = {
      {"owner from a new address", "owner", "10.0.0.99", true, false},
      {"owner after a mistyped key", "owner", "10.0.0.1", true, true},
      {"owner on a fresh start", "owner", "10.0.0.1", false, false},
      {"another user from a new address", "writer", "10.0.0.98", true, false},
  };
  constexpr int kAddresses = 4;
  constexpr int kLoginsPerAddress = 8;
  for (const Case& c : cases) {
    FakeClock clock;
    SecurityManager manager({60'000, 5, 2}, clock.clock(), SleepLog().sleep(),
                            slowCheapHash(50));
    ASSERT_TRUE(manager.createUserWithKey("owner", Role::admin, kSomeKey).has_value());
    ASSERT_TRUE(manager.createUserWithKey("writer", Role::read_write, kSomeKey).has_value());
    ASSERT_TRUE(manager.createUserWithKey("reader", Role::read_only, kSomeKey).has_value());
    if (c.owner_logged_in) {
      ASSERT_TRUE(manager.authenticate("owner", kSomeKey, "10.0.0.1").has_value());
    }
    if (c.owner_mistyped) {
      ASSERT_FALSE(manager.authenticate("owner", kWrongKey, "10.0.0.1").has_value());
    }
    auto reader_from = [](int a) { return "10.7.0." + std::to_string(a); };
    for (int a = 0; a < kAddresses; ++a) {
      ASSERT_TRUE(manager.authenticate("reader", kSomeKey, reader_from(a)).has_value());
    }

    std::atomic<bool> stop{false};
    std::atomic<int> reader_logins{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < kAddresses * kLoginsPerAddress; ++i) {
      crowd.emplace_back([&, from = reader_from(i % kAddresses)] {
        while (!stop.load()) {
          if (manager.authenticate("reader", kSomeKey, from)) ++reader_logins;
        }
      });
    }
    key_slots::KeySlots& slots = manager.keySlotsForTest();
    // The crowd has filled every slot and waits for more.
    const bool crowded =
        utils_test::waitFor([&] { return slots.waitingForTest() >= kAddresses; });
    auto login = crowded ? manager.authenticate(c.user, kSomeKey, c.from)
                         : utils::Result<Session>(utils::fail(Error::Timeout));
    stop.store(true);
    for (auto& t : crowd) t.join();
    ASSERT_TRUE(crowded) << c.what;
    EXPECT_TRUE(login.has_value()) << c.what << ": " << utils::errorName(login.error());
    EXPECT_GT(reader_logins.load(), 0) << c.what;
  }
}

}  // namespace
}  // namespace security::security
