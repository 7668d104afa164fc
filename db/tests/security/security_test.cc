#include "db/src/security/security.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/tests/security/security_test_util.h"

namespace security::security {
namespace {

using testing::FakeClock;
using testing::kSomeKey;
using testing::LogCapture;
using utils::Error;

Bytes32 bytesOf(std::string_view text) {
  Bytes32 out{};
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(SecurityHashTest, HashKeyMatchesTheArgon2CommandLine) {
  // Printable bytes only, so the command line can take them as they are.
  const std::string password = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string salt = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  auto hash = SecurityManager::hashKey(bytesOf(password), bytesOf(salt));
  ASSERT_TRUE(hash.has_value());

  const std::string expected = runCommand("printf '%s' '" + password + "' | argon2 '" + salt +
                                          "' -id -v 13 -t 2 -m 16 -p 1 -l 32 -r");
  ASSERT_EQ(expected.size(), 64u) << "the argon2 command line is needed: " << expected;
  EXPECT_EQ(SecurityManager::hexEncode(*hash), expected);
}

TEST(SecurityHashTest, HexCodec) {
  Bytes32 bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
  const std::string text = SecurityManager::hexEncode(bytes);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "052a4f");
  for (const std::string& spelled : {text, [&] {
                                       std::string upper = text;
                                       for (char& c : upper) c = static_cast<char>(toupper(c));
                                       return upper;
                                     }()}) {
    auto back = SecurityManager::hexDecode(spelled);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  struct Case {
    std::string_view text;
    Error error;
  };
  for (const Case& c : {Case{"abc", Error::InvalidHexLength}, Case{"0g", Error::InvalidHexChar},
                        Case{"a:", Error::InvalidHexChar}, Case{"-1", Error::InvalidHexChar}}) {
    auto r = SecurityManager::hexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SecurityRoleTest, PermissionsFollowTheRoleTable) {
  struct Row {
    Role role;
    bool read, write, del, admin;
  };
  for (const Row& r :
       {Row{Role::admin, true, true, true, true}, Row{Role::read_write, true, true, true, false},
        Row{Role::read_only, true, false, false, false},
        Row{Role::none, false, false, false, false}}) {
    Session s;
    s.permissions = Permission::fromRole(r.role);
    EXPECT_EQ(s.permissions.allows(PermissionType::read), r.read);
    EXPECT_EQ(s.permissions.allows(PermissionType::write), r.write);
    EXPECT_EQ(s.permissions.allows(PermissionType::delete_), r.del);
    EXPECT_EQ(s.permissions.allows(PermissionType::admin), r.admin);
  }
  for (int64_t n : {4, 7, 255, -1}) EXPECT_EQ(roleFromNumber(n), Role::none) << n;
  EXPECT_EQ(roleFromNumber(2), Role::read_only);
}

class SecurityManagerTest : public ::testing::Test {
 protected:
  SecurityManagerTest() : manager_({60'000, 3, 2}, clock_.clock()) {}

  FakeClock clock_;
  SecurityManager manager_;
};

TEST_F(SecurityManagerTest, CreatedUserLogsInWithItsKey) {
  auto created = manager_.createUser("alice", Role::read_only);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->key_b64.size(), 44u);

  // The catalog text is hash ":" salt, each 64 hex digits, and the hash is
  // that of the key with that salt.
  const std::string& stored = created->password_hash;
  ASSERT_EQ(stored.size(), 129u);
  ASSERT_EQ(stored[64], ':');
  auto user = manager_.findUserForTest("alice");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(stored.substr(0, 64), SecurityManager::hexEncode(user->key_hash));
  EXPECT_EQ(stored.substr(65), SecurityManager::hexEncode(user->key_salt));

  auto session = manager_.authenticate("alice", created->key_b64);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->username, "alice");
  EXPECT_EQ(session->created_at, clock_.now());
  EXPECT_EQ(session->expires_at, clock_.now() + kSessionTimeoutMs);
  EXPECT_TRUE(session->permissions.can_read);
  EXPECT_FALSE(session->permissions.can_write);
  EXPECT_TRUE(manager_.isSessionActive(session->token));

  auto wrong = manager_.authenticate("alice", kSomeKey);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), Error::InvalidCredentials);
}

// The gates' one check: the session must still count, then the role must
// carry the right.
TEST_F(SecurityManagerTest, AuthorizeChecksTheSessionThenTheRight) {
  struct Case {
    Role role;
    PermissionType type;
    std::optional<Error> want;  // nullopt: allowed
  };
  const Case cases[] = {
      {Role::admin, PermissionType::admin, std::nullopt},
      {Role::read_write, PermissionType::delete_, std::nullopt},
      {Role::read_write, PermissionType::admin, Error::PermissionDenied},
      {Role::read_only, PermissionType::read, std::nullopt},
      {Role::read_only, PermissionType::write, Error::PermissionDenied},
      {Role::none, PermissionType::read, Error::PermissionDenied},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "user" + std::to_string(n++);
    ASSERT_TRUE(manager_.createUserWithKey(name, c.role, kSomeKey).has_value());
    auto session = manager_.authenticate(name, kSomeKey);
    ASSERT_TRUE(session.has_value());
    auto r = manager_.authorize(*session, c.type);
    EXPECT_EQ(r ? std::nullopt : std::optional<Error>(r.error()), c.want) << name;
    // Once the session ends, nothing is allowed, whatever the role.
    manager_.revokeSession(session->token);
    auto ended = manager_.authorize(*session, c.type);
    ASSERT_FALSE(ended.has_value()) << name;
    EXPECT_EQ(ended.error(), Error::Unauthenticated) << name;
  }
}

TEST_F(SecurityManagerTest, CreateUserWithKeyKeepsTheGivenKey) {
  auto created = manager_.createUserWithKey("bob", Role::read_write, kSomeKey);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->key_b64, kSomeKey);
  EXPECT_TRUE(manager_.authenticate("bob", kSomeKey).has_value());

