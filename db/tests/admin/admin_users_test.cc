// Drop, RegenerateKey and UpdateUser against the real server, with the
// effects checked through logins, reads and listings, also across restarts.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/tests/admin/admin_server_util.h"
#include "db/tests/admin/bson_shape_util.h"
#include "lib/bson/document.h"

namespace {

using namespace admin_test;
namespace fs = std::filesystem;

constexpr uint8_t kAdmin = 0, kReadWrite = 1, kReadOnly = 2;

const Answer kStoreNotFound =
    errorAnswer(op::Status::not_found, 1101, "store_not_found", "store_not_found");
const Answer kIndexNotFound =
    errorAnswer(op::Status::not_found, 1104, "index_not_found", "index_not_found");
const Answer kUnauthorized = errorAnswer(op::Status::err, 1200, "unauthorized", "unauthorized");
const Answer kPermissionDenied =
    errorAnswer(op::Status::err, 1203, "permission_denied", "permission_denied");

TEST(AdminKeys, RegeneratedKeyReplacesTheOldOneAlsoAfterRestart) {
  AdminServer server;
  ASSERT_TRUE(server.started()) << server.process().stderrText();
  const std::string old_key = server.createUser("bob", kReadWrite);
  ASSERT_FALSE(old_key.empty());
  wire_test::WireClient bob = server.connect();
  ASSERT_EQ(answerOf(bob.login("bob", old_key)).status, 0);

  const Answer regenerated = server.admin(aop::RegenerateKey{"bob"});
  ASSERT_EQ(regenerated.status, 0);
  const std::string new_key = regenerated.data;
  EXPECT_EQ(new_key.size(), 44u);
  EXPECT_NE(new_key, old_key);
  EXPECT_FALSE(server.canLogin("bob", old_key));
  EXPECT_TRUE(server.canLogin("bob", new_key));
  // The login made with the old key ends with it.
  EXPECT_EQ(answerOf(bob.call(op::Insert{"t", wire_test::makeDoc("x", 1), true})), kUnauthorized);

  EXPECT_EQ(server.admin(aop::RegenerateKey{"nobody"}), plainErr());

  // The admin's own key: the built-in default stops working, and so does
  // the login that asked.
  const Answer admin_key = server.admin(aop::RegenerateKey{"admin"});
  ASSERT_EQ(admin_key.status, 0);
  EXPECT_FALSE(server.canLogin("admin", wire_test::defaultAdminKey()));
  ASSERT_TRUE(server.loginAdmin(admin_key.data));

  ASSERT_TRUE(server.restart(admin_key.data));
  EXPECT_FALSE(server.canLogin("bob", old_key));
  EXPECT_TRUE(server.canLogin("bob", new_key));
  EXPECT_FALSE(server.canLogin("admin", wire_test::defaultAdminKey()));
  EXPECT_TRUE(server.canLogin("admin", admin_key.data));
}

TEST(AdminKeys, UpdateUserChangesWhatTheUserMayDo) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string key = server.createUser("carol", kReadWrite);
  ASSERT_FALSE(key.empty());
  wire_test::WireClient carol = server.connect();
  ASSERT_EQ(answerOf(carol.login("carol", key)).status, 0);
  const std::string doc = wire_test::makeDoc("x", 1);
  ASSERT_EQ(answerOf(carol.call(op::Insert{"t", doc, true})).status, 0);

  EXPECT_EQ(server.admin(aop::UpdateUser{"carol", kReadOnly}), ok());
  // The connection logged in under the old role must log in again, and then
  // carries the new role: reads pass, writes are refused.
  EXPECT_EQ(answerOf(carol.call(op::Insert{"t", doc, true})), kUnauthorized);
  ASSERT_EQ(answerOf(carol.login("carol", key)).status, 0);
  EXPECT_EQ(answerOf(carol.call(op::Insert{"t", doc, true})), kPermissionDenied);
  EXPECT_EQ(answerOf(carol.call(op::Scan{"t", std::nullopt, 10, 0})).status, 0);

  EXPECT_EQ(server.admin(aop::UpdateUser{"nobody", kAdmin}), plainErr());

