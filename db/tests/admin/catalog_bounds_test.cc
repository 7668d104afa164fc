// What a weaker user adds to the catalog never stops the owner's work: a
// read_write user's index loop against a real server under a small
// descriptor limit, then the admin's writes, flushes, store and index
// creations and a restart; descriptions and names past their bounds.

// Operations are written with designated initializers naming only the
// fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <string>

#include "db/src/storage/catalog.h"
#include "db/tests/admin/admin_server_util.h"
#include "lib/bson/document.h"

namespace catalog_bounds_test {
namespace {

using namespace admin_test;
namespace catalog = storage::catalog;

constexpr uint8_t kReadWrite = 1;

// Few places for connections, so that a small descriptor limit leaves a
// little room for indexes beside what the server keeps for itself.
wire_test::ServerSettings lowDescriptorSettings() {
  wire_test::ServerSettings s;
  s.max_sessions = 8;
  s.session_yaml = "  max_unauthenticated: 8\n";
  // 256 for the server's own files, one per value log and 16 for the
  // connections: a few dozen indexes fit.
  s.max_descriptors = 320;
  return s;
}

// A logged-in connection of `uid`.
wire_test::WireClient loggedIn(AdminServer& server, std::string_view uid, std::string_view key) {
  wire_test::WireClient c = server.connect();
  auto r = c.login(uid, key);
  EXPECT_TRUE(r && r->status == op::Status::ok);
  return c;
}

Answer createIndex(wire_test::WireClient& c, std::string_view ns) {
  return answerOf(c.call(op::Create{.doc_type = op::DocType::Index,
                                    .ns = ns,
                                    .payload = wire_test::indexPayload("n", op::FieldType::I32)}));
}

Answer createStore(wire_test::WireClient& c, std::string_view ns,
                   std::optional<std::string_view> description) {
  return answerOf(c.call(
      op::Create{.doc_type = op::DocType::Store, .ns = ns, .metadata = description}));
}

size_t listed(AdminServer& server, op::DocType type, std::string_view array) {
  const Answer a = server.data(op::List{.doc_type = type});
  EXPECT_EQ(a.status, 0) << a;
  auto doc = bson::BsonDocument::init(a.data);
  if (!doc) return 0;
  auto field = doc->getField(array);
  if (!field || !*field) return 0;
  const auto* arr = (*field)->getIf<bson::BsonArray>();
  if (arr == nullptr) return 0;
  size_t n = 0;
  bson::ElementReader reader(arr->data());
  for (auto e = reader.next(); e && *e; e = reader.next()) ++n;
  return n;
}

TEST(CatalogBoundsTest, AWritersIndexesLeaveTheOwnersWorkAndRestartsWhole) {
  AdminServer server(lowDescriptorSettings());
  ASSERT_TRUE(server.started()) << server.process().logText();
  const std::string key = server.createUser("app", kReadWrite);
  ASSERT_FALSE(key.empty());
  wire_test::WireClient app = loggedIn(server, "app", key);
  ASSERT_EQ(answerOf(app.call(op::Insert{"appdata", wire_test::makeDoc("n", 1), true})).status,
            0);

  // The writer makes indexes until it is refused, with the limit named.
  int made = 0;
  Answer refused;
  for (; made < 200; ++made) {
    const Answer a = createIndex(app, "appdata.i" + std::to_string(made));
    if (a.status != 0) {
      refused = a;
      break;
    }
  }
  ASSERT_GT(made, 0);
  ASSERT_LT(made, 200) << "never refused";
  EXPECT_EQ(refused.status, static_cast<int>(op::Status::invalid_request)) << refused;
  EXPECT_NE(refused.data.find("too many secondary indexes: this server holds at most"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.data.find("a descriptor limit of 320"), std::string::npos) << refused;
  // Refused again, and an index already made is still found.
  EXPECT_EQ(createIndex(app, "appdata.more"), refused);
  EXPECT_EQ(createIndex(app, "appdata.i0"), ok());

  // The owner's work goes on: its share of indexes, writes, flushes and
  // stores.
  EXPECT_EQ(server.data(op::Create{.doc_type = op::DocType::Store, .ns = "owner"}), ok());
  EXPECT_EQ(createIndex(server.admin(), "owner.n"), ok());
  const std::string doc = wire_test::makeDoc("n", 7);
  const std::string kept = server.insert("owner", doc);
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(server.insert("fresh", doc).empty());
  EXPECT_EQ(server.data(op::Flush{}), ok());
  EXPECT_EQ(server.data(op::Create{.doc_type = op::DocType::Store, .ns = "later"}), ok());
  const size_t indexes = listed(server, op::DocType::Index, "indexes");
  EXPECT_EQ(indexes, static_cast<size_t>(made) + 1);

  // Every index opens again under the same limit.
  ASSERT_TRUE(server.restart()) << server.process().logText();
  EXPECT_EQ(listed(server, op::DocType::Index, "indexes"), indexes);
  EXPECT_EQ(server.read("owner", kept), doc);
  EXPECT_FALSE(server.insert("owner", doc).empty());
  EXPECT_EQ(server.data(op::Flush{}), ok());
  EXPECT_EQ(server.data(op::Create{.doc_type = op::DocType::Store, .ns = "after"}), ok());
  wire_test::WireClient again = loggedIn(server, "app", key);
  EXPECT_EQ(createIndex(again, "appdata.more"), refused);
}

TEST(CatalogBoundsTest, StoreNamesAndDescriptionsPastTheirBoundsAreRefusedAndListsFit) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string key = server.createUser("app", kReadWrite);
  ASSERT_FALSE(key.empty());
  wire_test::WireClient app = loggedIn(server, "app", key);

  const std::string longest(catalog::kMaxDescriptionLength, 'd');
  const std::string too_long = longest + "d";
  const std::string name_too_long(catalog::kMaxStoreNameLength + 1, 'n');
  const std::string description_refusal = errorJson(
      1300, "invalid_request",
      "store description longer than " + std::to_string(catalog::kMaxDescriptionLength) +
          " bytes");
  const std::string name_refusal = errorJson(
      1301, "invalid_namespace",
      "store name longer than " + std::to_string(catalog::kMaxStoreNameLength) + " bytes");
  for (int i = 0; i < 20; ++i) {
    const std::string ns = "s" + std::to_string(i);
    const Answer a = createStore(app, ns, too_long);
    EXPECT_EQ(a.status, static_cast<int>(op::Status::invalid_request)) << a;
    EXPECT_EQ(a.data, description_refusal);
    EXPECT_EQ(createStore(app, ns, longest), ok());
  }
  Answer a = createStore(app, name_too_long, std::nullopt);
  EXPECT_EQ(a.data, name_refusal) << a;
  // A write that would create such a store is refused alike.
  a = answerOf(app.call(op::Insert{name_too_long, wire_test::makeDoc("n", 1), true}));
  EXPECT_EQ(a.data, name_refusal) << a;

  // 20 stores and sysusers, with their whole descriptions.
  EXPECT_EQ(listed(server, op::DocType::Store, "stores"), 21u);
  const Answer list = server.data(op::List{.doc_type = op::DocType::Store, .ns = "s7"});
  EXPECT_NE(list.data.find(longest), std::string::npos);
}

}  // namespace
}  // namespace catalog_bounds_test