  // A role number above 3 gives a user without rights.
  ASSERT_TRUE(manager_.createUserWithKey("carol", static_cast<Role>(7), kSomeKey).has_value());
  auto carol = manager_.authenticate("carol", kSomeKey);
  ASSERT_TRUE(carol.has_value());
  EXPECT_FALSE(carol->permissions.can_read);

  for (auto result : {manager_.createUserWithKey("bob", Role::admin, kSomeKey),
                      manager_.createUser("bob", Role::admin)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::UserAlreadyExists);
  }

  // A user name is logged at every login: no control bytes in it.
  for (std::string_view name : {"eve\n[ERROR][security] FORGED", "eve\r", "e\tve", "eve\x7f"}) {
    for (auto result : {manager_.createUserWithKey(name, Role::admin, kSomeKey),
                        manager_.createUser(name, Role::admin)}) {
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error(), Error::InvalidName) << name;
    }
  }
  EXPECT_TRUE(manager_.createUser("caf\xc3\xa9", Role::read_only).has_value());
}

TEST_F(SecurityManagerTest, KeyTextsThatAreNotKeysAreRefusedUncounted) {
  ASSERT_TRUE(manager_.createUserWithKey("dave", Role::admin, kSomeKey).has_value());
  const std::string k(kSomeKey);
  struct Case {
    const char* what;
    std::string key;
  };
  const Case cases[] = {
      {"45 characters", k + "A"},           {"character outside the alphabet", "*" + k.substr(1)},
      {"33 bytes", k.substr(0, 43) + "A"},  {"padding inside the text", "a2s=" + k.substr(4)},
      {"three padding characters", "a==="}, {"bits after the last byte", "a2t="},
  };
  for (const Case& c : cases) {
    auto r = manager_.createUserWithKey(std::string("x_") + c.what, Role::admin, c.key);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), Error::InvalidCredentials) << c.what;
  }

  LogCapture log;
  // Such a login is refused, and counts towards no lock-out: it cannot be
  // the right key, and whoever shares the owner's address could otherwise
  // lock the owner out without a single guess.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto r = manager_.authenticate("dave", c.key);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), Error::InvalidCredentials) << c.what;
    }
  }
  EXPECT_FALSE(log.contains("locked out")) << log.text();
  EXPECT_TRUE(manager_.authenticate("dave", kSomeKey).has_value());
}

TEST_F(SecurityManagerTest, ShortKeysArePaddedWithZeroBytes) {
  // The built-in key holds 29 bytes; the same bytes written out to 32 with
  // zero bytes are the same password.
  ASSERT_TRUE(manager_.createUserWithKey("erin", Role::admin, kDefaultAdminKey).has_value());
  EXPECT_TRUE(manager_.authenticate("erin", kDefaultAdminKey).has_value());
  EXPECT_TRUE(
      manager_.authenticate("erin", "kT7vQx2LmW9pZr4NcY8sHb3JdF6gVa1XeU5oKq0AAAA=").has_value());
}

