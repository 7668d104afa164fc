// The left pane's reading of a List reply for stores, on bytes made by the
// encoder the server lists its catalog with.

#include <gtest/gtest.h>

#include "lib/bson/encoder.h"
#include "lib/proto/operation.h"
#include "wb/src/api/left_pane.h"

namespace {

namespace op = proto::operation;

// The reply's shape: {stores: [store records]}.
struct StoreListing {
  std::vector<op::Store> stores;
  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("stores", &StoreListing::stores));
  }
};

// A store whose drop has begun is shown as the server lists it, not as a
// store in use: every request to it is refused until it is gone.
TEST(LeftPane, StoreRowsShowTheStateTheServerLists) {
  StoreListing listing;
  listing.stores.push_back({.id = 1, .store_id = 101, .ns = "people", .description = "People"});
  listing.stores.push_back(
      {.id = 2, .store_id = 102, .ns = "old", .status = op::StoreStatus::deleting});
  bson::encoder::Encoder enc;
  auto reply = enc.encode(listing);
  ASSERT_TRUE(reply);

  const auto records = api::left_pane::parseStores(*reply);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ns, "people");
  EXPECT_EQ(records[0].description, "People");
  EXPECT_EQ(records[0].status, "active");
  EXPECT_EQ(records[1].ns, "old");
  EXPECT_EQ(records[1].description, std::nullopt);
  EXPECT_EQ(records[1].status, "deleting");

  const struct {
    std::string_view server;
    std::string row;
  } cases[] = {{"active", "ok"}, {"", "ok"}, {"deleting", "deleting"}};
  for (const auto& c : cases) {
    EXPECT_EQ(api::left_pane::storeRowStatus(c.server), c.row) << c.server;
  }
}

}  // namespace

namespace {

struct IndexListing {
  std::vector<op::Index> indexes;
  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("indexes", &IndexListing::indexes));
  }
};

// An index still being filled serves no query: its row says so, as the
// server lists it, and a ready one says "ready".
TEST(LeftPane, IndexRowsShowWhetherTheIndexIsBuilt) {
  IndexListing listing;
  op::Index ready;
  ready.ns = "people.by_name";
  ready.field = "name";
  op::Index building;
  building.ns = "people.by_age";
  building.field = "age";
  building.status = op::IndexStatus::building;
  listing.indexes = {ready, building};
  bson::encoder::Encoder enc;
  auto reply = enc.encode(listing);
  ASSERT_TRUE(reply);

  const auto rows = api::left_pane::parseIndexes(*reply);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].short_name, "by_name");
  EXPECT_EQ(rows[0].status, "ready");
  EXPECT_EQ(rows[1].short_name, "by_age");
  EXPECT_EQ(rows[1].status, "building");
  std::string json;
  rows[1].writeJson(json);
  EXPECT_NE(json.find("\"status\":\"building\""), std::string::npos) << json;
}

}  // namespace
