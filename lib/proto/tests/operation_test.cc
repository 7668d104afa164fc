/*
 * Checks the numbers behind error codes, operation tags and other enumerations, the JSON text
 * built for an error, and the splitting of a namespace into store and index. Expected values are
 * literals rather than taken from the enums, so renumbering an enumerator fails here instead of
 * silently changing the bytes on the wire. The three tests share no state.
 */
#include "lib/proto/operation.h"

#include <gtest/gtest.h>

#include "lib/proto/protoa/operation.h"

namespace proto::operation {
namespace {

// Each row is checked four ways: number, name, status and formatted JSON. A name does not identify
// a code: 1500 to 1503 share internal_error and status 4, and differ only by number.
TEST(ErrorCodeTest, NamesAndStatusesMatchTheTable) {
  struct Row {
    uint16_t code;
    ErrorCode value;
    const char* name;
    uint8_t status;
  };
  const Row rows[] = {
      {1000, ErrorCode::success, "internal_error", 4},
      {1100, ErrorCode::not_found, "not_found", 2},
      {1101, ErrorCode::store_not_found, "store_not_found", 2},
      {1103, ErrorCode::user_not_found, "user_not_found", 2},
      {1104, ErrorCode::index_not_found, "index_not_found", 2},
      {1105, ErrorCode::key_not_found, "key_not_found", 2},
      {1200, ErrorCode::unauthorized, "unauthorized", 1},
      {1201, ErrorCode::invalid_credentials, "invalid_credentials", 1},
      {1202, ErrorCode::session_expired, "session_expired", 1},
      {1203, ErrorCode::permission_denied, "permission_denied", 1},
      {1204, ErrorCode::account_locked, "account_locked", 1},
      {1205, ErrorCode::user_disabled, "user_disabled", 1},
      {1206, ErrorCode::user_already_exists, "user_already_exists", 1},
      {1300, ErrorCode::invalid_request, "invalid_request", 3},
      {1301, ErrorCode::invalid_namespace, "invalid_namespace", 3},
      {1302, ErrorCode::invalid_query, "invalid_query", 3},
      {1303, ErrorCode::key_too_large, "key_too_large", 3},
      {1304, ErrorCode::document_too_large, "document_too_large", 6},
      {1305, ErrorCode::batch_too_large, "batch_too_large", 6},
      {1306, ErrorCode::no_index_on_field, "no_index_on_field", 5},
      {1307, ErrorCode::invalid_field_type, "invalid_field_type", 3},
      {1308, ErrorCode::missing_required_field, "missing_required_field", 3},
      {1309, ErrorCode::duplicate_index, "duplicate_index", 3},
      {1400, ErrorCode::server_offline, "server_offline", 3},
      {1401, ErrorCode::not_leader, "not_leader", 7},
      {1402, ErrorCode::read_only, "read_only", 3},
      {1403, ErrorCode::store_already_exists, "store_already_exists", 3},
      {1405, ErrorCode::store_delete_in_progress, "store_delete_in_progress", 3},
      {1500, ErrorCode::internal_error, "internal_error", 4},
      {1501, ErrorCode::io_error, "internal_error", 4},
      {1502, ErrorCode::wal_error, "internal_error", 4},
      {1503, ErrorCode::replication_error, "internal_error", 4},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<uint16_t>(r.value), r.code);
    // The code goes into the failure message because a repeated name such as internal_error would
    // not show which row failed.
    EXPECT_EQ(toName(r.value), r.name) << r.code;
    EXPECT_EQ(static_cast<uint8_t>(toStatus(r.value)), r.status) << r.code;
    // The number comes from the row, so 1501 expects
    // {"code":1501,"error":"internal_error","message":"m"}.
    EXPECT_EQ(formatError(r.value, "m"), "{\"code\":" + std::to_string(r.code) + ",\"error\":\"" +
                                             r.name + "\",\"message\":\"m\"}");
  }
  EXPECT_EQ(formatError(ErrorCode::invalid_namespace, "bad name"),
            R"({"code":1301,"error":"invalid_namespace","message":"bad name"})");
  EXPECT_EQ(formatError(ErrorCode::not_found, "key missing"),
            R"({"code":1100,"error":"not_found","message":"key missing"})");
}

// The codec writes a tag as one byte and an enum as its underlying integer, so a changed value
// breaks peers still using the old one.
TEST(VocabularyTest, WireValues) {
  using OT = OperationTag;
  const std::pair<OT, int> data_tags[] = {
      {OT::Authenticate, 1},  {OT::Logout, 2},  {OT::Insert, 3},      {OT::BatchInsert, 4},
      {OT::Read, 5},          {OT::Update, 6},  {OT::Delete, 7},      {OT::Query, 8},
      {OT::Aggregate, 9},     {OT::Scan, 10},   {OT::Range, 11},      {OT::List, 12},
      {OT::NextSequence, 13}, {OT::Reply, 50},  {OT::BatchReply, 51}, {OT::Create, 100},
      {OT::Drop, 101},        {OT::Flush, 102},
  };
  for (auto [t, v] : data_tags) EXPECT_EQ(static_cast<int>(t), v);
  using AT = protoa::operation::OperationTag;
  // The admin enum is a separate type but repeats the data numbers of the operations both have (1,
  // 2, 50, 51, 100 to 102), which lets those records encode alike in either flavour.
  const std::pair<AT, int> admin_tags[] = {
      {AT::Authenticate, 1},  {AT::Logout, 2},          {AT::Reply, 50},       {AT::BatchReply, 51},
      {AT::Create, 100},      {AT::Drop, 101},          {AT::Flush, 102},      {AT::Shutdown, 103},
      {AT::SetMode, 104},     {AT::RegenerateKey, 105}, {AT::UpdateUser, 106}, {AT::Backup, 107},
      {AT::Restore, 108},     {AT::Export, 109},        {AT::Import, 110},     {AT::Stats, 111},
      {AT::GetConfig, 112},   {AT::SetConfig, 113},     {AT::Collect, 114},    {AT::Vlogs, 115},
      {AT::Ping, 116},        {AT::Truncate, 117},      {AT::SaveStats, 118},  {AT::SaveToken, 119},
      {AT::RevokeToken, 120}, {AT::RefreshToken, 121},  {AT::AuditLog, 122},   {AT::ShipWal, 200},
      {AT::Demote, 201},      {AT::Promote, 202},
  };
  for (auto [t, v] : admin_tags) EXPECT_EQ(static_cast<int>(t), v);

  // No row of the error table maps to status 0, so ok is pinned here. The rest are spot values: an
  // enumerator inserted without its own number would shift the later ones.
  EXPECT_EQ(static_cast<int>(Status::ok), 0);
  EXPECT_EQ(static_cast<int>(Status::not_leader), 7);
  EXPECT_EQ(static_cast<int>(DocType::Store), 2);
  EXPECT_EQ(static_cast<int>(DocType::Sequence), 9);
  EXPECT_EQ(static_cast<int>(StatsTag::HistoryStats), 6);
  EXPECT_EQ(static_cast<int>(StatsTag::AllStats), 255);
  EXPECT_EQ(static_cast<int>(FieldType::String), 1);
  EXPECT_EQ(static_cast<int>(FieldType::Boolean), 8);
  EXPECT_EQ(static_cast<int>(StoreStatus::deleting), 1);
}

// At most one dot is allowed: the store stands before it, the index after it, and either may be
// empty.
TEST(NamespaceTest, Parse) {
  struct Case {
    const char* text;
    const char* store;
    // nullopt means the text has no dot, an empty string that nothing follows the dot: "users"
    // against "users.".
    std::optional<const char*> index;
  };
  const Case ok[] = {
      {"users", "users", std::nullopt}, {"users.by_email", "users", "by_email"},
      {"users.", "users", ""},          {".by_email", "", "by_email"},
      {"", "", std::nullopt},
  };
  for (const Case& c : ok) {
    auto p = parseNamespace(c.text);
    // Stops the test on failure, because the checks below dereference p.
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->store, std::optional<std::string>(c.store)) << c.text;
    if (c.index) {
      EXPECT_EQ(p->index, std::optional<std::string>(*c.index)) << c.text;
    } else {
      EXPECT_EQ(p->index, std::nullopt) << c.text;
    }
  }
  // Two dots are refused wherever they stand, even when the pieces around them are empty, as in
  // "..".
  for (const char* bad : {"a.b.c", "..", "a..", "a.b."}) {
    EXPECT_EQ(parseNamespace(bad).error(), utils::Error::InvalidNamespace) << bad;
  }
}

}  // namespace
}  // namespace proto::operation
