/*
 * Checks what SecurityManager::attachEngine does at startup with users read from a catalog and
 * from older JSON documents, both served by one in-memory source. A test fills the source,
 * attaches a new manager to it, then looks at the loaded users, tries logins and reads the output.
 * Attaching a second manager to the same source acts as a restart, because recorded users stay in
 * the source. Output is checked on two channels: log lines go to a LogCapture, while the
 * "attachEngine:" lines go straight to standard error. The LogCapture has to exist before
 * attachEngine runs, or log lines would mix into the exactly compared standard error text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/src/security/security.h"
#include "db/tests/security/security_test_util.h"

namespace security::security {
namespace {

using testing::FakeClock;
using testing::kSomeKey;
using testing::LogCapture;
using utils::Error;

// Catalog and legacy store in memory. A recorded user joins the catalog's
// records, as the real catalog would keep it for the next start.
class FakeUserSource : public UserSource {
 public:
  // Tests depend only on whether an id is present; emptying it makes attachEngine fail with
  // SystemUsersStoreNotFound.
  std::optional<uint16_t> store_id = 7;
  std::vector<CatalogUser> users;
  // Holds either the documents to serve or the error that listing them should return.
  utils::Result<std::vector<StoredDoc>> docs = std::vector<StoredDoc>{};
  utils::Result<void> record_result = {};
  int record_calls = 0;

  std::optional<uint16_t> findUsersStoreId() override { return store_id; }
  std::vector<CatalogUser> catalogUsers() override { return users; }
  utils::Result<std::vector<StoredDoc>> listUsersStoreDocs() override { return docs; }
  utils::Result<void> recordUser(std::string_view username, std::string_view password_hash,
                                 Role role) override {
    // Counted before the failure check, so a refused attempt counts too.
    ++record_calls;
    if (!record_result) return record_result;
    // The views are copied into strings because the record has to outlive the call. The final 0 is
    // the creation time.
    users.push_back(CatalogUser{std::string(username), std::string(password_hash),
                                static_cast<int32_t>(role), 0});
    return {};
  }
};

// The password of kSomeKey: 32 bytes 'k'.
Bytes32 somePassword() {
  // Has to stay equal to the decoded kSomeKey, since secretForSomeKey hashes these bytes and the
  // tests then log in with the encoded key.
  Bytes32 p;
  p.fill('k');
  return p;
}

// The two halves are kept apart because legacy documents store them in separate fields, while
// text() joins them into the single hash:salt string of a catalog record.
struct Secret {
  std::string hash_hex;
  std::string salt_hex;
  std::string text() const { return hash_hex + ":" + salt_hex; }
};

// Hash and salt under which kSomeKey is the right key.
Secret secretForSomeKey() {
  // Any salt would do, provided the one hashed is also the one stored beside the hash.
  Bytes32 salt;
  salt.fill(0x5a);
  auto hash = SecurityManager::hashKey(somePassword(), salt);
  EXPECT_TRUE(hash.has_value());
  return {SecurityManager::hexEncode(*hash), SecurityManager::hexEncode(salt)};
}

class StartupTest : public ::testing::Test {
 protected:
  // Each call gives a manager with no users loaded, so whatever it knows after attachEngine came
  // from the source. All managers of one test share the fixture's clock.
  std::unique_ptr<SecurityManager> newManager() {
    return std::make_unique<SecurityManager>(ThrottleConfig{60'000, 3, 2}, clock_.clock());
  }

  FakeClock clock_;
  FakeUserSource source_;
};

TEST_F(StartupTest, FirstStartCreatesAdminAndLaterStartsLoadIt) {
  auto first = newManager();
  LogCapture log;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(first->attachEngine(source_, kDefaultAdminKey).has_value());
  // The count is taken before the admin is made, which is why it reads 0 here and 1 on the next
  // start.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "attachEngine: user_count=0\nattachEngine: admin created with default key\n");
  EXPECT_TRUE(log.contains("[ WARN][security] The admin user has the built-in default key"));
  EXPECT_TRUE(log.contains(
      "[ INFO][security] First startup: admin user created with default key. Regenerate key "
      "before use.\n"));

  ASSERT_EQ(source_.users.size(), 1u);
  EXPECT_EQ(source_.users[0].username, "admin");
  EXPECT_EQ(source_.users[0].role, 0);
  // 64 hex digits of hash, one colon and 64 hex digits of salt make 129.
  EXPECT_EQ(source_.users[0].password_hash.size(), 129u);
  EXPECT_TRUE(first->hasDefaultKey());
  auto session = first->authenticate("admin", kDefaultAdminKey);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->permissions.can_admin);

  // A second start finds the recorded admin and creates nothing.
  auto second = newManager();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(second->attachEngine(source_, kDefaultAdminKey).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "attachEngine: user_count=1\n");
  // Still the single call from the first start.
  EXPECT_EQ(source_.record_calls, 1);
  EXPECT_TRUE(second->hasDefaultKey());
  EXPECT_TRUE(second->authenticate("admin", kDefaultAdminKey).has_value());

  // Once the key is regenerated (and the catalog rewritten), a restart
  // knows admin no longer has the default key.
  auto regenerated = second->regenerateKey("admin");
  ASSERT_TRUE(regenerated.has_value());
  EXPECT_FALSE(second->hasDefaultKey());
  // The test does the catalog rewrite itself, so that the third manager loads the new hash.
  source_.users[0].password_hash = regenerated->password_hash;
  auto third = newManager();
  ASSERT_TRUE(third->attachEngine(source_, kDefaultAdminKey).has_value());
  // The default key passed to this start does not override the key already recorded for admin.
  EXPECT_FALSE(third->hasDefaultKey());
  EXPECT_TRUE(third->authenticate("admin", regenerated->key_b64).has_value());
}

TEST_F(StartupTest, AdminKeyComesFromTheSetting) {
  auto manager = newManager();
  LogCapture log;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(manager->attachEngine(source_, kSomeKey).has_value());
  // A key of the owner's own is not called a default key anywhere.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "attachEngine: user_count=0\nattachEngine: admin created with the configured key\n");
  EXPECT_FALSE(log.contains("default key"));
  EXPECT_TRUE(log.contains(
      "[ INFO][security] First startup: admin user created with the key set as "
      "security.admin_default_key\n"));
  // True although this is not the built-in key: the flag also covers a key that came from the
  // setting.
  EXPECT_TRUE(manager->hasDefaultKey());
  EXPECT_TRUE(manager->authenticate("admin", kSomeKey).has_value());
  EXPECT_EQ(manager->authenticate("admin", kDefaultAdminKey).error(), Error::InvalidCredentials);

  // A setting that is not a key stops the start.
  FakeUserSource empty;
  // Uses its own source because source_ already holds an admin and a call count of 1.
  auto refused = newManager()->attachEngine(empty, "not a key");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::InvalidCredentials);
  EXPECT_EQ(empty.record_calls, 0);
}

TEST_F(StartupTest, MissingUsersStoreStopsTheStart) {
  source_.store_id.reset();
  auto manager = newManager();
  auto r = manager->attachEngine(source_, kDefaultAdminKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::SystemUsersStoreNotFound);
  EXPECT_EQ(source_.record_calls, 0);
  // Unlike a failed recordUser, a missing store leaves no admin even in memory.
  EXPECT_FALSE(manager->findUserForTest("admin").has_value());
}

TEST_F(StartupTest, CatalogRecordsThatCannotBeReadAreSkipped) {
  const Secret good = secretForSomeKey();
  // Each bad record breaks one thing. "badhash" keeps its 64 characters but starts with non-hex
  // ones, "badsalt" has 63 digits, and "short" is valid hex for only 31 bytes. "norole" has a
  // sound secret but an unknown role number, so it is loaded without rights instead of being
  // skipped.
  source_.users = {
      {"good", good.text(), 1, 1234},
      {"good", "00:00", 0, 1},  // a second record of a name: the first stays
      {"nosep", good.hash_hex + good.salt_hex, 0, 0},
      {"badhash", "zz" + good.hash_hex.substr(2) + ":" + good.salt_hex, 0, 0},
      {"badsalt", good.hash_hex + ":" + good.salt_hex.substr(1), 0, 0},
      {"short", good.hash_hex.substr(2) + ":" + good.salt_hex, 0, 0},
      {"norole", good.text(), 9, 0},
  };
  auto manager = newManager();
  LogCapture log;
  ASSERT_TRUE(manager->attachEngine(source_, kDefaultAdminKey).has_value());

  auto user = manager->findUserForTest("good");
  ASSERT_TRUE(user.has_value());
  // Role 1 and time 1234 come from the first "good" record; the second would have given role 0 and
  // time 1.
  EXPECT_EQ(user->role, Role::read_write);
  EXPECT_EQ(user->created_at, 1234);
  // Zero marks a user with no legacy document behind it; a user read from one carries that
  // document's key.
  EXPECT_EQ(user->doc_key, 0u);
  EXPECT_TRUE(user->enabled);
  EXPECT_TRUE(manager->authenticate("good", kSomeKey).has_value());
  EXPECT_EQ(manager->findUserForTest("norole")->role, Role::none);
  for (const char* skipped : {"nosep", "badhash", "badsalt", "short"}) {
    EXPECT_FALSE(manager->findUserForTest(skipped).has_value()) << skipped;
  }
  EXPECT_TRUE(log.contains(
      "[ WARN][security] loadUsersFromCatalog: no hash:salt separator for user 'nosep', trying "
      "legacy store\n"));
  EXPECT_TRUE(log.contains(
      "[ WARN][security] loadUsersFromCatalog: invalid key_hash hex for user 'badhash'\n"));
  EXPECT_TRUE(log.contains(
      "[ WARN][security] loadUsersFromCatalog: invalid key_salt hex for user 'badsalt'\n"));
  // A hash of the wrong length is dropped without a log line naming the user. The search covers
  // the whole log, so this word in any other message would fail the test.
  EXPECT_FALSE(log.contains("short"));
  // Users exist, so no admin is made, and there is no admin to have the
  // default key.
  EXPECT_EQ(source_.record_calls, 0);
  EXPECT_FALSE(manager->hasDefaultKey());
}

// The fields text must be empty or begin with a comma, as it is pasted right after the username.
// Nothing is escaped.
std::string legacyDoc(std::string_view name, std::string_view fields) {
  return "{\"username\":\"" + std::string(name) + "\"" + std::string(fields) + "}";
}

TEST_F(StartupTest, LegacyDocumentsAddOrReplaceUsers) {
  const Secret s = secretForSomeKey();
  const std::string secret =
      ",\"key_hash\":\"" + s.hash_hex + "\",\"key_salt\":\"" + s.salt_hex + "\"";
  Secret other = s;
  // Changing one digit keeps the hash valid hex, so the catalog record loads but does not match
  // kSomeKey. The later login as "replaced" therefore proves that the document's secret took over.
  other.hash_hex[0] = other.hash_hex[0] == '0' ? '1' : '0';
  source_.users = {{"replaced", other.text(), 0, 1}, {"nosep", "no separator", 0, 0}};
  // Documents 101 to 104 are accepted and the other five refused, which gives the user count of 4.
  // Optional-looking oddities are tolerated: an unknown role name becomes none, and a created_at
  // that is not a number becomes 0. A role that is not a string, or a missing "enabled", rejects
  // the whole document.
  source_.docs = std::vector<StoredDoc>{
      {101, legacyDoc("replaced", secret + ",\"role\":\"read_write\",\"created_at\":12.9,"
                                           "\"enabled\":true,\"last_login\":5")},
      {102,
       legacyDoc("nosep", secret + ",\"role\":\"read_only\",\"created_at\":3,\"enabled\":true")},
      {103, legacyDoc("odd_role",
                      secret + ",\"role\":\"superuser\",\"created_at\":\"x\",\"enabled\":true")},
      {104, legacyDoc("disabled", secret + ",\"role\":\"admin\",\"created_at\":1,\"enabled\":1")},
      {105, "{\"username\":"},
      {106, legacyDoc("no_enabled", secret + ",\"role\":\"admin\",\"created_at\":1")},
      {107, legacyDoc("short_hash", ",\"key_hash\":\"" + s.hash_hex.substr(2) +
                                        "\",\"key_salt\":\"" + s.salt_hex +
                                        "\",\"role\":\"admin\",\"created_at\":1,\"enabled\":true")},
      {108, legacyDoc("bad_salt", ",\"key_hash\":\"" + s.hash_hex + "\",\"key_salt\":\"" +
                                      std::string(64, 'z') +
                                      "\",\"role\":\"admin\",\"created_at\":1,\"enabled\":true")},
      {109, legacyDoc("numeric_role", secret + ",\"role\":0,\"created_at\":1,\"enabled\":true")},
  };
  auto manager = newManager();
  LogCapture log;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(manager->attachEngine(source_, kDefaultAdminKey).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "attachEngine: user_count=4\n");

  auto replaced = manager->findUserForTest("replaced");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->doc_key, 101u);
  EXPECT_EQ(replaced->role, Role::read_write);
  // The fraction of 12.9 is cut off, not rounded.
  EXPECT_EQ(replaced->created_at, 12);
  EXPECT_EQ(replaced->last_login, 5);
  EXPECT_TRUE(manager->authenticate("replaced", kSomeKey).has_value());
  EXPECT_EQ(manager->findUserForTest("nosep")->role, Role::read_only);
  EXPECT_EQ(manager->findUserForTest("odd_role")->role, Role::none);
  EXPECT_EQ(manager->findUserForTest("odd_role")->created_at, 0);

  // "enabled" other than true disables the user: every well-formed key,
  // right or wrong, is refused without counting towards a lock-out.
  for (int i = 0; i < 5; ++i) {
    // Even rounds send the wrong key and odd rounds the right one, so both get the same answer.
    EXPECT_EQ(manager->authenticate("disabled", i % 2 ? kSomeKey : kDefaultAdminKey).error(),
              Error::UserDisabled);
  }
  EXPECT_EQ(manager->loginAttemptEntriesForTest(), 0u);

  for (const char* skipped : {"no_enabled", "short_hash", "bad_salt", "numeric_role"}) {
    EXPECT_FALSE(manager->findUserForTest(skipped).has_value()) << skipped;
  }
  for (const char* line : {"[ WARN][default] Failed to parse user JSON: error.InvalidJson\n",
                           "[ WARN][default] Failed to parse user: error.MissingField\n",
                           "[ WARN][default] Failed to parse user: error.InvalidFieldType\n",
                           "[ WARN][default] Failed to parse user: error.InvalidHexChar\n"}) {
    // Checks only that each message appears somewhere, without tying it to a document; the full
    // log is printed on failure.
    EXPECT_TRUE(log.contains(line)) << line << log.text();
  }
}

TEST_F(StartupTest, FailuresAroundTheAdminAreLogged) {
  struct Case {
    const char* what;
    Error listing_error;
    bool warned;
  };
  // A legacy store that does not exist is a normal state and passes quietly, while any other
  // listing error, like the one here, is worth a warning. Neither stops the start.
  for (const Case& c : {Case{"no legacy store", Error::StoreNotFound, false},
                        Case{"legacy store being dropped", Error::StoreDeleteInProgress, true}}) {
    FakeUserSource source;
    source.docs = utils::fail(c.listing_error);
    source.record_result = utils::fail(Error::IoError);
    auto manager = newManager();
    LogCapture log;
    ASSERT_TRUE(manager->attachEngine(source, kDefaultAdminKey).has_value()) << c.what;
    // Comparing with the flag also proves that the warning is absent in the first case.
    EXPECT_EQ(log.contains("[ WARN][security] loadUsersFromCatalog: legacy store load failed "
                           "(may not exist): error.StoreDeleteInProgress\n"),
              c.warned)
        << c.what;
    // The admin could not be recorded: it lives in memory for this run.
    EXPECT_TRUE(log.contains(
        "[ERROR][security] Failed to persist default admin in catalog: error.IoError\n"));
    // The first-startup message is tied to a successful record, so it must not appear here.
    EXPECT_FALSE(log.contains("First startup"));
    EXPECT_TRUE(manager->findUserForTest("admin").has_value()) << c.what;
  }
}

}  // namespace
}  // namespace security::security
