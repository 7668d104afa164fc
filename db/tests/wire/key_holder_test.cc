// The wire server while users holding valid keys without the admin role
// crowd it: they may use the service, but never keep its owner out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/tests/wire/flood_util.h"
#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/utils/tests/wait.h"

// Named: the test programs are unity builds, and the other files' unnamed
// namespaces share names with this one's.
namespace key_holder_test {
namespace {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr const char* kOwner = "127.0.0.1";
// Keys given to the users the tests create (32 bytes each, Base64).
constexpr const char* kReaderKey = "cmVhZGVycmVhZGVycmVhZGVycmVhZGVycmVhZGVycmU=";
constexpr const char* kOtherKey = "b3RoZXJvdGhlcm90aGVyb3RoZXJvdGhlcm90aGVyb3Q=";

constexpr uint8_t kReadWrite = 1;
constexpr uint8_t kReadOnly = 2;

// Creates the user `name` with `role` and `key` through the logged-in
// admin connection `admin`.
bool createUser(WireClient& admin, std::string_view name, uint8_t role, std::string_view key) {
  auto r = admin.call(op::Create{op::DocType::User, "", wire_test::userPayload(name, role, key),
                                 false, std::nullopt});
  return r && r->status == op::Status::ok;
}

// The outcome of one login on a new connection from `from`.
enum class Login { ok, too_many_sessions, other };

Login loginFrom(const ServerProcess& server, const char* from, std::string_view user,
                std::string_view key, std::vector<WireClient>* held) {
  auto c = WireClient::connectFrom(server.port(), from);
  if (!c) return Login::other;
  auto r = c->login(user, key);
  if (!r) return Login::other;
  if (r->status == op::Status::ok) {
    held->push_back(std::move(*c));
    return Login::ok;
  }
  return r->data && r->data->find("too many sessions") != std::string::npos
             ? Login::too_many_sessions
             : Login::other;
}

// How many of 10 logins of the owner, each on a connection of its own
// closed before the next, get in.
int ownerLoginsOf10(const ServerProcess& server) {
  int in = 0;
  for (int i = 0; i < 10; ++i) {
    auto owner = WireClient::connectFrom(server.port(), kOwner);
    if (owner && owner->loginAdmin()) ++in;
  }
  return in;
}

// With `max_sessions` 16, the last 4 places are kept for the admin role and
// one user, or one address, holds at most 6 of the 12 others.
TEST(KeyHolderTest, NeitherOneUserNorOneAddressTakesEverySessionPlace) {
  ServerProcess server;
  ServerSettings s;
  s.max_sessions = 16;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  std::vector<WireClient> held;
  auto admin = WireClient::connectFrom(server.port(), kOwner);
  ASSERT_TRUE(admin && admin->loginAdmin());
  ASSERT_TRUE(createUser(*admin, "reader", kReadOnly, kReaderKey));
  ASSERT_TRUE(createUser(*admin, "reader2", kReadOnly, kOtherKey));
  ASSERT_TRUE(createUser(*admin, "writer", kReadWrite, kOtherKey));

  // One user logging in again and again from one address.
  int reader_in = 0;
  for (int i = 0; i < 16; ++i) {
    const Login l = loginFrom(server, "127.0.0.2", "reader", kReaderKey, &held);
    // Refused otherwise than by a login's answer: the server was full.
    ASSERT_NE(l, Login::other) << "login " << i << " of the reader";
    reader_in += l == Login::ok;
  }
  EXPECT_EQ(reader_in, 6);
  EXPECT_EQ(ownerLoginsOf10(server), 10);
  EXPECT_TRUE(server.waitForLog("Too many sessions: refusing a login as 'reader' from 127.0.0.2 "
                                "(the user holds its share of sessions"));

  struct Case {
    const char* what;
    const char* from;
    const char* user;
    const char* key;
    Login expected;
  };
  const Case cases[] = {
      {"the same user elsewhere", "127.0.0.3", "reader", kReaderKey, Login::too_many_sessions},
      {"another user from the same address", "127.0.0.2", "reader2", kOtherKey,
       Login::too_many_sessions},
      {"another user elsewhere", "127.0.0.3", "reader2", kOtherKey, Login::ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loginFrom(server, c.from, c.user, c.key, &held), c.expected) << c.what;
  }
  // Users without the admin role now hold 7 of their 12 places; the second
  // reader takes the rest, its share.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(loginFrom(server, "127.0.0.3", "reader2", kOtherKey, &held), Login::ok) << i;
  }
  // Only the places kept for the admin role are left: other users are
  // refused, the owner gets in every time.
  EXPECT_EQ(loginFrom(server, "127.0.0.4", "writer", kOtherKey, &held), Login::too_many_sessions);
  EXPECT_EQ(ownerLoginsOf10(server), 10);

  // A connection that logs in again as the admin moves its place to the
  // admin's: a place of the others comes free.
  auto moved = held.front().login("admin", wire_test::defaultAdminKey());
  ASSERT_TRUE(moved && moved->status == op::Status::ok);
  EXPECT_EQ(loginFrom(server, "127.0.0.4", "writer", kOtherKey, &held), Login::ok);
  // A second login refused a place keeps the connection as it was.
  auto refused = held.back().login("reader2", kOtherKey);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, op::Status::err);
  auto still = held.back().call(op::Insert{"orders", wire_test::makeDoc("w", 1), true});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, op::Status::ok);
}

// A user without the admin role logs in once from each of many addresses
// and then holds a bare connection on each: the room kept for addresses
// whose last login succeeded is the owner's, not theirs.
TEST(KeyHolderTest, AUsersGoodLoginsDoNotTakeTheOwnersRoom) {
  ServerProcess server;
  ServerSettings s;
  // 16 may wait to log in, 4 of them kept for the owner's addresses.
  s.session_yaml = "  max_unauthenticated: 16\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  {
    auto admin = WireClient::connectFrom(server.port(), kOwner);
    ASSERT_TRUE(admin && admin->loginAdmin());
    ASSERT_TRUE(createUser(*admin, "reader", kReadOnly, kReaderKey));
  }
  constexpr int kAddresses = 20;
  const std::string first = "127.5.0.1";
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = wire_test::loopbackAddress(first, a);
    std::vector<WireClient> held;
    // On a loaded machine a login may find the server busy; try again.
    ASSERT_TRUE(utils_test::waitFor([&] {
      return loginFrom(server, from.c_str(), "reader", kReaderKey, &held) == Login::ok;
    })) << from;
  }
  wire_test::BareFlood flood(server.port(), kAddresses, 1, first);
  flood.start();
  ASSERT_TRUE(utils_test::waitFor([&] { return flood.opened(); }));
  EXPECT_GE(ownerLoginsOf10(server), 9);
  flood.stop();
}

}  // namespace
}  // namespace key_holder_test