  // A role byte beyond the known roles leaves the user without rights, and
  // so it stays after a restart.
  EXPECT_EQ(server.admin(aop::UpdateUser{"carol", 7}), ok());
  ASSERT_TRUE(server.restart());
  wire_test::WireClient again = server.connect();
  ASSERT_EQ(answerOf(again.login("carol", key)).status, 0);
  EXPECT_EQ(answerOf(again.call(op::Scan{"t", std::nullopt, 10, 0})), kPermissionDenied);
}

TEST(AdminDrop, StoresIndexesUsersAndBackups) {
  wire_test::ServerSettings settings;
  AdminServer server(settings);
  ASSERT_TRUE(server.started());

  // A store with an index, and its neighbour.
  const std::string doc = wire_test::makeDoc("a", 1);
  const std::string gone = server.insert("books", doc);
  const std::string kept = server.insert("films", doc);
  ASSERT_EQ(server.data(op::Create{op::DocType::Index, "books.by_n",
                                   indexPayload("n", op::FieldType::I32), false, std::nullopt}),
            ok());
  const std::string index_file = server.process().dir() + "/indexes/books.by_n.idx";
  EXPECT_TRUE(fs::exists(index_file));

  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Index, "books.by_n"}), ok());
  EXPECT_FALSE(fs::exists(index_file));
  // Gone: named as a missing store is, not as a failure of the server.
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Index, "books.by_n"}), kIndexNotFound);
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Index, "films.never"}), kIndexNotFound);

  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Store, "books"}), ok());
  EXPECT_EQ(server.data(op::Read{"books", wire_test::parseKeyText(gone)}), kStoreNotFound);
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Store, "books"}), kStoreNotFound);
  EXPECT_EQ(server.read("films", kept), doc);

  // A user: gone from the security manager and the catalog.
  const std::string key = server.createUser("dave", kReadWrite);
  ASSERT_TRUE(server.canLogin("dave", key));
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::User, "dave"}), ok());
  EXPECT_FALSE(server.canLogin("dave", key));
  // A user nobody knows: the catalog's refusal is logged, the drop answers ok.
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::User, "nobody"}), ok());
  EXPECT_TRUE(server.process().waitForLog("Failed to drop user from catalog: "));

  // A backup record and its file.
  const Answer backup = server.admin(aop::Backup{server.process().dir() + "/bk"});
  ASSERT_EQ(backup.status, 0) << backup;
  auto summary = bson::BsonDocument::init(backup.data);
  ASSERT_TRUE(summary);
  const std::string path(summary->getString("backup_path").value().value_or(""));
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Backup, name}), ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(server.admin(aop::Drop{op::DocType::Backup, name}), plainErr());
  EXPECT_TRUE(server.process().waitForLog("Failed to drop backup: "));

  for (op::DocType other : {op::DocType::Document, op::DocType::Schedule, op::DocType::Service,
                            op::DocType::Sequence}) {
    EXPECT_EQ(server.admin(aop::Drop{other, "films"}), kInternal);
  }
  EXPECT_EQ(server.read("films", kept), doc);

  // All of it holds after a restart.
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(server.data(op::Read{"books", wire_test::parseKeyText(gone)}), kStoreNotFound);
  EXPECT_FALSE(server.canLogin("dave", key));
  EXPECT_EQ(server.read("films", kept), doc);
  const Answer backups =
      server.data(op::List{op::DocType::Backup, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(renderBson(backups.data).find(name), std::string::npos);
}

// The operations of this file need the admin right and an online server.
TEST(AdminDrop, RefusedToNonAdminsAndWhileOffline) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string key = server.createUser("erin", kReadWrite);
  wire_test::WireClient erin = server.connect();
  ASSERT_EQ(answerOf(erin.login("erin", key)).status, 0);
  const aop::Operation ops[] = {aop::Drop{op::DocType::User, "admin"}, aop::RegenerateKey{"admin"},
                                aop::UpdateUser{"erin", kAdmin}};
  for (const auto& o : ops) EXPECT_EQ(answerOf(erin.callAdmin(o)), kPermissionDenied);

  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  const Answer offline =
      errorAnswer(op::Status::invalid_request, 1400, "server_offline", "server_offline");
  for (const auto& o : ops) EXPECT_EQ(answerOf(server.admin().callAdmin(o)), offline);
  ASSERT_EQ(server.admin(aop::SetMode{true}).status, 0);
  EXPECT_TRUE(server.canLogin("admin", wire_test::defaultAdminKey()));
  EXPECT_TRUE(server.canLogin("erin", key));
}

}  // namespace