TEST_F(SecurityManagerTest, LockOutRefusesWithoutCountingAndEndsOnTime) {
  ASSERT_TRUE(manager_.createUserWithKey("frank", Role::admin, kSomeKey).has_value());
  const std::string wrong = "AAAA";
  LogCapture log;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(manager_.authenticate("frank", wrong).error(), Error::InvalidCredentials);

  // The right key is refused while the lock lasts, and those attempts do
  // not lengthen the next lock-out.
  clock_.advance(1'500);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(manager_.authenticate("frank", kSomeKey).error(), Error::AccountLockedOut);
  EXPECT_TRUE(log.contains(
      "[ INFO][security] Login attempt for locked-out user 'frank' (locked for 58s more)\n"));
  clock_.advance(60'000 - 1'500 - 1);
  EXPECT_EQ(manager_.authenticate("frank", kSomeKey).error(), Error::AccountLockedOut);
  EXPECT_TRUE(log.contains("(locked for 0s more)"));

  // The 4th counted failure, right after the lock, locks for twice as long.
  clock_.advance(1);
  EXPECT_EQ(manager_.authenticate("frank", wrong).error(), Error::InvalidCredentials);
  EXPECT_TRUE(log.contains("User 'frank' locked out for 120000ms after 4 failed attempts\n"));

  // After that lock the right key succeeds and the count starts over.
  clock_.advance(120'000);
  ASSERT_TRUE(manager_.authenticate("frank", kSomeKey).has_value());
  EXPECT_EQ(manager_.loginAttemptEntriesForTest(), 0u);
  EXPECT_EQ(manager_.authenticate("frank", wrong).error(), Error::InvalidCredentials);
  EXPECT_TRUE(manager_.authenticate("frank", kSomeKey).has_value());
}

TEST_F(SecurityManagerTest, UnknownNamesAreCountedAndLockedOut) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(manager_.authenticate("ghost", kSomeKey).error(), Error::InvalidCredentials);
  EXPECT_EQ(manager_.authenticate("ghost", kSomeKey).error(), Error::AccountLockedOut);
  // The lock-out holds for the names that are no user's: once the user
  // exists, its key is checked.
  ASSERT_TRUE(manager_.createUserWithKey("ghost", Role::admin, kSomeKey).has_value());
  EXPECT_TRUE(manager_.authenticate("ghost", kSomeKey).has_value());
  EXPECT_EQ(manager_.authenticate("ghost2", kSomeKey).error(), Error::AccountLockedOut);
}

TEST(SecurityLockoutTest, DurationGrowsByTheMultiplierUpToTheCap) {
  struct Case {
    const char* what;
    ThrottleConfig throttle;
    // Expected lock-out after failure number index + 1 (0: no lock-out).
    std::vector<int64_t> durations;
  };
  const Case cases[] = {
      {"defaults of the example",
       {60'000, 5, 2},
       {0, 0, 0, 0, 60'000, 120'000, 240'000, 480'000, 960'000, 1'920'000, 3'600'000, 3'600'000}},
      {"large multiplier", {60'000, 1, 1'000'000}, {60'000, 3'600'000, 3'600'000}},
      {"multiplier 1", {10, 2, 1}, {0, 10, 10, 10}},
      {"multiplier 0", {10, 1, 0}, {10, 0, 0}},
      {"base above the cap is kept until multiplied", {7'200'000, 1, 2}, {7'200'000, 3'600'000}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SecurityManager manager(c.throttle, clock.clock());
    for (size_t i = 0; i < c.durations.size(); ++i) {
      LogCapture log;
      manager.recordFailedAttempt("user", clock.now());
      const std::string line = "locked out for " + std::to_string(c.durations[i]) + "ms after " +
                               std::to_string(i + 1) + " failed attempts\n";
      if (c.durations[i] == 0 && i + 1 < c.throttle.max_failed_attempts) {
        EXPECT_FALSE(log.contains("locked out")) << c.what << " #" << i + 1;
      } else {
        EXPECT_TRUE(log.contains(line)) << c.what << " #" << i + 1 << ": " << log.text();
      }
      // Later failures come once the lock-out has ended.
      clock.advance(std::max<int64_t>(c.durations[i], 1));
    }
  }
}

TEST(SecurityLockoutTest, LongRunsOfFailuresStayAtTheCap) {
  FakeClock clock;
  SecurityManager manager({60'000, 5, 2}, clock.clock());
  {
    LogCapture quiet;
    for (int i = 0; i < 100'000; ++i) manager.recordFailedAttempt("user", clock.now());
  }
  // Past the minute whose budget of stranger lines the run used up.
  clock.advance(60'000);
  LogCapture log;
  manager.recordFailedAttempt("user", clock.now());
  EXPECT_TRUE(log.contains("locked out for 3600000ms after 100001 failed attempts"))
      << log.text();
  clock.advance(kMaxLockoutMs - 1);
  EXPECT_EQ(manager.authenticate("user", kSomeKey).error(), Error::AccountLockedOut);
}

TEST(SecurityLockoutTest, QuietEntriesAreForgotten) {
  FakeClock clock;
  SecurityManager manager({60'000, 3, 2}, clock.clock());
  for (int i = 0; i < 100; ++i)
    manager.recordFailedAttempt("name" + std::to_string(i), clock.now());
  for (int i = 0; i < 3; ++i) manager.recordFailedAttempt("locked", clock.now());
  EXPECT_EQ(manager.loginAttemptEntriesForTest(), 101u);

  // An hour after its last failure a name's count is forgotten; a locked
  // name is kept an hour past the end of its lock-out.
  clock.advance(kMaxLockoutMs);
  manager.recordFailedAttempt("fresh", clock.now());
  EXPECT_EQ(manager.loginAttemptEntriesForTest(), 2u);
  clock.advance(60'000);
  manager.recordFailedAttempt("fresh", clock.now());
  EXPECT_EQ(manager.loginAttemptEntriesForTest(), 1u);

  // A forgotten name starts counting from one again.
  LogCapture log;
  manager.recordFailedAttempt("locked", clock.now());
  manager.recordFailedAttempt("locked", clock.now());
  EXPECT_FALSE(log.contains("locked out"));
}

TEST_F(SecurityManagerTest, SessionsAreDistinctAndEndOnRevoke) {
  ASSERT_TRUE(manager_.createUserWithKey("henry", Role::read_write, kSomeKey).has_value());
  auto first = manager_.authenticate("henry", kSomeKey);
  auto second = manager_.authenticate("henry", kSomeKey);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->token, second->token);

  manager_.revokeSession(first->token);
  EXPECT_FALSE(manager_.isSessionActive(first->token));
  EXPECT_TRUE(manager_.isSessionActive(second->token));
  manager_.revokeSession(first->token);  // unknown token: nothing happens
  EXPECT_TRUE(manager_.isSessionActive(second->token));
}

TEST_F(SecurityManagerTest, UserChangesEndThatUsersSessions) {
  ASSERT_TRUE(manager_.createUserWithKey("ivy", Role::read_write, kSomeKey).has_value());
  ASSERT_TRUE(manager_.createUserWithKey("other", Role::read_write, kSomeKey).has_value());
  auto other = manager_.authenticate("other", kSomeKey);
  ASSERT_TRUE(other.has_value());

  // Role change: the old sessions end, a new login carries the new role.
  auto before = manager_.authenticate("ivy", kSomeKey);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(manager_.updateUserRole("ivy", Role::read_write).has_value());
  EXPECT_TRUE(manager_.isSessionActive(before->token)) << "same role: nothing changed";
  ASSERT_TRUE(manager_.updateUserRole("ivy", Role::read_only).has_value());
  EXPECT_FALSE(manager_.isSessionActive(before->token));
  auto after = manager_.authenticate("ivy", kSomeKey);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->permissions.can_write);

  // New key: the old key fails, the new one works, old sessions end.
  auto regenerated = manager_.regenerateKey("ivy");
  ASSERT_TRUE(regenerated.has_value());
  EXPECT_EQ(regenerated->key_b64.size(), 44u);
  EXPECT_EQ(regenerated->password_hash.size(), 129u);
  EXPECT_FALSE(manager_.isSessionActive(after->token));
  EXPECT_EQ(manager_.authenticate("ivy", kSomeKey).error(), Error::InvalidCredentials);
  auto with_new = manager_.authenticate("ivy", regenerated->key_b64);
  ASSERT_TRUE(with_new.has_value());

  // Deletion: sessions end and the name no longer logs in.
  manager_.deleteUser("ivy");
  EXPECT_FALSE(manager_.isSessionActive(with_new->token));
  EXPECT_EQ(manager_.authenticate("ivy", regenerated->key_b64).error(), Error::InvalidCredentials);
  manager_.deleteUser("ivy");  // unknown: nothing happens

  EXPECT_TRUE(manager_.isSessionActive(other->token));
  EXPECT_EQ(manager_.regenerateKey("ivy").error(), Error::UserNotFound);
  EXPECT_EQ(manager_.updateUserRole("ivy", Role::admin).error(), Error::UserNotFound);
}

// The addresses the server keeps room for are those where a user with the
// admin role last logged in; other users' logins never make one, and a
// user who loses the role or is deleted leaves none behind.
TEST_F(SecurityManagerTest, OnlyAnAdminsLoginMakesAnOwnersAddress) {
  ASSERT_TRUE(manager_.createUserWithKey("boss", Role::admin, kSomeKey).has_value());
  ASSERT_TRUE(manager_.createUserWithKey("reader", Role::read_only, kSomeKey).has_value());
  ASSERT_TRUE(manager_.createUserWithKey("writer", Role::read_write, kSomeKey).has_value());
  struct Login {
    const char* user;
    const char* from;
  };
  for (const Login& l : {Login{"reader", "10.0.0.1"}, Login{"writer", "10.0.0.2"},
                         Login{"boss", "10.0.0.3"}, Login{"reader", "10.0.0.3"},
                         Login{"boss", "10.0.0.4"}, Login{"boss", "10.0.0.5"}}) {
    ASSERT_TRUE(manager_.authenticate(l.user, kSomeKey, l.from).has_value()) << l.user;
  }
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.1"));
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.2"));
  // Another user's login from the owner's address does not undo it.
  EXPECT_TRUE(manager_.hasAdminLoginFrom("10.0.0.3"));
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.9"));
  // Neither a mistyped key there undoes it (the owner retries at once) nor
  // a lock-out of the name there: every local process shares the owner's
  // address, and its guesses must not take the owner's room away.
  constexpr std::string_view kWrongKey = "d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nd3I=";
  EXPECT_FALSE(manager_.authenticate("boss", kWrongKey, "10.0.0.4").has_value());
  EXPECT_TRUE(manager_.hasAdminLoginFrom("10.0.0.4"));
  EXPECT_FALSE(manager_.authenticate("boss", kWrongKey, "10.0.0.4").has_value());
  EXPECT_EQ(manager_.authenticate("boss", kWrongKey, "10.0.0.4").error(),
            Error::InvalidCredentials);
  EXPECT_TRUE(manager_.hasAdminLoginFrom("10.0.0.4"));

  // Demoted, then promoted again: only a new login counts.
  ASSERT_TRUE(manager_.updateUserRole("boss", Role::read_write).has_value());
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.3"));
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.5"));
  ASSERT_TRUE(manager_.updateUserRole("boss", Role::admin).has_value());
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.5"));
  ASSERT_TRUE(manager_.authenticate("boss", kSomeKey, "10.0.0.5").has_value());
  EXPECT_TRUE(manager_.hasAdminLoginFrom("10.0.0.5"));
  manager_.deleteUser("boss");
  EXPECT_FALSE(manager_.hasAdminLoginFrom("10.0.0.5"));
}

// The owner's addresses are kept apart from every other user's: however
// many addresses another user logs in from, none of the owner's is pushed
// out of the table that remembers them.
TEST_F(SecurityManagerTest, OtherUsersLoginsNeverPushTheOwnersAddressesOut) {
  ASSERT_TRUE(manager_.createUserWithKey("boss", Role::admin, kSomeKey).has_value());
  ASSERT_TRUE(manager_.createUserWithKey("reader", Role::read_only, kSomeKey).has_value());
  ASSERT_TRUE(manager_.authenticate("boss", kSomeKey, "10.0.0.1").has_value());
  for (size_t i = 0; i <= kMaxFailureEntries; ++i) {
    clock_.advance(1);
    manager_.noteGoodLoginForTest(
        "reader", "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  EXPECT_TRUE(manager_.hasAdminLoginFrom("10.0.0.1"));
}

// The owner's addresses outlive a restart: a manager that keeps them in a
// file finds them again there, as long as their users still have the admin
// role; other users' addresses, lines that cannot be read and addresses
// forgotten since are not kept.
TEST_F(SecurityManagerTest, TheOwnersAddressesOutliveARestartInTheirFile) {
  char dir_template[] = "/tmp/orv_admin_addresses_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/kept";
  // A restarted manager over the users of the catalog: `admins` with the
  // admin role, "reader" without.
  auto restarted = [&](std::vector<std::string> admins) {
    auto m = std::make_unique<SecurityManager>(ThrottleConfig{60'000, 3, 2}, clock_.clock());
    for (const std::string& name : admins) {
      EXPECT_TRUE(m->createUserWithKey(name, Role::admin, kSomeKey).has_value());
    }
    EXPECT_TRUE(m->createUserWithKey("reader", Role::read_only, kSomeKey).has_value());
    m->keepAdminAddressesIn(path);
    return m;
  };
  {
    auto first = restarted({"the boss", "deputy"});
    for (auto [user, from] : {std::pair{"the boss", "10.0.0.1"}, {"the boss", "10.0.0.2"},
                              {"deputy", "10.0.0.3"}, {"reader", "10.0.0.4"}}) {
      ASSERT_TRUE(first->authenticate(user, kSomeKey, from).has_value()) << user;
    }
    // A lock-out there forgets none of them (whoever shares the address
    // guessed, not the owner).
    constexpr std::string_view kWrongKey = "d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nd3I=";
    for (int i = 0; i < 3; ++i) (void)first->authenticate("the boss", kWrongKey, "10.0.0.2");
    ASSERT_TRUE(first->hasAdminLoginFrom("10.0.0.2"));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    // "deputy" was demoted while the server was down.
    auto second = restarted({"the boss"});
    EXPECT_TRUE(second->hasAdminLoginFrom("10.0.0.1"));
    EXPECT_TRUE(second->hasAdminLoginFrom("10.0.0.2"));
    EXPECT_FALSE(second->hasAdminLoginFrom("10.0.0.3"));
    EXPECT_FALSE(second->hasAdminLoginFrom("10.0.0.4"));
    second->deleteUser("the boss");
  }
  EXPECT_FALSE(restarted({"the boss"})->hasAdminLoginFrom("10.0.0.1"));

  // An address the file cannot hold is not written, so the file stays
  // one the next start reads whole.
  {
    auto m = restarted({"the boss"});
    for (const char* from : {"fe80::1", "", "10.0.0.6"}) {
      ASSERT_TRUE(m->authenticate("the boss", kSomeKey, from).has_value()) << from;
    }
  }
  EXPECT_TRUE(restarted({"the boss"})->hasAdminLoginFrom("10.0.0.6"));
  EXPECT_FALSE(std::filesystem::exists(path + ".unreadable"));

  // A file the writer would not make is read not at all, and set aside
  // rather than written over.
  const struct {
    const char* text;
    bool kept;
  } files[] = {
      {"orvane admin addresses 1\n10.0.0.5 74686520626f7373\n", true},
      {"orvane admin addresses 1\nnonsense\n10.0.0.5 74686520626f7373\n", false},
      {"orvane admin addresses 1\n10.0.0.9 zz\n10.0.0.5 74686520626f7373\n", false},
      {"orvane admin addresses 1\n10.0.0.5 74686520626f7373", false},
      {"10.0.0.5 74686520626f7373\n", false},
  };
  for (const auto& f : files) {
    std::filesystem::remove(path + ".unreadable");
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(f.text, out);
    std::fclose(out);
    auto m = restarted({"the boss"});
    EXPECT_EQ(m->hasAdminLoginFrom("10.0.0.5"), f.kept) << f.text;
    EXPECT_FALSE(m->hasAdminLoginFrom("10.0.0.9")) << f.text;
    std::ifstream aside(path + ".unreadable");
    const std::string kept_aside((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept_aside, f.kept ? "" : f.text) << f.text;
    // A new address is kept in a new file.
    ASSERT_TRUE(m->authenticate("the boss", kSomeKey, "10.0.0.7").has_value());
    EXPECT_TRUE(restarted({"the boss"})->hasAdminLoginFrom("10.0.0.7")) << f.text;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SecurityManagerTest, TokensAndGeneratedKeysDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto created = manager_.createUser("u" + std::to_string(i), Role::admin);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(seen.insert(created->key_b64).second);
    EXPECT_TRUE(seen.insert(created->password_hash.substr(65)).second) << "salt repeated";
  }
}

}  // namespace
}  // namespace security::security
