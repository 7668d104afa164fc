// The login guard's counting, in process: what it lets through, when it
// forgets, and that strangers posting names cannot flush the count of the
// workbench's own login.

#include <gtest/gtest.h>

#include <string>

#include "wb/src/tasks/login_guard.h"

namespace {

using tasks::login_guard::LoginGuard;
using tasks::login_guard::Verdict;

constexpr int64_t kHour = LoginGuard::kForgetAfterMs;

TEST(LoginGuard, WithholdsRefusedKeysAndStopsShortOfTheServersLimit) {
  LoginGuard g;
  g.setMaxFailedAttempts(3);
  EXPECT_EQ(g.budget(), 2u);
  g.recordRefused("admin", "a", 0);
  EXPECT_EQ(g.check("admin", "a", 1), Verdict::refused_before);
  // Keyed by name too.
  EXPECT_EQ(g.check("other", "a", 1), Verdict::send);
  EXPECT_EQ(g.check("admin", "b", 1), Verdict::send);
  g.recordRefused("admin", "b", 1);
  EXPECT_EQ(g.check("admin", "c", 2), Verdict::would_lock_out);
  // A login clears the count, not the refused keys.
  g.recordSuccess("admin");
  EXPECT_EQ(g.check("admin", "c", 2), Verdict::send);
  EXPECT_EQ(g.check("admin", "b", 2), Verdict::refused_before);
  // An hour without a wrong key forgets the count, as the server does.
  g.recordRefused("admin", "c", 10);
  g.recordRefused("admin", "d", 20);
  EXPECT_EQ(g.check("admin", "e", 20 + kHour - 1), Verdict::would_lock_out);
  EXPECT_EQ(g.check("admin", "e", 20 + kHour), Verdict::send);
  // A restarted server counts nothing and may take an old key back.
  g.forgetAll();
  EXPECT_EQ(g.check("admin", "a", 30), Verdict::send);
  // With a limit of one (or none) a first key must still be tried.
  g.setMaxFailedAttempts(0);
  EXPECT_EQ(g.budget(), 1u);
  EXPECT_EQ(g.check("admin", "a", 30), Verdict::send);
}

TEST(LoginGuard, StrangersNamesNeverFlushTheOwnLogin) {
  LoginGuard g;
  g.setMaxFailedAttempts(2);
  g.recordRefused("admin", "stale", 0, "admin");
  for (size_t i = 0; i < 2 * LoginGuard::kMaxNames; ++i) {
    g.recordRefused("guess" + std::to_string(i), "k", static_cast<int64_t>(i + 1), "admin");
  }
  EXPECT_EQ(g.failures("admin", 1000), 1u);
  EXPECT_EQ(g.check("admin", "another", 1000), Verdict::would_lock_out);
  EXPECT_EQ(g.failures("guess0", 1000), 0u) << "the oldest stranger's name went";
}

}  // namespace
